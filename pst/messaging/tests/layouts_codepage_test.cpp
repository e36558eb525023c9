// The same String8 subject bytes and declared code page read through the
// shared reader from a Unicode PST image and from a 4 KB-layout image give
// the same text, for single-byte and double-byte code pages.
#include <gtest/gtest.h>

#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/pst_node_source.hpp"
#include "pst/messaging/store.hpp"
#include "pst/messaging/tests/codepage_cases.hpp"
#include "pst/messaging/tests/mini_pst.hpp"
#include "src/modern_ost/tests/ost_builder.hpp"

namespace halvoren::messaging {
namespace {

namespace ost = halvoren::modern_ost::testing;

using testing::kCodepageCases;

constexpr std::uint32_t kMessage = 0x200024;

std::string subject_of(std::shared_ptr<ndb::PstFile> file) {
  auto node = ltp::PstNodeSource::open_node(std::move(file), kMessage);
  if (!node) return "ERR " + node.error().message();
  auto props = ltp::read_node_properties(**node);
  if (!props) return "ERR " + props.error().message();
  const ltp::PropertyValue* v = ltp::find_property(*props, 0x0037);
  if (!v) return "ERR no subject";
  return value_text(*v, declared_codepage(*props)).value_or("ERR no text");
}

TEST(LayoutsCodepage, String8SubjectsReadTheSameOnBothPageSizes) {
  for (const auto& c : kCodepageCases) {
    SCOPED_TRACE(c.codepage);
    testing::MiniPst pst;
    pst.node(kMessage, testing::Props().string8(0x0037, c.bytes).int32(0x3FFD, static_cast<std::int32_t>(c.codepage)).build());
    const std::string from_pst = subject_of(pst.open());

    ost::OstBuilder b;
    b.add_node(kMessage, b.add_block(ost::pc_heap({ost::Prop{0x0037, 0x001E, 0, c.bytes},
                                                    ost::p_u32(0x3FFD, c.codepage)})));
    auto file = ndb::open_pst_file_from_bytes(b.build());
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_TRUE((*file)->has_4k_pages());
    const std::string from_4k = subject_of(*file);

    EXPECT_EQ(from_pst, c.text);
    EXPECT_EQ(from_4k, from_pst);
  }
}

}  // namespace
}  // namespace halvoren::messaging
