#pragma once
// The evidence open in the main window and the open flow: routing a chosen
// path, opening a PST or OST (with the newer OST layout, a damaged Unicode
// PST and an unreadable file as the roads taken when the store does not
// open), and the per-frame step that applies the open-time workers'
// results and reads the selected folder's next rows.
//
// The shell owns one OpenEvidence and the custody log; nothing here draws.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/evidence/model/evidence_names.hpp"
#include "src/evidence/model/evidence_route.hpp"
#include "src/evidence/model/folder_rows.hpp"
#include "src/evidence/model/folder_tree.hpp"
#include "src/evidence/model/open_workers.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/salvage/header_diagnosis.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::browser {

enum class PstOpenState {
  None,
  Opening,  // the store is being read on a worker
  StoreOpen,
  ModernOstOpen,
  Locked,
  SalvageCandidate,
  Unreadable,
};

// What the unsupported-file report window is filled with.
struct UnsupportedFileReportData {
  std::filesystem::path path;
  std::string file_name;        // "(unnamed)" when none or not UTF-8
  std::string first_bytes_hex;  // up to 512 bytes, upper-case pairs
  std::string parser_error;
  std::string detected_as;      // the layout of a "!BDN" file, or the other kind of file it is; empty when neither
  std::string diagnosis;        // what another kind of file is (other_kind_text); empty when not known
  std::uint64_t file_size = 0;
};

// What a file's first bytes say it is when it is another kind than a PST or
// OST (translated): "This is an mbox file, not a PST.", or an EML or MSG
// message, or a ZIP archive; none when they say nothing known.
std::optional<std::string> other_kind_text(std::span<const std::uint8_t> head);

// What the header of a file that claims the Unicode layout says about it,
// for the reconstruction workspace.
struct SalvageCandidateData {
  std::filesystem::path path;
  std::uint64_t header_file_eof = 0;
  std::uint64_t disk_size = 0;
  bool truncated = false;
  bool nbt_in_file = false;
  bool bbt_in_file = false;
  std::uint8_t crypt_method = 0;  // as the header stores it
  bool checksum_matches = true;   // the header's own checksums hold
};

// Everything the open of a PST or OST file reads, gathered on a worker (the
// store, its folder walk, or the newer layout's reader, or what the first
// bytes say when neither opens); applied on the UI thread.
struct PstOpenOutcome {
  std::optional<std::uint64_t> size;
  std::optional<OpenedStore> store;
  std::string store_label;  // empty: unnamed
  std::vector<FolderEntry> folders;
  bool shown_from_root = false;
  std::optional<std::string> top_not_read;
  std::optional<EvidenceError> folder_error;
  StoreOpenError pst_error;
  std::shared_ptr<modern_ost::ModernOst> modern;
  std::vector<modern_ost::ModernOstFolder> modern_folders;
  std::size_t modern_folder_count = 0, modern_message_count = 0;
  std::optional<modern_ost::ModernOstError> modern_error;
  std::vector<std::uint8_t> head;  // the first bytes, when neither reader opened it
  // What the header says for salvage, when neither reader opened it.
  std::optional<salvage::HeaderDiagnosis> diagnosis;
  // What the opened store's header claims that the file does not bear out.
  std::vector<ndb::HeaderWarning> header_warnings;
  // The B-tree pages the opening walk stepped over ("NBT page at 0x...
  // skipped: ...", English).
  std::vector<std::string> pages_skipped;
};
PstOpenOutcome read_pst_open(const std::shared_ptr<const EvidenceFile>& file);

// The error a PST that did not open shows: where the file ends, or that it
// is not a PST at all, when the reader says so; else the reader's text.
EvidenceError pst_open_error(const std::filesystem::path& path, const StoreOpenError& e, std::uint64_t size);
// The warnings of an opened store's header, in the examiner's language,
// each text once.
std::vector<std::string> header_warning_texts(const std::vector<ndb::HeaderWarning>& warnings);
// One warning as the custody log records it (HEADER_WARNING's detail).
std::string header_warning_detail(const ndb::HeaderWarning& w);

