/*
 * Turns one evidence source into report PDFs and tells the caller how it goes through events. A
 * first pass lists the rows of every folder, which gives the total and the order. A pull-style
 * message source then walks pointers into that listing, opening and gathering a message each time
 * the PDF writer asks for the next. Whatever could not be listed or opened collects in that source
 * and comes back to the writer as the shortfall. The listing must therefore outlive each message
 * source, and the listing's gaps must be handed over before writing starts.
 */
#include "src/features/report/core/report_job.hpp"

#include <fmt/format.h>

#include <system_error>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/walk_open.hpp"
#include "src/features/report/core/gather.hpp"

namespace halvoren::report_feature {

namespace fs = std::filesystem;
using Kind = ReportJobEvent::Kind;

namespace {

struct RowRef {
  std::size_t folder = 0;
  evidence::SourceRow row;
};

struct FolderGroup {
  std::size_t folder = 0;
  std::string label;
  bool contents_read = true;
  std::vector<RowRef> rows;
};

// What the first pass found: every folder with its rows, in walk order.
struct Listing {
  // Indexed by the folder's position in source.folders(), the same number the walk passes with
  // each row, so the order must not change after the listing.
  std::vector<FolderGroup> groups;
  std::uint64_t total = 0;
  std::vector<std::string> unread_folders;
  evidence::WalkSummary summary;
};

// Groups are made for all folders before the walk, so a folder without rows still has its place
// and the walk's folder number can be used directly as an index.
Listing list_rows(evidence::EvidenceSource& source, const platform::CancelFlag& cancel) {
  Listing l;
  const auto& folders = source.folders();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    FolderGroup g;
    g.folder = i;
    g.label = folders[i].name.empty() ? "(unnamed)" : folders[i].name;
    l.groups.push_back(std::move(g));
  }
  // Rows of the row-level copy are kept small: the message is opened again
  // when the report reaches it.
  l.summary = evidence::walk_messages(
      source,
      [&](std::size_t folder, const evidence::SourceRow& row) {
        // A row skipped here is not counted either, which keeps the total equal to the number of
        // rows held in the groups.
        if (folder >= l.groups.size()) return;
        evidence::SourceRow small;
        small.id = row.id;
        small.subject = row.subject;
        l.groups[folder].rows.push_back({folder, std::move(small)});
        ++l.total;
      },
      cancel);
  for (std::size_t f : l.summary.contents_not_read)
    if (f < l.groups.size()) {
      // Rows listed before the folder failed stay in the group: the whole-archive report still
      // takes them, while the per-folder job passes the folder over.
      l.groups[f].contents_read = false;
      l.unread_folders.push_back(l.groups[f].label);
    }
  return l;
}

// The messages of one PDF, opened and gathered one at a time as the writer
// asks for them.
class JobMessages : public report::ReportMessageSource {
 public:
  // The refs point into the caller's Listing, and the source and cancel flag are held by
  // reference, so all three must outlive this object.
  JobMessages(evidence::EvidenceSource& source, std::vector<const RowRef*> refs, const platform::CancelFlag& cancel,
              std::function<void(const RowRef&)> gathered)
      : source_(source), refs_(std::move(refs)), cancel_(cancel), gathered_(std::move(gathered)) {
    in_.kind = source.kind();
  }
  // How many rows will open is not known until each has been tried, so no total is promised.
  std::optional<std::uint64_t> total() const override { return std::nullopt; }
  // The returned pointer is to current_, which the next call overwrites. Rows that do not open are
  // stepped over within the same call: with three rows and the second failing, two calls return
  // messages and the third returns null.
  const report::ReportMessage* next() override {
    while (at_ < refs_.size()) {
      if (cancel_.cancelled()) {
        cancelled_ = true;
        return nullptr;
      }
      // The position moves on before the open, so a row that fails is not tried again.
      const RowRef& ref = *refs_[at_++];
      auto opened = evidence::open_walked_message(source_, evidence::WalkFrom::Top, ref.folder, ref.row, summary_);
      if (!opened) {
        not_opened_.push_back(ref.row.id);
        continue;
      }
      current_ = gather_report_message(&source_, ref.row.id, *opened, in_);
      ++written_;
      if (gathered_) gathered_(ref);
      return &current_;
    }
    return nullptr;
  }
  bool cancelled() const { return cancelled_; }
  // A cancel during the listing leaves rows unlisted: the report is cut short
  // even when every listed row was read.
  void listing_cancelled(bool cut) { listing_cut_ = cut; }
  // What the listing itself could not read (rows stepped over, folders
  // marked "not read") belongs on the report's last page too.
  void listing_notes(std::vector<std::string> notes) { listing_notes_ = std::move(notes); }
  // Grows as next() runs, so it is complete once next() has returned null. The listing's notes
  // come before those made while opening messages.
  report::ReportShortfall shortfall() const override {
    report::ReportShortfall gap;
    gap.cancelled = cancelled_ || listing_cut_;
    gap.not_read = not_opened_;
    gap.notes = listing_notes_;
    gap.notes.insert(gap.notes.end(), summary_.notes.begin(), summary_.notes.end());
    return gap;
  }
  std::uint64_t written() const { return written_; }
  const std::vector<std::uint64_t>& not_opened() const { return not_opened_; }
  const evidence::WalkSummary& summary() const { return summary_; }

