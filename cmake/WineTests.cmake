# Tests of a Windows build run under wine (the toolchain's CMAKE_CROSSCOMPILING_EMULATOR), all in
# one throw-away prefix made once per test run by the "wine_prefix" fixture, one at a time (the
# COM port test restarts the prefix's server to make wine read its ports again).
set(KESTREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_test(NAME wine_prefix_make
         COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh make ${KESTREL_WINEPREFIX})
add_test(NAME wine_prefix_remove
         COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/wine-prefix.sh remove ${KESTREL_WINEPREFIX})
set_tests_properties(wine_prefix_make PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 120)
set_tests_properties(wine_prefix_remove PROPERTIES FIXTURES_CLEANUP wine_prefix)

# A GoogleTest program as one test: each start of wine costs a second or more, so the cases are
# not listed one test each as on Linux; the program's output names every case.
function(kestrel_add_wine_test name target)
  add_test(NAME ${name} COMMAND ${target} --gtest_brief=1 ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix RESOURCE_LOCK wine_prefix
                       ENVIRONMENT "KESTREL_WINEPREFIX=${KESTREL_WINEPREFIX}")
endfunction()
