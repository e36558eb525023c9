/*
 * Turns node-database failures and not-read counts into the translated strings the panes show.
 * not_read_label asks not_read_reason first and takes an empty answer as the sign to use the
 * failure's own message. None of the functions keeps state, so they can be called in any order.
 */
#include "src/modern_ost/not_read.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::modern_ost {

std::string suspect_text_label() { return std::string(uicore::translate("suspect text")); }

std::string not_read_reason(const ndb::IoError& error) {
  const ndb::NdbError* e = error.ndb_error();
  // A failure that carries no NdbError has no kind to word, so it gets the same empty answer as an
  // unlisted kind.
  if (!e) return {};
  switch (e->kind) {
    case ndb::NdbErrorKind::InvalidNdbHeaderPartialCrc:
    case ndb::NdbErrorKind::InvalidNdbHeaderFullCrc:
      return std::string(uicore::translate("header CRC does not match"));
    case ndb::NdbErrorKind::InvalidPageCrc: return std::string(uicore::translate("page CRC does not match"));
    case ndb::NdbErrorKind::InvalidBlockCrc: return std::string(uicore::translate("block CRC does not match"));
    case ndb::NdbErrorKind::InvalidCompressedBlock:
      return std::string(uicore::translate("compressed block does not inflate to its declared size"));
    default: return {};
  }
}

std::string not_read_label(const ndb::IoError& error) {
  std::string reason = not_read_reason(error);
  if (reason.empty()) reason = error.message();
  return uicore::translate_fill("not read: {reason}", {{"reason", reason}});
}

std::vector<std::string> not_read_summary(const ModernOstCounts& c) {
  std::vector<std::string> out;
  auto line = [&](std::uint64_t n, std::string_view key) {
    // Zero counts add nothing, so a file read in full gives an empty list and the panes have no
    // line to show.
    if (n != 0) out.push_back(uicore::translate_fill(key, {{"n", std::to_string(n)}}));
  };
  line(c.folders_not_read, uicore::translatable("Folders not read: {n}"));
  line(c.messages_not_read, uicore::translatable("Messages not read: {n}"));
  line(c.records_not_read, uicore::translatable("Property records not read: {n}"));
  line(c.pages_skipped, uicore::translatable("B-tree pages skipped: {n}"));
  return out;
}

}  // namespace halvoren::modern_ost