struct OpenEvidence {
  // The program's job board and this evidence's generation (one more for
  // every open); closing the evidence cancels the jobs of its generation.
  shell::JobBoard* jobs = nullptr;
  std::uint64_t generation = 0;
  JobPlace job_place() const { return JobPlace{jobs, generation, kStoreFeature}; }
  std::optional<std::filesystem::path> path;
  // The opened file: its descriptor stays open while the evidence is, and
  // every worker reads through a duplicate of it.
  std::shared_ptr<EvidenceFile> file;
  std::optional<platform::Receiver<platform::JobEvent<PstOpenOutcome>>> open_rx;
  std::function<void()> open_redraw;
  std::optional<std::filesystem::path> pending_email_scan;
  // The file was routed by its first bytes: the extension it has (the
  // status line says so).
  std::optional<std::string> content_route_extension;
  std::optional<std::uint64_t> size;
  std::optional<std::string> source_sha256;
  std::optional<platform::Receiver<platform::JobEvent<SourceHashResult>>> hash_rx;
  std::optional<platform::Receiver<platform::JobEvent<FolderIndexEvent>>> index_rx;
  PstOpenState state = PstOpenState::None;
  std::optional<OpenedStore> store;
  std::string store_label;
  std::vector<FolderEntry> folders;
  std::set<std::size_t> expanded_folders;
  FolderView view;  // its folder_status is the status line
  std::shared_ptr<modern_ost::ModernOst> modern_ost;
  std::vector<modern_ost::ModernOstFolder> modern_ost_folders;
  // A result list asked the newer layout's panes to show a message: its
  // folder node id and message node id (the panes take it).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> newer_ost_show;
  std::optional<SalvageCandidateData> salvage_candidate;
  std::optional<UnsupportedFileReportData> unsupported_report;
  bool recovery_requested = false;  // deleted-item recovery should start
  // The Data Recovery window is open (the folder pane's entry reads
  // "VIEWING RECOVERED ITEMS"); going to a folder or a message closes it.
  bool recovery_window_open = false;
  // Which windows the texts of a failed open may send the examiner to: the
  // shell sets a flag once that window exists in the program, and until
  // then the texts say what went wrong without pointing at it.
  struct FollowUpWindows {
    bool unsupported_report = false;  // the unsupported-file report
    bool recovery = false;            // recovery of messages from a file's raw bytes
    bool salvage = false;             // the damaged-archive view: salvage of a damaged Unicode PST
    bool archive_tools = false;       // the archive tools window ("Archive summary")
  } follow_ups;
  bool archive_tools_requested = false;  // "Archive summary" was clicked
  // How the reading pane's hash of message `node_id` is taken: the one
  // message hash over a source of the evidence's own (set once by the
  // evidence context and kept across opens; none: the pane shows no hash).
  // Called on the UI thread; the hasher it gives runs on the hash job.
  std::function<reading_pane::EmlHasher(std::uint32_t node_id)> message_hasher;
  // Why the file, or a part of it, could not be read (a kind and its
  // values; the text is made where it is drawn).
  std::optional<EvidenceError> error;
  std::optional<std::string> error_text() const {
    return error ? std::optional<std::string>(evidence_error_text(*error)) : std::nullopt;
  }
  // The store names no top folder: its tree is shown from the root folder.
  bool shown_from_root = false;
  // The opened store's header disagrees with its file (header_warning_texts).
  std::vector<ndb::HeaderWarning> header_warnings;
  // The B-tree pages stepped over when the store was opened (English):
  // what they listed is missing, and the error strip says so.
  std::vector<std::string> pages_skipped;
  // The top folder's own sub-folder table was not read (the reason).
  std::optional<std::string> top_not_read;
  // Binding the custody log to this file could not seal the log of the file
  // bound before it (translated); the status line keeps showing it.
  std::optional<std::string> custody_error;
  // The sink's last seal error when this evidence was opened (a newer one
  // is this open's).
  std::optional<std::string> seal_error_before;
  // For results of other tools: the folder-list index holding a message.
  std::optional<std::size_t> folder_of_message(std::uint32_t node_id) const;
};

