# Sanitizers apply to every target of a Linux build configured with
# TOLVANE_SANITIZE (address;undefined, or thread).
if(TOLVANE_SANITIZE AND NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  list(JOIN TOLVANE_SANITIZE "," _tolvane_san)
  add_compile_options(-fsanitize=${_tolvane_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_tolvane_san})
endif()
