# Runs in CTest after the browser tests were discovered (see CMakeLists.txt).
# Like the other end-to-end tests they need wall-clock pace (for the simulated
# bootloader and Chromium's start), so they do not run under sanitizers. Each
# has its own profile, ports and board, so they run side by side; a browser and
# a board count for four of CTest's processors.
if(browser_TESTS)
  set_tests_properties(${browser_TESTS} PROPERTIES
                       LABELS "browser;nosan" TIMEOUT 300 PROCESSORS 4)
endif()
