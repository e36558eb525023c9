#pragma once
// A small in-memory source for the export job's tests: rows, messages that
// open or fail, attachments streamed in blocks that may fail part-way,
// attached messages; and running the job on a board until it ends.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/export/folder_export.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::exports::testing {

// An MSG file read by python3-olefile: "subject|sender name|sender
// address|first attachment's size|its SHA-256".
inline constexpr const char* kMsgSummaryScript = R"PY(
import hashlib, sys, olefile
o = olefile.OleFileIO(sys.argv[1])
text = lambda s: o.openstream(s).read().decode('utf-16-le')
d = o.openstream('__attach_version1.0_#00000000/__substg1.0_37010102').read()
print(text('__substg1.0_0037001F'), text('__substg1.0_0C1A001F'), text('__substg1.0_0C1F001F'), len(d),
      hashlib.sha256(d).hexdigest(), sep='|')
)PY";

using Bytes = std::vector<std::uint8_t>;

struct FakeAttachment {
  std::string name;
  Bytes data;
  std::size_t block = 4096;
  bool fail_open = false;
  std::optional<std::size_t> fail_at_block;  // this block fails to read
  std::optional<std::int32_t> method;        // 2: by reference (no bytes)
  std::optional<reading_pane::MessageSource> message;  // an attached message
};

struct FakeMessage {
  evidence::SourceRow row;
  reading_pane::MessageSource source;
  std::vector<FakeAttachment> attachments;
  bool fails = false;
  std::function<void()> on_open;  // called when the message is opened
};

struct FakeFolder {
  std::string name;
  std::vector<FakeMessage> messages;
  bool unreadable = false;
  std::size_t rows_unreadable = 0;  // rows the listing could not read (reported with the last batch)
};

class FakeSource final : public evidence::EvidenceSource {
 public:
  explicit FakeSource(std::vector<FakeFolder> folders) : data_(std::move(folders)) {
    top_.name = "Top";
    for (const auto& f : data_) folders_.push_back(evidence::SourceFolder{f.name, 0, folders_.size() + 1, {}, {}});
  }
  evidence::SourceKind kind() const override { return evidence::SourceKind::PstStore; }
  const evidence::SourceTop& top_folder() const override { return top_; }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t folder) override;
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t id) override;
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t message,
                                                                                     std::size_t index) override;
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t message,
                                                                                           std::size_t index) override;
  const FakeMessage* find(std::uint64_t id) const;

 private:
  std::vector<FakeFolder> data_;
  evidence::SourceTop top_;
  std::vector<evidence::SourceFolder> folders_;
};

// A message with these headers (ids count from 0x2004 in steps of 0x20).
FakeMessage fake_message(std::uint64_t id, std::string subject, std::string from_address, std::int64_t received,
                         std::string body = "Body");

// The opener of a source made fresh from the same folders.
evidence::SourceOpener fake_opener(std::vector<FakeFolder> folders);

// Runs the job on a board and waits for its end; the progress events seen.
struct JobRun {
  ExportDone done;
  std::vector<ExportProgress> progress;
};
JobRun run_on_board(ExportContext context, ExportJob job, std::function<void(const ExportProgress&, platform::CancelFlag&)> on_progress = {});

// The job's context for exporting the evidence file `path` opened in `context`.
ExportContext evidence_export_context(const evidence::EvidenceContext& context, const std::filesystem::path& path);
// A job over every folder of `source` (none of them counted yet).
ExportJob every_folder_job(const evidence::EvidenceSource& source);

std::string slurp(const std::filesystem::path& p);
std::vector<std::string> lines_of(const std::string& text);

// What the helper tests share: an opener that counts the sources it opens,
// the report details they write with, and a report's per-message rows
// ("[    1] <hash>  ...", the stubs' reason lines too).
evidence::SourceOpener counting_opener(evidence::SourceOpener opener, std::shared_ptr<std::atomic<int>> opened);
ExportReportDetails helper_test_details();
std::vector<std::string> integrity_rows(const std::string& report);

// python3 with a script; stdout, or nothing when python3 is missing.
std::optional<platform::ProcessResult> run_python(const std::string& script, const std::vector<std::string>& args);

}  // namespace halvoren::exports::testing
