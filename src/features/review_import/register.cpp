/*
 * Connects the review-import window to the application: in a frame it takes in what jobs have
 * sent, draws the window and then acts on what was clicked. File dialogs, reading, matching and
 * writing happen in jobs; start functions launch them and later frames drain their answers into
 * the shared ReviewImportState. The dialogs supply the workbook and further archives, start_match
 * records which archives the run covers, and marking and reporting rely on that record. The
 * registration function keeps the feature object and hooks all this into the frame.
 */
#include "src/features/review_import/register.hpp"

#include <chrono>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/platform/utf.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/feature_links/marks_links.hpp"
#include "src/review_import/marking.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::review_import_feature {

namespace fs = std::filesystem;
namespace ri = review_import;
using uicore::translate;
using uicore::translate_fill;

namespace {

std::string tr(std::string_view k) { return std::string(translate(k)); }

// What is open in the main window, as the window sees it.
struct OpenNow {
  std::optional<fs::path> path;
  bool store = false;  // a PST or OST (either layout)
  bool loose = false;  // a folder of loose messages or an OLM archive, listed
};
// Leaves the path empty when nothing can be matched, which makes start_match refuse. A loose
// folder counts once its listing is done, since start_match reads its entries.
OpenNow open_now(const evidence::EvidenceContext& context) {
  OpenNow o;
  const browser::OpenEvidence& ev = context.store();
  // A file only the newer layout's own reader opened has no store source
  // to match against.
  if (context.archive_open() && ev.state != browser::PstOpenState::ModernOstOpen) {
    o.path = ev.path;
    o.store = true;
  } else if (context.loose_folder_open() && context.loose().folder->done && context.path()) {
    o.path = context.path();
    o.loose = true;
  }
  return o;
}

// The dialog and the read share one job, so the frame does not wait for them. Texts are translated
// before the job starts, and d is captured by value to keep the dialogs object alive until the job
// is over.
void start_workbook_dialog(ReviewImportFeature& f, shell::JobBoard* jobs) {
  auto d = f.dialogs ? f.dialogs() : nullptr;
  if (!d || !jobs) return;
  const std::string title = tr("Choose the reviewer's spreadsheet"), filter = tr("Excel workbook");
  f.state.workbook_job = jobs->start<WorkbookRead>(
      "review_import", "read review spreadsheet", 0, [d, title, filter](auto& tx, const platform::CancelFlag&) {
        WorkbookRead r;
        auto picked = d->pick_file(title, filter, {"*.xlsx", "*.xlsm", "*.XLSX", "*.XLSM"});
        // Three ways out: an error, a chosen path, or both left empty for a cancelled dialog,
        // which drain_workbook recognises. A failed read keeps the path beside its error.
        if (!picked) {
          r.error = picked.error();
        } else if (*picked) {
          r.path = **picked;
          auto wb = ri::read_review_workbook(r.path);
          if (wb) r.workbook = std::move(*wb);
          else r.error = wb.error();
        }
        tx.send(std::move(r));
        ui::GuiHost::wake();
      });
}

void drain_workbook(ReviewImportFeature& f) {
  ReviewImportState& s = f.state;
  if (!s.workbook_job) return;
  auto r = s.workbook_job->events.try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  s.workbook_job.reset();
  if (!r.has_value()) return;
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    s.error = failed->text;
    return;
  }
  WorkbookRead read = std::move(std::get<WorkbookRead>(*r.value));
  if (read.path.empty() && read.error.empty()) return;  // cancelled
  // take_workbook writes the error on failure but does not clear it on success, so an old message
  // has to go first.
  s.error.reset();
  s.results.clear();
  s.notice.clear();
  take_workbook(s, std::move(read));
}

void start_archives_dialog(ReviewImportFeature& f, shell::JobBoard* jobs) {
  auto d = f.dialogs ? f.dialogs() : nullptr;
  if (!d || !jobs || f.archives_dialog) return;
  const std::string title = tr("Add archives to the match"), filter = tr("Outlook archive");
  f.archives_dialog = jobs->start<DialogAnswer>(
      "review_import", "choose archives to match", 0, [d, title, filter](auto& tx, const platform::CancelFlag&) {
        DialogAnswer a;
        auto picked = d->pick_files(title, filter, {"*.pst", "*.ost", "*.PST", "*.OST"});
        if (picked) a.paths = std::move(*picked);
        else a.error = picked.error();
        tx.send(std::move(a));
        ui::GuiHost::wake();
      });
}

