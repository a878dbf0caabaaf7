# Link-time optimisation of the add-in's code in the optimised configurations:
# the worksheet functions call many small routines of other modules (reference
# builders, counted strings, the bridge), and inlined they cost less than the
# calls. gcc and clang on Linux and MSVC get it where the compiler offers it.
# mingw-w64 does not: with it, its gcc 12 builds a DLL that crashes under Wine
# in the end-to-end tests (the build without passes every test). Sanitizer and
# fuzzing builds go without too. TOLVANE_IPO=OFF turns it off everywhere.
option(TOLVANE_IPO "Link-time optimisation of the add-in in optimised configurations" ON)
set(TOLVANE_IPO_SUPPORTED NO)
set(_tolvane_ipo_compiler YES)
if(WIN32 AND NOT MSVC)
  set(_tolvane_ipo_compiler NO)
endif()
if(TOLVANE_IPO AND _tolvane_ipo_compiler AND NOT TOLVANE_SANITIZE AND NOT TOLVANE_FUZZ)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT TOLVANE_IPO_SUPPORTED LANGUAGES CXX)
endif()
# The framework, the add-in and whoever links their objects into a program of
# its own (the benchmarks) ask with tolvane_ipo(target) for the same.
function(tolvane_ipo target)
  if(TOLVANE_IPO_SUPPORTED)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE ON
                                               INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON
                                               INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
  endif()
endfunction()
