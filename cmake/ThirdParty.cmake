# Third-party code, all from Debian's packages.
#
# GoogleTest: the system package on Linux; on Windows it is compiled from the
# sources Debian installs under /usr/src/googletest, with the cross compiler.
#
# Header-only libraries (CLI11, nlohmann-json, utfcpp) live in /usr/include,
# which must never reach the cross compiler's include path. A folder in the
# build tree holds links to just their own directories.
set(TOLVANE_VENDOR_INCLUDE ${CMAKE_BINARY_DIR}/vendor-include)
file(MAKE_DIRECTORY ${TOLVANE_VENDOR_INCLUDE})
foreach(dir CLI nlohmann utf8cpp)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${TOLVANE_VENDOR_INCLUDE}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${TOLVANE_VENDOR_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(tolvane_vendor INTERFACE)
target_include_directories(tolvane_vendor SYSTEM INTERFACE ${TOLVANE_VENDOR_INCLUDE})

if(TOLVANE_TESTS OR TOLVANE_BENCH)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    # googletest's own build defines the GTest:: aliases used below.
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
