#pragma once
// E-mail folder scan and the OLM listing worker: every message file (or OLM
// member) becomes an EmailEntry sent over one channel, followed by the
// manifest digest. No GUI: the per-frame update applies the events to an
// EmailFolderState.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/platform/channel.hpp"
#include "lib/platform/job.hpp"
#include "src/loose/loose_error.hpp"
#include "src/loose/model.hpp"
#include "src/loose/olm_salvaged.hpp"

namespace halvoren::evidence {
class EvidenceFile;
}

namespace halvoren::loose {

struct EmailEntry {
  std::filesystem::path path;
  std::string rel_path;
  ParsedEmail parsed;
  std::optional<std::string> olm_member;
  // A message salvaged from an OLM archive whose index did not open: where
  // it lies in the archive's bytes.
  std::optional<SalvagedOlmPlace> salvaged;
  std::optional<std::string> sha256;
  std::optional<LooseError> error;  // it could not be read (drawn by loose_error_text)
  LooseMessageKind kind = LooseMessageKind::Eml;
  bool by_content = false;  // its extension does not say; its first bytes did
};

// A folder the walk could not look into (or an entry it could not examine).
struct NotExamined {
  std::string rel_path;
  std::string reason;
  bool operator==(const NotExamined&) const = default;
};

// What the OLM worker learnt of the archive file itself; sent with its Done.
struct OlmArchiveFacts {
  std::optional<std::string> sha256;  // of the .olm file, read whole: the evidence key
  std::uint64_t bytes = 0;            // bytes hashed
  std::string hash_error;             // why there is no sha256
  std::uint64_t folders = 0;          // folder groups of the archive index
  std::string open_error;             // the index did not open (the Failed text)
  bool salvaged = false;              // the messages were salvaged from the raw bytes
  // File name of the custody log kept under the manifest SHA-256 (the key
  // an archive had before its own hash was), when that log exists.
  std::optional<std::string> previous_custody_log;
};

namespace scan_event {
struct Total {
  std::uint64_t count = 0;
  std::uint64_t by_content = 0;  // of them, files recognised by their first bytes
};
struct Entry { std::unique_ptr<EmailEntry> entry; };
struct Done {
  std::optional<std::string> manifest_sha256;
  std::optional<OlmArchiveFacts> archive;  // only from the OLM worker
};
struct Failed { std::string text; };
// Sent before Total for every sub-folder the walk could not examine.
struct Skipped { NotExamined what; };
// The archive's index did not open (`open_error`, its display text): what
// follows is the salvage of its raw bytes.
struct Salvaging { std::string open_error; };
}  // namespace scan_event
using EmailScanEvent = std::variant<scan_event::Total, scan_event::Entry, scan_event::Done, scan_event::Failed,
                                    scan_event::Skipped, scan_event::Salvaging>;

using RepaintFn = std::function<void()>;

// Msg for ".msg", Eml for ".eml" (ASCII case ignored); none otherwise.
std::optional<LooseMessageKind> loose_kind_of_path(const std::filesystem::path& path);

// Deepest folder level a recursive scan descends to.
inline constexpr int kMaxWalkDepth = 64;

struct FolderWalk {
  std::vector<std::filesystem::path> files;  // walk order
  // Parallel to `files`: the kind its first bytes gave, for a file whose
  // extension does not say; none for a .msg or .eml file.
  std::vector<std::optional<LooseMessageKind>> content_kinds;
  std::uint64_t by_content = 0;
  std::vector<NotExamined> not_examined;
};
// Depth first, entries in the order the OS lists them, symbolic links
// neither listed nor followed; each directory entered once. A file whose
// extension does not say (".txt", another extension, none) is taken when its
// first bytes are a compound file or an RFC 5322 header block.
FolderWalk walk_email_folder(const std::filesystem::path& folder, bool recursive);

// `path` relative to `folder`, as text, with "/" separators.
std::string loose_rel_path(const std::filesystem::path& folder, const std::filesystem::path& path);

// Reads, hashes and parses one loose file into its entry (attachment bytes
// dropped, a size of 0 replaced by the byte count).
// `content_kind` is the kind the file's first bytes gave (its extension
// does not say); none reads it by its extension.
EmailEntry read_loose_entry(const std::filesystem::path& folder, const std::filesystem::path& path,
                            std::optional<LooseMessageKind> content_kind = std::nullopt);

// The manifest text (sorted "rel_path TAB sha256 LF" lines) and its digest;
// none when no pair is given.
std::string manifest_text(std::vector<std::pair<std::string, std::string>> pairs);
std::optional<std::string> manifest_sha256(std::vector<std::pair<std::string, std::string>> pairs);

// A listing of every file of a scan, also those not hashed or not parsed,
// with the reason, and of every folder not examined. Tab-separated, header
// "rel_path\tkind\tsize\tsha256\tstatus", sorted by rel_path.
std::string folder_manifest_listing(const std::vector<EmailEntry>& entries,
                                    const std::vector<NotExamined>& not_examined);

// The folder-scan worker. `cancel` is checked before every file; a
// cancelled scan ends without its Done.
void scan_email_folder(std::filesystem::path folder, bool recursive, platform::Sender<EmailScanEvent> tx,
                       RepaintFn repaint, platform::CancelFlag cancel = {});

// The OLM listing worker. It lists and then hashes (streamed) the one
// archive file the evidence open holds, both through duplicates of its
// descriptor, so a file replaced at the path is never read in its place
// (without a held file, `archive` is opened once, here). `cancel` is
// checked before every member and every read of that hash, and a cancelled
// run ends without its Done.
// When the index does not open and `salvage` is given, the worker sends
// Salvaging, hashes the whole file and goes on, in the same job, with
// `salvage` over the held file, which sends the rest of the events.
using OlmSalvageFn = std::function<void(std::filesystem::path archive, const evidence::EvidenceFile& file,
                                        std::string open_error, OlmArchiveFacts facts,
                                        platform::Sender<EmailScanEvent>& tx, const RepaintFn& repaint,
                                        const platform::CancelFlag& cancel)>;
void open_olm_archive_worker(std::filesystem::path archive, std::shared_ptr<const evidence::EvidenceFile> file,
                             platform::Sender<EmailScanEvent> tx, RepaintFn repaint, platform::CancelFlag cancel = {},
                             OlmSalvageFn salvage = {});
void open_olm_archive_worker(std::filesystem::path archive, platform::Sender<EmailScanEvent> tx, RepaintFn repaint,
                             platform::CancelFlag cancel = {});

// The file name of the custody log kept under `manifest_sha256`, when one
// exists in the custody folder.
std::optional<std::string> previous_custody_log(const std::optional<std::string>& manifest_sha256);

// The loose source state held by the application.
struct EmailFolderState {
  std::filesystem::path root;
  bool recursive = false;
  std::vector<EmailEntry> entries;
  std::vector<NotExamined> not_examined;
  std::string note;
  std::uint64_t files_found = 0;
  std::uint64_t files_parsed = 0;
  std::uint64_t files_hashed = 0;
  std::uint64_t files_by_content = 0;  // of files_found
  bool done = false;
  std::optional<std::string> manifest_sha256;
  std::optional<OlmArchiveFacts> archive;  // an OLM archive's own hash, once listed
  // The display text of the index's open error, when the archive's messages
  // are being (or were) salvaged from its raw bytes instead.
  std::optional<std::string> salvage_of;
  // Selection kept across the final sort.
  std::optional<std::size_t> selected_email;
  std::optional<std::string> remembered_email_path;
  std::uint64_t evidence_size = 0;
};

// What applying an event asks of the host (custody, status line, repaint).
struct ApplyOutcome {
  bool entries_changed = false;
  bool finished = false;        // Done applied: drop the receiving end after this frame
  bool rows_reordered = false;  // Done sorted the entries
};

ApplyOutcome apply_email_scan_event(EmailFolderState& state, EmailScanEvent event);

}  // namespace halvoren::loose
