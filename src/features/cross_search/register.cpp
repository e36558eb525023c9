#include "src/features/cross_search/register.hpp"

#include <SDL2/SDL.h>
#include <imgui.h>

#include <chrono>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/utf.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/store/core/open_evidence.hpp"
#include "src/features/store/core/pst_store.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::cross_search {

namespace fs = std::filesystem;
namespace as = archive_search;
using uicore::translatable;

namespace {

std::string tr(std::string_view k) { return std::string(uicore::translate(k)); }

void start_add_dialog(CrossFeature& f, shell::JobBoard* jobs) {
  auto d = f.dialogs ? f.dialogs() : nullptr;
  if (!d || !jobs || f.add_dialog) return;
  const std::string title = tr("Add archives to R-IRI Search"), filter = tr("Outlook data files");
  f.add_dialog = jobs->start<ChosenArchives>(
      "cross_search", "choose archives", 0, [d, title, filter](auto& tx, const platform::CancelFlag&) {
        ChosenArchives a;
        auto picked = d->pick_files(title, filter, {"*.pst", "*.ost", "*.PST", "*.OST"});
        if (picked) a.paths = std::move(*picked);
        else a.error = picked.error();
        tx.send(std::move(a));
        ui::GuiHost::wake();
      });
}

// One archive's quick index, on its own job: the file is opened once,
// read-only, and the store and its rows are read through it.
void start_index_job(CrossFeature& f, shell::JobBoard& jobs, const fs::path& path) {
  auto job = jobs.start<IndexReport>("cross_search", "quick index", 0, [path](auto& tx, const platform::CancelFlag& cancel) {
    auto say = [&tx](as::QuickIndexEvent e, std::shared_ptr<const evidence::EvidenceFile> file = nullptr) {
      tx.send(IndexReport{std::move(e), std::move(file)});
      ui::GuiHost::wake();
    };
    auto file = evidence::EvidenceFile::open(path);
    if (!file)
      return say(as::QuickIndexError{as::QuickIndexError::Kind::OpenFailed, evidence::evidence_error_text(file.error())});
    std::shared_ptr<const evidence::EvidenceFile> shared = *file;
    auto probe = browser::open_pst_store(*shared);
    if (!probe) return say(as::QuickIndexError{as::QuickIndexError::Kind::OpenFailed, probe.error().text});
    const browser::StoreOpener opener = browser::worker_store_opener(shared, probe->kind);
    probe = std::unexpected(browser::StoreOpenError{});
    const evidence::SourceOpener source = [opener] { return evidence::open_store_source(opener); };
    as::build_quick_index(
        path, source,
        [&](as::QuickIndexEvent e) {
          const bool done = std::holds_alternative<as::CrossArchive>(e);
          say(std::move(e), done ? shared : nullptr);
        },
        cancel);
  });
  f.ws.preparing.push_back({path, std::move(job), {}, 0});
}

void take_add_dialog(CrossFeature& f, shell::JobBoard* jobs) {
  if (!f.add_dialog) return;
  auto r = f.add_dialog->events.try_recv();
  if (r.status == platform::RecvStatus::Empty) return;
  f.add_dialog.reset();
  if (!r.has_value() || !jobs) return;
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    f.ws.add_failures.push_back(failed->text);
    return;
  }
  const ChosenArchives& a = std::get<ChosenArchives>(*r.value);
  if (!a.error.empty()) f.ws.add_failures.push_back(a.error);
  for (const fs::path& p : paths_to_prepare(f.ws, a.paths)) start_index_job(f, *jobs, p);
}

void take_indexes(CrossFeature& f, evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  for (FinishedIndex& done : take_index_events(f.ws)) {
    const std::vector<std::string> scope = scope_names(f.ws, done.archive);
    if (custody)
      custody->record(context.generation(), integrity::kActionCrossPstIndexAdded,
                      platform::sanitize_utf8(done.archive.path.string()),
                      index_added_detail(done.archive.entries.size(), scope));
    f.ws.archives.push_back(std::move(done.archive));
    f.ws.files.push_back(std::move(done.file));
  }
}

bool store_open(const evidence::EvidenceContext& context) {
  const browser::OpenEvidence& ev = context.store();
  return ev.path && ev.state == browser::PstOpenState::StoreOpen;
}

// The result's folder and message in the main window, once its archive
// is the open one and its folders are listed.
void show_in_main_window(const as::CrossSearchHit& hit, ui::GuiHost& host, evidence::EvidenceContext& context,
                         evidence::CustodySink* custody) {
  browser::OpenEvidence& ev = context.store();
  std::optional<std::size_t> hint;
  if (hit.folder_index < ev.folders.size()) hint = static_cast<std::size_t>(hit.folder_index);
  ev.recovery_window_open = false;
  browser::jump_to_result_message(ev, static_cast<std::uint32_t>(hit.node_id), std::nullopt, custody, hint);
  SDL_RaiseWindow(host.main_window());
}

