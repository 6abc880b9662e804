# Runs the qtune host once and checks its exit code, standard output and
# standard error. Called by ctest as `cmake -D... -P run_cli.cmake`.
#
#   CLI            the host executable
#   EMULATOR       how to run it in a cross build ('|' between words), or empty
#   ARGS           its arguments, '|' between them
#   WORKDIR        where it runs (the fixture files are there)
#   STDIN          file for its standard input (optional)
#   EXPECT_CODE    exit code
#   EXPECT_STDOUT_LINE / EXPECT_STDOUT_FILE / EXPECT_STDOUT_MATCH
#                  the whole output: one line, a file's text, or a regex
#   EXPECT_STDERR_LINE / EXPECT_STDERR_MATCH  the whole error output as one line, or a regex
# An output without expectation must be empty.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" args "${ARGS}")
set(input)
if(DEFINED STDIN AND NOT STDIN STREQUAL "")
  set(input INPUT_FILE "${STDIN}")
endif()

execute_process(COMMAND ${emulator} "${CLI}" ${args}
                ${input}
                WORKING_DIRECTORY "${WORKDIR}"
                RESULT_VARIABLE code
                OUTPUT_VARIABLE out
                ERROR_VARIABLE err)

set(failures "")
if(NOT code STREQUAL EXPECT_CODE)
  string(APPEND failures "exit code: expected ${EXPECT_CODE}, got ${code}\n")
endif()

# Checks one output against EXPECT_<KEY>_MATCH, _FILE or _LINE, or else
# against nothing; a mismatch is appended to failures.
function(expect_output key label actual)
  if(DEFINED EXPECT_${key}_MATCH)
    if(NOT actual MATCHES "${EXPECT_${key}_MATCH}")
      string(APPEND failures "${label} does not match '${EXPECT_${key}_MATCH}': [${actual}]\n")
    endif()
  else()
    if(DEFINED EXPECT_${key}_FILE)
      file(READ "${EXPECT_${key}_FILE}" want)
    elseif(DEFINED EXPECT_${key}_LINE)
      set(want "${EXPECT_${key}_LINE}\n")
    else()
      set(want "")
    endif()
    if(NOT actual STREQUAL want)
      string(APPEND failures "${label}:\n  expected [${want}]\n  got      [${actual}]\n")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
expect_output(STDOUT "standard output" "${out}")
expect_output(STDERR "standard error" "${err}")

if(failures)
  list(JOIN args " " shown)
  message(FATAL_ERROR "qtune ${shown}\n${failures}")
endif()
