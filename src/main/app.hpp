#pragma once
// The application object the window loop drives: the state record, the
// per-frame update (keys and rules from src/shell, drawing here), and the
// save and exit slots.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "lib/platform/file_dialogs.hpp"
#include "lib/ui/os_windows.hpp"
#include "src/features/about/register.hpp"
#include "src/features/custody/register.hpp"
#include "src/features/salvage/core/salvage_feature.hpp"
#include "src/features/loose/view/email_views.hpp"
#include "src/features/loose/core/open_dialog.hpp"
#include "src/features/loose/core/loose_session.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/shell/app_state.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/shell/header_strip.hpp"
#include "src/shell/job_board.hpp"
#include "src/features/store/view/store_views.hpp"

namespace halvoren::main {

class HalvorenApp {
 public:
  HalvorenApp(ui::GuiHost& host, std::optional<std::filesystem::path> store_path);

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
  // The registered features: rail entries, Escape rows, frame hooks.
  shell::FeatureRegistry& registry() { return registry_; }
  // The rail's activations of the last frame (tests read them).
  const shell::RailActions& last_rail_actions() const { return last_actions_; }
  custody::ActivityModel& activity() { return custody_.activity; }
  // The salvage job and the archive it rebuilt.
  salvage_feature::SalvageFeature& salvage() { return salvage_; }

  // The open evidence of every kind, and the one source interface workers
  // read it through.
  evidence::EvidenceContext& context() { return context_; }
  // Every way of choosing evidence ends here: the context closes what was
  // open and routes the path.
  void open_evidence(const std::filesystem::path& p);
  // The same with the path's route already taken: it is not routed again.
  void open_evidence(const std::filesystem::path& p, const browser::EvidenceRoute& route);
  about::AboutFeature& about() { return about_; }

  // Loose-message side (e-mail folders, OLM archives, single .msg/.eml).
  loose::LooseSession& loose() { return loose_; }
  void set_file_dialogs(std::unique_ptr<platform::FileDialogs> d) { dialogs_ = std::move(d); }
  // Opens a chosen or dropped path when it is a folder, an .msg, .eml or
  // .olm file; false for anything else.
  bool open_loose_path(const std::filesystem::path& p);

  // PST/OST side: the open store, its folder tree, message list and
  // reading pane.
  browser::OpenEvidence& evidence() { return evidence_; }
  store_views::StoreReader& store_reader() { return store_reader_; }
  store_views::StorePaneWidths& store_widths() { return store_widths_; }

 private:
  shell::FrameKeys read_keys() const;
  // The colours of the theme the examiner chose.
  ui::ThemePalette palette() const;
  // What the PST/OST panes need of the window each frame (custody log,
  // display zone, wake-up), without the layout's own sizes and keys.
  store_views::StoreLayoutInput store_input() const;
  void first_frame_steps();
  shell::RailActions draw_rail(float height);
  // The open feature's command: OPEN FILE / OPEN FOLDER (the dialogs run
  // on a worker, they block).
  void start_open_dialog(bool folder);
  // The one list of the program's features (features.cpp): adding a
  // feature is one line there.
  void register_features();
  void draw_header();
  // The evidence file the header strip names (none for a folder of loose
  // messages or with nothing open).
  std::optional<shell::HeaderEvidence> header_evidence() const;
  void draw_status_bar();
  void draw_layout(float width, float height);
  void draw_export_notice();
  // Loose-message side: events, jobs, the Scan how? window, the dialogs.
  void update_loose_side();
  bool draw_loose_layout(float height);
  // PST/OST side: the open flow's per-frame step and the three panes.
  void update_store_side();
  bool draw_store_layout(float height);

  ui::GuiHost& host_;
  std::optional<std::filesystem::path> store_path_;
  shell::KeyValueStore store_;
  shell::AppState state_;
  shell::FeatureRegistry registry_;
  shell::JobBoard* jobs_ = nullptr;
  shell::RailActions last_actions_;
  // Custody: the activity window's rows, sort, marks and last report.
  custody::CustodyFeature custody_;
  salvage_feature::SalvageFeature salvage_;

  // The open evidence: its store side, its loose side, its custody binding.
  evidence::EvidenceContext context_;
  // Its loose side (e-mail folders, OLM archives, single messages) and its
  // store side (PST/OST), as the panes read them.
  loose::LooseSession& loose_ = context_.loose();
  browser::OpenEvidence& evidence_ = context_.store();
  // About, help and support windows (src/features/about).
  about::AboutFeature about_;

  // Loose-message side.
  browser_views::LoosePaneWidths loose_widths_;
  std::uint64_t loose_generation_shown_ = 0;
  std::shared_ptr<platform::FileDialogs> dialogs_;
  std::optional<browser_views::DialogJob> dialog_job_;  // OPEN FILE / OPEN FOLDER

  // PST/OST side.
  store_views::StoreReader store_reader_;
  store_views::StorePaneWidths store_widths_;
  std::string display_zone_;
};

}  // namespace halvoren::main
