# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers (the POSIX-threads variant,
# which std::thread needs), and runs the programs it builds under wine: every test then runs
# through cmake/wine-run.sh, in the throw-away wine prefix of the test run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Windows 7 and later: CancelIoEx and the other calls the layer uses.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
# The mingw runtime built into each program, so that nothing needs copying beside the tests.
add_link_options(-static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
