#pragma once
// Helpers for the sample-file table tests: a TSV of expected values per
// file and the comparison with what a reader produced.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/loose/model.hpp"

namespace halvoren::loose::test_support {

using Row = std::vector<std::string>;
// Rows after the header line; cells split at TAB.
std::vector<Row> read_tsv(const std::filesystem::path& path);

// (path, field) -> reason, for differences that are understood.
using KnownDifferences = std::map<std::pair<std::string, std::string>, std::string>;
KnownDifferences read_known_differences(const std::filesystem::path& path);

struct Observed {
  std::string subject, from;
  std::size_t to = 0, cc = 0;
  std::string body;
  std::string attachments;
  std::size_t senders = 0;  // From mailboxes (compared where the table has the column)
};

// "none", "text", "html" or "both".
std::string body_kind(const ParsedEmail& m);
// name:size joined by "|"; with `skip_message_sizes` an embedded message
// shows size -1 (its serialised size differs between writers).
std::string attachment_list(const ParsedEmail& m, bool skip_message_sizes);

// Row: path, subject, from, to, cc, body, attachments. Returns one text per
// difference that is not listed as known.
std::vector<std::string> compare_row(const Row& expected, const Observed& got, const KnownDifferences& known);

}  // namespace halvoren::loose::test_support
