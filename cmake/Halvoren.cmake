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
    src/main/tests/window_env.hpp)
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

# Unity build (HALVOREN_UNITY): the files of a library or test program are
# compiled in batches of eight, one compiler run each, so the headers they
# share are read and the templates they share are instantiated and optimised
# once a batch rather than once a file. A file whose file-local helpers share
# a name with another file's of the same library (an overload set would
# silently merge them), or have the name of something another file of the
# library uses from elsewhere (batched, the file-local one would hide it), is
# compiled alone, and so is the test programs' main(), which a program takes
# from its archive only when it has none of its own.
set(HALVOREN_UNITY_BATCH_SIZE 8)
set(HALVOREN_UNITY_ALONE
  lib/integrity/custody_seal.cpp
  lib/integrity/tsa.cpp
  lib/testing/test_main.cpp
  lib/ui/fonts.cpp
  lib/ui/page_kit.cpp
  pst/writer/pst_writer.cpp
  src/archive_search/coordinator.cpp
  src/archive_search/hit_export.cpp
  src/archive_search/message_test.cpp
  src/calendar/ics.cpp
  src/checkpoints/fingerprint.cpp
  src/checkpoints/threat_checkpoint.cpp
  src/cleaned_copy/report.cpp
  src/evidence/message/pst_source.cpp
  src/features/attachments/view/pdf_check_window.cpp
  src/features/attachments/view/safe_view.cpp
  src/features/comm_map/view/comm_map_window.cpp
  src/features/find_in_archive/view/find_window.cpp
  src/features/local_ai/view/transcript_window.cpp
  src/features/marks/core/review.cpp
  src/features/report/core/companions.cpp
  src/features/report/core/report_job.cpp
  src/features/salvage/view/reconstructed_viewer.cpp
  src/features/store/view/folder_pane.cpp
  src/features/store/view/message_list.cpp
  src/features/store/view/store_views.cpp
  src/local_ai/vision/vision_chat.cpp
  src/loose/content_route.cpp
  src/loose/msg.cpp
  src/loose/olm_salvaged.cpp
  src/mail_headers/received.cpp
  src/mail_headers/transport.cpp
  src/media/media_convert.cpp
  src/media/photo_analysis.cpp
  src/message_view/view/headers_view.cpp
  src/office_threat/sevenzip.cpp
  src/office_threat/stream_decoders.cpp
  src/office_threat/triage.cpp
  src/recovery_methods/compressed_rtf_carve.cpp
  src/recovery_methods/heap_on_node.cpp
  src/recovery_methods/unallocated_scrape.cpp
  src/report/report_canvas.cpp
)

