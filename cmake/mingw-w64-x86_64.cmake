# Cross-build for 64-bit Windows with Debian's mingw-w64.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The Windows libraries Debian has no mingw build of (Tcl/Tk) come from
# scripts/setup_windows.sh, in QUORVANE_WINDOWS_DEPS (default: deps/ in the
# build directory).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(quorvane_mingw_triple x86_64-w64-mingw32)

# The posix thread variant: the default (win32) one has no std::mutex or
# std::thread.
set(CMAKE_C_COMPILER ${quorvane_mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${quorvane_mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${quorvane_mingw_triple}-windres)

# try_compile projects read this file again in a directory of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_WINDOWS_DEPS)
if(NOT QUORVANE_WINDOWS_DEPS)
  set(QUORVANE_WINDOWS_DEPS ${CMAKE_BINARY_DIR}/deps)
endif()
set(QUORVANE_WINDOWS_DEPS ${QUORVANE_WINDOWS_DEPS} CACHE PATH
    "Windows dependencies built by scripts/setup_windows.sh")
set(quorvane_win_prefix ${QUORVANE_WINDOWS_DEPS}/prefix)

# The C and C++ runtimes linked in: the programs then import only system
# DLLs (and Tcl/Tk's, which are shipped beside them).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Header-only Boost and nlohmann/json are the same for every target, but
# /usr/include itself must stay off the include path: it holds the Linux C
# library's headers, which would shadow mingw's. A prefix of links to just
# those two directories is put on the path instead.
set(quorvane_win_headers ${QUORVANE_WINDOWS_DEPS}/headers)
foreach(dir boost nlohmann)
  if(NOT EXISTS ${quorvane_win_headers}/include/${dir})
    file(MAKE_DIRECTORY ${quorvane_win_headers}/include)
    file(CREATE_LINK /usr/include/${dir} ${quorvane_win_headers}/include/${dir} SYMBOLIC)
  endif()
endforeach()

# nlohmann/json's own package file names /usr/include; this one names the
# prefix.
set(quorvane_json_config ${quorvane_win_headers}/lib/cmake/nlohmann_json)
if(NOT EXISTS ${quorvane_json_config}/nlohmann_jsonConfig.cmake)
  file(WRITE ${quorvane_json_config}/nlohmann_jsonConfig.cmake [=[
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CMAKE_CURRENT_LIST_DIR}/../../../include")
endif()
]=])
  file(READ /usr/include/nlohmann/json.hpp quorvane_json_header LIMIT 4000)
  string(REGEX MATCH "version ([0-9]+\\.[0-9]+\\.[0-9]+)" quorvane_json_version
         "${quorvane_json_header}")
  file(WRITE ${quorvane_json_config}/nlohmann_jsonConfigVersion.cmake
       "set(PACKAGE_VERSION ${CMAKE_MATCH_1})\n"
       "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
       "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
       "else()\n"
       "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
       "endif()\n")
endif()

# Boost through CMake's FindBoost on the prefix (Boost's own package files
# describe the Linux build).
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${quorvane_win_headers}/include CACHE PATH "Header-only Boost")

set(CMAKE_FIND_ROOT_PATH /usr/${quorvane_mingw_triple} ${quorvane_win_prefix}
    ${quorvane_win_headers})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds only the Windows builds' files (tcl.pc and tk.pc are
# written by the setup script).
set(ENV{PKG_CONFIG_LIBDIR} ${quorvane_win_prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

