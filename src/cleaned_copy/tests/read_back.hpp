#pragma once
// A PST read by the peers: pffexport's folders, subjects and attachments
// (name and SHA-256, in order), and readpst's folders and subjects.
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "src/cleaned_copy/report.hpp"

namespace halvoren::cleaned_copy::test {

struct PeerMessage {
  std::string subject;
  std::vector<std::pair<std::string, std::string>> attachments;  // name, sha256
  // pffexport's lines of the message's flags, importance and times, and
  // its recipients (name, address, type), as it writes them.
  std::string record;
  std::string recipients;
  auto operator<=>(const PeerMessage&) const = default;
};
// For a failing comparison's message.
std::ostream& operator<<(std::ostream& out, const PeerMessage& m);
// Folder path below the top of the data file -> its messages in a stable order.
using PeerTree = std::map<std::string, std::vector<PeerMessage>>;

// pffexport -m all; false with nothing filled when it is not installed.
bool pffexport_tree(const std::filesystem::path& pst, PeerTree& out);
// readpst -D -e: folder path -> sorted subjects.
bool readpst_tree(const std::filesystem::path& pst, std::map<std::string, std::vector<std::string>>& out);

// The source's tree as the cleaned copy must read: under `top` (empty:
// the original hierarchy), every removed attachment (matched by the
// ledger's label, name and SHA-256) replaced at its place by its notice.
PeerTree expected_copy(const PeerTree& source, const std::vector<RemovalRow>& removals, const std::string& top);

// The ledger's rows (label, filename, sha256) as written.
std::vector<std::vector<std::string>> csv_rows(const std::string& text);

}  // namespace halvoren::cleaned_copy::test
