#pragma once
// The loose-message source of the main window, without a GUI: the pending
// "Scan how?" choice, the e-mail folder (or OLM archive) being listed, a
// single message opened as evidence, the list rows, folder list and filter,
// the message opened for the selected row and the raw-source text. Every
// read of evidence runs on a worker thread; pump() applies what the
// workers sent, once per frame, on the UI thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "lib/uicore/local_text.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/loose/email_list.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/evidence/message/message.hpp"
#include "src/loose/open_loose.hpp"

namespace halvoren::shell {
class JobBoard;
}

namespace halvoren::loose {

// The job names the status bar lists.
inline constexpr std::string_view kLooseFeature = "loose";
inline constexpr std::string_view kJobScanFolder = uicore::translatable("Scanning the folder");
inline constexpr std::string_view kJobOpenMessage = uicore::translatable("Opening the message");
inline constexpr std::string_view kJobReadMessage = uicore::translatable("Reading the message");
inline constexpr std::string_view kJobReadSource = uicore::translatable("Reading the message source");
inline constexpr std::string_view kJobListArchive = uicore::translatable("Listing the archive");

// Takes one custody line (its time, action, target and detail); the host
// writes it to the log of the loose source's evidence key
// (loose_evidence_key) once that key is known.
using CustodySink = std::function<void(const integrity::CustodyEntry& line)>;

// A single .msg or .eml file opened as the evidence.
struct SingleMessageSource {
  std::filesystem::path path;
  ParsedEmail message;
  LooseMessageKind kind = LooseMessageKind::Eml;
  std::string file_name;
  std::optional<std::string> sha256;  // of the bytes read and parsed
  std::shared_ptr<const evidence::EvidenceFile> file;  // the file read (the raw-source view reads it again)
};

// The message of the selected row, read again through the evidence's
// source.
struct OpenedLoose {
  std::size_t row = 0;
  std::shared_ptr<const ParsedEmail> message;   // none while reading or after a failed read
  std::optional<evidence::EvidenceError> error;  // drawn by evidence_error_text
};

// Reads the message listed at a row again, on a worker, through a source of
// the open evidence of its own (never by the message's path). The evidence
// context makes one on the UI thread for each read.
using RowReader = std::function<std::expected<ParsedEmail, evidence::EvidenceError>(std::size_t row)>;

// The body the summary draws for the message shown, chosen as the reading
// pane chooses a store's (text, HTML, else compressed RTF rendered).
struct ShownBody {
  const ParsedEmail* message = nullptr;  // the record it was chosen from
  std::uint64_t generation = 0;
  std::size_t row = SIZE_MAX;  // SIZE_MAX: the single message
  reading_pane::BodyChoice body;
};

struct SourceViewKey {
  std::filesystem::path path;
  std::optional<std::string> member;
  std::size_t row = 0;
  bool operator==(const SourceViewKey&) const = default;
};

struct LooseSession {
  // Hooks the host supplies.
  CustodySink custody;                 // none: no custody log bound
  // The program's job board and the evidence generation the jobs read
  // (closing the evidence cancels them); every job of the side runs there.
  shell::JobBoard* jobs = nullptr;
  std::uint64_t job_generation = 0;
  RepaintFn repaint;                   // asks the window for a frame (any thread)
  DateTextFn date_text;                // display zone of the settings; UTC when none
  // Makes the reader of the selected row (none: the row is not read again
  // and the pane says why).
  std::function<RowReader()> row_reader;

  std::optional<std::filesystem::path> pending_email_folder;  // waiting for the Scan how? choice
  std::optional<EmailFolderState> folder;                    // folder or OLM archive
  bool folder_is_olm = false;
  std::optional<SingleMessageSource> single;
  std::optional<platform::Receiver<EmailScanEvent>> scan_rx;
  platform::CancelFlag scan_cancel;  // of the folder scan or OLM listing; set when its source goes
  // While an OLM archive is listed its lines wait here: OPEN_OLM carries the
  // manifest SHA-256 and the log's key is the archive's own hash, both known
  // only when the listing ends. Then the lines of olm_open_custody_lines and
  // these go to the sink, in that order.
  std::optional<std::string> olm_open_timestamp;
  std::vector<integrity::CustodyEntry> olm_held_custody;

  std::vector<EmailRow> rows;
  std::vector<EmailFolderRow> folder_rows;
  std::size_t folder_rows_built_for = SIZE_MAX;
  EmailFilterState filter;  // filter_text and filter_body survive a new scan

  std::optional<platform::Job<SingleMessageOpen>> single_job;
  std::filesystem::path single_job_path;
  LooseMessageKind single_job_kind = LooseMessageKind::Eml;
  std::optional<OpenedLoose> opened;
  std::optional<platform::Job<std::expected<ParsedEmail, evidence::EvidenceError>>> opened_job;
  std::size_t opened_job_row = 0;

