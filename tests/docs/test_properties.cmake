# Runs in CTest after the examples were discovered (see CMakeLists.txt).
if(protocol_guide_TESTS)
  set_tests_properties(${protocol_guide_TESTS} PROPERTIES
                       LABELS "docs;nosan" TIMEOUT 180 PROCESSORS 2)
endif()
