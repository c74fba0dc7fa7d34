# cmake -DPROGRAM=... -DTRACE2SVG=... -DOUT=<prefix> -P button_timeline.cmake
#
# The version of the button before its fix: the explorer finds the lost
# wake-up and prints the shrunk schedule's token; the token replays the
# same failure and writes its timeline, OUT.json; trace2svg.py draws it as
# OUT.svg.
execute_process(COMMAND ${PROGRAM} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
message("${out}")
if(NOT rc EQUAL 1 OR NOT out MATCHES "shrunk to 1 interrupt in [0-9]+ runs?: [^;]*; token (ox1:[^ \n]+)")
  message(FATAL_ERROR "the explorer did not find the lost wake-up (exit status ${rc})")
endif()
set(token ${CMAKE_MATCH_1})
execute_process(COMMAND ${PROGRAM} --replay ${token} --record ${OUT}.json
                OUTPUT_VARIABLE replay RESULT_VARIABLE rc)
message("${replay}")
if(NOT rc EQUAL 1 OR NOT replay MATCHES "replay FAIL: a press was never handled" OR NOT EXISTS ${OUT}.json)
  message(FATAL_ERROR "the token did not replay the failure with its timeline")
endif()
find_program(PYTHON3 python3)
if(PYTHON3 AND TRACE2SVG)
  execute_process(COMMAND ${PYTHON3} ${TRACE2SVG} ${OUT}.json -o ${OUT}.svg RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${OUT}.svg)
    message(FATAL_ERROR "trace2svg.py could not draw ${OUT}.json")
  endif()
  message("timeline: ${OUT}.json, picture: ${OUT}.svg")
endif()