# Test files compiled alone: a helper, fixture or constant of theirs has the
# name of one that another test file of the same program defines or uses
# from a shared header (batched, that is a redefinition error, an overload
# that silently takes another file's helper, or a file-local name that
# hides the header's), or a neighbour's using-directive makes their names
# ambiguous.
list(APPEND HALVOREN_UNITY_ALONE
  lib/integrity/tests/activity_test.cpp
  lib/integrity/tests/container_test.cpp
  lib/integrity/tests/custody_test.cpp
  lib/ui/tests/os_windows_test.cpp
  lib/ui/tests/text_view_test.cpp
  lib/ui/tests/window_input_test.cpp
  pst/ltp/tests/heap_test.cpp
  pst/ltp/tests/property_value_test.cpp
  pst/messaging/tests/message_test.cpp
  pst/messaging/tests/named_props_queue_test.cpp
  pst/messaging/tests/peer_tree_test.cpp
  pst/messaging/tests/store_folder_test.cpp
  pst/ndb/tests/header_test.cpp
  pst/ndb/tests/hostile_test.cpp
  pst/ndb/tests/image_builder.cpp
  pst/ndb/tests/page_test.cpp
  pst/ndb/tests/pst_file_test.cpp
  pst/ndb/tests/samples_test.cpp
  pst/ndb/tests/write_pass_test.cpp
  pst/writer/tests/readback_test.cpp
  pst/writer/tests/writer_test.cpp
  src/archive_search/tests/engine_test.cpp
  src/archive_search/tests/not_read_search_test.cpp
  src/archive_search/tests/quick_search_test.cpp
  src/archive_search/tests/samples_test.cpp
  src/archive_search/tests/store_search_test.cpp
  src/archive_search/tests/transcripts_test.cpp
  src/bodies/tests/eml_test.cpp
  src/bodies/tests/message_body_test.cpp
  src/bodies/tests/rtf_text_test.cpp
  src/calendar/tests/olm_expansion_test.cpp
  src/checkpoints/tests/transcript_store_test.cpp
  src/cleaned_copy/tests/report_test.cpp
  src/comm_walk/tests/time_bins_test.cpp
  src/evidence/context/tests/damaged_btree_page_test.cpp
  src/evidence/context/tests/source_pieces_test.cpp
  src/evidence/model/tests/loose_session_test.cpp
  src/evidence/model/tests/replaced_file_test.cpp
  src/evidence/model/tests/store_test.cpp
  src/evidence/tests/custody_truth_test.cpp
  src/export/tests/export_test_support.cpp
  src/export/tests/export_texts_test.cpp
  src/export/tests/folder_export_test.cpp
  src/export/tests/mbox_helpers_test.cpp
  src/export/tests/message_file_test.cpp
  src/export/tests/msg_writer_test.cpp
  src/export/tests/nested_attachments_test.cpp
  src/export/tests/pst_helpers_test.cpp
  src/features/about/core/tests/loopback_delivery_test.cpp
  src/features/about/tests/diagnostics_window_gui_test.cpp
  src/features/about/tests/time_zone_gui_test.cpp
  src/features/archive_tools/tests/archive_tools_gui_test.cpp
  src/features/attachments/core/tests/extraction_test.cpp
  src/features/attachments/tests/extraction_gui_test.cpp
  src/features/export/tests/export_gui_test.cpp
  src/features/local_ai/tests/crash_then_offer_gui_test.cpp
  src/features/local_ai/tests/models_window_gui_test.cpp
  src/features/loose/view/tests/loose_panes_gui_test.cpp
  src/features/media_gallery/core/tests/gallery_state_test.cpp
  src/features/media_gallery/core/tests/photo_map_test.cpp
  src/features/recovery/tests/recovery_gui_test.cpp
  src/features/report/tests/report_gui_test.cpp
  src/features/store/core/tests/list_view_test.cpp
  src/features/store/view/tests/panes_gui_test.cpp
  src/features/threats/core/tests/scan_job_test.cpp
  src/features/threats/core/tests/workspace_list_test.cpp
  src/loose/tests/eml_test.cpp
  src/loose/tests/folder_scan_test.cpp
  src/loose/tests/msg_test.cpp
  src/loose/tests/text_rules_test.cpp
  src/mail_headers/tests/received_samples_test.cpp
  src/main/tests/header_analysis_gui_test.cpp
  src/main/tests/open_every_kind_gui_test.cpp
  src/main/tests/window_fit_gui_test.cpp
  src/media/tests/media_index_test.cpp
  src/media/tests/media_kinds_test.cpp
  src/modern_ost/tests/damage_test.cpp
  src/office_threat/tests/checks_test.cpp
  src/recovery/tests/results_csv_test.cpp
  src/recovery_methods/tests/compressed_rtf_carve_test.cpp
  src/recovery_methods/tests/heap_on_node_test.cpp
  src/recovery_methods/tests/olm_salvage_test.cpp
  src/recovery_methods/tests/unallocated_scrape_test.cpp
  src/report/tests/manifest_test.cpp
  src/report/tests/report_pdf_test.cpp
  src/report/tests/words_rows_test.cpp
  src/salvage/tests/salvage_ltp_test.cpp
  src/salvage/tests/writer_damage_test.cpp
  src/sensitive_scan/tests/indexed_rules_test.cpp
  src/shell/tests/feature_registry_test.cpp
)

# halvoren_unity_batches(TARGET SOURCES): the target's files in unity
# batches, those of HALVOREN_UNITY_ALONE each compiled alone.
function(halvoren_unity_batches target srcs)
  if(NOT HALVOREN_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                        UNITY_BUILD_BATCH_SIZE ${HALVOREN_UNITY_BATCH_SIZE})
  foreach(src IN LISTS srcs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    if(rel IN_LIST HALVOREN_UNITY_ALONE)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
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
  halvoren_unity_batches(${name} "${srcs}")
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
  if(HALVOREN_TESTS_WITHOUT_LINE_TABLES)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  halvoren_unity_batches(${name} "${srcs}")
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
  # A fresh build has no test times yet, so CTest would start the tests in
  # the order they were declared and leave the long window tests for the
  # end: window-test programs are started first, the short tests fill in.
  if(ARG_DISPLAY)
    set(cost 100)
  else()
    set(cost 1)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "HALVOREN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "HOME=set:${CMAKE_BINARY_DIR}/test-home"
               FIXTURES_REQUIRED test_home COST ${cost})
endfunction()

# halvoren_fuzz_target(NAME SOURCE [DEPS ...]) — inside fuzz/ only.
function(halvoren_fuzz_target name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_all ${name})
endfunction()
