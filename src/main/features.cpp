// The program's features, registered in one list. A feature lives in its
// own folder and brings one registration function; adding a feature is one
// line here.
#include "lib/uicore/translate.hpp"
#include "src/custody/custody_session.hpp"
#include "src/custody/feature.hpp"
#include "src/main/app.hpp"

namespace halvoren::main {

namespace {

// Opening evidence: OPEN FILE (Ctrl+O) and OPEN FOLDER (Ctrl+Shift+O), the
// first two commands of a frame.
void register_open_feature(shell::FeatureRegistry& r, std::function<void(bool folder)> open_dialog) {
  shell::RailEntrySpec file;
  file.id = "open_file";
  file.label = std::string(uicore::translatable("OPEN FILE"));
  file.icon = 0xE236;
  file.order = 0;
  file.command_order = 0;
  file.shortcut = shell::Shortcut{'o', false};
  file.hover = [](const shell::RailStatus&) {
    return std::string(uicore::translatable("Open a PST, OST or OLM archive, or a single .msg / .eml message."));
  };
  file.activate = [open_dialog](shell::FrameContext&) { open_dialog(false); };
  r.add_rail_entry(std::move(file));
  shell::RailEntrySpec folder;
  folder.id = "open_folder";
  folder.label = std::string(uicore::translatable("OPEN FOLDER"));
  folder.icon = 0xE256;
  folder.order = 1;
  folder.command_order = 1;
  folder.shortcut = shell::Shortcut{'o', true};
  folder.hover = [](const shell::RailStatus&) {
    return std::string(uicore::translatable("Open a folder of loose .msg / .eml messages."));
  };
  folder.activate = [open_dialog](shell::FrameContext&) { open_dialog(true); };
  r.add_rail_entry(std::move(folder));
}

}  // namespace

void HalvorenApp::register_features() {
  register_open_feature(registry_, [this](bool folder) { start_open_dialog(folder); });
  custody::register_custody_feature(registry_, host_, custody_, [] { return &custody::run_custody().log(); });
}

}  // namespace halvoren::main
