/*
 * Covers recovered items from raw text to stored form: cleaning text for display, choosing a label
 * for an item, and writing and reading its JSON. The label depends on the cleaning, since a
 * subject that cleans to nothing is passed over for the message id and then the offset. The JSON
 * tests fix the key order and show which missing or out-of-range values are refused. A last test
 * follows the text type itself, which keeps an absent text apart from an empty one.
 */
#include "src/checkpoints/recovered_item.hpp"

#include <gtest/gtest.h>

namespace halvoren::checkpoints {
namespace {

TEST(TidyRecoveredText, Vectors) {
  // UTF-8 bytes of the no-break space U+00A0, the next-line control U+0085 and the replacement
  // character U+FFFD.
  const std::string nbsp = "\xC2\xA0", nel = "\xC2\x85", fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Dropped characters go before runs are joined: in "a", U+FFFD, space, U+FFFD, space, "b" the
  // two spaces become neighbours and end as one. Repeated line breaks join too, but not across a
  // space. No-break spaces are trimmed at the ends and kept inside. Some literals are split
  // because a following letter such as b would be read as part of the hex escape.
  const Case cases[] = {
      {"  a \t\t b  ", "a b"},
      {"a\r\n\r\nb", "a\nb"},
      {"a \r\n b", "a \n b"},
      {"a\n \nb", "a\n \nb"},
      {"a\n\rb", "a\nb"},
      {std::string("x\0y", 3), "xy"},
      {"x" + nel + "y", "xy"},
      {nbsp + "a" + nbsp, "a"},
      {"a" + nbsp + nbsp + "b", "a" + nbsp + nbsp + "b"},
      {fffd + fffd, ""},
      {" \t\r\n \n", ""},
      {"a" + fffd + " " + fffd + " b", "a b"},
      {"a\x7f" "b\x1b" "c", "abc"},
      {"\xe3\x80\x80" "a" "\xe2\x80\xa8", "a"},
      {"a\xff" "b", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_recovered_text(c.in), c.out) << c.in;
}

TEST(RecoveredItemLabel, SubjectThenMessageIdThenOffset) {
  RecoveredItem item;
  item.source_offset = 4096;
  // 4096 is 1000 in hex, padded to eight digits. The longer offset below shows that eight is a
  // minimum, not a limit.
  EXPECT_EQ(recovered_item_label(item), "(no subject) @ 0x00001000");
  item.source_offset = 0x123456789ull;
  EXPECT_EQ(recovered_item_label(item), "(no subject) @ 0x123456789");
  // Cleans to an empty text, so it counts as no subject and the message id is used, itself
  // trimmed.
  item.fields.subject = "\r\n";
  item.fields.message_id = "  <id@x>  ";
  EXPECT_EQ(recovered_item_label(item), "<id@x>");
  item.fields.subject = "Line one\r\nline two";
  EXPECT_EQ(recovered_item_label(item), "Line one\nline two");
}

std::string to_json(const RecoveredItem& item) {
  json::Writer w;
  write_recovered_item(w, item);
  return w.take();
}

// Parsing and reading are one step here, so malformed JSON and a wrong record both arrive as the
// same error type.
std::expected<RecoveredItem, json::Error> from_json(std::string_view t) {
  return json::read_record(t, [](const json::Value& v) { return read_recovered_item(v); });
}

TEST(RecoveredItemJson, WritesEveryKeyInOrderAndRoundTrips) {
  RecoveredItem item;
  item.method = RecoveryMethod::HeapOnNodeCarving;
  item.source_offset = 10;
  item.source_size = 20;
  item.kind = RecoveredKind::Email;
  item.confidence = Confidence::Medium;
  item.fields.attachment_filenames = {"a.pdf"};
  // Times are signed, so a negative one has to be written and read as it is.
  item.fields.sent_filetime = -5;
  // Absent fields are written as null instead of being left out, so the set of keys does not
  // depend on the item.
  EXPECT_EQ(to_json(item),
            "{\"method\":\"HeapOnNodeCarving\",\"source_offset\":10,\"source_size\":20,"
            "\"kind\":\"Email\",\"fields\":{\"subject\":null,\"from_display\":null,"
            "\"from_smtp\":null,\"to_display\":null,\"sent_filetime\":-5,"
            "\"received_filetime\":null,\"body_preview\":null,\"headers_blob\":null,"
            "\"attachment_filenames\":[\"a.pdf\"],\"message_id\":null},"
            "\"confidence\":\"Medium\",\"note\":null}");
  // The length of 8 counts the NUL, which would otherwise end the string after one letter.
  // Controls, a quote and a backslash all need care in JSON.
  item.fields.subject = std::string("s\0\x01\x1f\x7f\t\"\\", 8);
  // Characters that the display cleaning removes must survive here, since storage keeps the text
  // as it was recovered.
  item.fields.body_preview = "\xC2\x85 \xEF\xBF\xBD";
  item.note = "n";
  auto back = from_json(to_json(item));
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, item);
}

TEST(RecoveredItemJson, ReadRules) {
  // Stops right after the kind key, so each case supplies that value and the rest of the record.
  const std::string head =
      "{\"method\":\"BTreeZombieHunt\",\"source_offset\":1,\"source_size\":2,\"kind\":";
  // The kind may also be an object with one null member. Fields other than the attachment list may
  // be missing, and an unknown key is passed over.
  auto item = from_json(head + "{\"Diagnostic\":null},\"fields\":{\"attachment_filenames\":[]},"
                               "\"confidence\":\"Low\",\"future\":7}");
  ASSERT_TRUE(item.has_value()) << item.error().text;
  EXPECT_EQ(item->kind, RecoveredKind::Diagnostic);
  EXPECT_EQ(item->fields, RecoveredFields{});
  EXPECT_FALSE(item->note.has_value());
  EXPECT_NE(to_json(*item).find("\"note\":null"), std::string::npos);

  // Names are matched with their exact case, so "email" is not a kind.
  EXPECT_FALSE(from_json(head + "\"email\",\"fields\":{\"attachment_filenames\":[]},\"confidence\":\"Low\"}").has_value());
  // The attachment list is required, even if empty.
  EXPECT_FALSE(from_json(head + "\"Email\",\"fields\":{},\"confidence\":\"Low\"}").has_value());
  EXPECT_FALSE(from_json(head + "\"Email\",\"fields\":{\"attachment_filenames\":[]}}").has_value());
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value.
  EXPECT_FALSE(from_json(head + "\"Email\",\"fields\":{\"attachment_filenames\":[],\"sent_filetime\":9223372036854775808},\"confidence\":\"Low\"}").has_value());
  EXPECT_FALSE(from_json("{\"method\":\"BTreeZombieHunt\",\"source_offset\":-1,\"source_size\":2,\"kind\":\"Email\",\"fields\":{\"attachment_filenames\":[]},\"confidence\":\"Low\"}").has_value());
  // The array form in field order.
  auto arr = from_json("[\"DeletedItemsFolder\",5,6,\"Contact\",[\"s\",null,null,null,1,2,null,null,[],null],\"High\"]");
  ASSERT_TRUE(arr.has_value()) << arr.error().text;
  EXPECT_EQ(arr->method, RecoveryMethod::DeletedItemsFolder);
  EXPECT_EQ(arr->fields.subject, "s");
  EXPECT_EQ(arr->fields.received_filetime, 2);
  EXPECT_EQ(arr->confidence, Confidence::High);
}

}  // namespace
}  // namespace halvoren::checkpoints

