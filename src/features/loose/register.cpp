/*
 * Connects the loose session to the shell through hooks, sources and a central area that the
 * registry calls back. In each frame loose_step first takes in scan results, then passes status,
 * errors and a newly opened source to the application state; the drawing callbacks rely on the
 * evidence kind it set. The generation number tells a new source from one already shown, which
 * decides between adopting the source and dropping it. The callbacks hold references to the host,
 * the context and the kept LooseFeature, so these must live as long as the registry.
 */
#include "src/features/loose/register.hpp"

#include <chrono>
#include <filesystem>

#include "lib/ui/frame_queries.hpp"
#include "src/feature_links/loose_list_links.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::browser_views {

namespace {

using shell::EvidenceKind;
using uicore::translatable;

// The shell and the UI library have separate theme types; a choice other than Dark maps to Light.
ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

bool loose_kind(EvidenceKind k) { return k == EvidenceKind::LooseFolder || k == EvidenceKind::LooseMessage; }

void loose_step(ui::GuiHost& host, shell::FrameContext& ctx, evidence::EvidenceContext& context, LooseFeature& f) {
  shell::AppState& state = ctx.state;
  loose::LooseSession& s = context.loose();
  // Must be read before update_loose, which can bind the log. Comparing it with the value
  // afterwards shows a binding made in this very frame.
  const bool bound_before = context.custody_bound();
  // While update_loose returns true, another frame is asked for 50 ms later, so progress appears
  // without user input.
  if (context.update_loose()) ctx.request_repaint(std::chrono::milliseconds(50));
  show_scan_how_window(host, palette_of(state), s);
  // The flag makes this a one-time handover; copying the text in each frame would overwrite a
  // status set elsewhere.
  if (s.status_changed) {
    state.status_text = s.status;
    s.status_changed = false;
  }
  if (s.error_changed) {
    state.error_text = s.error;
    s.error_changed = false;
  }
  // The loose source's key bound the custody log (the context binds it):
  // a new log, sealed again at exit.
  if (!bound_before && context.custody_bound()) state.custody_sealed = false;
  // A newly opened loose source becomes the evidence of the window; when
  // other evidence took its place since, the loose source is dropped (its
  // scan channel with it).
  const bool has_source = loose::shows_loose_folder(s) || loose::shows_single_message(s);
  // A new generation is tested first, so a fresh source takes the window even while other evidence
  // is shown. If the kind was PST and the generation moves from 3 to 4, the source is adopted.
  // Once 4 has been shown, a change to another kind leads to the reset below.
  if (has_source && s.generation != f.generation_shown) {
    f.generation_shown = s.generation;
    state.evidence_kind = loose::shows_loose_folder(s) ? EvidenceKind::LooseFolder : EvidenceKind::LooseMessage;
    state.evidence_path = loose::shows_loose_folder(s) ? s.folder->root.string() : s.single->path.string();
  } else if (has_source && !loose_kind(state.evidence_kind)) {
    loose::reset_loose_source(s);
  }
}

std::optional<std::uint64_t> size_of(const std::filesystem::path& p) {
  // With an error_code, file_size reports a missing file without throwing, and the size is left
  // out.
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? std::nullopt : std::optional<std::uint64_t>(n);
}

}  // namespace

