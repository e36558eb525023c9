#pragma once
// One salvaged message node turned into a reconstructed item: header
// fields, a body from whatever representation survives, the attachments
// among its sub-nodes, contact details, and for every absence the reason.
// Nothing is guessed: a field is read from a surviving property or absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "src/salvage/salvage_ltp.hpp"

namespace halvoren::salvage {

enum class BodyState {
  Present,     // a body was read
  Empty,       // the record carries no body text
  Lost,        // the body is in blocks in the missing part of the file
  Unmatched,   // a block-scan item whose body sub-records match no surviving sub-node tree
  RecordLost,  // the item's own property context is lost
};

struct AttachmentAvailability {
  enum class Kind { Complete, Partial, Lost, NotStored } kind = Kind::Lost;
  std::uint32_t present = 0;  // Partial: data-tree leaves present of total
  std::uint32_t total = 0;
  friend bool operator==(const AttachmentAvailability&, const AttachmentAvailability&) = default;
};

struct ReconstructedAttachment {
  AttachmentAvailability availability;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<std::uint32_t> size;  // the data's bytes, when all of it survived
  std::uint64_t bid_data = 0;
  std::uint64_t bid_sub = 0;
  std::uint32_t nid = 0;
  std::uint32_t attach_method = 0;
};

struct ReconstructedContact {
  std::vector<std::string> email_addresses;
  std::vector<std::pair<std::string, std::string>> phones;  // (label, number)
  std::optional<std::string> display_name;
  std::optional<std::string> company;
  std::optional<std::string> job_title;
  bool is_distribution_list = false;
};

struct ReconstructedItem {
  std::uint32_t nid = 0;
  std::uint32_t parent_nid = 0;
  bool from_block_scan = false;
  std::uint64_t root_bid = 0;
  ItemSurvival survival = ItemSurvival::ContentLost;
  std::optional<std::uint64_t> date;
  std::optional<std::string> message_class;
  std::optional<std::string> subject;
  std::optional<std::string> sender;
  std::optional<std::string> display_to;
  std::optional<std::string> message_id;
  std::optional<std::string> body;
  bool body_partial = false;
  BodyState body_state = BodyState::RecordLost;
  std::vector<ReconstructedAttachment> attachments;
  bool had_attachments = false;
  std::optional<ReconstructedContact> contact;

  // The state shown: NoIndexEntry for a block-scan item, else its survival.
  ItemSurvival shown_survival() const { return from_block_scan ? ItemSurvival::NoIndexEntry : survival; }
};

// `node` and `props` may each be absent.
ReconstructedItem build_reconstructed_item(const SalvageScan& scan, std::uint32_t nid, std::uint32_t parent_nid,
                                           const SalvagedNodeData* node, const SalvagedProperties* props,
                                           ItemSurvival survival, bool from_block_scan, std::uint64_t root_bid);
// `nid` must be one of `subnodes`.
ReconstructedAttachment build_reconstructed_attachment(const SalvageScan& scan,
                                                       const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                       std::uint32_t nid);

// The attachment's data (PidTagAttachDataBinary, inline or in its
// sub-node) and whether none of it was lost; none when nothing survives.
std::optional<std::pair<Bytes, bool>> read_attachment_data(const SalvageScan& scan, const ReconstructedAttachment& a);

std::vector<std::string> scan_address_tokens(std::string_view text);
std::optional<std::string> normalise_address_token(std::string_view token);

// The subject as shown: a leading U+0001 and the prefix-length character
// after it are dropped when more follows.
std::optional<std::string> shown_subject(std::string subject);

}  // namespace halvoren::salvage
