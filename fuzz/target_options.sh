#!/usr/bin/env bash
# How a fuzz target is run, shared by run.sh (the run that judges) and
# rate.sh (the run that measures), so both run a target the same way: the
# symbolizer, the leak suppressions, each target's sanitizer options, input
# cap, hang limit and libFuzzer settings, and its seeds.
#
#   source "$root/fuzz/target_options.sh"
#   ASAN_OPTIONS="$(target_asan_options "$t")" "$bin/$t" $(target_flags "$t" "$max_len") ... "$corpus"
#
# The sanitizers name a leak's frames through the symbolizer; the
# suppressions below match those names, so without a symbolizer every leak
# they cover is reported (and the run stops at it). clang-16's symbolizer
# is used when installed, else the packaged one.
export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-16
[ -x "$ASAN_SYMBOLIZER_PATH" ] || export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
[ -x "$ASAN_SYMBOLIZER_PATH" ] || export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer
# Leaks that stay inside the libraries we call (fuzz/lsan.supp names each).
export LSAN_OPTIONS="suppressions=$root/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# target -> sample globs (relative to ../shared/samples) used as seeds
declare -A sample_globs=(
  [fuzz_utf16]=""
  [fuzz_modern_ost]="ost/*/*.ost"
  [fuzz_pst]="pst/**/*.pst ost/aspose/*.ost pst/pstreader/*.bin"
  [fuzz_ltp]=""
  [fuzz_salvage]="pst/**/*.pst"
  [fuzz_headers]="eml/**/*.eml"
  [fuzz_eml]="eml/**/*.eml"
  [fuzz_msg]="msg/**/*.msg msg/**/*.oft"
  [fuzz_olm]="olm/**/*.olm"
  [fuzz_compressed_rtf]=""
  [fuzz_rtf]="tnef/**/*.rtf"
  [fuzz_html]="tnef/**/*.html"
  [fuzz_html_sanitizer]="tnef/**/*.html"
  [fuzz_office_threat]=""
  [fuzz_html_threat]="tnef/**/*.html"
  [fuzz_pdf_threat]="tnef/**/*.pdf"
  [fuzz_report_appendix]="tnef/**/*.pdf eml/**/*.png"
  [fuzz_media]="eml/**/*.png"
  [fuzz_recovery_methods]="pst/**/*.pst ost/aspose/*.ost olm/**/*.olm"
)
# Inputs that once made a target fail, kept beside the regression test of
# the layer that was mended (relative to the source root); every run
# replays them under the sanitizers first.
declare -A regression_inputs=(
  [fuzz_msg]="src/loose/tests/data/msg-root-siblings.msg"
)
# Largest input per target (default 4 MiB). libFuzzer keeps its whole
# corpus in memory, so store images are held to 1 MiB: larger samples would
# fill the 2 GB limit with mutated copies of themselves within minutes.
declare -A max_lens=(
  [fuzz_pst]=1048576
  [fuzz_modern_ost]=1048576
  [fuzz_salvage]=1048576
  [fuzz_recovery_methods]=1048576
  [fuzz_headers]=393216
  [fuzz_office_threat]=1048576
  [fuzz_html_threat]=1048576
  [fuzz_pdf_threat]=1048576
  [fuzz_report_appendix]=1048576
)
# libFuzzer keeps every feature seen fewer than this many times in a list
# that it searches once for each feature of each input (default 255). The
# targets that cover thousands of edges an input (a whole store or message
# walked) spent most of their time there; for them the list keeps only
# features seen fewer than 16 times (the rarest are still tracked).
declare -A rare_feature_thresholds=(
  [fuzz_pst]=16
  [fuzz_eml]=16
  [fuzz_msg]=16
  [fuzz_headers]=16
  [fuzz_recovery_methods]=16
  [fuzz_html]=16
  [fuzz_html_threat]=16
  [fuzz_rtf]=16
)
# Seconds an input may take before it counts as a hang (default 10). The
# office target records whole allocation stacks (below), which makes every
# malloc and free about 80 times dearer: a small 7-Zip header that declares
# many members is freed entry by entry inside libarchive, 0.12 s with frame
# pointers and over 10 s so.
declare -A input_timeouts=(
  [fuzz_office_threat]=120
)

# The sanitizer options of one target: the caller's ASAN_OPTIONS, plus
# whole allocation stacks for the target that opens any OLE directory
# through libgsf (glib has no frame pointers, and a leak's stack must reach
# the libgsf function the suppression names; a third slower).
target_asan_options() {
  local asan="${ASAN_OPTIONS:-}"
  case "$1" in fuzz_office_threat) asan="${asan:+$asan:}fast_unwind_on_malloc=0" ;; esac
  printf '%s' "$asan"
}

# The libFuzzer flags of one target with input cap $2 (run.sh's own cap is
# ${max_lens[$1]:-4194304}).
target_flags() {
  printf '%s ' -timeout="${input_timeouts[$1]:-10}" -rss_limit_mb=2048 \
    -entropic_feature_frequency_threshold="${rare_feature_thresholds[$1]:-255}" -max_len="$2"
}

# run.sh's input cap of one target.
target_max_len() { printf '%s' "${max_lens[$1]:-4194304}"; }