void take_pending_open(CrossFeature& f, ui::GuiHost& host, evidence::EvidenceContext& context,
                       evidence::CustodySink* custody) {
  if (!f.pending_open) return;
  const browser::OpenEvidence& ev = context.store();
  if (!ev.path || !as::same_archive_path(*ev.path, f.pending_open->archive_path)) return;
  if (ev.state != browser::PstOpenState::Opening && ev.state != browser::PstOpenState::StoreOpen) {
    f.pending_open.reset();  // it did not open as a store: the main window says why
    return;
  }
  if (!store_open(context) || ev.folders.empty()) return;
  const as::CrossSearchHit hit = std::move(*f.pending_open);
  f.pending_open.reset();
  if (custody)
    custody->record(context.generation(), integrity::kActionCrossPstOpenArchive,
                    platform::sanitize_utf8(hit.archive_path.string()), open_archive_detail(hit));
  show_in_main_window(hit, host, context, custody);
}

void open_result(CrossFeature& f, const as::CrossSearchHit& hit, ui::GuiHost& host, evidence::EvidenceContext& context,
                 evidence::CustodySink* custody) {
  if (store_open(context) && f.ws.open_archive_path && as::same_archive_path(*f.ws.open_archive_path, hit.archive_path)) {
    show_in_main_window(hit, host, context, custody);
    return;
  }
  context.open(hit.archive_path);
  f.pending_open = hit;
}

void run_window(CrossFeature& f, shell::FrameContext& ctx, ui::GuiHost& host, evidence::EvidenceContext& context,
                evidence::CustodySink* custody) {
  CrossSearchWorkspace& ws = f.ws;
  take_add_dialog(f, ctx.jobs);
  take_indexes(f, context, custody);
  take_pending_open(f, host, context, custody);
  if (!ws.preparing.empty() || f.add_dialog || f.pending_open) ctx.request_repaint(std::chrono::milliseconds(100));
  if (!ws.open) return;
  ws.open_archive_path = context.path();
  const ui::ThemePalette pal = ui::investigation_palette(
      ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light));
  CrossWindowInput in;
  in.palette = &pal;
  in.display_zone = uicore::display_timezone_setting();
  CrossActions actions;
  const bool closed =
      host.show_child(kWindowKey, tr("Halvoren · R-IRI Search"), {1440, 900, ui::ChildMinimum{720, 420}},
                      {24, 24, 18, 18}, [&](const ui::ChildFrame&) { draw_cross_window(ws, in, actions, f.spots); });
  if (actions.add_archives) start_add_dialog(f, ctx.jobs);
  if (actions.stop_preparing)
    for (auto& j : ws.preparing) j.job.cancel.cancel();
  if (actions.search) run_quick(ws);
  if (actions.open_result && *actions.open_result < ws.results.size())
    open_result(f, ws.results[*actions.open_result], host, context, custody);
  if (closed || actions.close) ws.open = false;
}

}  // namespace

void register_cross_search_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                   evidence::EvidenceContext& context,
                                   std::function<evidence::CustodySink*()> custody,
                                   std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  CrossFeature& f = registry.keep<CrossFeature>();
  f.dialogs = std::move(dialogs);
  registry.add_hook(shell::FrameStep::Windows, 26, "cross_search", [&f, &host, &context, custody](shell::FrameContext& ctx) {
    run_window(f, ctx, host, context, custody ? custody() : nullptr);
  });
  registry.add_escape_row({kCrossEscapeRow, "cross_search", [&f](const shell::AppState&) { return f.ws.open; },
                           [&f](shell::AppState&) { f.ws.open = false; }});
  shell::RailEntrySpec e;
  e.id = "cross_search";
  e.label = std::string(translatable("R-IRI SEARCH"));
  e.icon = 0xE30C;
  e.order = 41;
  e.command_order = 11;
  e.enabled = [](const shell::RailStatus& s) { return s.any_evidence(); };
  e.hover = [](const shell::RailStatus&) { return std::string(translatable("Search across multiple PSTs at once.")); };
  e.activate = [&f, &host](shell::FrameContext&) {
    f.ws.open = true;
    host.focus_child(kWindowKey);
  };
  registry.add_rail_entry(std::move(e));
  registry.add_key_row({31, std::string(translatable("R-IRI SEARCH")), 0, std::string(translatable("Escape")),
                        std::string(translatable("Close R-IRI Search.")), "cross_search"});
}

}  // namespace halvoren::cross_search