namespace halvoren::checkpoints {
namespace {

// A recovered text reads like an optional string: absent, empty and
// present texts stay apart through copies, moves and the JSON form, and a
// copy shares the text it was made from.
TEST(RecoveredText, AbsentEmptyAndPresentTextsThroughCopiesAndJson) {
  // The NUL counts towards the size of 4, so the text is not handled as a C string.
  const RecoveredText none, empty(""), text(std::string("ab\0c", 4));
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(empty.has_value());
  EXPECT_NE(none, empty);
  EXPECT_EQ(empty, "");
  EXPECT_NE(none, "");
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(text->size(), 4u);
  EXPECT_EQ(text.value_or("x"), std::string("ab\0c", 4));
  EXPECT_EQ(none.value_or("x"), "x");
  EXPECT_EQ(empty.to_optional(), std::optional<std::string>(""));
  RecoveredText copy = text;
  EXPECT_EQ((*copy).data(), (*text).data());  // one block for both
  RecoveredText moved = std::move(copy);
  // The move leaves its source absent, not empty, and this type's users may test for that.
  EXPECT_FALSE(copy.has_value());
  EXPECT_EQ(moved, text);
  moved = none;
  EXPECT_FALSE(moved.has_value());
  // The three states go through JSON in both a field and the note: null has to come back as absent
  // and "" as an empty text.
  for (const RecoveredText& t : {none, empty, text}) {
    RecoveredItem item;
    item.fields.subject = t;
    item.note = t;
    json::Writer w;
    write_recovered_item(w, item);
    const auto back = json::read_record(w.text(), [](const json::Value& v) { return read_recovered_item(v); });
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->fields.subject, t);
    EXPECT_EQ(back->note, t);
  }
}

}  // namespace
}  // namespace halvoren::checkpoints
