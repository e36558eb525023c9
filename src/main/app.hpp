#pragma once
// The application object the window loop drives: the state record, the
// frame loop (keys and rules from src/shell, the features' hooks from the
// registry), the host, the evidence context, and the main window's slots
// (header strip, rail, central area, status bar), and the save and exit
// slots. It names no feature: each registers itself (features.cpp).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "lib/ui/palette.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/shell/app_state.hpp"
#include "src/shell/feature_registry.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::main {

// The main window's title bar, in English (the lookup key).
inline constexpr const char* kMainWindowTitle = "Halvoren Zaruderor PST / OST Viewer - READ-ONLY";

class HalvorenApp {
 public:
  // `test_registrations` (tests only) registers into the registry before
  // the program's features do, as a feature of the program would.
  using TestRegistrations = std::function<void(shell::FeatureRegistry&, ui::GuiHost&)>;
  HalvorenApp(ui::GuiHost& host, std::optional<std::filesystem::path> store_path,
              const TestRegistrations& test_registrations = {});

  void update();   // one frame, between the host's begin_frame and end_frame
  void save();     // preferences and geometry into app.ron
  void on_exit();  // seals the custody log (once)

  shell::AppState& state() { return state_; }
  // The run's job board (owned by the window loop's scope).
  void set_job_board(shell::JobBoard* jobs) {
    jobs_ = jobs;
    context_.set_job_board(jobs);
  }
  shell::JobBoard* jobs() { return jobs_; }
  // The registered features: rail entries, Escape rows, frame hooks, the
  // central areas and help rows, and each feature's own state
  // (`registry().find<T>()`).
  shell::FeatureRegistry& registry() { return registry_; }
  // The rail's activations of the last frame (tests read them).
  const shell::RailActions& last_rail_actions() const { return last_actions_; }
  // Where a rail entry's card was drawn in the last frame (window
  // coordinates of its centre), for scripted runs of the window.
  std::optional<std::pair<float, float>> rail_spot(const std::string& id) const {
    auto it = rail_spots_.find(id);
    if (it == rail_spots_.end()) return std::nullopt;
    return it->second;
  }

  // The open evidence of every kind, and the one source interface workers
  // read it through.
  evidence::EvidenceContext& context() { return context_; }
  // Every way of choosing evidence ends here: the context closes what was
  // open and routes the path, then every feature hears of it.
  void open_evidence(const std::filesystem::path& p);

  // The window's file dialogs (tests give a fake).
  void set_file_dialogs(std::unique_ptr<platform::FileDialogs> d) { dialogs_ = std::move(d); }

 private:
  shell::FrameKeys read_keys() const;
  // The colours of the theme the examiner chose.
  ui::ThemePalette palette() const;
  void first_frame_steps();
  shell::RailActions draw_rail(float height);
  // The generation whose hash the features were told of.
  std::uint64_t hashed_generation_ = 0;
  // The interface language the title bar was last set in (the window is
  // made with the saved one's title).
  std::optional<std::uint8_t> titled_language_;
  // The one list of the program's features (features.cpp): adding a
  // feature is one line there.
  void register_features();
  void draw_header(const shell::FrameContext& ctx);
  void draw_status_bar(const shell::FrameContext& ctx);
  // The central area: the error strip, then the registered area that
  // claims it, or the start page.
  void draw_central_area(shell::FrameContext& ctx, float width, float height, shell::RailActions& actions);
  // The open prompt; its two buttons set the rail's open entries in `actions`.
  void draw_start_page(float width, float height, shell::RailActions& actions);
  void draw_export_notice();

  ui::GuiHost& host_;
  std::optional<std::filesystem::path> store_path_;
  shell::KeyValueStore store_;
  shell::AppState state_;
  shell::JobBoard* jobs_ = nullptr;
  shell::RailActions last_actions_;
  // The rail folded itself when the window became too narrow for it beside
  // the panes; it unfolds again when the window is wide again.
  bool rail_folded_for_room_ = false, rail_was_expanded_ = true;
  std::map<std::string, std::pair<float, float>> rail_spots_;
  std::shared_ptr<platform::FileDialogs> dialogs_;
  // The open evidence (every kind), its custody binding and its generation.
  evidence::EvidenceContext context_;
  // Declared after the context: the features' hooks and state, which hold
  // references to it, go first.
  shell::FeatureRegistry registry_;
  std::string display_zone_;
};

}  // namespace halvoren::main
