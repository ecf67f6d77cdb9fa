# Writes usbboard's bash completion, OUTPUT, from TEMPLATE: the commands and
# their arguments as `PROGRAM --help` lists them under "Commands:", so as
# the board's command table has them.
#   cmake -DPROGRAM=usbboard -DTEMPLATE=usbboard.in -DOUTPUT=usbboard -P generate.cmake
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help: ${status}")
endif()
string(REGEX REPLACE "^.*\nCommands:\n" "" commands "${help}")
string(REGEX REPLACE "\n\n.*$" "" commands "${commands}")
string(REPLACE "\n" ";" lines "${commands}")

set(words "")
set(USBBOARD_ARGUMENT_CASES "")
foreach(line IN LISTS lines)
  # "  firmware          the ...", "  led on|off        switch LED 3"
  if(NOT line MATCHES "^  ([a-z]+)( ([a-z|]+))?  ")
    message(FATAL_ERROR "${PROGRAM} --help: not a command line: '${line}'")
  endif()
  list(APPEND words ${CMAKE_MATCH_1})
  if(CMAKE_MATCH_3)
    string(REPLACE "|" " " arguments "${CMAKE_MATCH_3}")
    string(APPEND USBBOARD_ARGUMENT_CASES
           "    ${CMAKE_MATCH_1})\n"
           "        COMPREPLY=($(compgen -W \"${arguments}\" -- \"$cur\"))\n"
           "        return\n"
           "        ;;\n")
  endif()
endforeach()
if(NOT words)
  message(FATAL_ERROR "${PROGRAM} --help lists no commands")
endif()
list(JOIN words " " USBBOARD_COMMANDS)
list(JOIN words " | " USBBOARD_COMMAND_PATTERN)
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
