// The fixed names of the raw property window against a table typed here
// from Microsoft's published property list (each id with the first PR_
// alternate name given for it), so a label never names the property of a
// neighbouring id.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "src/features/mapi_explorer/core/property_rows.hpp"

using namespace halvoren::mapi_explorer;

namespace {

// Typed from the published list: property id -> PR_ alternate name.
const std::map<std::uint16_t, std::string>& published_names() {
  // Built once, on the first call, and handed out by reference afterwards, so the iterator from
  // `find` and the `end()` it is compared with in the test belong to the same map. A std::map
  // keeps one entry per key: an id typed twice here would drop one of its names without an error.
  static const std::map<std::uint16_t, std::string> k = {
      {0x0017, "PR_IMPORTANCE"},
      {0x001A, "PR_MESSAGE_CLASS"},
      {0x0023, "PR_ORIGINATOR_DELIVERY_REPORT_REQUESTED"},
      {0x0026, "PR_PRIORITY"},
      {0x002B, "PR_RECIPIENT_REASSIGNMENT_PROHIBITED"},
      {0x002E, "PR_ORIGINAL_SENSITIVITY"},
      {0x0036, "PR_SENSITIVITY"},
      {0x0037, "PR_SUBJECT"},
      {0x0039, "PR_CLIENT_SUBMIT_TIME"},
      {0x003B, "PR_SENT_REPRESENTING_SEARCH_KEY"},
      {0x003D, "PR_SUBJECT_PREFIX"},
      {0x003F, "PR_RECEIVED_BY_ENTRYID"},
      {0x0040, "PR_RECEIVED_BY_NAME"},
      {0x0041, "PR_SENT_REPRESENTING_ENTRYID"},
      {0x0042, "PR_SENT_REPRESENTING_NAME"},
      {0x0043, "PR_RCVD_REPRESENTING_ENTRYID"},
      {0x0044, "PR_RCVD_REPRESENTING_NAME"},
      {0x004F, "PR_REPLY_RECIPIENT_ENTRIES"},
      {0x0050, "PR_REPLY_RECIPIENT_NAMES"},
      {0x0051, "PR_RECEIVED_BY_SEARCH_KEY"},
      {0x0052, "PR_RCVD_REPRESENTING_SEARCH_KEY"},
      {0x0053, "PR_READ_RECEIPT_SEARCH_KEY"},
      {0x0064, "PR_SENT_REPRESENTING_ADDRTYPE"},
      {0x0065, "PR_SENT_REPRESENTING_EMAIL_ADDRESS"},
      {0x0070, "PR_CONVERSATION_TOPIC"},
      {0x0071, "PR_CONVERSATION_INDEX"},
      {0x0075, "PR_RECEIVED_BY_ADDRTYPE"},
      {0x0076, "PR_RECEIVED_BY_EMAIL_ADDRESS"},
      {0x0077, "PR_RCVD_REPRESENTING_ADDRTYPE"},
      {0x0078, "PR_RCVD_REPRESENTING_EMAIL_ADDRESS"},
      {0x007D, "PR_TRANSPORT_MESSAGE_HEADERS"},
      {0x007F, "PR_TNEF_CORRELATION_KEY"},
      {0x0C15, "PR_RECIPIENT_TYPE"},
      {0x0C19, "PR_SENDER_ENTRYID"},
      {0x0C1A, "PR_SENDER_NAME"},
      {0x0C1D, "PR_SENDER_SEARCH_KEY"},
      {0x0C1E, "PR_SENDER_ADDRTYPE"},
      {0x0C1F, "PR_SENDER_EMAIL_ADDRESS"},
      {0x0E01, "PR_DELETE_AFTER_SUBMIT"},
      {0x0E02, "PR_DISPLAY_BCC"},
      {0x0E03, "PR_DISPLAY_CC"},
      {0x0E04, "PR_DISPLAY_TO"},
      {0x0E06, "PR_MESSAGE_DELIVERY_TIME"},
      {0x0E07, "PR_MESSAGE_FLAGS"},
      {0x0E08, "PR_MESSAGE_SIZE"},
      {0x0E0A, "PR_SENTMAIL_ENTRYID"},
      {0x0E12, "PR_MESSAGE_RECIPIENTS"},
      {0x0E13, "PR_MESSAGE_ATTACHMENTS"},
      {0x0E17, "PR_MSG_STATUS"},
      {0x0E1B, "PR_HASATTACH"},
      {0x0E1D, "PR_NORMALIZED_SUBJECT"},
      {0x0E1F, "PR_RTF_IN_SYNC"},
      {0x0E20, "PR_ATTACH_SIZE"},
      {0x0E21, "PR_ATTACH_NUM"},
      {0x0E28, "PR_PRIMARY_SEND_ACCOUNT"},
      {0x0E29, "PR_NEXT_SEND_ACCT"},
      {0x0E2B, "PR_TODO_ITEM_FLAGS"},
      {0x0FF4, "PR_ACCESS"},
      {0x0FF6, "PR_INSTANCE_KEY"},
      {0x0FF7, "PR_ACCESS_LEVEL"},
      {0x0FF9, "PR_RECORD_KEY"},
      {0x0FFE, "PR_OBJECT_TYPE"},
      {0x0FFF, "PR_ENTRYID"},
      {0x1000, "PR_BODY"},
      {0x1009, "PR_RTF_COMPRESSED"},
      {0x1014, "PR_BODY_CONTENT_LOCATION"},
      {0x1035, "PR_INTERNET_MESSAGE_ID"},
      {0x1039, "PR_INTERNET_REFERENCES"},
      {0x1042, "PR_IN_REPLY_TO_ID"},
      {0x1043, "PR_LIST_HELP"},
      {0x1044, "PR_LIST_SUBSCRIBE"},
      {0x1045, "PR_LIST_UNSUBSCRIBE"},
      {0x1046, "PR_ORIGINAL_MESSAGE_ID"},
      {0x1080, "PR_ICON_INDEX"},
      {0x1081, "PR_LAST_VERB_EXECUTED"},
      {0x1082, "PR_LAST_VERB_EXECUTION_TIME"},
      {0x10F4, "PR_ATTR_HIDDEN"},
      {0x10F5, "PR_ATTR_SYSTEM"},
      {0x10F6, "PR_ATTR_READONLY"},
      {0x3001, "PR_DISPLAY_NAME"},
      {0x3002, "PR_ADDRTYPE"},
      {0x3003, "PR_EMAIL_ADDRESS"},
      {0x3004, "PR_COMMENT"},
      {0x3007, "PR_CREATION_TIME"},
      {0x3008, "PR_LAST_MODIFICATION_TIME"},
      {0x300B, "PR_SEARCH_KEY"},
      {0x3013, "PR_CONVERSATION_ID"},
      {0x3702, "PR_ATTACH_ENCODING"},
      {0x3703, "PR_ATTACH_EXTENSION"},
      {0x3704, "PR_ATTACH_FILENAME"},
      {0x3705, "PR_ATTACH_METHOD"},
      {0x3707, "PR_ATTACH_LONG_FILENAME"},
      {0x370B, "PR_RENDERING_POSITION"},
      {0x370E, "PR_ATTACH_MIME_TAG"},
      {0x3712, "PR_ATTACH_CONTENT_ID"},
      {0x3713, "PR_ATTACH_CONTENT_LOCATION"},
      {0x3FDE, "PR_INTERNET_CPID"},
      {0x3FDF, "PR_AUTO_RESPONSE_SUPPRESS"},
      {0x3FF1, "PR_MESSAGE_LOCALE_ID"},
      {0x3FF8, "PR_CREATOR_NAME"},
      {0x3FF9, "PR_CREATOR_ENTRYID"},
      {0x3FFA, "PR_LAST_MODIFIER_NAME"},
      {0x3FFB, "PR_LAST_MODIFIER_ENTRYID"},
      {0x3FFD, "PR_MESSAGE_CODEPAGE"},
      {0x5D02, "PR_SENT_REPRESENTING_SMTP_ADDRESS"},
      {0x65E2, "PR_CHANGE_KEY"},
      {0x65E3, "PR_PREDECESSOR_CHANGE_LIST"},
      {0x6619, "PR_USER_ENTRYID"},
      {0x67F2, "PR_LTP_ROW_ID"},
      {0x67F3, "PR_LTP_ROW_VER"},
      {0x7D01, "PR_PROCESSED"},
  };
  // The 111 ids typed above and the 9 in `kOwnLabels` share no id, and together they make the 120
  // tags of the window's table. A tag added to that table therefore needs an entry in one of the
  // two sets, or the test below fails.
  return k;
}

// Labels the window keeps as its own, by which its filter is known: the
// table above does not decide them.
const std::set<std::uint16_t> kOwnLabels = {0x0E27, 0x0E2D, 0x0E62, 0x1013, 0x3701, 0x5D01, 0x5D05, 0x5D06, 0x6740};

}  // namespace

