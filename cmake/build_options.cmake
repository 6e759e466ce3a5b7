# Warnings and sanitizers for the project's own targets only: they are
# usage requirements of one interface library, so code that is not ours
# (found packages, the AVR firmware's own compiler) never sees them.
#
# QUORVANE_SANITIZE: "address" (with UBSan), "thread", or "fuzzer" (clang:
# address and UBSan plus libFuzzer's coverage, for fuzz/).

add_library(quorvane_build_options INTERFACE)
# Only for C and C++: the Windows resource compiler takes none of them.
target_compile_options(quorvane_build_options INTERFACE
  $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion>
  $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${QUORVANE_WERROR}>>:-Werror>)

if(WIN32 AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 optimising for Windows sees overlapping copies in libstdc++'s own
  # string concatenation that cannot happen (a false positive fixed in 13).
  target_compile_options(quorvane_build_options INTERFACE -Wno-restrict)
endif()

if(QUORVANE_SANITIZE STREQUAL "address")
  # With the sanitizers' checks inlined, optimising GCC reports a Beast
  # parser's boost::optional as maybe uninitialized (a false positive); the
  # plain build keeps that warning.
  target_compile_options(quorvane_build_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(quorvane_build_options INTERFACE -fsanitize=address,undefined)
elseif(QUORVANE_SANITIZE STREQUAL "thread")
  # Asio uses atomic_thread_fence, which GCC warns ThreadSanitizer cannot see;
  # its ordering is also covered by the mutexes around it.
  target_compile_options(quorvane_build_options INTERFACE
    -fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  target_link_options(quorvane_build_options INTERFACE -fsanitize=thread)
elseif(QUORVANE_SANITIZE STREQUAL "fuzzer")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVANE_SANITIZE=fuzzer needs clang (CXX=clang++)")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main().
  target_compile_options(quorvane_build_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  target_link_options(quorvane_build_options INTERFACE -fsanitize=address,undefined)
elseif(NOT QUORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVANE_SANITIZE must be address, thread, fuzzer or empty")
endif()

# Gives every compiled target defined in `dir` and below the options above.
# Called once the targets exist, so a subdirectory needs no line of its own.
function(quorvane_apply_build_options dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE quorvane_build_options)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    quorvane_apply_build_options(${subdir})
  endforeach()
endfunction()
