


/*
 * Collects message timestamps on a worker, bins them and words what the timeline shows.
 * start_timeline_scan starts run_timeline_scan as a job, whose events wait in a channel until
 * drain_timeline_scan, called with the generation of the evidence now open, moves them into the
 * TimelineWindow. For a frame, frame_scope picks the whole archive or the folder on show, and
 * refresh_buckets takes that choice and rebins when its key has changed. The functions for ticks,
 * labels, quiet gaps and sentences change no state. TimelineFeature is the state shared between
 * calls; the scan itself does not touch it and only sends events.
 */
#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/comm_walk/saved_scan.hpp"
#include "src/comm_walk/timeline_scan.hpp"
#include "src/comm_walk/walk_job.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/timeline/core/timeline_state.hpp"
#include "src/shell/job_board.hpp"
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace halvoren::timeline {

using uicore::translate;
using uicore::fill_placeholders;
using uicore::translate_count;
using uicore::translate_fill;

// Unless cancelled, it ends with one ScanDone or ScanFailed; ScanProgress comes before that only
// when the source is really walked. A cancelled scan returns without a final event.
void run_timeline_scan(ScanInputs in, const platform::Sender<platform::JobEvent<ScanEvent>>& tx,
                       const platform::CancelFlag& cancel) {
  const comm_walk::WorkerEvidence worker(in.worker_fd, in.sha256);
  const auto& fp = worker.fingerprint;
  auto source = comm_walk::open_worker_source(in.opener);
  if (!source) {
    tx.send(ScanEvent{ScanFailed{source.error()}});
    return;
  }
  const bool loose = (*source)->kind() != evidence::SourceKind::PstStore;
  const std::uint64_t folders = (*source)->folders().size();
  // Saved scans are looked up by the evidence's fingerprint. Without one, nothing is loaded here
  // or saved below, and the source is walked.
  if (fp) {
    if (auto saved = comm_walk::load_timeline_cache(*fp)) {
      tx.send(ScanEvent{ScanDone{std::move(saved->filetimes), std::move(saved->skipped_folders), folders, loose, 0, true}});
      return;
    }
  }
  comm_walk::TimelineScan scan = comm_walk::scan_timeline(
      **source, cancel, [&](const std::string& name, std::size_t index, std::size_t count) {
        tx.send(ScanEvent{ScanProgress{name, index, count}});
      });
  // A cancelled walk may hold only some of the folders; saving it would make later scans of this
  // evidence load a partial result as complete.
  if (scan.cancelled || cancel.cancelled()) return;  // nothing saved, nothing shown
  if (fp) {
    comm_walk::TimelineCache cache;
    cache.fingerprint = *fp;
    cache.source_path = in.source_path;
    cache.updated_at_ms = checkpoints::now_unix_ms();
    // The timestamps are moved into the cache record instead of copied, and moved back after the
    // save. The skipped folders are copied because the final event still needs them. A failed save
    // is only logged; the result is sent all the same.
    cache.filetimes = std::move(scan.filetimes);
    cache.skipped_folders = scan.skipped_folders;
    if (auto saved = comm_walk::save_timeline_cache(cache); !saved)
      std::fprintf(stderr, "timeline cache not saved: %s\n", saved.error().c_str());
    scan.filetimes = std::move(cache.filetimes);
  }
  tx.send(ScanEvent{ScanDone{std::move(scan.filetimes), std::move(scan.skipped_folders), folders, loose, scan.undated, false}});
}

bool scan_running(const TimelineFeature& f) { return f.job.has_value(); }

// On false the window keeps its earlier progress and failure flag. Only a successful start clears
// the flag that drain_timeline_scan sets when a scan fails.
bool start_timeline_scan(TimelineFeature& f, shell::JobBoard* jobs, ScanInputs in, std::string* failure) {
  if (!comm_walk::start_walk_job<ScanEvent>(f.job, f.job_generation, jobs, "timeline", "Timeline scan", std::move(in),
                                       [](auto in, const auto& tx, const auto& cancel) {
                                         run_timeline_scan(std::move(in), tx, cancel);
                                       },
                                       failure))
    return false;
  f.window.scan_progress.reset();
  f.window.scan_failed = false;
  return true;
}

// Drops the job and what the window holds from the old evidence, including a pending request for a
// scan. The chosen grouping is left as it is.
void forget_evidence(TimelineFeature& f) {
  f.job.reset();
  TimelineWindow& w = f.window;
  w.archive_timestamps.reset();
  w.unreadable_folders.clear();
  w.buckets.reset();
  w.buckets_scope = TimelineScope::NotBuilt;
  w.buckets_input_count = 0;
  w.scan_progress.reset();
  w.scan_requested = false;
  w.scan_failed = false;
  w.drawn_bars.clear();
}

// Takes what is waiting and does not wait for more, so it has to be called repeatedly while a scan
// runs. A text comes back only when a scan ends; progress alone, an empty channel and a job of
// other evidence all give nullopt.
std::optional<uicore::LocalText> drain_timeline_scan(TimelineFeature& f, std::uint64_t current_generation,
                                                     evidence::CustodySink* custody) {
  if (!f.job) return std::nullopt;
  // The job belongs to evidence that is no longer open. Its events are thrown away unread,
  // together with the window's old data, so times from one file do not appear under another.
  if (f.job_generation != current_generation) {
    forget_evidence(f);
    return std::nullopt;
  }
  TimelineWindow& w = f.window;
  auto end_job = [&] {
    f.job.reset();
    w.scan_progress.reset();
  };
  for (;;) {
    auto r = f.job->events.try_recv();
    // A final event leaves this loop, so reaching a closed channel means the worker stopped
    // without sending one. A channel that is merely empty is the next case and leaves the job in
    // place.
    if (r.closed()) {
      end_job();
      w.scan_failed = true;
      return uicore::LocalText::key(uicore::translatable("Timeline scan: worker aborted before finishing."));
    }
    if (!r.has_value()) return std::nullopt;
    auto ev = std::move(*r.value);
    if (auto* failed = std::get_if<platform::JobFailed>(&ev)) {
      end_job();
      w.scan_failed = true;
      return uicore::LocalText::key(uicore::translatable("Timeline scan failed: {err}"), {{"err", failed->text}});
    }
    ScanEvent& e = std::get<ScanEvent>(ev);
    if (auto* p = std::get_if<ScanProgress>(&e)) {
      w.scan_progress = std::move(*p);
      continue;
    }
    if (auto* failed = std::get_if<ScanFailed>(&e)) {
      end_job();
      w.scan_failed = true;
      return uicore::LocalText::key(uicore::translatable("Timeline scan failed: {err}"), {{"err", failed->reason}});
    }
    ScanDone& done = std::get<ScanDone>(e);
    const std::uint64_t generation = f.job_generation;
    end_job();
    // Recorded under the generation the scan was started for, and before the two vectors are moved
    // into the window, since the entry takes its counts from them.
    if (custody)
      custody->record(generation, integrity::kActionRunTimelineArchiveScan, "folders=" + std::to_string(done.folders),
                      "messages=" + std::to_string(done.filetimes.size()) +
                          " skipped_folders=" + std::to_string(done.skipped_folders.size()));
    const std::uint64_t stamps = done.filetimes.size();
    w.archive_timestamps = std::move(done.filetimes);
    w.unreadable_folders = std::move(done.skipped_folders);
    // refresh_buckets compares the number of timestamps, not their values, so without this reset a
    // new result of the same size would leave the old bins in place.
    w.buckets.reset();
    if (done.loose) {
      const std::uint64_t plotted = w.archive_timestamps->size();
      if (done.undated == 0)
        return uicore::LocalText::count(plotted, uicore::translatable("Timeline: {n} message plotted."),
                                        uicore::translatable("Timeline: {n} messages plotted."));
      return uicore::LocalText::count(plotted, uicore::translatable("Timeline: {n} message plotted, {undated} with no date."),
                                      uicore::translatable("Timeline: {n} messages plotted, {undated} with no date."),
                                      {{"undated", std::to_string(done.undated)}});
    }
    return uicore::LocalText::count(stamps, uicore::translatable("Timeline: {n} message timestamp across the archive."),
                                    uicore::translatable("Timeline: {n} message timestamps across the archive."));
  }
}

// An archive result wins over the folder once it holds a timestamp. WholeArchive is returned only
// then, and refresh_buckets relies on that when it dereferences archive_timestamps.
FrameScope frame_scope(const TimelineWindow& w, const std::vector<std::int64_t>& folder_times,
                       const std::optional<std::string>& folder_name) {
  FrameScope s;
  if (w.archive_timestamps && !w.archive_timestamps->empty()) {
    s.scope = TimelineScope::WholeArchive;
    s.count = w.archive_timestamps->size();
    s.line = translate_count(s.count, "WHOLE ARCHIVE  -  {n} message across all folders",
                             "WHOLE ARCHIVE  -  {n} messages across all folders");
  } else if (!folder_times.empty()) {
    s.scope = TimelineScope::CurrentFolder;
    s.count = folder_times.size();
    s.line = fill_placeholders(
        translate_count(s.count, "CURRENT FOLDER  -  {p0}  -  {n} message", "CURRENT FOLDER  -  {p0}  -  {n} messages"),
        {{"p0", folder_name.value_or(std::string(translate("(folder)")))}});
  } else {
    s.scope = TimelineScope::CurrentFolder;
    s.line = std::string(translate("NO DATA YET"));
  }
  return s;
}

FolderOnShow loose_folder_on_show(const std::vector<loose::EmailEntry>& entries, const loose::EmailFilterState& filter,
                                  const std::string& top_name) {
  FolderOnShow out;
  out.name = filter.folder_filter.empty() ? top_name : filter.folder_filter;
  // The list's own selection while it is up to date with the entries;
  // before its first refresh it shows them all.
  if (filter.cached_rows == entries.size()) {
    out.times.reserve(filter.visible.size());
    for (std::size_t i : filter.visible)
      if (i < entries.size()) out.times.push_back(entries[i].parsed.date);
  } else {
    out.times.reserve(entries.size());
    for (const auto& e : entries) out.times.push_back(e.parsed.date);
  }
  return out;
}

void refresh_buckets(TimelineWindow& w, const FrameScope& scope, const std::vector<std::int64_t>& folder_times) {
  // The key is grouping, scope and count. Code that replaces the times with the same number of
  // others has to reset w.buckets itself, as drain_timeline_scan does.
  if (w.buckets && w.buckets->grouping == w.grouping && w.buckets_scope == scope.scope &&
      w.buckets_input_count == scope.count)
    return;
  if (scope.scope == TimelineScope::WholeArchive) {
    w.buckets = comm_walk::bucket_timestamps(std::span<const std::uint64_t>(*w.archive_timestamps), w.grouping);
  } else {
    w.buckets = comm_walk::bucket_timestamps(std::span<const std::int64_t>(folder_times), w.grouping);
  }
  w.buckets_scope = scope.scope;
  w.buckets_input_count = scope.count;
}

std::uint64_t anomaly_count(const TimelineBuckets& b) {
  std::uint64_t n = 0;
  for (const auto& bin : b.bins) n += bin.anomaly ? 1 : 0;
  return n;
}

// Checks in order for flagged bars, for a rule that ran without flagging one, and for too little
// data. The middle case also takes in equal counts in every bin, where there are no peak figures
// although the minimum is met.
std::string summary_line(const TimelineBuckets& b, TimelineGrouping grouping) {
  const std::uint64_t a = anomaly_count(b);
  if (a > 0)
    return translate_fill(
        "{p0}; {p1} (mean + 2 stddev).",
        {{"p0", translate_count(b.bins.size(), "{n} bin", "{n} bins")},
         {"p1", fill_placeholders(translate_count(a, "{n} anomaly bar flagged in {p2}", "{n} anomaly bars flagged in {p2}"),
                                  {{"p2", std::string(translate(comm_walk::grouping_adjective(grouping)))}})}});
  // The rule ran and nothing stood above its threshold.
  if (b.peak || (b.charted >= 30 && b.bins.size() >= 3))
    return translate_count(b.bins.size(), "{n} bin; no bin above the unusual-peak threshold.",
                           "{n} bins; no bin above the unusual-peak threshold.");
  return translate_count(b.bins.size(), "{n} bin; no anomalies (need 30+ messages for anomaly detection).",
                         "{n} bins; no anomalies (need 30+ messages for anomaly detection).");
}

std::string unreadable_line(const TimelineWindow& w) {
  if (w.unreadable_folders.empty()) return {};
  std::string names;
  for (const auto& s : w.unreadable_folders) names += (names.empty() ? "" : ", ") + s;
  return fill_placeholders(
      translate_count(w.unreadable_folders.size(),
                      "{n} folder could NOT be read and contributes no events: {p1}. A quiet stretch in this chart is not "
                      "evidence that nothing happened.",
                      "{n} folders could NOT be read and contribute no events: {p1}. A quiet stretch in this chart is not "
                      "evidence that nothing happened."),
      {{"p1", names}});
}

// done counts from zero, so the first of two folders shows as 1 of 2. A total of 0 is shown as 1,
// which avoids "1 of 0".
std::string progress_line(const ScanProgress& p) {
  return translate_fill("Scanning folder {p0} of {p1}  ·  {p2}",
                        {{"p0", std::to_string(p.done + 1)},
                         {"p1", std::to_string(p.total == 0 ? 1 : p.total)},
                         {"p2", p.folder}});
}

namespace {
// Rounds a leading factor between 1 and 10 up to 1, 2, 2.5, 5 or 10. Rounding up keeps the axis
// top from falling below the largest count.
double nice(double f) {
  if (f <= 1) return 1;
  if (f <= 2) return 2;
  if (f <= 2.5) return 2.5;
  if (f <= 5) return 5;
  return 10;
}
}  // namespace

// The top is the largest count rounded up within its power of ten, and the step is a quarter of
// the top rounded the same way. For 30: 10 times nice(3) gives 50, a quarter is 12.5, and 10 times
// nice(1.25) gives 20. A count of 0 is raised to 1 because its logarithm is not finite.
AxisTicks axis_ticks(std::uint64_t largest) {
  const double m = static_cast<double>(std::max<std::uint64_t>(largest, 1));
  const double p = std::pow(10.0, std::floor(std::log10(m)));
  AxisTicks t;
  t.top = static_cast<std::uint64_t>(std::ceil(p * nice(m / p)));
  const double s = static_cast<double>(t.top) / 4.0;
  const double p2 = std::pow(10.0, std::floor(std::log10(std::max(s, 1.0))));
  t.step = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(p2 * nice(s / p2))));
  return t;
}

