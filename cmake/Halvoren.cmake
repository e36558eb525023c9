# Precompiled headers (HALVOREN_PCH, on unless turned off): the standard
# library and fmt for every library, plus GoogleTest for every test program,
# parsed once instead of in each of some 850 files. Two carrier targets hold
# the two precompiled headers and every other target reuses one of them, so
# the build tree holds two (each about 100 MB) rather than one a target.
# A file whose macros do not fit the shared header is compiled from the
# headers themselves (GCC's -Winvalid-pch says so), never wrongly.
set(HALVOREN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <string> <string_view> <thread> <utility>
  <variant> <vector> <fmt/format.h>)
# Test programs are compiled without optimisation: what they test (the
# libraries) is built as the product is, and their own long test bodies
# took half the build's compile time to optimise.
set(HALVOREN_TEST_COMPILE_OPTIONS -O0)
if(HALVOREN_PCH AND NOT HALVOREN_FUZZ)
  set(pch_dir ${CMAKE_BINARY_DIR}/pch)
  file(WRITE ${pch_dir}/empty.cpp "")
  add_library(halvoren_pch_library STATIC ${pch_dir}/empty.cpp)
  target_link_libraries(halvoren_pch_library PRIVATE fmt::fmt)
  target_precompile_headers(halvoren_pch_library PRIVATE ${HALVOREN_PCH_HEADERS})
  add_library(halvoren_pch_tests STATIC ${pch_dir}/empty.cpp)
  target_link_libraries(halvoren_pch_tests PRIVATE fmt::fmt GTest::gtest GTest::gmock)
  target_compile_options(halvoren_pch_tests PRIVATE ${HALVOREN_TEST_COMPILE_OPTIONS})
  target_precompile_headers(halvoren_pch_tests PRIVATE ${HALVOREN_PCH_HEADERS}
    <gtest/gtest.h> <gmock/gmock.h>)
endif()

# halvoren_precompiled_headers(TARGET): a library or program built as the
# product is (not a test) compiled with the shared precompiled header.
function(halvoren_precompiled_headers target)
  if(TARGET halvoren_pch_library)
    # fmt's macros as the shared header was compiled with them.
    target_link_libraries(${target} PUBLIC fmt::fmt)
    target_precompile_headers(${target} REUSE_FROM halvoren_pch_library)
  elseif(HALVOREN_PCH AND HALVOREN_FUZZ)
    # clang refuses a precompiled header made with other macros, so in the
    # fuzz build each library has its own (about 18 MB each).
    target_precompile_headers(${target} PRIVATE ${HALVOREN_PCH_HEADERS})
  endif()
endfunction()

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
  halvoren_precompiled_headers(${name})
endfunction()

# halvoren_tests(NAME [DISPLAY] [DEPS ...])
#   One GoogleTest program from every .cpp in tests/ beside the layer.
#   Tests see HALVOREN_SOURCE_DIR (to find tests/data and ../shared/samples)
#   and a HOME that must stay empty.
#   DISPLAY: the program opens windows. Each of its tests runs on an X
#   server of its own (cmake/own_display.sh), so window tests run side by
#   side like the rest.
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
  target_compile_options(${name} PRIVATE ${HALVOREN_TEST_COMPILE_OPTIONS})
  if(TARGET halvoren_pch_tests)
    target_link_libraries(${name} PRIVATE fmt::fmt)
    target_precompile_headers(${name} REUSE_FROM halvoren_pch_tests)
  endif()
  if(ARG_DISPLAY)
    # gtest_discover_tests runs every test of the program through the
    # target's emulator, here the script that gives it its own display.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
                 ${PROJECT_SOURCE_DIR}/cmake/own_display.sh)
  endif()
  # HOME is an empty folder of the build tree that test_home_untouched
  # checks stays empty (lib/testing/CMakeLists.txt).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "HALVOREN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "HOME=set:${CMAKE_BINARY_DIR}/test-home"
               FIXTURES_REQUIRED test_home)
endfunction()

# halvoren_fuzz_target(NAME SOURCE [DEPS ...]) — inside fuzz/ only.
function(halvoren_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
endfunction()
