#pragma once
// The MBOX export (mboxrd): each message of the export list as its
// canonical EML, streamed a piece at a time into one file written under a
// temporary name and renamed into place at the end, hashed as it is
// written (the file and each message). A message that cannot be read whole
// is a stub member, listed in the report and the unexported list.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/export/side_files.hpp"

namespace halvoren::exports {

// The date of a separator line from an RFC 3339 text, in its own offset
// ("Tue Mar  5 09:07:01 2024"); "Thu Jan  1 00:00:00 1970" when it does not read.
std::string mbox_date_text(std::string_view rfc3339);
// The same of a FILETIME in UTC (the epoch text when it has no UTC text).
std::string mbox_date_of_filetime(std::int64_t filetime);
// The address word of a separator line: the text when it is one word that
// holds "@", else "MAILER-DAEMON".
std::string separator_address(std::string_view address);

// mboxrd quoting over pieces: a line that reads ">*From " after any number
// of ">" gets one more ">" first. Lines may be split between pieces.
class MboxrdQuoter {
 public:
  void feed(std::string_view in, std::string& out);
  // When `in` goes out as it is (no line of it that may need a quote, none
  // cut short where it might), takes it as feed would and returns true;
  // else false, and nothing is taken.
  bool take_unquoted(std::string_view in);
  // The end of a member: what was held back goes out.
  void finish(std::string& out);

 private:
  bool deciding_ = true;      // at the start of a line, not yet known
  std::size_t quotes_ = 0;    // ">" seen at the line's start
  std::string prefix_;        // the part of "From " seen after them
};
// The whole of `bytes` quoted onto `out`.
void mboxrd_quote(std::string& out, std::string_view bytes);

// One row of the export list: its folder (index in the source's list) and row.
struct ExportRow {
  std::size_t folder = 0;
  evidence::SourceRow row;
};
ListedRow listed_row(const evidence::SourceRow& row);

// The export list, read once in order a row at a time: `next` gives the
// next row, none at the end, or an error when the list could not be read
// back.
struct ExportList {
  std::uint64_t total = 0;
  std::function<std::expected<std::optional<ExportRow>, std::string>()> next;
};
// A list held in memory.
ExportList export_list_of(const std::vector<ExportRow>& rows);
// The sender address a row's columns give (SMTP, else the e-mail address
// when it holds "@"), or empty.
std::string row_sender_address(const evidence::SourceRow& row);

// The text of a stub member, CR LF lines.
std::string stub_text(const evidence::SourceRow& row);

struct WriteFailure {
  std::string text;
  bool cancelled = false;
  bool folder_full = false;  // the PST folder could not take more messages (`text` is the writer's key)
};
inline constexpr std::string_view kCancelledNoFile = "Cancelled: no file was written.";

using ExportProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Helpers that make the members ahead of the writer: each reads through a
// source of its own from `opener` and makes one message's member (its
// separator, its quoted EML and the EML's hash), holding at most
// kPreparedMemberCap bytes of the member being taken and kPreparedBudget of
// all the others until the writer reaches them; the writer
// takes the members in list order, piece by piece, and takes back the
// pieces of one that ends as a stub. Without an opener, or with `count` 0,
// the writer does all.
struct MboxHelpers {
  evidence::SourceOpener opener;
  unsigned count = 0;
};
inline constexpr std::size_t kPreparedMemberCap = 4u << 20;
// What all helpers together hold of the members after the one being taken,
// so several large members are made at once (more only kept the allocator's
// freed pieces around: the writer, not the helpers, is what a large member
// waits for).
inline constexpr std::size_t kPreparedBudget = 32u << 20;
// The helpers the cores this process may run on allow beside the writer
// (at most 4).
unsigned default_mbox_helper_count();
// The helpers that make an MBOX's members: as above, but two on two cores
// (the MBOX writer mostly hashes and hands bytes to the disk, so it shares
// a core with a helper).
unsigned default_mbox_member_helper_count();

// Writes the MBOX at `output` (refused when something is there already),
// then its report and, with stubs, its unexported list. The cancel flag is
// read before each message; a cancelled export leaves no file. The file's
// bytes are the same whatever the helpers.
std::expected<ExportSummary, WriteFailure> write_mbox_export(evidence::EvidenceSource& source,
                                                             const ExportList& list,
                                                             const ExportReportDetails& details,
                                                             const std::filesystem::path& output,
                                                             const platform::CancelFlag& cancel,
                                                             const ExportProgressFn& progress = {},
                                                             const MboxHelpers& helpers = {});

// A stub's lines in the report and the unexported list, and its integrity row.
std::expected<void, std::string> add_stub_rows(ExportSideFiles& side, const evidence::SourceRow& row,
                                               std::uint64_t index, const std::string& reason);

}  // namespace halvoren::exports