void drain_archives(ReviewImportFeature& f, const OpenNow& open) {
  if (!f.archives_dialog) return;
  auto r = f.archives_dialog->events.try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  f.archives_dialog.reset();
  if (!r.has_value() || !std::holds_alternative<DialogAnswer>(*r.value)) return;
  const DialogAnswer& a = std::get<DialogAnswer>(*r.value);
  if (!a.error.empty()) f.state.error = a.error;
  // The open archive is already slot 0, so it is skipped. Comparing with the growing list also
  // catches a file that comes twice in one answer: with a.pst open, the paths a.pst, b.pst and
  // b.pst add b.pst once.
  for (const auto& p : a.paths) {
    if (open.path && marks::same_archive_path(p, *open.path)) continue;
    bool known = false;
    for (const auto& e : f.state.extra_archives) known = known || marks::same_archive_path(e, p);
    if (!known) f.state.extra_archives.push_back(p);
  }
}

// The report: asked for where it goes (starting in the workbook's folder),
// checked against the evidence, written whole or not at all.
void start_report_save(ReviewImportFeature& f, shell::JobBoard* jobs, const evidence::EvidenceContext& context) {
  auto d = f.dialogs ? f.dialogs() : nullptr;
  if (!d || !jobs || f.report_job) return;
  const ReviewImportState& s = f.state;
  // The CSV is made now and moved into the job, so the file holds the results as they were at the
  // click even if they change while the save dialog is open.
  std::string bytes = ri::match_report_csv(s.results, s.run, uicore::display_timezone_setting());
  std::string suggested = ri::kMatchReportName;
  if (s.workbook_path && s.workbook_path->has_parent_path()) suggested = (s.workbook_path->parent_path() / suggested).string();
  platform::EvidenceUnderExamination evidence;
  if (context.path()) {
    if (context.kind() == evidence::SourceKind::LooseFolder) evidence.email_folders.push_back(*context.path());
    else evidence.evidence_file = *context.path();
  }
  const std::string title = tr("Save the match report"), filter = tr("CSV");
  f.report_job = jobs->start<ReportSaved>(
      "review_import", "save match report", 0,
      [d, title, filter, suggested, evidence, bytes = std::move(bytes)](auto& tx, const platform::CancelFlag&) {
        ReportSaved r;
        auto picked = d->save_file(title, suggested, filter, {"*.csv"});
        if (!picked) {
          r.error = picked.error();
        } else if (*picked) {
          r.path = **picked;
          if (auto ok = platform::check_output_path(*r.path, evidence); !ok)
            r.error = std::string(uicore::translate(ok.error()));
          else if (auto w = platform::write_file_atomic(*r.path, bytes); !w)
            r.error = w.error();
        }
        tx.send(std::move(r));
        ui::GuiHost::wake();
      });
}

void drain_report(ReviewImportFeature& f) {
  if (!f.report_job) return;
  auto r = f.report_job->events.try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  f.report_job.reset();
  if (!r.has_value()) return;
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    f.state.notice = translate_fill("Could not save the match report: {e}", {{"e", failed->text}});
    return;
  }
  const ReportSaved& s = std::get<ReportSaved>(*r.value);
  // The error is tested first because a failed check or write leaves the path set too.
  if (!s.error.empty())
    f.state.notice = translate_fill("Could not save the match report: {e}", {{"e", s.error}});
  else if (s.path)
    f.state.notice =
        translate_fill("Match report saved to {p0}.", {{"p0", platform::sanitize_utf8(s.path->string())}});
}

