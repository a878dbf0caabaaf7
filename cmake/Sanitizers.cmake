# Sanitizers apply to every target of a Linux build configured with
# TOLVANE_SANITIZE (address;undefined, or thread).
if(TOLVANE_SANITIZE AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  list(JOIN TOLVANE_SANITIZE "," _tolvane_san)
  add_compile_options(-fsanitize=${_tolvane_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_tolvane_san})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The host calls each add-in function through a pointer of the type its
    # registration spells, never of the function's own C++ type: clang's
    # -fsanitize=function (gcc has none) would stop every such call.
    add_compile_options(-fno-sanitize=function)
    # The add-ins are shared objects linked with --no-undefined: clang links its
    # sanitizer runtime into programs only, unless it is the shared one for all.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                    OUTPUT_VARIABLE _tolvane_san_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    add_link_options(-shared-libsan LINKER:-rpath,${_tolvane_san_runtime})
  endif()
endif()
