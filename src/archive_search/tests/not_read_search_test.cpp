// What a store reader could not read reaches a search as it reaches the
// walk that opens each message: writer-built stores damaged in place (a
// recipient table, an attachment table, one attachment's data, a message
// node), searched through the coordinator and walked through the evidence
// source, give the same marks with the same reasons. A message whose table
// did not read is still searched (its subject hit stays a hit) and its
// mark is counted; one that does not open is counted unread, never
// checked. A search reads no attachment bytes, so a damaged attachment
// data block is the walk's mark only.
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/pst_access.hpp"
#include "src/archive_search/tests/fake_archive.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/context/tests/damage_in_place.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::archive_search {
namespace {

namespace fs = std::filesystem;
using evidence::testing_support::Damage;

SearchFinished search_all(const fs::path& path, const std::vector<std::string>& terms) {
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  SearchRequest r;
  r.events = tx;
  r.terms = terms;
  r.archive = pst_archive_access_path(path);
  r.processors = 2;
  run_archive_search(std::move(r));
  tx.reset();
  SearchFinished out;
  for (auto& e : test::drain(rx))
    if (auto* f = std::get_if<SearchFinished>(&e)) out = *f;
  return out;
}

TEST(SearchNotRead, EachDamagedPartReachesTheSearchAsItReachesTheWalk) {
  const writer::Bytes big(20000, 0x42);
  const struct {
    Damage damage;
    std::uint64_t checked, unread, parts;
    const char* words;  // how the search and the walk both begin the reason
  } cases[] = {
      {Damage::RecipientTable, 2, 0, 1, "recipients not read: "},
      {Damage::AttachmentTable, 2, 0, 1, "attachments not read: "},
      {Damage::AttachmentData, 2, 0, 0, "attachment data not read (data.bin): "},
      {Damage::MessageNode, 1, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.damage));
    testing::TempDir dir;
    writer::FixtureStore fx;
    auto inbox = fx.folder("Inbox");
    writer::MessageSpec m{.subject = "Damaged quokka", .body_text = "Body."};
    m.recipients = {{"Bob", "bob@example.com", 1}, {"Carol", "carol@example.com", 2}};
    m.attachments.push_back({"data.bin", big, {}, nullptr});
    m.attachments.push_back({"keep.txt", writer::Bytes{'o', 'k'}, {}, nullptr});
    const std::uint32_t nid = fx.message(inbox, m);
    fx.message(inbox, {.subject = "Intact quokka", .body_text = "Fine."});
    const fs::path path = dir.path() / "case.pst";
    fx.save(path);
    evidence::testing_support::damage_block(path, evidence::testing_support::block_of(path, nid, c.damage));

    const SearchFinished f = search_all(path, {"quokka"});
    EXPECT_EQ(f.checked, c.checked);
    EXPECT_EQ(f.hits, c.checked);  // every searched message still hits on its subject
    EXPECT_EQ(f.unread, c.unread);
    EXPECT_EQ(f.parts_not_read, c.parts);
    ASSERT_EQ(f.parts_not_read_listed.size(), c.parts);
    ASSERT_EQ(f.unread_messages.size(), c.unread);

    // The walk that opens each message, over the evidence source.
    shell::JobBoard board;
    evidence::EvidenceContext context;
    context.set_job_board(&board);
    context.open(path);
    evidence::testing_support::settle(context);
    ASSERT_TRUE(context.source_opener());
    auto source = context.source_opener()();
    ASSERT_TRUE(source);
    const evidence::WalkSummary walk = evidence::walk_opened_messages(**source, {}, platform::CancelFlag());
    EXPECT_EQ(walk.not_read, 1u);
    EXPECT_EQ(walk.messages_not_opened, c.unread);
    ASSERT_EQ(walk.notes.size(), 1u);
    const std::string walk_reason = walk.notes[0].substr(std::string("Inbox: Damaged quokka: ").size());
    if (c.parts) {
      const UnreadMessage& part = f.parts_not_read_listed[0];
      EXPECT_EQ(part.node_id, nid);
      EXPECT_EQ(part.folder, "Inbox");
      EXPECT_EQ(part.reason, walk_reason);
      EXPECT_EQ(part.reason.rfind(c.words, 0), 0u) << part.reason;
    } else if (c.unread) {
      EXPECT_EQ(f.unread_messages[0].node_id, nid);
      EXPECT_FALSE(f.unread_messages[0].reason.empty());
    } else {
      EXPECT_EQ(walk_reason.rfind(c.words, 0), 0u) << walk_reason;
    }
  }
}

}  // namespace
}  // namespace halvoren::archive_search
