#pragma once
// Row matching: every review row's candidate messages (by subject key and
// by time minute), what agrees with each, and the row's outcome: Confident
// (one email, confirmed), Ambiguous (the examiner decides) or Unmatched.
// Pure over the rows and the messages; attachment names are read on demand
// through the given reader.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/review_import/rows.hpp"

namespace halvoren::review_import {

struct ReviewMessage {
  std::string folder;
  std::string subject;
  std::string sender_name;
  std::string sender_address;
  std::string display_to;  // recipients separated by ";"
  std::optional<std::vector<std::string>> attachment_names;  // none: not read
  std::uint64_t archive_slot = 0;  // 0 the open archive, k the k-th further one
  std::uint64_t folder_ref = 0;    // the folder's index in the source's folder list (0 for loose messages)
  std::int64_t sent_secs = 0;      // unix seconds, 0: none
  std::int64_t received_secs = 0;
  std::uint32_t node_id = 0;
};

struct MatchCandidate {
  // Shared by every row that names the message: a row keeps up to ten
  // candidates, and a busy minute puts the same messages into many rows.
  std::shared_ptr<const ReviewMessage> message;
  std::uint64_t attachment_matches = 0;
  bool subject_match = false;
  bool time_match = false;
  bool sender_match = false;
  bool recipient_match = false;
};

enum class MatchOutcome : std::uint8_t { Confident = 0, Ambiguous = 1, Unmatched = 2 };
// "Confident", "Ambiguous", "Unmatched" (never translated).
std::string_view outcome_word(MatchOutcome o);

struct RowMatch {
  ReviewRow row;
  std::string reason;
  std::vector<MatchCandidate> candidates;  // at most 10
  std::vector<bool> ticked;                // one per candidate
  MatchOutcome outcome = MatchOutcome::Unmatched;
};

inline constexpr std::size_t kMaxCandidates = 10;

// Attachment names of (archive slot, node id); none when they cannot be read.
using AttachmentNamesReader =
    std::function<std::optional<std::vector<std::string>>(std::uint64_t slot, std::uint32_t node_id)>;

std::string normalize_subject(std::string_view subject);
bool party_matches(std::string_view normalized_row_value, std::string_view message_value);
MatchCandidate evaluate_candidate(const ReviewRow& row, const ReviewMessage& message);
std::string agreement_details(const MatchCandidate& c);
// Outcome, reason, ordered and trimmed candidates and ticks. A Confident
// row's deciding candidate is placed first and ticked.
RowMatch decide_row_match(const ReviewRow& row, std::vector<MatchCandidate> candidates);
// One RowMatch per row, in row order. `messages` gains the attachment names read.
std::vector<RowMatch> match_rows(const std::vector<ReviewRow>& rows, std::vector<ReviewMessage>& messages,
                                 const AttachmentNamesReader& read_names = {});

}  // namespace halvoren::review_import
