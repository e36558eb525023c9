#pragma once
// The panes of a newer-layout OST that only that layout's own reader opens
// (the store reader refused it): the folder tree with its system-folder
// toggle and the Diagnostics… button, the message list of the selected
// folder with its keyboard navigation, and the reading pane of the opened
// message. Every read of the file runs on the job board through a source
// of the evidence (evidence::EvidenceSource of the newer layout); opening a
// folder writes OPEN_FOLDER_MODERN_OST once its rows are read, opening a
// message VIEW_MESSAGE_MODERN_OST when it is chosen.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "lib/ui/palette.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/model/open_evidence.hpp"
#include "src/evidence/message/attachment_actions.hpp"
#include "src/message_view/core/message_actions.hpp"
#include "src/message_view/core/viewer.hpp"
#include "src/message_view/view/message_pane.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::store_views {

inline constexpr float kNewerOstRowHeight = 44.0f;

struct NewerOstPanes {
  std::uint64_t generation = 0;  // the evidence the selection is of
  bool show_system_folders = false;  // kept for the whole run
  std::optional<std::uint32_t> selected_folder, selected_message;
  std::vector<evidence::SourceRow> rows;  // of the selected folder
  bool rows_loading = false;
  using RowsRead = std::expected<std::vector<evidence::SourceRow>, std::string>;
  using MessageRead = std::expected<reading_pane::MessageSource, std::string>;
  std::optional<platform::Job<RowsRead>> rows_job;
  std::optional<platform::Job<MessageRead>> message_job;
  std::uint32_t reading_node = 0;  // the message the job reads
  // A message to open once the selected folder's rows have arrived (a
  // search hit in another folder).
  std::optional<std::uint32_t> pending_message;
  std::optional<std::string> open_error;  // the chosen message did not read
  reading_pane::MessageViewer viewer;
  reading_pane::PaneState pane;
  std::optional<float> scroll_to;  // the list's offset after a key moved it
  bool diagnostics_requested = false;
  std::uint64_t views_chosen = 0;  // messages opened this run (each click or key)
  // Opens the body diagnostics window (message, report, RTF); lent by the
  // program as for the store's reading pane.
  std::function<void(std::uint64_t, std::string, std::optional<std::string>)> open_body_diagnostics;
};

// Every visible folder entry of the tree: with the toggle off, a folder
// whose (trimmed) name is a system or housekeeping name and that holds no
// message is left out (its children are tested on their own).
bool newer_ost_folder_listed(const modern_ost::ModernOstFolder& f, bool show_system_folders);

// A new evidence: the selection, rows, jobs and the shown message go.
void reset_newer_ost_panes(NewerOstPanes& p, std::uint64_t generation);

// Opens folder `node_id` (its rows are read on a job).
void open_newer_ost_folder(NewerOstPanes& p, const browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                           shell::JobBoard& jobs, std::uint32_t node_id);
// Opens message `node_id` of the shown rows (read on a job; custody now).
void open_newer_ost_message(NewerOstPanes& p, browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                            shell::JobBoard& jobs, evidence::CustodySink* custody, std::uint32_t node_id,
                            std::string_view display_zone);
// A search hit: its folder opened (when it is another) and the message
// opened once its row is there.
void show_newer_ost_hit(NewerOstPanes& p, browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                        shell::JobBoard& jobs, evidence::CustodySink* custody, std::uint32_t folder_id,
                        std::uint32_t node_id, std::string_view display_zone);

// Takes what the jobs sent; true while one is still running.
bool update_newer_ost_panes(NewerOstPanes& p, browser::OpenEvidence& ev, const evidence::SourceOpener& open,
                            shell::JobBoard& jobs, evidence::CustodySink* custody, std::string_view display_zone);

// The reading pane of the opened message (in the main window or in its own
// window while it is detached).
// `actions`: where the pane's status lines go; `attachments`: the
// attachments feature's Save, Save all and safe view (none: not offered).
void draw_newer_ost_reading(const ui::ThemePalette& palette, NewerOstPanes& p, const browser::OpenEvidence& ev,
                            reading_pane::MessageActions* actions, const reading_pane::AttachmentActions* attachments);

// Draws the three panes into the central area (`keys`: the main window
// takes navigation keys and the list has them). Returns the pane clicked
// (0 folders, 1 list, 2 reading) or -1.
int draw_newer_ost_panes(const ui::ThemePalette& palette, NewerOstPanes& p, browser::OpenEvidence& ev,
                         const evidence::SourceOpener& open, shell::JobBoard& jobs, evidence::CustodySink* custody,
                         float height, bool list_keys, std::string_view display_zone,
                         reading_pane::MessageActions* actions, const reading_pane::AttachmentActions* attachments);

}  // namespace halvoren::store_views