  std::optional<ShownBody> body;

  // The preview is shown in a window of its own (the main window holds a
  // strip that brings it back).
  bool preview_detached = false;
  bool raw_source_mode = false;
  bool formatted_mode = false;  // the preview's FORMATTED view (raw_source_mode wins)
  std::optional<LooseSourceView> source_view;
  std::optional<SourceViewKey> source_key;
  std::optional<platform::Job<LooseSourceView>> source_job;
  std::optional<SourceViewKey> source_job_key;

  // Grows each time a new source (folder, archive or single file) is put in
  // place, so the host sees a newly opened source once.
  std::uint64_t generation = 0;

  // The source being opened was routed by its first bytes: the extension
  // its name has (the status line says so once it opens).
  std::optional<std::string> content_route_extension;

  uicore::LocalText status;  // the main window's status line, when it changed
  bool status_changed = false;
  std::string error;   // the main window's error text
  bool error_changed = false;

  // A single .msg whose compound file is damaged (cut short, or its
  // structures unreadable): its path and the reader's error, for the host
  // to offer the file to recovery from its raw bytes. Taken by the host.
  struct DamagedMessage {
    std::filesystem::path path;
    LooseError error;
  };
  std::optional<DamagedMessage> damaged_single;
};

// The key of the custody log of the source shown: a single file's SHA-256
// (of the bytes parsed), an OLM archive's own file SHA-256, a folder's
// manifest SHA-256; none while it is not known yet.
std::optional<std::string> loose_evidence_key(const LooseSession& s);

// The first lines for an OLM archive's key once its listing ended (times
// `timestamp`): CUSTODY_PREVIOUS_LOG naming the log kept under the manifest
// SHA-256 when one exists (detail "manifest_sha256=..."), then OPEN_OLM
// (target the path as text, detail "folders={n} manifest_sha256={m}", the
// manifest part absent when nothing was hashed; "not read: {e}" when the
// archive did not open).
std::vector<integrity::CustodyEntry> olm_open_custody_lines(const EmailFolderState& folder, std::string_view timestamp);

// What the shown message's SHA-256 row hashed, said under it (a lookup
// key): the file on disk, or for an OLM archive the member's bytes.
std::string_view loose_hash_note(const LooseSession& s);

// Which evidence the session shows.
bool shows_loose_folder(const LooseSession& s);   // folder or OLM archive
bool shows_single_message(const LooseSession& s);

// Drops every source, row, job channel and cached text (the filter text and
// BODY toggle stay).
void reset_loose_source(LooseSession& s);

// A folder chosen by the examiner: the Scan how? window shows next frame.
void request_email_folder_scan(LooseSession& s, std::filesystem::path folder);
// "Cancel" or the window closed: nothing else changes.
void cancel_email_folder_scan(LooseSession& s);
// The examiner's choice: starts the scan worker and logs OPEN_EMAIL_FOLDER.
void start_email_folder_scan(LooseSession& s, bool recursive);
// Lists an OLM archive with the OLM worker, which then hashes the archive
// file; OPEN_OLM and every line recorded meanwhile wait for the end of the
// listing (see olm_held_custody). Both read `file`, the archive the
// evidence open holds, through duplicates of its descriptor.
void start_olm_open(LooseSession& s, std::filesystem::path archive,
                    std::shared_ptr<const evidence::EvidenceFile> file = nullptr);
// Opens one .msg or .eml file as the evidence, read on a worker through
// `file` (the one the evidence open holds); the source changes (and
// OPEN_MSG / OPEN_EML is logged) when it arrives.
void open_single_message(LooseSession& s, std::filesystem::path path, LooseMessageKind kind,
                         std::shared_ptr<const evidence::EvidenceFile> file = nullptr);

// Selecting entry k by click or key: logs VIEW_EMAIL.
void select_email(LooseSession& s, std::size_t k);
std::optional<std::size_t> selected_email(const LooseSession& s);

// Once per frame: applies scan events and finished jobs, keeps the opened
// message in step with the selection and the raw-source text with the mode.
// Returns true while a worker still runs (the host keeps repainting).
bool pump(LooseSession& s);

// Brings the folder list up to date with the rows (rebuilt when the row
// count changed) and the visible list with the filter.
void refresh_list_state(LooseSession& s);

// The message the summary and the raw-source view show: the single file's,
// else the opened one of the selected row, else the listed record.
const ParsedEmail* shown_message(const LooseSession& s);
const EmailEntry* selected_entry(const LooseSession& s);
// The body of shown_message (kept up to date by pump), or none.
const reading_pane::BodyChoice* shown_body(const LooseSession& s);

// The raw-source text of a message without transport headers in the
// interface language, paragraph by paragraph (English paragraphs are keys).
std::string not_available_text();

}  // namespace halvoren::loose