void register_loose_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context) {
  // The registry keeps this object, so the callbacks below can hold a reference to it.
  LooseFeature& f = registry.keep<LooseFeature>();
  registry.keep<feature_links::LooseListLinks>().mark_boxes = [&f] {
    std::vector<feature_links::LooseListLinks::MarkBox> boxes;
    // Copies the spots into the link's own type, so the reader needs no type of this feature.
    for (const MarkSpot& m : f.mark_spots) boxes.push_back({m.entry, m.x, m.y});
    return boxes;
  };
  // Which loose evidence is open, for the rail's rules.
  registry.add_status_source([&context](const shell::AppState& s, shell::RailStatus& r) {
    r.olm_loaded = s.evidence_kind == EvidenceKind::LooseFolder && context.loose().folder_is_olm;
  });
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 20, "loose",
                    [&host, &context, &f](shell::FrameContext& ctx) { loose_step(host, ctx, context, f); });
  // The preview in a window of its own while it is detached.
  registry.add_hook(shell::FrameStep::Windows, -10, "loose", [&host, &context, &registry](shell::FrameContext& ctx) {
    // Other evidence may be in the window while the session still holds a source, so the kind is
    // checked as well as the source.
    if (!loose_kind(ctx.state.evidence_kind)) return;
    loose::LooseSession& s = context.loose();
    if (!loose::shows_loose_folder(s) && !loose::shows_single_message(s)) return;
    // Height, widths and marks stay unset, as the preview alone does not use them.
    LooseLayoutInput in;
    // Looked up in each frame, so the order of registration does not matter. The preview handles a
    // null result by leaving those actions out.
    in.attachment_actions = registry.find<reading_pane::AttachmentActions>();
    in.message_actions = registry.find<reading_pane::MessageActions>();
    in.generation = context.generation();
    show_detached_loose_preview(host, palette_of(ctx.state), s, in);
  });
  registry.add_central_area(
      {10, "loose",
       [&context](const shell::AppState& s) {
         return loose_kind(s.evidence_kind) &&
                (loose::shows_loose_folder(context.loose()) || loose::shows_single_message(context.loose()));
       },
       [&host, &context, &f, &registry](shell::FrameContext& ctx, float, float height) {
         shell::AppState& state = ctx.state;
         LooseLayoutInput in;
         in.height = height;
         in.widths = &f.widths;
         const bool keys = ui::main_window_takes_keys(host);
         // Pane 1 is the list and pane 2 the preview, the numbers draw_loose_layout returns. At
         // most one of them gets the keys.
         in.keys_active = state.focused_pane == 1 && keys;
         in.body_keys_active = state.focused_pane == 2 && keys;
         in.focus_filter_request = &state.filter_focus_request;
         // The loose source's marks, when the program has marks.
         in.marks = context.loose_marks();
         in.mark_spots = &f.mark_spots;
         in.attachment_actions = registry.find<reading_pane::AttachmentActions>();
         in.message_actions = registry.find<reading_pane::MessageActions>();
         in.generation = context.generation();
         const int pane = draw_loose_layout(palette_of(state), context.loose(), in);
         // Focus stays as it was for -1, no click, and for 0, the folder pane, which has no keys
         // of its own.
         if (pane >= 1) state.focused_pane = static_cast<std::uint8_t>(pane);
       }});
  // A single loose message or an OLM archive is one evidence file (a
  // folder of loose messages is not: its key is the manifest's hash).
  registry.add_header_source([&context](const shell::FrameContext& ctx) -> std::optional<shell::HeaderEvidence> {
    const loose::LooseSession& s = context.loose();
    shell::HeaderEvidence e;
    if (ctx.state.evidence_kind == EvidenceKind::LooseMessage && s.single) {
      e.file_name = s.single->path.filename().string();
      e.size = size_of(s.single->path);
      e.sha256 = s.single->sha256;
      e.message_count = 1;
      return e;
    }
    if (ctx.state.evidence_kind == EvidenceKind::LooseFolder && s.folder_is_olm && s.folder) {
      e.file_name = s.folder->root.filename().string();
      e.size = size_of(s.folder->root);
      // The hash is left unset until the archive record exists.
      if (s.folder->archive) e.sha256 = s.folder->archive->sha256;
      e.message_count = s.folder->entries.size();
      return e;
    }
    // No value tells the shell that this feature has no header line to offer for the current
    // evidence.
    return std::nullopt;
  });
  const auto row = [&](int section_rank, std::string_view section, int rank, std::string_view key,
                       std::string_view text) {
    registry.add_key_row({section_rank, std::string(section), rank, std::string(key), std::string(text), "loose"});
  };
  row(10, translatable("MOVING"), 0, translatable("Up / Down"),
      translatable("Previous / next row. The preview follows the selection."));
  row(10, translatable("MOVING"), 10, translatable("Page Up / Page Down"), translatable("A screenful at a time."));
  row(10, translatable("MOVING"), 20, translatable("Home / End"), translatable("First / last row."));
  // The two copy buttons above a loose message's body.
  row(30, translatable("QUOTING IT INTO A REPORT"), 30, translatable("Copy message text / Copy raw source"),
      translatable("The whole body or the whole source, in one click, above the pane."));
  row(40, translatable("SEARCHING"), 0, translatable("/  or  Ctrl + F"),
      translatable("Put the caret in the filter box without reaching for the mouse."));
  row(40, translatable("SEARCHING"), 10, translatable("Esc"),
      translatable("Leave the filter box and hand the keyboard back to the list, so you can walk the results "
                   "straight away."));
}

}  // namespace halvoren::browser_views
