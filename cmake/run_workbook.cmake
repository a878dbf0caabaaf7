# Runs the host on a workbook folder under --strict and compares what it prints
# with the expected output (line endings aside: a Windows program writes CRLF).
#   cmake -DHOST=... -DADDIN=... -DWORKBOOK=... -DEXPECTED=... [-DFORMAT=table|csv|json]
#         [-DEMULATOR=...] [-DWINEPREFIX=...] -P run_workbook.cmake
if(NOT FORMAT)
  set(FORMAT table)
endif()
if(EMULATOR AND WINEPREFIX AND NOT DEFINED ENV{TOLVANE_WINEPREFIX})
  set(ENV{TOLVANE_WINEPREFIX} ${WINEPREFIX})  # the Wine prefix of the build tree that runs the test
endif()
execute_process(COMMAND ${EMULATOR} ${HOST} ${ADDIN} ${WORKBOOK} --format ${FORMAT} --strict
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
