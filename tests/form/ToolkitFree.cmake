# Fails when a translation unit of the window (src/form), of what it shares
# with usbboard (src/board) or of the shared form tests (tests/form, its
# per-toolkit mains aside) is compiled with a toolkit's include path or
# definitions, or includes a toolkit header by any road.
# Run by ctest:  cmake -DCOMMANDS=<compile_commands.json> -P ToolkitFree.cmake
cmake_minimum_required(VERSION 3.25)

# Qt, Win32, X11 and GTK, by their headers' directories and names.
set(toolkit_header "(/[Qq]t[56]?/|/Qt[A-Za-z]+/|/QtForms\\.h|[/\\\\][Ww]indows\\.h|/X11/|/gtk-)")
set(toolkit_flag "(/[Qq]t[56]|/Qt[A-Za-z]+|-DQT_|-DUNICODE|-D_WIN32_WINNT|gtk)")

file(READ "${COMMANDS}" json)
string(JSON count LENGTH "${json}")
math(EXPR last "${count} - 1")
set(checked 0)
set(failures "")
foreach(i RANGE ${last})
  string(JSON file GET "${json}" ${i} file)
  if(NOT file MATCHES "/(src/board|src/form|tests/form)/" OR file MATCHES "/tests/form/[a-z0-9]+/")
    continue()
  endif()
  string(JSON command GET "${json}" ${i} command)
  string(JSON directory GET "${json}" ${i} directory)
  math(EXPR checked "${checked} + 1")

  if(command MATCHES "${toolkit_flag}")
    string(APPEND failures "${file}: compiled with ${CMAKE_MATCH_1}\n")
    continue()
  endif()
  # The same command, asked for the headers it reads instead of an object.
  separate_arguments(args UNIX_COMMAND "${command}")
  list(FIND args "-o" at)
  if(at GREATER -1)
    list(REMOVE_AT args ${at} ${at})
  endif()
  list(REMOVE_ITEM args "-c")
  execute_process(COMMAND ${args} -M WORKING_DIRECTORY "${directory}"
                  OUTPUT_VARIABLE deps ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND failures "${file}: does not preprocess: ${err}\n")
  elseif(deps MATCHES "${toolkit_header}")
    string(APPEND failures "${file}: reaches a toolkit header (${CMAKE_MATCH_1})\n")
  endif()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no translation unit of src/form or tests/form in ${COMMANDS}")
endif()
if(failures)
  message(FATAL_ERROR "toolkit-free sources that are not:\n${failures}")
endif()
message(STATUS "${checked} translation units, none reaches a toolkit")