// Hands the job its own copies of the rows and archives, so later edits in the window do not reach
// a running match. Does nothing without an open path or while a match is running.
void start_match(ReviewImportFeature& f, shell::JobBoard* jobs, evidence::EvidenceContext& context,
                 marks::MarksHub& hub, const OpenNow& open) {
  ReviewImportState& s = f.state;
  if (!open.path || !jobs || s.job) return;
  ri::MatchJobRequest req;
  req.open_source = context.source_opener();
  req.rows = s.rows;
  if (open.store) req.extra_archives = s.extra_archives;
  if (open.loose && hub.loose && context.loose_folder_open()) {
    // Each listed message's relative path to its loose mark id.
    const auto& entries = context.loose().folder->entries;
    // Turns the id-to-index map round into path-to-id. An index past the entries is skipped: with
    // 3 entries, index 3 gets no id.
    for (const auto& [id, index] : hub.loose->index_by_id)
      if (index < entries.size()) req.loose_ids[entries[index].rel_path] = id;
  }
  s.results.clear();
  s.notice.clear();
  s.error.reset();
  // Slots in the results count into this list, open archive 0 and the first further archive 1, so
  // it must equal what the job receives. It is filled before req is moved into the job.
  s.run = ri::RunArchives{open.path, req.extra_archives};
  s.run_known = true;
  s.progress_text = translate_fill("Matching {p0} spreadsheet rows...", {{"p0", std::to_string(s.rows.size())}});
  s.job = jobs->start<MatchJobEvent>(
      "review_import", "match review spreadsheet", context.generation(),
      [req = std::move(req)](auto& tx, const platform::CancelFlag& cancel) {
        auto progress = [&tx](std::string text) {
          tx.send(MatchJobEvent(ri::MatchProgress{std::move(text)}));
          ui::GuiHost::wake();
        };
        // One final event follows the progress ones; poll_match_job treats a channel that closes
        // without it as an unexpected end.
        auto done = ri::run_match_job(req, cancel, progress);
        if (done) tx.send(MatchJobEvent(std::move(*done)));
        else tx.send(MatchJobEvent(ri::MatchFailed{done.error()}));
        ui::GuiHost::wake();
      });
}

// Marks go to the archives of the run, not to whatever is open now. Slot 0 uses the live store if
// the hub still holds that archive, else the store parked under its path; further slots use parked
// stores.
void add_to_marked(ReviewImportFeature& f, evidence::EvidenceContext& context, marks::MarksHub& hub,
                   const feature_links::MarksLinks* marks_links, evidence::CustodySink* custody) {
  ReviewImportState& s = f.state;
  if (!s.run.open) return;
  marks::MarkStore* open_store = nullptr;
  if (hub.open_path && marks::same_archive_path(*hub.open_path, *s.run.open)) open_store = &hub.open;
  else if (hub.loose && marks::same_archive_path(hub.loose->opened_path, *s.run.open)) open_store = &hub.loose->store;
  auto start_hash = [marks_links](const fs::path& p) {
    if (marks_links && marks_links->start_identity) marks_links->start_identity(p);
  };
  marks::MarkStore& slot0 = open_store ? *open_store : marks::parked_marks_for_path(hub.parked, *s.run.open, start_hash);
  auto added = ri::add_ticked_to_marked(s.results, s.run, s.workbook_path.value_or(fs::path()), slot0,
                                        [&](const fs::path& p) -> marks::MarkStore& {
                                          return marks::parked_marks_for_path(hub.parked, p, start_hash);
                                        });
  s.notice = added.notice;
  if (custody)
    custody->record(context.generation(), integrity::kActionImportReviewMarks,
                    platform::sanitize_utf8(added.outcome.workbook_path.string()), ri::custody_detail(added.outcome));
}

// For loose messages node is a mark id, looked up to an entry index. An unknown id does nothing
// and does not fall through to the store, where the number would be taken for a store's node.
void open_candidate(evidence::EvidenceContext& context, marks::MarksHub& hub, evidence::CustodySink* custody,
                    std::uint64_t folder, std::uint32_t node) {
  if (context.loose_folder_open() && hub.loose) {
    auto it = hub.loose->index_by_id.find(node);
    if (it != hub.loose->index_by_id.end() && it->second < context.loose().folder->entries.size())
      loose::select_email(context.loose(), it->second);
    return;
  }
  browser::OpenEvidence& ev = context.store();
  std::optional<std::size_t> hint;
  if (folder < ev.folders.size()) hint = static_cast<std::size_t>(folder);
  browser::jump_to_result_message(ev, node, std::nullopt, custody, hint);
}