std::vector<std::size_t> labelled_bins(std::size_t bins, float plot_width) {
  std::vector<std::size_t> out;
  if (bins == 0) return out;
  const auto l = static_cast<std::size_t>(std::max(plot_width / 50.0f, 2.0f));
  // Rounded up, so the stride alone gives no more labels than fit: for 2000 bins at 900 points 18
  // fit, and 2017 / 18 gives 112. The last bin is added even when the stride misses it, which can
  // make one label more.
  const std::size_t k = std::max<std::size_t>((bins + l - 1) / l, 1);
  for (std::size_t i = 0; i < bins; ++i)
    if (i % k == 0 || i + 1 == bins) out.push_back(i);
  return out;
}

bool spans_several_years(const comm_walk::TimelineBuckets& b) {
  return b.charted > 0 && comm_walk::utc_year(b.earliest) != comm_walk::utc_year(b.latest);
}

std::string short_label(const std::string& label, TimelineGrouping grouping, bool with_year) {
  if (with_year) return label;
  switch (grouping) {
    case TimelineGrouping::Day:
      return label.size() == 10 ? label.substr(5) : label;
    case TimelineGrouping::Week: {
      const auto w = label.find('W');
      return w == std::string::npos ? label : label.substr(w);
    }
    case TimelineGrouping::Month: {
      // Keeps the first word, so "Mar 2024" becomes "Mar"; leading blanks are skipped and a blank
      // label is returned unchanged.
      const auto b = label.find_first_not_of(" \t");
      if (b == std::string::npos) return label;
      const auto e = label.find_first_of(" \t", b);
      return label.substr(b, e == std::string::npos ? std::string::npos : e - b);
    }
    default:
      return label;
  }
}

