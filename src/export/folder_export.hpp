#pragma once
// The folder export job: the messages of the ticked folders (or the given
// message ids) of the open evidence, split by marks and a received-date
// cut-off into what is written and what is withheld (listed beside the
// output), written as one MBOX, one new PST, or one EML or MSG file per
// message, with custody
// lines for its start, its withheld list and its end. It runs on the job
// board, reads through a source of its own (the context's source_opener()),
// reports "Exporting {done} of {total} messages..." and checks its cancel
// flag between messages: a cancelled MBOX or PST leaves no file; EML and
// MSG files written before the cancel stay and are named in the result.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/integrity/tsa.hpp"
#include "lib/platform/job.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "pst/writer/encoders.hpp"
#include "src/export/mbox.hpp"
#include "src/export/side_files.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::exports {

enum class ExportFormat : std::uint8_t { Pst, Mbox, Eml, Msg };
enum class ExportScope : std::uint8_t { AllMessages, OnlyMarked, AllExceptMarked };

struct ReceivedCutoff {
  std::string zone;       // time-zone name
  std::int64_t start = 0; // FILETIME of local midnight of `date` in `zone`
  std::string date;       // "%Y-%m-%d"
};
// "{date} 00:00 {zone}".
std::string cutoff_display_text(const ReceivedCutoff& cutoff);

struct ExportJob {
  // Indices into the source's folders(), in the order ticked.
  std::vector<std::uint64_t> folder_keys;
  // Or, when not empty, the messages (row ids) to export, in folder order.
  std::vector<std::uint64_t> message_ids;
  std::filesystem::path destination;  // the file (MBOX, PST) or folder (EML, MSG)
  std::optional<ReceivedCutoff> cutoff;
  std::uint64_t expected_count = 0;   // what the page showed
  std::uint64_t uncounted_count = 0;  // ticked rows whose count was not known
  ExportScope scope = ExportScope::AllMessages;
  ExportFormat format = ExportFormat::Mbox;
  std::set<std::uint64_t> marked;  // the marked message ids
  // MBOX: also its verifiable container (time-stamped when an authority is set).
  bool verifiable_container = false;
  // PST: the pages of the folder table's heap (the format's limit; tests lower it).
  std::size_t pst_heap_page_limit = writer::kHeapPageLimit;
};

// What the job takes from the open evidence, copied on the UI thread.
struct ExportContext {
  evidence::SourceOpener opener;
  evidence::CustodySink* custody = nullptr;  // null: no custody lines
  std::uint64_t generation = 0;
  std::filesystem::path evidence_path;
  std::optional<std::string> source_sha256;
  std::string session_id;
  platform::EvidenceUnderExamination under_examination;
  std::string tsa_url;  // settings.ini's tsa_url; empty: no time stamp
  integrity::TsaOptions tsa_options;
  // Test seam: called on the job's thread after each message is done (its
  // progress sent), before the cancel check of the next; a window test holds
  // the job here until it has clicked Cancel.
  std::function<void(std::uint64_t done)> after_message;
  // The helpers that make messages ready beside the writer (MBOX, PST and
  // EML files, each through a source of its own from `opener`; EML files
  // twice as many, as they mostly wait for the disk); none: as many as the
  // machine's cores allow.
  std::optional<unsigned> helpers;
};

struct ExportProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

inline constexpr std::size_t kKeptFileNames = 1000;

struct ExportDone {
  uicore::LocalText status_line;
  std::optional<uicore::LocalText> export_error;  // a failed MBOX or PST write
  std::optional<ExportSummary> summary;
  // EML/MSG: the files written and the messages not written (the first
  // kKeptFileNames of each; the counts are of all).
  std::vector<std::filesystem::path> files;
  std::uint64_t files_written = 0;
  std::vector<std::string> failures;
  std::uint64_t failures_count = 0;
  std::optional<std::filesystem::path> withheld_list;
  // EML/MSG: the hash manifest beside the files (a line per file written,
  // as sha256sum writes it), its SHA-256, and the result line's words on it
  // (written, or why not).
  std::optional<std::filesystem::path> manifest;
  std::string manifest_sha256;
  std::optional<uicore::LocalText> manifest_line;
  std::optional<std::filesystem::path> container;
  // The container's own words (written, or why not) and why its time stamp
  // is missing, when it is.
  std::optional<uicore::LocalText> container_line, timestamp_hint;
  std::uint64_t exported = 0;  // the export list's length
  // The exported messages that have attachments (row id, subject), in
  // export order: what an extraction of "the exported messages" walks.
  std::vector<std::pair<std::uint64_t, std::string>> exported_with_attachments;
  std::uint64_t withheld = 0;
  bool cancelled = false;
  // A cancelled export's EXPORT_FAILED line (when it was cancelled, its
  // detail), recorded by the window as it takes the result in: a job
  // stopped by its evidence closing or the program quitting is not taken
  // in, and its stop line is the custody sink's.
  struct CancelLine {
    std::string timestamp, target, detail;
  };
  std::optional<CancelLine> cancel_line;
};

using ExportEvent = std::variant<ExportProgress, ExportDone>;

// The variant names of custody details.
std::string_view format_name(ExportFormat f);
std::string_view scope_name(ExportScope s);

// Where the withheld list goes: "withheld.csv" in a folder output, else
// "<destination stem>.withheld.csv" beside the file ("export" without a stem).
std::filesystem::path withheld_list_path(const std::filesystem::path& destination, bool folder_output);

// The verifiable container beside an MBOX: its extension replaced by
// "container.zip" (case.mbox and case give case.container.zip).
std::filesystem::path container_path(const std::filesystem::path& destination);

// The hash manifest of an EML or MSG export, in its folder ("manifest
// (2).sha256" when the name is taken).
inline constexpr std::string_view kMessageFilesManifest = "manifest.sha256";

// One line of a hash manifest as sha256sum writes it and `sha256sum -c`
// reads it: the hash, two spaces, the name (a path relative to the
// manifest's folder); a name holding a backslash or a line break is escaped
// and the line starts with a backslash.
std::string sha256sum_line(std::string_view sha256, std::string_view name);
// `sums` (such lines) written as the hash manifest in `folder`, never over
// another; its path and SHA-256, or why not.
struct HashManifest {
  std::filesystem::path path;
  std::string sha256;
};
std::expected<HashManifest, std::string> write_hash_manifest(const std::filesystem::path& folder,
                                                             std::string_view sums);
// The result line's words on it: "Hash manifest {name} · SHA-256 {short}."
// or "The hash manifest could not be written: {e}".
uicore::LocalText hash_manifest_line(const std::expected<HashManifest, std::string>& written);

// The EML file name of the n-th export-list row: "00007__Quarterly figures.eml".
std::string message_file_name(std::uint64_t n, std::string_view subject, std::string_view ext);
// `name` in `folder`, or "<stem> (2).<ext>", "(3)", ... when taken.
std::filesystem::path never_replacing_path(const std::filesystem::path& folder, std::string_view name);

// The job body (on the board's thread).
void run_folder_export(const ExportContext& context, const ExportJob& job,
                       const platform::Sender<platform::JobEvent<ExportEvent>>& tx, const platform::CancelFlag& cancel,
                       const shell::JobProgress* progress);

inline constexpr std::string_view kExportJobName = "Exporting messages";
platform::Job<ExportEvent> start_folder_export(const shell::JobPlace& place, ExportContext context, ExportJob job);

}  // namespace halvoren::exports