 private:
  evidence::EvidenceSource& source_;
  std::vector<const RowRef*> refs_;
  const platform::CancelFlag& cancel_;
  std::function<void(const RowRef&)> gathered_;
  GatherInput in_;
  std::size_t at_ = 0;
  report::ReportMessage current_;
  std::uint64_t written_ = 0;
  bool cancelled_ = false;
  bool listing_cut_ = false;
  std::vector<std::uint64_t> not_opened_;
  std::vector<std::string> listing_notes_;
  evidence::WalkSummary summary_;
};

report::ReportContext job_context(const ReportRequest& r, const Listing& l) {
  report::ReportContext c;
  c.source_sha256 = r.source_sha256;
  c.source_path = r.evidence;
  c.session_id = r.session_id;
  c.version = r.version;
  c.unread_folders = l.unread_folders;
  c.language = r.language;
  c.coverage = r.scope == ReportScope::PerFolder ? report::ReportCoverage::Folder : report::ReportCoverage::WholeArchive;
  c.full_headers = r.options.full_headers;
  c.include_attachments = r.options.include_attachments;
  c.examined_folders = r.examined_folders;
  c.salvaged_because = r.salvaged_because;
  return c;
}

ReportJobEvent progress(std::string label, std::uint64_t done, std::uint64_t total) {
  ReportJobEvent e;
  e.kind = Kind::Progress;
  e.label = std::move(label);
  e.done = done;
  e.total = total;
  return e;
}

ReportJobEvent failed(std::string text) {
  ReportJobEvent e;
  e.kind = Kind::Failed;
  e.text = std::move(text);
  return e;
}

ReportJobEvent written(fs::path p) {
  ReportJobEvent e;
  e.kind = Kind::Written;
  e.path = std::move(p);
  return e;
}

ReportJobEvent finished(bool cancelled) {
  ReportJobEvent e;
  e.kind = Kind::Finished;
  e.cancelled = cancelled;
  return e;
}

}  // namespace

