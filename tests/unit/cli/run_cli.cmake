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

if(DEFINED EXPECT_STDOUT_MATCH)
  if(NOT out MATCHES "${EXPECT_STDOUT_MATCH}")
    string(APPEND failures "standard output does not match '${EXPECT_STDOUT_MATCH}': [${out}]\n")
  endif()
else()
  if(DEFINED EXPECT_STDOUT_FILE)
    file(READ "${EXPECT_STDOUT_FILE}" want_out)
  elseif(DEFINED EXPECT_STDOUT_LINE)
    set(want_out "${EXPECT_STDOUT_LINE}\n")
  else()
    set(want_out "")
  endif()
  if(NOT out STREQUAL want_out)
    string(APPEND failures "standard output:\n  expected [${want_out}]\n  got      [${out}]\n")
  endif()
endif()

if(DEFINED EXPECT_STDERR_MATCH)
  if(NOT err MATCHES "${EXPECT_STDERR_MATCH}")
    string(APPEND failures "standard error does not match '${EXPECT_STDERR_MATCH}': [${err}]\n")
  endif()
else()
  if(DEFINED EXPECT_STDERR_LINE)
    set(want_err "${EXPECT_STDERR_LINE}\n")
  else()
    set(want_err "")
  endif()
  if(NOT err STREQUAL want_err)
    string(APPEND failures "standard error:\n  expected [${want_err}]\n  got      [${err}]\n")
  endif()
endif()

if(failures)
  list(JOIN args " " shown)
  message(FATAL_ERROR "qtune ${shown}\n${failures}")
endif()
