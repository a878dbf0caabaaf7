# Warning flags for the project's own targets: tolvane_warnings(target).
function(tolvane_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive- /utf-8)
    if(TOLVANE_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                                             -Wnon-virtual-dtor -Wcast-align -Wundef)
    if(TOLVANE_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
    # With a sanitizer's instrumentation gcc 12 reports std::variant's storage as
    # maybe uninitialized where it is not; the plain builds keep the warning.
    if(TOLVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
    endif()
  endif()
endfunction()
