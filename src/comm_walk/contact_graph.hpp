#pragma once
// The contact graph of an archive: who wrote to whom, the 60 busiest
// contacts with their connections, each contact's newest 500 messages, and a
// deterministic force layout of the contacts in the unit square.
//
// Pure functions: nothing is read or written, nothing fails. The same
// records always give the same graph, bit for bit (32-bit float layout).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/comm_walk/meta_list.hpp"

namespace halvoren::comm_walk {

inline constexpr std::size_t kMaxNodes = 60;
inline constexpr std::size_t kMaxContactMessages = 500;
inline constexpr int kLayoutIterations = 250;

struct CommMapNode {
  std::string key;      // the contact key, unique within a graph
  std::string display;  // the text shown for the contact
  std::uint64_t total = 0, sent = 0, received = 0;
  float x = 0.5f, y = 0.5f;  // 0.03 .. 0.97 after layout
  bool operator==(const CommMapNode&) const = default;
};

struct CommMapEdge {
  std::uint64_t a = 0, b = 0;  // node indices, a < b
  std::uint64_t weight = 0;    // records between the two, either direction
  bool operator==(const CommMapEdge&) const = default;
};

struct CommMapMessage {
  std::string from_display;
  std::string subject;
  std::int64_t date_filetime = 0;
  bool operator==(const CommMapMessage&) const = default;
};

struct CommMapGraph {
  std::vector<CommMapNode> nodes;  // rank order; node 0 is the owner
  std::vector<CommMapEdge> edges;  // heaviest first
  std::vector<std::vector<CommMapMessage>> contact_messages;  // one per node, newest first, <= 500
  std::uint64_t messages_mapped = 0;
  std::uint64_t max_total = 0;
  std::uint64_t max_weight = 0;
  bool operator==(const CommMapGraph&) const = default;
};

// The normalised key of a sender or recipients text; empty: no contact.
std::string contact_key(std::string_view text);
// The stretch of `text` the key is made of: the key is this stretch in
// ASCII lower case.
std::string_view contact_key_source(std::string_view text);

CommMapGraph build_comm_map(const MetaList& records);
CommMapGraph build_comm_map(const std::vector<StoredMeta>& records);

// The contact panel's order: column 0 date, 1 sender, else subject.
enum class ContactListColumn : std::uint8_t { Date = 0, From = 1, Subject = 2 };
// Whether `a` sorts before `b` (for a stable sort).
bool contact_message_before(ContactListColumn column, bool ascending, const CommMapMessage& a,
                            const CommMapMessage& b);
void sort_contact_messages(std::vector<CommMapMessage>& list, ContactListColumn column, bool ascending);

// "2024-03-07 09:05" (UTC, no seconds); "-" before 1970.
std::string format_message_date(std::int64_t filetime);
// At most n characters, then "…" when cut.
std::string shorten_with_ellipsis(std::string_view text, std::size_t n);
// The label of a node on the canvas (name part, 23 characters and "…" when
// 25 or more), with " (owner)" for node 0.
std::string node_label(const CommMapNode& node, bool owner);

// Whitespace trim by the Unicode White_Space property.
std::string_view trim_white(std::string_view text);
// Full Unicode lower case of UTF-8 text.
std::string lower_unicode(std::string_view text);

}  // namespace halvoren::comm_walk
