#pragma once
// The report of an e-mail folder view (a folder of .msg/.eml files, an OLM
// archive, one message file): its marked messages, in list order, in one
// PDF. The UI thread picks the entries and the file; a worker reads each
// message again through the loose source (its stored record when the read
// fails) and writes the PDF.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/loose/folder_scan.hpp"
#include "src/marks/loose_mark_store.hpp"
#include "src/report/report_message.hpp"

namespace halvoren::report_feature {

// One marked loose message.
struct LooseReportEntry {
  std::uint64_t id = 0;  // its place in the listing: what the loose source opens
  std::string rel_path;  // its listing key ("." for the single message)
  std::optional<std::string> sha256;  // of its file (or OLM member), when known
  loose::ParsedEmail stored;  // the record the listing holds, used when the read fails
};

// The marked messages of the view: the single message when its key "." is
// marked; else every entry of `entries` whose relative path is marked, in
// list order. Marks of files the view does not list are left out.
std::vector<LooseReportEntry> loose_report_entries(const std::vector<loose::EmailEntry>& entries,
                                                   const marks::LooseMarkStore& marks);
LooseReportEntry single_report_entry(const loose::ParsedEmail& message, std::optional<std::string> sha256);

// "{stem}-report.pdf": the stem of the folder or file (its name without its
// last extension); "evidence" when it has none or it is not UTF-8.
std::string loose_report_file_name(const std::filesystem::path& source);

// Each entry read again through `source` and turned into its report entry
// (in order); a message that does not read again is taken
// from its stored record. Stops before the next message when cancelled.
std::vector<report::ReportMessage> gather_loose_messages(evidence::EvidenceSource& source,
                                                        const std::vector<LooseReportEntry>& entries,
                                                        const platform::CancelFlag& cancel);

}  // namespace halvoren::report_feature
