# Runs in CTest after the e2e tests were discovered (see CMakeLists.txt).
if(e2e_tests_TESTS)
  set_tests_properties(${e2e_tests_TESTS} PROPERTIES
                       LABELS "e2e;nosan" TIMEOUT 180 PROCESSORS 2)
endif()
