# GoogleTest for the target of a cross build, built with the project from
# the source Debian ships with libgtest-dev (the installed libraries are the
# build machine's). Defines GTest::gtest and GTest::gtest_main as
# find_package(GTest) would.
set(VIREDEVEDAZA_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree to build for the target")
if(EXISTS ${VIREDEVEDAZA_GTEST_SOURCE}/CMakeLists.txt)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VIREDEVEDAZA_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # gcc 12 warns about a copy in its own header, inlined into GoogleTest.
  target_compile_options(gtest PRIVATE -Wno-restrict)
  foreach(lib gtest gtest_main)
    if(NOT TARGET GTest::${lib}) # recent GoogleTest defines them itself
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(GTest_FOUND TRUE)
endif()
