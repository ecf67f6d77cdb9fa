# The Windows build, included by the top-level CMakeLists.txt when
# USBTEST_PLATFORM is windows (cmake/toolchain-mingw-i686.cmake).

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR "The Windows program is 32-bit: configure with cmake/toolchain-mingw-i686.cmake")
endif()

# Windows 7 and later: LoadLibraryExA's LOAD_LIBRARY_SEARCH_* flags.
add_compile_definitions(WINVER=0x0601 _WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# Hardened as Debian builds the Linux packages: a stack protector, fortified
# calls, format checks; relocatable and no-execute data, and the program
# terminal-server aware, as the platform's own linker makes them.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
add_link_options(-fstack-protector-strong LINKER:--dynamicbase LINKER:--nxcompat LINKER:--file-alignment=4096)
string(APPEND CMAKE_EXE_LINKER_FLAGS " -Wl,--tsaware")
# The canary seeded without libssp's crypto providers: linked into every
# program and DLL, so that libssp's own is never pulled in.
add_library(usbtest_stack_guard OBJECT ${PROJECT_SOURCE_DIR}/src/platform/win32/guard/StackGuard.cpp)
link_libraries(usbtest_stack_guard)
# No build path in what is built: __FILE__ and the debug information name
# the sources from the tree's top.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# Programs and DLLs in one folder, so that the tests and the program find our
# MPUSBAPI.dll where Windows looks first: in the program's folder.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Every program of this build runs under wine in the folder's own prefix.
set(USBTEST_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(USBTEST_WINE_RUN ${PROJECT_SOURCE_DIR}/scripts/wine-run)
set(CMAKE_CROSSCOMPILING_EMULATOR ${USBTEST_WINE_RUN} ${USBTEST_WINEPREFIX})
find_program(USBTEST_OBJDUMP i686-w64-mingw32-objdump REQUIRED)

# GoogleTest from Debian's sources (libgtest-dev ships them), built with the
# MinGW compilers.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# The prefix as a fixture: made on first use, a wineserver kept running for
# the whole run and stopped after it.
add_test(NAME windows.prefix COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix
                                     ${USBTEST_WINEPREFIX} --start)
add_test(NAME windows.prefix.stop COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix
                                          ${USBTEST_WINEPREFIX} --stop)
set_tests_properties(windows.prefix PROPERTIES FIXTURES_SETUP wineprefix TIMEOUT 300)
set_tests_properties(windows.prefix.stop PROPERTIES FIXTURES_CLEANUP wineprefix)

# windows_add_test(NAME name COMMAND ...): the ctest test windows.<name> in
# the prefix. A COMMAND that is an executable target runs under wine; a
# script runs wine programs with scripts/wine-run ${USBTEST_WINEPREFIX}.
function(windows_add_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME" "COMMAND")
  add_test(NAME windows.${arg_NAME} COMMAND ${arg_COMMAND} ${arg_UNPARSED_ARGUMENTS})
  set_tests_properties(windows.${arg_NAME} PROPERTIES FIXTURES_REQUIRED wineprefix
                       ENVIRONMENT "WINEPREFIX=${USBTEST_WINEPREFIX}")
endfunction()

# windows_add_gtest(target group [PROPERTY VALUE...]): each test of a
# GoogleTest program as windows.<group>.<Suite>.<Test>, with the test
# properties given. Discovery runs the program under wine when it is built,
# the first time in a prefix still to be made.
function(windows_add_gtest target group)
  gtest_discover_tests(${target} TEST_PREFIX windows.${group}. NO_PRETTY_VALUES
                       DISCOVERY_TIMEOUT 300
                       PROPERTIES FIXTURES_REQUIRED wineprefix TIMEOUT 120
                                  ENVIRONMENT "WINEPREFIX=${USBTEST_WINEPREFIX}" ${ARGN})
endfunction()

# Tests that send keys and clicks to the desktop's foreground window take
# this lock, one at a time.
set(USBTEST_DESKTOP_LOCK windows_desktop)

# main() for GoogleTest programs under wine: stdout in binary mode, so that
# msvcrt does not turn each "\n" into "\r\n" (test names in the discovery).
add_library(windows_gtest_main STATIC ${PROJECT_SOURCE_DIR}/tests/windows/GTestMain.cpp)
target_link_libraries(windows_gtest_main PUBLIC GTest::gtest)

add_subdirectory(src)
add_subdirectory(vboard)
add_subdirectory(tests/windows)
add_subdirectory(tests/cli)
add_subdirectory(packaging/windows)
add_subdirectory(bench/windows)