namespace {

bool dated_axis(TimelineGrouping g) {
  return g == TimelineGrouping::Day || g == TimelineGrouping::Week || g == TimelineGrouping::Month;
}

}  // namespace

std::vector<std::string> axis_labels(const TimelineBuckets& b, const std::vector<std::size_t>& labelled) {
  std::vector<std::string> out;
  std::optional<int> year_before;
  for (std::size_t i : labelled) {
    if (i >= b.bins.size()) continue;
    if (!dated_axis(b.grouping)) {
      out.push_back(short_label(b.bins[i].label, b.grouping));
      continue;
    }
    // The year is compared with that of the label before, not of the bin before, so a change
    // hidden by the thinning still shows at the next label. year_before starts empty, which gives
    // the first label its year.
    const int year = comm_walk::slot_year(b.grouping, b.bins[i].slot);
    out.push_back(short_label(b.bins[i].label, b.grouping, year_before != year));
    year_before = year;
  }
  return out;
}

std::vector<QuietGap> quiet_gaps(const TimelineBuckets& b) {
  std::vector<QuietGap> out;
  if (!dated_axis(b.grouping)) return out;
  // Slots are consecutive numbers, so neighbouring periods differ by 1 and a step of 7 days leaves
  // 6 missing. The gap keeps the index of the bin before it.
  for (std::size_t i = 1; i < b.bins.size(); ++i)
    if (const std::int64_t step = b.bins[i].slot - b.bins[i - 1].slot; step > 1) out.push_back({i - 1, step - 1});
  return out;
}

