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
  # Test programs built with the whole program (window tests, mostly)
  # share a third: the test one plus SDL, ImGui and the program's headers
  # that nearly all of them include, which took half of each such file's
  # compile time. It links halvoren_main (made later; names resolve at
  # generate time) for the same include folders and definitions.
  add_library(halvoren_pch_program_tests STATIC ${pch_dir}/empty.cpp)
  target_link_libraries(halvoren_pch_program_tests PRIVATE halvoren_main halvoren_pst_writer
    halvoren_testing fmt::fmt GTest::gtest GTest::gmock)
  target_compile_options(halvoren_pch_program_tests PRIVATE ${HALVOREN_TEST_COMPILE_OPTIONS})
  target_precompile_headers(halvoren_pch_program_tests PRIVATE ${HALVOREN_PCH_HEADERS}
    <gtest/gtest.h> <gmock/gmock.h> <iostream> <regex> <SDL2/SDL.h> <imgui.h>
    lib/testing/testing.hpp
    lib/platform/file_dialogs.hpp
    lib/platform/tool_paths.hpp
    lib/integrity/custody_log.hpp
    lib/uicore/translate.hpp
    lib/ui/widgets.hpp
    lib/ui/tests/sdl_input.hpp
    pst/writer/fixture.hpp
    src/main/app.hpp
    src/main/program.hpp
    src/features/store/register.hpp
    src/features/store/view/tests/window_env.hpp)
endif()

# halvoren_precompiled_headers(TARGET): a library or program built as the
# product is (not a test) compiled with the shared precompiled header.
function(halvoren_precompiled_headers target)
  if(TARGET halvoren_pch_library)
    # fmt's macros as the shared header was compiled with them.
    target_link_libraries(${target} PUBLIC fmt::fmt)
    target_precompile_headers(${target} REUSE_FROM halvoren_pch_library)
  elseif(HALVOREN_PCH AND HALVOREN_FUZZ AND NOT HALVOREN_UNITY)
    # clang refuses a precompiled header made with other macros, so in the
    # fuzz build each library would need its own (about 18 MB each). With
    # unity batches that costs more than it saves (a cold fuzz build took
    # 1,323 CPU-seconds with them and 535 without), so it is made only for
    # a build without batches.
    target_precompile_headers(${target} PRIVATE ${HALVOREN_PCH_HEADERS})
  endif()
endfunction()

# Unity build (HALVOREN_UNITY): the files of a library are compiled in
# batches of eight, one compiler run each, so the headers they share are read
# and the templates they share are instantiated and optimised once a batch
# rather than once a file. A file whose file-local helpers share a name with
# another file's of the same library (an overload set would silently merge
# them) is compiled alone, and so is the test programs' main(), which a
# program takes from its archive only when it has none of its own.
set(HALVOREN_UNITY_BATCH_SIZE 8)
set(HALVOREN_UNITY_ALONE
  lib/integrity/custody_seal.cpp
  lib/testing/test_main.cpp
  lib/ui/fonts.cpp
  pst/writer/pst_writer.cpp
  src/features/attachments/view/pdf_check_window.cpp
  src/features/attachments/view/safe_view.cpp
  src/features/find_in_archive/view/find_window.cpp
  src/features/local_ai/view/transcript_window.cpp
  src/features/marks/core/review.cpp
  src/features/reading_pane/view/headers_view.cpp
  src/features/salvage/view/reconstructed_viewer.cpp
  src/features/store/view/store_views.cpp
  src/local_ai/vision/vision_chat.cpp
  src/loose/msg.cpp
  src/loose/olm_salvaged.cpp
  src/mail_headers/received.cpp
  src/office_threat/sevenzip.cpp
  src/recovery_methods/compressed_rtf_carve.cpp
  src/recovery_methods/heap_on_node.cpp
  src/recovery_methods/unallocated_scrape.cpp
  src/report/report_canvas.cpp)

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
  if(HALVOREN_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${HALVOREN_UNITY_BATCH_SIZE})
    foreach(src IN LISTS srcs)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
      if(rel IN_LIST HALVOREN_UNITY_ALONE)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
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
    if(halvoren_main IN_LIST ARG_DEPS)
      target_precompile_headers(${name} REUSE_FROM halvoren_pch_program_tests)
    else()
      target_precompile_headers(${name} REUSE_FROM halvoren_pch_tests)
    endif()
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
