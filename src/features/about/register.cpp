/*
 * Draws the feature's windows every frame and wires them into the shell. Registration stores one
 * `AboutFeature` in the registry and hands references to it to a rail entry, Escape rows and two
 * frame hooks. The first hook turns a failed open into the Unsupported Format modal; the second
 * draws the About and help windows and then the three support modals. Each modal frame polls its
 * workers, draws through `host_modal`, and acts on the returned intents. A post is first prepared
 * into `confirm`, and sending starts only from the confirmation step.
 */
#include "src/features/about/register.hpp"

#include "lib/integrity/custody_log.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/icons.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/about/view/about_window.hpp"
#include "src/features/about/view/help_windows.hpp"
#include "src/features/about/view/support_modals.hpp"
#include "src/features/about/view/view_kit.hpp"
#include "src/shell/frame_logic.hpp"

namespace halvoren::about {

namespace {

// Maps the shell's theme setting to the ui library's own enum; whatever is not Dark becomes Light.
ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

// What a save may never write over: the file being reported, the open
// evidence file, an e-mail folder under examination.
platform::EvidenceUnderExamination guard_for(const shell::AppState& s, const std::filesystem::path& reported) {
  // A loose e-mail folder goes into its own list, whatever `reported` holds. The crash save passes
  // an empty `reported`, so there the open evidence file takes the `evidence_file` place.
  platform::EvidenceUnderExamination g;
  g.evidence_file = reported;
  if (!s.evidence_path.empty()) {
    if (s.evidence_kind == shell::EvidenceKind::LooseFolder) g.email_folders.push_back(s.evidence_path);
    else if (g.evidence_file.empty()) g.evidence_file = s.evidence_path;
  }
  return g;
}

UnsupportedReport report_of(const browser::UnsupportedFileReportData& d) {
  UnsupportedReport r;
  r.path = d.path;
  r.file_name = d.file_name;
  r.file_size = d.file_size;
  // Empty texts are not copied, so these two fields keep their defaults instead of holding an
  // empty string.
  if (!d.detected_as.empty()) r.detected_as = d.detected_as;
  if (!d.diagnosis.empty()) r.diagnosis = d.diagnosis;
  r.parser_error = d.parser_error;
  r.header_hex = d.first_bytes_hex;
  return r;
}

// The help windows' contents: what the registered features answer to and
// what they note.
std::vector<KeySection> keyboard_sections(const shell::FeatureRegistry& registry) {
  // Built anew from the registry on each frame that shows the window, in the registry's order, so
  // nothing here has to be kept in step with it.
  std::vector<KeySection> out;
  for (const auto& s : registry.key_sections()) {
    KeySection k{s.section, {}};
    for (const auto& r : s.rows) k.rows.push_back({r.key, r.text});
    out.push_back(std::move(k));
  }
  return out;
}

// Carries over only title and description; the other values a note is registered with stay behind.
std::vector<ForensicFeature> forensic_features(const shell::FeatureRegistry& registry) {
  std::vector<ForensicFeature> out;
  for (const auto& n : registry.forensic_notes()) out.push_back({n.title, n.description});
  return out;
}

void about_frame(const shell::FeatureRegistry& registry, AboutFeature& f, shell::FrameContext& ctx) {
  const ui::ThemePalette p = palette_of(ctx.state);
  const Product product = this_product();
  // While a request is running the window asks for another frame in 120 ms, about eight looks a
  // second, so an answer appears without any input.
  if (f.about.open) {
    // Results wait in their channels while the window is closed.
    if (collect_about_results(f.about)) ctx.request_repaint(std::chrono::milliseconds(120));
    view::show_about_window(f.about, p, product, f.services);
    // The request is used once: it is cleared as it opens the notes, or closing them would reopen
    // them on the next frame.
    if (f.about.forensic_notes_requested) {
      f.about.forensic_notes_requested = false;
      f.forensic_features_open = true;
    }
  }
  // Stands outside the check for the About window, so the notes open in the same frame as the
  // click and stay up after About is closed.
  if (f.forensic_features_open) view::show_forensic_features_window(f.forensic_features_open, p, forensic_features(registry));
  if (ctx.state.keyboard_window_open) view::show_keyboard_window(ctx.state.keyboard_window_open, p, keyboard_sections(registry));
}

// Where a modal stands: its viewport id, title, width (the screen width
// minus `inset`, clamped) and height.
struct ModalPlace {
  // The same string names the modal's viewport in the GUI test's screenshots, so a change here has
  // to be made there too.
  const char* key;
  std::string title;  // translated
  // With inset 80 and limits 480 to 720, a screen 1280 wide gives 1200, cut to 720; one 500 wide
  // gives 420, raised to 480.
  float inset, min_width, max_width, height;
};
// The one host pattern of the three modals: the window for this frame,
// then in the same frame the examiner's send (the post is prepared for
// confirmation), the confirmation's Back and its SEND. Returns the
// intents; `closed` tells whether the modal went away.
template <class Content, class Prepare, class Start>
view::ModalIntents host_modal(ui::GuiHost& host, const shell::FrameContext& ctx, const ModalPlace& place,
                              std::optional<uicore::PreparedPost>& confirm, bool can_send, Content content,
                              Prepare prepare, Start start, bool& closed) {
  const ui::ThemePalette p = palette_of(ctx.state);
  const float width = view::modal_width(ui::display_width(), place.inset, place.min_width, place.max_width);
  view::ModalIntents in;
  // The content callback fills `in` while the modal is drawn, so the intents below belong to this
  // very frame.
  closed = view::show_support_modal(host, {place.key, place.title, width, place.height}, [&] { in = content(p); });
  // `can_send` was worked out by the caller before the modal was drawn, so it reflects the state
  // before this frame's input.
  if (in.send && can_send) prepare();
  if (in.confirm_back) confirm.reset();
  if (in.confirm_send) start();
  // Either the window itself or a button in its content can end the modal; callers see one flag
  // for both.
  closed = closed || in.close;
  return in;
}

void unsupported_frame(ui::GuiHost& host, AboutFeature& f, shell::FrameContext& ctx) {
  auto& slot = f.support.unsupported;
  if (!slot) return;
  UnsupportedModal& m = *slot;
  // Polling comes before drawing, so a finished send or save shows in this frame and counts when
  // `can_send_unsupported` is asked.
  poll_unsupported(m);
  poll_sample_save(m, f.custody);
  if (m.sending || m.save_rx) ctx.request_repaint(std::chrono::milliseconds(120));
  const Product product = this_product();
  const auto& settings = f.about.settings;
  bool closed = false;
  const view::ModalIntents in = host_modal(
      host, ctx, {"unsupported_format_modal", view::tr("Halvoren · Unsupported Format"), 80, 480, 720, 540}, m.confirm,
      can_send_unsupported(m, settings),
      [&](const ui::ThemePalette& p) { return view::unsupported_modal_content(p, m, settings); },
      [&] { m.confirm = prepare_unsupported(m, settings, product); },
      [&] { confirm_unsupported(m, settings, product, f.services, f.custody); }, closed);
  // The reported file is passed to the guard, so the sample cannot be saved over the file it is
  // taken from. Without a dialog source the save is started with a null pointer.
  if (in.save)
    start_sample_save(m, f.dialogs ? f.dialogs() : nullptr, guard_for(ctx.state, m.report.path), f.services);
  if (closed) slot.reset();  // a running worker's answer is dropped
}

// Same course as `unsupported_frame`: `m` refers into the slot, so the slot may be emptied only as
// the last step.
void diagnostics_frame(ui::GuiHost& host, AboutFeature& f, shell::FrameContext& ctx) {
  auto& slot = f.support.diagnostics;
  if (!slot) return;
  DiagnosticsModal& m = *slot;
  poll_diagnostic(m);
  if (m.sending) ctx.request_repaint(std::chrono::milliseconds(120));
  const Product product = this_product();
  const auto& settings = f.about.settings;
  bool closed = false;
  const view::ModalIntents in = host_modal(
      host, ctx, {"diagnostics_modal", view::tr("Halvoren · Diagnostics"), 60, 480, 720, 520}, m.confirm,
      can_send_diagnostic(m, settings),
      [&](const ui::ThemePalette& p) { return view::diagnostics_modal_content(p, m, settings); },
      [&] { m.confirm = prepare_diagnostic(m, settings, product); },
      [&] { confirm_diagnostic(m, settings, product, f.services, f.custody); }, closed);
  if (in.copy) {
    // The raw body counts only when it is both ticked and present. If the clipboard call fails,
    // the status text is left as it was, so no copy is claimed.
    const bool raw = m.include_raw_body && m.raw_body_base64;
    if (ui::set_system_clipboard(diagnostic_clipboard_text(m)))
      ctx.state.status_text =
          raw ? view::tr("Diagnostic + raw body copied to clipboard.") : view::tr("Diagnostic copied to clipboard.");
  }
  if (closed) slot.reset();
}

// Works on two states: the shell's `crash_window` holds the log, the typed texts and the phase,
// while `CrashSubmit` holds the send and save in progress. The latter is a plain value, not an
// optional, so it is cleared by assigning a fresh one.
void crash_frame(ui::GuiHost& host, AboutFeature& f, shell::FrameContext& ctx) {
  auto& w = ctx.state.crash_window;
  CrashSubmit& c = f.support.crash;
  if (w.phase == shell::CrashWindowState::Phase::Closed) {
    c = CrashSubmit{};  // closed elsewhere (Escape): its worker's answer is dropped
    return;
  }
  // Two layers of optional: the outer one is set when an answer has arrived, the inner one holds
  // the error text. An empty inner one means the report was delivered.
  if (auto outcome = poll_crash(c)) {
    w.status_line = *outcome ? **outcome : view::tr("● Report sent. Thank you.");
  }
  if (auto saved = poll_crash_save(c)) {
    w.status_line = saved->saved ? uicore::translate_fill("Crash log saved to: {p0}", {{"p0", saved->saved->string()}})
                                 : *saved->error;
  }
  // A delivered log is renamed "*.log.sent" while the window is open.
  if (c.delivered) rename_crash_log(w.log_path, ".sent");
  if (c.sending || c.save_rx) ctx.request_repaint(std::chrono::milliseconds(120));
  const Product product = this_product();
  const auto& settings = f.about.settings;
  bool closed = false;
  const view::ModalIntents in = host_modal(
      host, ctx, {"crash_submit_modal", view::tr("Halvoren · Submit Crash Report"), 60, 520, 820, 740}, c.confirm,
      can_send_crash(c, settings), [&](const ui::ThemePalette& p) { return view::crash_modal_content(p, w, c, settings); },
      [&] {
        // Preparing can fail. Then `confirm` stays empty, no confirmation is shown, and the reason
        // goes to the status line.
        auto post = prepare_crash(w.email, w.note, w.log_text, settings, product);
        if (post) c.confirm = std::move(*post);
        else w.status_line = post.error();
      },
      [&] {
        // Clears the earlier message first, so that a line such as "Crash log saved to" does not
        // stand beside the new send.
        w.status_line.reset();
        confirm_crash(c, w.log_path, settings, product, f.services, f.custody);
      },
      closed);
  if (in.copy) {
    w.status_line = ui::set_system_clipboard(w.log_text)
                        ? view::tr("Full crash log copied to clipboard.")
                        : uicore::translate_fill("Could not copy the log: {e}. Try again or use Save as.",
                                                 {{"e", ui::window_error()}});
  }
  if (in.save)
    start_crash_save(c, w.log_text, w.log_path.filename().string(), f.dialogs ? f.dialogs() : nullptr,
                     guard_for(ctx.state, {}), f.services);
  if (closed) {
    // Not delivered: "*.log.dismissed" (a delivered one is already ".sent").
    shell::dismiss_crash_window(ctx.state);
    // The next frame's Closed branch would do the same; clearing here drops a pending answer or
    // confirmation at once.
    c = CrashSubmit{};
  }
}

}  // namespace

// Replaces a Diagnostics modal that is already open, including its prepared post and results. The
// window appears when the next Windows hook runs.
void open_diagnostics_modal(AboutFeature& f, std::uint64_t node_id, std::string diagnostic,
                            std::optional<std::string> raw_body_base64) {
  DiagnosticsModal m;
  m.node_id = node_id;
  m.diagnostic = std::move(diagnostic);
  m.raw_body_base64 = std::move(raw_body_base64);
  f.support.diagnostics = std::move(m);
}

void register_about_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, browser::OpenEvidence& evidence,
                            std::function<std::shared_ptr<platform::FileDialogs>()> dialogs,
                            std::function<evidence::CustodySink*()> custody) {
  // The callbacks below capture this reference, so the state must stay at this address for as long
  // as the registry can call them.
  AboutFeature& feature = registry.keep<AboutFeature>();
  // The unsupported-file report has its window now.
  evidence.follow_ups.unsupported_report = true;
  feature.services.wake = [] { ui::GuiHost::wake(); };
  feature.dialogs = std::move(dialogs);
  // A writer that is already set is kept, and the `custody` argument then goes unused.
  if (!feature.custody)
    feature.custody = [custody = std::move(custody)](std::string_view action, std::string_view target,
                                                     std::string_view detail) {
      // The sink is asked for at each line, not once at registration, so it may come later or
      // change. While there is none, the line is dropped without an error.
      if (evidence::CustodySink* sink = custody ? custody() : nullptr) sink->record(0, action, target, detail);
    };

  shell::RailEntrySpec e;
  e.id = "about";
  e.label = std::string(uicore::translatable("ABOUT"));
  e.icon = ui::icon::kNotePencil;
  e.order = e.command_order = 1000;
  e.separator_before = true;
  e.hover = [](const shell::RailStatus&) {
    return std::string(uicore::translatable("Version, updates, language, display time zone and feature requests."));
  };
  // Only sets the flag; `about_frame` draws the window from the Windows hook.
  e.activate = [&feature](shell::FrameContext&) { feature.about.open = true; };
  registry.add_rail_entry(std::move(e));

  // Nothing leaves the machine but what the examiner sends from this
  // feature's windows, after seeing it.
  registry.add_forensic_note(
      {50, std::string(uicore::translatable("All processing local")),
       std::string(uicore::translatable("Nothing leaves the machine unless you send a report or request yourself, "
                                        "after seeing its contents. Runs offline on air-gapped workstations.")),
       "about"});
  registry.add_escape_row({kUnsupportedEscapeRow, "about",
                           [&feature](const shell::AppState&) { return feature.support.unsupported.has_value(); },
                           [&feature](shell::AppState&) { feature.support.unsupported.reset(); }});
  registry.add_escape_row({kForensicFeaturesEscapeRow, "about",
                           [&feature](const shell::AppState&) { return feature.forensic_features_open; },
                           [&feature](shell::AppState&) { feature.forensic_features_open = false; }});
  // The row numbers put the notes (18) before About (19): with both open, the first Escape closes
  // the notes and the next one About.
  registry.add_escape_row({kAboutEscapeRow, "about", [&feature](const shell::AppState&) { return feature.about.open; },
                           [&feature](shell::AppState&) { feature.about.open = false; }});

  // The report belongs to the file that did not open: opening the next file
  // closes it, whether that one opens or not (its own failure fills a new
  // report).
  registry.on_evidence_opened([&feature](const shell::EvidenceEvent&) { feature.support.unsupported.reset(); });
  // The job runner is taken from the frame context each time, so workers started from the windows
  // use the current one.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 10, "about", [&feature, &evidence](shell::FrameContext& ctx) {
    feature.services.jobs = ctx.jobs;
    // A failed open filled a report: it becomes the modal (a later one
    // replaces an earlier one, typed texts and results included).
    if (evidence.unsupported_report) {
      // The report is moved out of `evidence` and cleared there. Left in place, it would rebuild
      // the modal every frame, wiping typed text and reopening it after a close.
      UnsupportedModal m;
      m.report = report_of(*evidence.unsupported_report);
      evidence.unsupported_report.reset();
      feature.support.unsupported = std::move(m);
    }
  });
  // `crash_frame` must run even with no crash window open, because that call is what clears the
  // state left by one closed elsewhere.
  registry.add_hook(shell::FrameStep::Windows, 20, "about", [&registry, &host, &feature](shell::FrameContext& ctx) {
    about_frame(registry, feature, ctx);
    unsupported_frame(host, feature, ctx);
    diagnostics_frame(host, feature, ctx);
    crash_frame(host, feature, ctx);
  });
}

}  // namespace halvoren::about