// Checks the two tables in both directions: the loop looks up each tag of the window in the typed
// list, and the count afterwards shows that no typed id was left over. The last part builds real
// rows, so the labels are also checked as `mapi_property_rows` hands them out.
TEST(PropertyNames, EveryFixedNameIsThePublishedNameOfItsId) {
  // Counts only the tags whose id was found in the typed list; tags excused by `kOwnLabels` leave
  // the loop body before the increment.
  std::size_t checked = 0;
  for (const KnownTag& t : known_property_tags()) {
    // A failure message carries the id in decimal, so 0x0037 is reported as 55.
    SCOPED_TRACE(t.id);
    const auto it = published_names().find(t.id);
    // An id without a typed name passes only if it is listed in `kOwnLabels`; a new tag in neither
    // set fails here with its label in the message. The `continue` also keeps `it`, which is
    // `end()` in this branch, from being dereferenced below.
    if (it == published_names().end()) {
      EXPECT_TRUE(kOwnLabels.contains(t.id)) << "no published name typed for " << t.name;
      continue;
    }
    // The label is a string_view, so it is copied into a std::string to compare and print like the
    // typed name.
    EXPECT_EQ(std::string(t.name), it->second);
    ++checked;
  }
  // The loop alone would not notice a tag missing from the window's table. If one typed id were
  // absent there, `checked` would stop at 110 against a size of 111.
  EXPECT_EQ(checked, published_names().size());  // every typed id is in the window's table
  // No two ids share a label.
  std::set<std::string> labels;
  // `insert` returns false in `.second` when the label is already in the set. This also covers the
  // own labels, whose text the loop above does not compare with anything.
  for (const KnownTag& t : known_property_tags()) EXPECT_TRUE(labels.insert(std::string(t.name)).second) << t.name;
  // The ids where the labels were one off: an "EX:/..." search key in
  // 0x0051 is labelled a search key, and 0x0039 is named.
  const auto rows = [] {
    // 0x0050 and 0x0051 are neighbours on purpose: a table shifted by one id would give one of
    // them the other's label.
    halvoren::ltp::PropertyMap props;
    props[0x0039] = halvoren::ltp::PropertyValue::time(132000000000000000);
    props[0x0050] = halvoren::ltp::PropertyValue::unicode(u"Reply Person");
    // The bytes spell `EX:/O=X`, the form an Exchange search key takes. The label has to follow
    // from the id, whatever the value holds.
    props[0x0051] = halvoren::ltp::PropertyValue::binary({'E', 'X', ':', '/', 'O', '=', 'X'});
    // No name map is passed; the three ids lie below 0x8000, so their labels come from the fixed
    // table alone.
    return mapi_property_rows(props, std::nullopt);
  }();
  // ASSERT rather than EXPECT, because the lines below index three rows and would read past the
  // end of a shorter vector.
  ASSERT_EQ(rows.size(), 3u);
  // Rows come in ascending id order, so indexes 0, 1 and 2 are 0x0039, 0x0050 and 0x0051.
  EXPECT_EQ(rows[0].tag_name, "PR_CLIENT_SUBMIT_TIME");
  EXPECT_EQ(rows[1].tag_name, "PR_REPLY_RECIPIENT_NAMES");
  EXPECT_EQ(rows[2].tag_name, "PR_RECEIVED_BY_SEARCH_KEY");
}