// Jobs are drained before the window test, so a match can finish and keep its results while the
// window is closed. The archive check and the rows come next, as drawing and can_match use them,
// and the collected requests are carried out after drawing.
void run_window(shell::FrameContext& ctx, ui::GuiHost& host, ReviewImportFeature& f, evidence::EvidenceContext& context,
                marks::MarksHub& hub, const feature_links::MarksLinks* marks_links, evidence::CustodySink* custody) {
  ReviewImportState& s = f.state;
  const OpenNow open = open_now(context);
  drain_workbook(f);
  drain_archives(f, open);
  drain_report(f);
  poll_match_job(s);
  // Events are taken in here, during a frame, so frames must keep coming while a job is out; a job
  // that ends without an answer may not have made a wake call.
  if (s.job || s.workbook_job || f.archives_dialog || f.report_job) ctx.request_repaint(std::chrono::milliseconds(100));
  if (!s.window_open) return;
  check_open_archive(s, open.path);
  refresh_rows(s);
  ReviewWindowInput in;
  const ui::ThemePalette pal = ui::investigation_palette(
      ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light));
  in.palette = &pal;
  if (open.path) {
    const std::string name = open.path->filename().string();
    in.archive_label = platform::is_valid_utf8(name) ? name : tr("the open archive");
  }
  in.archives_apply = open.store;
  in.display_zone = uicore::display_timezone_setting();
  // Looks in the same places as add_to_marked, but reads the parked stores with find, which adds
  // nothing. Unknown slots and archives without a store count as unmarked.
  in.is_marked = [&](std::uint64_t slot, std::uint32_t node) {
    auto p = s.run.slot_path(slot);
    if (!p) return false;
    if (slot == 0 && hub.open_path && marks::same_archive_path(*hub.open_path, *p)) return marks::is_marked(hub.open, node);
    if (slot == 0 && hub.loose && marks::same_archive_path(hub.loose->opened_path, *p))
      return marks::is_marked(hub.loose->store, node);
    auto it = hub.parked.entries.find(*p);
    return it != hub.parked.entries.end() && marks::is_marked(it->second.store, node);
  };
  ReviewRequests req;
  const bool closed = host.show_child("review_import", tr("Halvoren · Import review spreadsheet"), {1500, 940},
                                      {0, 0, 0, 0}, [&](const ui::ChildFrame&) { draw_review_window(s, in, req, f.spots); });
  if (closed) s.window_open = false;
  if (req.choose_spreadsheet && !s.workbook_job && !s.job) start_workbook_dialog(f, ctx.jobs);
  if (req.add_archives && !s.job) start_archives_dialog(f, ctx.jobs);
  // The index is checked because erasing past the end is undefined. Removing 0 from {b, c} moves c
  // to 0; s.run has its own copy, so slots in existing results keep their meaning.
  if (req.remove_archive && *req.remove_archive < s.extra_archives.size() && !s.job)
    s.extra_archives.erase(s.extra_archives.begin() + static_cast<std::ptrdiff_t>(*req.remove_archive));
  if (req.select_sheet) select_sheet(s, *req.select_sheet);
  else if (req.redetect_columns) detect_columns(s);
  if (req.start_match && can_match(s, open.path.has_value())) start_match(f, ctx.jobs, context, hub, open);
  if (req.cancel_match && s.job) s.job->cancel.cancel();
  if (req.save_match_report && !s.results.empty()) start_report_save(f, ctx.jobs, context);
  if (req.add_to_marked) add_to_marked(f, context, hub, marks_links, custody);
  if (req.open_message) {
    open_candidate(context, hub, custody, req.open_message->first, req.open_message->second);
    ui::raise_main_window(host);
  }
}

}  // namespace

// The lambdas below hold references to registry, host, context and f, so these must outlive the
// hook. custody and dialogs are kept as functions and asked at the time of use, so a sink or
// dialogs object that changes later is picked up.
void register_review_import_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                                    std::function<evidence::CustodySink*()> custody,
                                    std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  ReviewImportFeature& f = registry.keep<ReviewImportFeature>();
  f.dialogs = std::move(dialogs);
  auto log = [custody] { return custody ? custody() : nullptr; };
  // The link is set here once, so MarksLinks has to be in the registry by now; otherwise
  // open_review_import is not set.
  if (auto* m = registry.find<feature_links::MarksLinks>())
    m->open_review_import = [&f, &host] {
      f.state.window_open = true;
      host.focus_child("review_import");
    };
  registry.add_hook(shell::FrameStep::Windows, 22, "review_import", [&registry, &host, &f, &context, log](shell::FrameContext& ctx) {
    marks::MarksHub* hub = context.marks();
    // Without a marks hub the whole frame step is skipped, the drains included; events wait in
    // their channels.
    if (!hub) return;
    run_window(ctx, host, f, context, *hub, registry.find<feature_links::MarksLinks>(), log());
  });
}

}  // namespace halvoren::review_import_feature
