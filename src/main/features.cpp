// The program's features, registered in one list. A feature lives in its
// own folder and brings one registration function; adding a feature is one
// line here.
#include "lib/uicore/translate.hpp"
#include "src/features/custody/core/custody_session.hpp"
#include "src/features/about/register.hpp"
#include "src/features/custody/register.hpp"
#include "src/features/salvage/register.hpp"
#include "src/main/app.hpp"

namespace halvoren::main {

namespace {

// Opening evidence: OPEN FILE (Ctrl+O) and OPEN FOLDER (Ctrl+Shift+O), the
// first two commands of a frame.
void register_open_feature(shell::FeatureRegistry& r, std::function<void(bool folder)> open_dialog) {
  auto entry = [&](std::string id, std::string_view label, char32_t icon, int order, bool folder,
                   std::string_view hover) {
    shell::RailEntrySpec e;
    e.id = std::move(id);
    e.label = std::string(label);
    e.icon = icon;
    e.order = e.command_order = order;
    e.shortcut = shell::Shortcut{'o', folder};
    e.hover = [hover](const shell::RailStatus&) { return std::string(hover); };
    e.activate = [open_dialog, folder](shell::FrameContext&) { open_dialog(folder); };
    r.add_rail_entry(std::move(e));
  };
  entry("open_file", uicore::translatable("OPEN FILE"), 0xE236, 0, false,
        uicore::translatable("Open a PST, OST or OLM archive, or a single .msg / .eml message."));
  entry("open_folder", uicore::translatable("OPEN FOLDER"), 0xE256, 1, true,
        uicore::translatable("Open a folder of loose .msg / .eml messages."));
}

}  // namespace

void HalvorenApp::register_features() {
  register_open_feature(registry_, [this](bool folder) { start_open_dialog(folder); });
  custody::register_custody_feature(registry_, host_, custody_, [] { return &custody::run_custody().sink(); });
  salvage_feature::register_salvage_feature(registry_, salvage_, [] { return &custody::run_custody().sink(); });
  about::register_about_feature(registry_, host_, about_, evidence_, [this] { return dialogs_; });
}

}  // namespace halvoren::main
