/*
 * Adds the two open commands to the rail and a frame hook that collects the dialog's answer. A
 * command starts the dialog job and stores it in the shared feature state; the hook polls that job
 * each frame, clears it and passes the path or error to the shell state. While a job is stored,
 * both commands do nothing.
 */
#include "src/features/open/register.hpp"

#include <optional>

#include "lib/ui/icons.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/uicore/translate.hpp"
#include "src/features/open/core/open_dialog.hpp"

namespace halvoren::open_feature {

namespace {
// The dialog while it is open (one at a time).
struct OpenFeature {
  std::optional<browser_views::DialogJob> dialog;
};
}  // namespace

void register_open_feature(shell::FeatureRegistry& registry,
                           std::function<std::shared_ptr<platform::FileDialogs>()> dialogs) {
  // The entries and the hook hold this by reference, so the registry has to keep it in place for
  // as long as they can run.
  OpenFeature& f = registry.keep<OpenFeature>();
  auto entry = [&](std::string id, std::string_view label, char32_t icon, int order, bool folder,
                   std::string_view hover, std::string_view help) {
    shell::RailEntrySpec e;
    e.id = std::move(id);
    e.label = std::string(label);
    e.icon = icon;
    e.order = e.command_order = order;
    e.shortcut = shell::Shortcut{'o', folder};
    e.shortcut_help = std::string(help);
    // Captures a view, so the text must outlive the entry; the literals passed below do.
    e.hover = [hover](const shell::RailStatus&) { return std::string(hover); };
    e.activate = [&f, dialogs, folder](shell::FrameContext& ctx) {
      if (f.dialog) return;  // one dialog at a time
      auto d = dialogs ? dialogs() : nullptr;
      if (!d) return;
      f.dialog = browser_views::start_open_dialog(ctx.jobs, std::move(d), folder, [] { ui::GuiHost::wake(); });
    };
    registry.add_rail_entry(std::move(e));
  };
  entry("open_file", uicore::translatable("OPEN FILE"), 0xE236, 0, false,
        uicore::translatable("Open a PST, OST or OLM archive, or a single .msg / .eml message."),
        uicore::translatable("Open a file."));
  entry("open_folder", uicore::translatable("OPEN FOLDER"), 0xE256, 1, true,
        uicore::translatable("Open a folder of loose .msg / .eml messages."),
        uicore::translatable("Open a folder of loose .msg / .eml messages."));
  // The dialog's answer: a chosen path is opened where requests open (it
  // is routed once there); a failed dialog says why.
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 15, "open", [&f](shell::FrameContext& ctx) {
    if (!f.dialog) return;
    auto r = f.dialog->events.try_recv();
    if (r.has_value()) {
      // Moved out first, because the reset destroys the job and its channel. An answer without
      // error or path changes nothing.
      auto ev = std::move(*r.value);
      f.dialog.reset();
      if (auto* v = std::get_if<0>(&ev)) {
        if (!*v) ctx.state.error_text = v->error();
        else if (v->value()) ctx.state.requested_open_path = v->value()->string();
      }
    } else if (r.closed()) {
      // The job ended without an answer; left in place, it would block every later open.
      f.dialog.reset();
    }
  });
}

}  // namespace halvoren::open_feature