// Drops everything of the open evidence: store, folders, rows, and the
// workers' receivers (their late results are discarded).
void close_evidence(OpenEvidence& ev);

// Closes the previous evidence, records the path and routes it. Folders
// become a pending scan, PST/OST files are opened here; an unsupported type
// sets the error and status texts. OLM, MSG and EML routes are returned for
// their own readers to open.
EvidenceRoute open_evidence_path(OpenEvidence& ev, const std::filesystem::path& path,
                                 evidence::CustodySink* custody, std::function<void()> redraw = {});
// The same with the path's route already taken (route_evidence_path): the
// path is not routed, nor its first bytes read, again.
void open_routed_evidence_path(OpenEvidence& ev, const std::filesystem::path& path, const EvidenceRoute& route,
                               evidence::CustodySink* custody, std::function<void()> redraw = {});

// Opens a PST or OST as the open evidence (the path is already recorded):
// starts the hash and the open on workers; the per-frame step applies the
// open's result (state Opening until then).
// A file another reader found damaged (a compound file cut short): held
// as a file whose structure could not be read, hashed (its custody log
// binds), with `error` as what went wrong, and offered to recovery from its
// raw bytes as a damaged PST is. `file` is the file the evidence open holds
// (opened read-only here without one).
void hold_damaged_file(OpenEvidence& ev, const std::filesystem::path& path,
                       std::shared_ptr<EvidenceFile> file, EvidenceError error, std::function<void()> redraw);

void open_pst_file(OpenEvidence& ev, const std::filesystem::path& path, evidence::CustodySink* custody,
                   std::function<void()> redraw = {});
// Applies a finished open (UI thread).
void apply_pst_open(OpenEvidence& ev, PstOpenOutcome outcome, evidence::CustodySink* custody,
                    std::function<void()> redraw = {});
// Runs the per-frame step until the open's result has been applied (tests
// and benchmarks; the window never waits).
bool wait_for_open(OpenEvidence& ev, evidence::CustodySink* custody);
// Likewise until the selected folder's rows have all arrived.
void wait_for_rows(OpenEvidence& ev, evidence::CustodySink* custody);

// The per-frame step: the hash result (binding the custody log), the index
// records, and the next batch of the folder being read. Returns whether
// another frame is wanted at once.
bool update_open_evidence(OpenEvidence& ev, evidence::CustodySink* custody);

// The status line of the open evidence: `status`, followed by the custody
// error when there is one.
uicore::LocalText evidence_status_line(const OpenEvidence& ev, uicore::LocalText status);

// Opens folder `index` of the open evidence (VIEW_FOLDER to the log).
void open_evidence_folder(OpenEvidence& ev, std::optional<std::size_t> index, evidence::CustodySink* custody);

// Jumps from a result list to a message by node id: selects its folder and
// row (waiting for the row while the folder loads) and writes NAV_TO_MESSAGE,
// or NAV_FROM_YARA_RESULT with a rule name, to the log. `folder_hint` is the
// folder the result's tool listed the message in, tried before the index.
void jump_to_result_message(OpenEvidence& ev, std::uint32_t node_id, const std::optional<std::string>& rule_name,
                            evidence::CustodySink* custody, std::optional<std::size_t> folder_hint = std::nullopt);

// Records a custody event of the open evidence in the sink, under the
// evidence's generation: the sink holds it until this evidence's hash binds
// the log, so it never lands in another file's log.
void record_custody(OpenEvidence& ev, evidence::CustodySink* custody, std::string_view action,
                    std::string_view target, std::string_view detail);
CustodyRecorder custody_recorder(OpenEvidence& ev, evidence::CustodySink* custody);

// "0x4D53 'SM' wVer=14 (ANSI PST, Outlook 97-2002)", or empty.
std::string detected_as_line(std::uint16_t magic_client, std::uint16_t wver);

}  // namespace halvoren::browser
