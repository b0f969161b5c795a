# Renders one page: cmake -DSCDOC=... -DIN=page.scd -DOUT=page -P scdoc.cmake
# scdoc reads standard input and writes standard output; a failed run
# leaves no half-written page behind.
execute_process(COMMAND ${SCDOC}
  INPUT_FILE ${IN}
  OUTPUT_FILE ${OUT}
  ERROR_VARIABLE err
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "scdoc failed on ${IN}: ${err}")
endif()
