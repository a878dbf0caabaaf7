# Runs the host on the example workbook and compares what it prints with the
# expected output (line endings aside: a Windows program writes CRLF).
#   cmake -DHOST=... -DADDIN=... -DWORKBOOK=... -DEXPECTED=... [-DEMULATOR=...] -P run_example.cmake
execute_process(COMMAND ${EMULATOR} ${HOST} ${ADDIN} ${WORKBOOK} --strict
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "xllhost exited with ${rc}\n${err}")
endif()
file(READ ${EXPECTED} expected)
string(REPLACE "\r\n" "\n" out "${out}")
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the output differs from ${EXPECTED}:\n${out}")
endif()
string(REGEX MATCH "ledger:[^\n]*" ledger "${err}")
message(STATUS "${ledger}")