std::string gap_length_text(TimelineGrouping grouping, std::int64_t missing) {
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(missing, 0));
  switch (grouping) {
    case TimelineGrouping::Week: return translate_count(n, "{n} week", "{n} weeks");
    case TimelineGrouping::Month: return translate_count(n, "{n} month", "{n} months");
    default: return translate_count(n, "{n} day", "{n} days");
  }
}

std::string gap_hover_text(const TimelineBuckets& b, const QuietGap& gap) {
  if (gap.after >= b.bins.size()) return {};
  // Both ends lie inside the gap: after Oct 2000 with 11 months missing, slot + 1 is Nov 2000 and
  // slot + 11 is Sep 2001. A gap of one period shows a single label.
  const std::int64_t first = b.bins[gap.after].slot + 1, last = b.bins[gap.after].slot + gap.missing;
  const std::string span = first == last ? comm_walk::slot_label(b.grouping, first)
                                         : comm_walk::slot_label(b.grouping, first) + " – " +
                                               comm_walk::slot_label(b.grouping, last);
  return translate_fill("{p0}: no messages ({p1})", {{"p0", span}, {"p1", gap_length_text(b.grouping, gap.missing)}});
}

std::string peak_rule_line(const TimelineBuckets& b) {
  if (b.peak)
    return translate_fill(
        "Unusual peak: a count above {p0} (mean {p1} + 2 stddev {p2}, over {p3}).",
        {{"p0", fmt::format("{:.2f}", b.peak->threshold)},
         {"p1", fmt::format("{:.2f}", b.peak->mean)},
         {"p2", fmt::format("{:.2f}", b.peak->stddev)},
         {"p3", translate_count(b.bins.size(), "{n} bin shown", "{n} bins shown")}});
  // Reached with enough messages and bins but no peak figures. The limits have to match those in
  // summary_line, or the two lines would disagree about whether the rule ran.
  if (b.charted >= 30 && b.bins.size() >= 3)
    return std::string(translate("Unusual peak: every bin holds the same count, so none stands out."));
  return std::string(translate("Unusual peak: the rule needs at least 30 messages in at least 3 bins."));
}

}  // namespace halvoren::timeline