fs::path folder_report_path(const fs::path& folder, const std::string& label) {
  std::string stem(uicore::trim_unicode(uicore::sanitize_file_name(label)));
  if (stem.empty()) stem = "folder";
  fs::path candidate = folder / (stem + ".pdf");
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as a taken
  // name. Two folders labelled Inbox get Inbox.pdf and then Inbox-1.pdf, once the first is on
  // disk.
  for (std::uint64_t n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
    candidate = folder / fmt::format("{}-{}.pdf", stem, n);
  return candidate;
}

void run_report_job(evidence::EvidenceSource& source, const ReportRequest& request,
                    const std::function<void(ReportJobEvent)>& send, const platform::CancelFlag& cancel,
                    const JobClock& clock, const report::ReportSections& sections) {
  const Listing listing = list_rows(source, cancel);
  const std::uint64_t total = listing.total;
  send(progress("", 0, total));
  if (request.scope == ReportScope::MarkedOnly) {
    send(finished(false));
    return;
  }
  const report::ReportContext context = job_context(request, listing);
  std::uint64_t done = 0;

  if (request.scope == ReportScope::WholeArchive) {
    std::vector<const RowRef*> refs;
    for (const auto& g : listing.groups)
      for (const auto& r : g.rows) refs.push_back(&r);
    std::string last_label;
    auto last_send = clock();
    JobMessages messages(source, std::move(refs), cancel, [&](const RowRef& ref) {
      ++done;
      const std::string& label = listing.groups[ref.folder].label;
      const auto now = clock();
      // Labels are never empty, so the first message is always announced. Within one folder,
      // messages at 0, 150 and 210 ms give events for the first and third.
      if (label == last_label && now - last_send <= kProgressInterval) return;
      send(progress(label, done, total));
      last_label = label;
      last_send = now;
    });
    messages.listing_cancelled(listing.summary.cancelled);
    messages.listing_notes(listing.summary.notes);
    auto ok = report::write_report_pdf(messages, request.output, context, sections);
    // A failed write ends the whole-archive job with Failed as its last event; no Finished
    // follows.
    if (!ok) {
      send(failed("write pdf: " + ok.error()));
      return;
    }
    // The interval may have held back the last messages, so the final count is sent here. With 10
    // rows and one that did not open it reads 9 of 10.
    send(progress(last_label, done, total));
    send(written(request.output));
    send(finished(messages.cancelled() || listing.summary.cancelled));
    return;
  }

  // One PDF per folder.
  bool any = false;
  bool stopped = false;
  for (const FolderGroup& g : listing.groups) {
    if (cancel.cancelled()) {
      stopped = true;
      break;
    }
    send(progress(g.label, done, total));
    // The folder was already announced above, but gets no PDF. Its rows, if it has some, stay in
    // the total, so done can end below it.
    if (!g.contents_read || g.rows.empty()) continue;
    std::vector<const RowRef*> refs;
    for (const auto& r : g.rows) refs.push_back(&r);
    JobMessages messages(source, std::move(refs), cancel, [&](const RowRef&) { ++done; });
    messages.listing_cancelled(listing.summary.cancelled);
    // The listing's notes on this folder ("{folder path}: ...").
    const std::string prefix = evidence::source_folder_path(source, g.folder) + ": ";
    std::vector<std::string> notes;
    for (const auto& n : listing.summary.notes)
      if (n.starts_with(prefix)) notes.push_back(n);
    messages.listing_notes(std::move(notes));
    const fs::path out = folder_report_path(request.output, g.label);
    auto ok = report::write_report_pdf(messages, out, context, sections);
    if (!ok) {
      send(failed(fmt::format("write pdf for folder \"{}\": {}", g.label, ok.error())));
      // One folder's failed write does not end the job; the remaining folders are still tried.
      continue;
    }
    send(written(out));
    any = true;
    // The PDF cut short by the cancel was still written and announced; the check at the top of the
    // loop then ends the job.
    if (messages.cancelled()) stopped = true;
  }
  send(progress("", done, total));
  // The job closes with either Failed or Finished. The flag is read once more for a cancel that
  // came after the last check in the loop.
  if (!any) send(failed(std::string(uicore::translate(kNoReportableFolders))));
  else send(finished(stopped || cancel.cancelled()));
}

}  // namespace halvoren::report_feature
