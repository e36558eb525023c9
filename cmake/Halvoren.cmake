# halvoren_library(NAME DIR [DEPS ...])
#   One static library per layer from every .cpp directly in DIR (tests/ and
#   other sub-folders are not included). Headers are included by their path
#   from the source root, e.g. #include "lib/platform/channel.hpp".
function(halvoren_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# halvoren_tests(NAME [DISPLAY] [DEPS ...])
#   One GoogleTest program from every .cpp in tests/ beside the layer.
#   Tests see HALVOREN_SOURCE_DIR (to find tests/data and ../shared/samples)
#   and a HOME that must stay empty.
#   DISPLAY: the program opens windows. All such tests share one X server
#   under xvfb-run, where a window of one test could take the keyboard focus
#   from another's, so they never run at the same time.
function(halvoren_tests name)
  if(HALVOREN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "DISPLAY" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} halvoren_testing GTest::gtest GTest::gmock)
  set(lock "")
  if(ARG_DISPLAY)
    set(lock RESOURCE_LOCK x_display)
  endif()
  # HOME is an empty folder of the build tree that test_home_untouched
  # checks stays empty (lib/testing/CMakeLists.txt).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "HALVOREN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "HOME=set:${CMAKE_BINARY_DIR}/test-home"
               FIXTURES_REQUIRED test_home ${lock})
endfunction()

# halvoren_fuzz_target(NAME SOURCE [DEPS ...]) — inside fuzz/ only.
function(halvoren_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
endfunction()
