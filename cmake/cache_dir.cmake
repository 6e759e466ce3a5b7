# A directory for what a setup script fills once per machine, outside the
# checkout so that every clone shares it: under the user's cache, named after
# the content of the file that decides what goes in, so a changed file fills
# a fresh one. Sets `var` unless the user set it already.
function(quorvane_cache_dir var name decided_by)
  if(${var})
    return()
  endif()
  file(SHA256 ${decided_by} hash)
  string(SUBSTRING ${hash} 0 16 hash)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(cache $ENV{XDG_CACHE_HOME})
  else()
    set(cache $ENV{HOME}/.cache)
  endif()
  set(${var} ${cache}/quorvane/${name}-${hash} PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${decided_by})
endfunction()
