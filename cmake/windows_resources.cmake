# quorvane_add_version_resource(target description): the version
# information and the icon every Windows executable of ours carries, so that
# Explorer, the task manager and the uninstall list show what it is.
function(quorvane_add_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(QUORVANE_RC_NAME ${target})
  set(QUORVANE_RC_FILE ${target}.exe)
  set(QUORVANE_RC_DESCRIPTION "${description}")
  set(QUORVANE_RC_ICON ${PROJECT_SOURCE_DIR}/launcher/assets/quorvane.ico)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
