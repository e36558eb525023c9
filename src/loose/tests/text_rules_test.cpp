// One text rule for every reader: the same 8-bit bytes in the same code
// page, the same stored subject prefix and the same FILETIME read through a
// PST image (512-byte and 4 KB pages), an MSG file, an EML message and an
// OLM message give the same text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/uicore/utc_text.hpp"
#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/pst_node_source.hpp"
#include "pst/messaging/store.hpp"
#include "pst/messaging/tests/codepage_cases.hpp"
#include "pst/messaging/tests/mini_pst.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/olm.hpp"
#include "src/loose/tests/msg_builder.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::loose {
namespace {

namespace prop = mapi::prop;
namespace ost = modern_ost::testing;
using Bytes = std::vector<std::uint8_t>;

using TextCase = messaging::testing::CodepageCase;

std::vector<TextCase> cases() {
  std::vector<TextCase> all(std::begin(messaging::testing::kCodepageCases),
                            std::end(messaging::testing::kCodepageCases));
  all.push_back({1252, {0x93, 0x71, 0x94, 0x80}, "“q”€"});
  return all;
}

// 2019-07-04 08:05:09 UTC.
constexpr std::int64_t kFiletime = 132'067'011'090'000'000;
constexpr std::uint32_t kMessage = 0x200024;

Bytes with_prefix(const Bytes& b) {
  // The stored prefix marker: U+0001 and the prefix-length character.
  Bytes out{0x01, 0x04};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes le64_bytes(std::int64_t v) {
  Bytes b(8);
  for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  return b;
}

struct Read {
  std::string subject;
  std::int64_t time = 0;
};

// A message node read as the store and the reading pane read it.
Read read_store_message(std::shared_ptr<ndb::PstFile> file) {
  auto node = ltp::PstNodeSource::open_node(std::move(file), kMessage);
  if (!node) return {"ERR " + node.error().message()};
  auto props = ltp::read_node_properties(**node);
  if (!props) return {"ERR " + props.error().message()};
  Read r;
  if (const ltp::PropertyValue* v = ltp::find_property(*props, prop::kSubject))
    r.subject = codepage::clean_subject(
        messaging::value_text(*v, messaging::declared_codepage(*props)).value_or("ERR no text"));
  if (const ltp::PropertyValue* t = ltp::find_property(*props, prop::kMessageDeliveryTime))
    if (const auto* ft = t->get<std::int64_t>()) r.time = *ft;
  return r;
}

Read read_pst(const TextCase& c) {
  messaging::testing::MiniPst pst;
  pst.node(kMessage, messaging::testing::Props()
                         .string8(prop::kSubject, with_prefix(c.bytes))
                         .int32(prop::kMessageCodepage, static_cast<std::int32_t>(c.codepage))
                         .heap_value(prop::kMessageDeliveryTime, mapi::type::kSystime, le64_bytes(kFiletime))
                         .build());
  return read_store_message(pst.open());
}

Read read_4k(const TextCase& c) {
  ost::OstBuilder b;
  b.add_node(kMessage,
             b.add_block(ost::pc_heap({ost::Prop{prop::kSubject, mapi::type::kString8, 0, with_prefix(c.bytes)},
                                       ost::p_u32(prop::kMessageCodepage, c.codepage),
                                       ost::p_time(prop::kMessageDeliveryTime, kFiletime)})));
  auto file = ndb::open_pst_file_from_bytes(b.build());
  if (!file) return {"ERR " + file.error().message()};
  EXPECT_TRUE((*file)->has_4k_pages());
  return read_store_message(*file);
}

Read read_msg(const TextCase& c) {
  test_support::MsgSpec spec;
  const Bytes subject = with_prefix(c.bytes);
  spec.root.string8(prop::kSubject, std::string(subject.begin(), subject.end()))
      .int32(prop::kMessageCodepage, static_cast<std::int32_t>(c.codepage))
      .time(prop::kMessageDeliveryTime, kFiletime);
  auto m = parse_msg_bytes(test_support::build_msg(spec), std::nullopt);
  if (!m) return {"ERR " + loose_error_english(m.error())};
  return {m->subject, m->date};
}

Read read_eml(const TextCase& c) {
  // The same bytes as an encoded word in the charset the code page names.
  std::string raw(c.bytes.begin(), c.bytes.end());
  std::string hex;
  for (unsigned char ch : raw) hex += fmt::format("={:02X}", ch);
  const std::string eml = fmt::format(
      "From: a@x.test\r\nSubject: =?{}?Q?{}?=\r\nDate: Thu, 04 Jul 2019 08:05:09 +0000\r\n\r\nbody\r\n",
      codepage::encoding_label_for_codepage(c.codepage), hex);
  auto m = parse_eml_bytes(std::span(reinterpret_cast<const std::uint8_t*>(eml.data()), eml.size()), std::nullopt);
  if (!m) return {"ERR " + loose_error_english(m.error())};
  return {m->subject, m->date};
}

Read read_olm(const TextCase& c) {
  // OLM stores UTF-8 XML: the text the other readers decode, and the time
  // as its own ISO form.
  auto r = olm_parse_recovered_message(
      "<emails><email><OPFMessageCopySubject>" + c.text +
      "</OPFMessageCopySubject><OPFMessageCopyReceivedTime>2019-07-04T08:05:09</OPFMessageCopyReceivedTime>"
      "</email></emails>");
  if (!r || r->empty()) return {"ERR olm"};
  return {r->front().subject, r->front().date};
}

TEST(TextRules, EveryReaderGivesTheSameTextAndTime) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.codepage);
    const Read reads[] = {read_pst(c), read_4k(c), read_msg(c), read_eml(c), read_olm(c)};
    const char* names[] = {"PST", "4 KB", "MSG", "EML", "OLM"};
    for (std::size_t i = 0; i < std::size(reads); ++i) {
      EXPECT_EQ(reads[i].subject, c.text) << names[i];
      EXPECT_EQ(reads[i].time, kFiletime) << names[i];
      EXPECT_EQ(uicore::filetime_text(reads[i].time), "2019-07-04 08:05:09 UTC") << names[i];
    }
  }
}

}  // namespace
}  // namespace halvoren::loose
