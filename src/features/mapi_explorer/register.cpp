/*
 * Connects the property explorer to the shell: a menu request starts a background read of one
 * message, a per-frame hook collects the result, and a second hook draws the window while it is
 * open. The shared state is one `ExplorerFeature` held by the registry, which the callbacks
 * capture by reference. The job never touches that state; it sends its rows through a channel, and
 * the collecting hook moves them in. Closing the evidence drops both the rows and a running read.
 */
#include "src/features/mapi_explorer/register.hpp"

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/ui/frame_queries.hpp"
#include "lib/ui/palette.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/mapi_explorer/view/explorer_window.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/feature_links/store_list_links.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::mapi_explorer {
namespace {

using Rows = std::optional<std::vector<PropertyRow>>;

void start_read(ExplorerFeature& f, shell::JobBoard* jobs, const evidence::SourceOpener& opener,
                std::uint64_t generation, std::uint64_t node, std::string label) {
  // Without a job board or an opener the request is dropped and the state stays as it was.
  if (!jobs || !opener) return;
  // The job captures its own copy of the opener and the node id, so it does not depend on the
  // caller's references after this function returns.
  auto job = jobs->start<Rows>("mapi_explorer", "read MAPI properties", generation,
                               [opener, node](auto& tx, const platform::CancelFlag&) {
                                 // Stays empty unless both the source and the message's properties
                                 // could be read. A message with no properties gives an empty
                                 // vector instead, which counts as success.
                                 Rows rows;
                                 if (auto source = opener()) {
                                   if (auto props = (*source)->message_properties(node)) {
                                     // The names of named properties; without the map
                                     // they are shown by id.
                                     const auto names = (*source)->named_property_names();
                                     rows = mapi_property_rows(*props, evidence::EvidenceSource::text_codepage(*props),
                                                               names ? &*names : nullptr);
                                   }
                                 }
                                 // Sent on failure as well, so that the collecting hook can report
                                 // it. The wake comes after the send, so the frame it triggers can
                                 // find the result.
                                 tx.send(std::move(rows));
                                 ui::GuiHost::wake();
                               });
  // A new request replaces a pending one; only the latest job is polled, so an earlier result can
  // no longer open the window.
  f.pending = ExplorerFeature::Pending{std::move(job), std::move(label), node};
}

}  // namespace

void register_mapi_explorer_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                    evidence::EvidenceContext& context, std::function<evidence::CustodySink*()> custody) {
  ExplorerFeature& f = registry.keep<ExplorerFeature>();
  // The pane's menu entry reaches here through the store side.
  if (auto* store = registry.find<feature_links::StoreListLinks>()) {
    // Reached only if the store feature is already registered; otherwise the menu entry has no
    // handler from here. The job board, opener and generation are looked up at each request, so
    // they belong to the evidence open at that moment.
    store->offer_raw_properties([&f, &context](std::uint64_t node, std::string label) {
      browser::OpenEvidence& ev = context.store();
      start_read(f, ev.jobs, context.source_opener(), ev.generation, node, std::move(label));
    });
  }
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 30, "mapi_explorer",
                    [&f, &context, custody](shell::FrameContext& ctx) {
                      if (!f.pending) return;
                      // Keeps frames coming while a read is pending, so the poll below runs again
                      // even without user input.
                      ctx.request_repaint(std::chrono::milliseconds(150));
                      auto r = f.pending->job.events.try_recv();
                      // Nothing has arrived and the channel is still open: try again next frame. A
                      // channel closed without a result goes on with empty `rows` and is reported
                      // as a failure.
                      if (!r.has_value() && !r.closed()) return;
                      Rows rows;
                      if (r.has_value())
                        if (auto* v = std::get_if<0>(&*r.value)) rows = std::move(*v);
                      // Moved out before the reset, because the label is still needed below and
                      // the next frame must not poll a finished job.
                      ExplorerFeature::Pending done = std::move(*f.pending);
                      f.pending.reset();
                      // Returns before the window's state is touched, so a window already open
                      // keeps its earlier message.
                      if (!rows) {
                        ctx.state.status_text = uicore::LocalText::key("Could not read MAPI properties for this message.");
                        return;
                      }
                      f.rows = std::move(*rows);
                      f.label = std::move(done.label);
                      // The filter starts empty for each message, while `selected` is kept on
                      // purpose.
                      f.filter.clear();
                      f.open = true;
                      // Recorded only once the rows are in place; with no `custody` function the
                      // sink passed is null.
                      browser::record_custody(context.store(), custody ? custody() : nullptr,
                                              integrity::kActionOpenMapiExplorer, f.label, "");
                    });
  registry.add_hook(shell::FrameStep::Windows, 25, "mapi_explorer", [&f, &host](shell::FrameContext& ctx) {
    if (!f.open) return;
    const ui::ThemePalette p = ui::theme_palette(ctx.state.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark
                                                                                         : ui::ThemeChoice::Light);
    const bool closed = host.show_child(
        "mapi_explorer", std::string(uicore::translate("Halvoren · MAPI Properties")),
        {900, 680, ui::ChildMinimum{620, 380}}, {18, 18, 14, 14}, [&](const ui::ChildFrame&) {
          const ExplorerIntents in = show_mapi_explorer(p, f.label, f.filter, f.rows, f.selected);
          if (in.copy) ui::set_clipboard_text(*in.copy);
          if (in.close) f.open = false;
        });
    // The window can end through the host or through its own close control; both only clear
    // `open`, and the rows stay in memory.
    if (closed) f.open = false;
  });
  // The evidence closes: its rows go with it.
  registry.on_evidence_closed([&f](const shell::EvidenceEvent&) {
    f.open = false;
    f.rows.clear();
    // Without this, a read begun on the closed evidence could still open the window with its rows.
    f.pending.reset();
  });
  // The first function tells the Escape chain whether this row applies, the second closes the
  // window.
  registry.add_escape_row({kExplorerEscapeRow, "mapi_explorer", [&f](const shell::AppState&) { return f.open; },
                           [&f](shell::AppState&) { f.open = false; }});
  using uicore::translatable;
  // The ranks 0, 10 and 20 order the lines within the group and leave gaps for further ones.
  const auto row = [&](int rank, std::string_view key, std::string_view text) {
    registry.add_key_row({60, std::string(translatable("MAPI PROPERTIES")), rank, std::string(key), std::string(text),
                          "mapi_explorer"});
  };
  row(0, translatable("Up / Down"), translatable("Step through the shown properties (while the filter field does not "
                                                 "have the keyboard)."));
  row(10, translatable("Click a row"), translatable("Show its whole value below the table; click it again to hide it."));
  row(20, translatable("Escape"), translatable("Close the MAPI Properties window."));
}

}  // namespace halvoren::mapi_explorer
