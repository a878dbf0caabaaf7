# The framework library holds nothing of any one add-in: no lifecycle export,
# no add-in manager export, no worksheet function, no registration table and
# no entry point of its own (XLLMAIN is only referenced).
#   cmake -DNM=... -DLIBRARY=... -P framework_symbols.cmake
execute_process(COMMAND ${NM} --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR symbols STREQUAL "")
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
string(REGEX MATCHALL "[0-9a-fA-F]+ [A-Za-z] [^\n]*(xlAuto|xlAddInManagerInfo|XL_[A-Z]|FUNCPARAMETERS|XLLMAIN)[^\n]*"
       found "${symbols}")
if(found)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the framework defines what belongs to an add-in:\n${found}")
endif()
if(NOT symbols MATCHES "SetExcel12EntryPt" OR NOT symbols MATCHES "WRITEPASCALSTRW")
  message(FATAL_ERROR "the framework's own routines are missing from ${LIBRARY}")
endif()
