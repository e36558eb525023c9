// SPOKEN hits: the snippet cut from a stored transcript, the transcripts a
// term finds, and a search over an archive whose evidence has a transcript
// store: the SPOKEN hits come first, in their message's folder or "not in
// the loaded tree", none in Advanced mode, none outside a one-folder scope,
// never against the cap nor in the final count.
#include <gtest/gtest.h>

#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/tests/fake_archive.hpp"
#include "src/archive_search/transcripts.hpp"

namespace halvoren::archive_search {
namespace {

using checkpoints::TranscriptEntry;
using checkpoints::TranscriptStore;

TranscriptEntry entry(std::uint32_t node, std::string filename, std::string text) {
  TranscriptEntry e;
  e.node_id = node;
  e.filename = std::move(filename);
  e.text = std::move(text);
  return e;
}

TEST(Transcripts, SnippetWindowAndCase) {
  // 200 characters without spaces near the window's edges, a five-letter
  // match at the 101st: "…", 61 before, the match, 60 after, "…".
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 20);
  text += "MATCH";
  for (int i = 0; i < 95; ++i) text += static_cast<char>('a' + i % 20);
  ASSERT_EQ(text.size(), 200u);
  EXPECT_EQ(transcript_snippet("match", entry(1, "a.wav", text)),
            "…" + text.substr(39, 61) + "MATCH" + text.substr(105, 60) + "…");
  struct Case {
    const char* text;
    const char* needle;
    std::optional<std::string> snippet;
  };
  const std::vector<Case> cases = {
      {"invoice at the start", "invoice", "invoice at the start"},
      {"  the INVOICE  ", "invoice", "the INVOICE"},
      {"nothing here", "invoice", std::nullopt},
      {"anything", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transcript_snippet(c.needle, entry(1, "a.wav", c.text)), c.snippet) << c.text;
  // Characters, not bytes: of 67 two-byte letters and a space before the
  // match, the last 61 characters are kept; the upper-case match is found.
  std::string e67;
  for (int i = 0; i < 67; ++i) e67 += "é";
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "é";
  EXPECT_EQ(transcript_snippet("écho", entry(1, "a.wav", e67 + " ÉCHO")), "…" + e60 + " ÉCHO");

  TranscriptStore store;
  store.entries["bb"] = entry(2, "b.wav", "second Invoice");
  store.entries["aa"] = entry(1, "a.wav", "first invoice");
  store.entries["cc"] = entry(3, "c.wav", "no match");
  const auto found = search_transcripts(store, "  Invoice ");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].entry->filename, "a.wav") << "key order";
  EXPECT_EQ(found[1].snippet, "second Invoice");
  EXPECT_TRUE(search_transcripts(store, "   ").empty());
}

TEST(Transcripts, SpokenHitsOfASearchComeFirst) {
  auto a = std::make_shared<test::FakeArchive>();
  a->folders.push_back({"Inbox", {}});
  a->folders.push_back({"Archive", {}});
  for (std::uint32_t i = 0; i < 3; ++i) {
    test::FakeMessage m;
    m.node_id = 0x200004 + i * 32;
    m.subject = "budget " + std::to_string(i);
    a->folders[i == 2 ? 1 : 0].messages.push_back(m);
  }
  TranscriptStore store;
  store.entries["01"] = entry(0x200004 + 2 * 32, "call.wav", "we spoke about the budget today");
  store.entries["02"] = entry(0x7FFFFFF0, "lost.wav", "budget again");
  store.entries["03"] = entry(0x200004, "other.wav", "nothing");

  struct Case {
    const char* what;
    QuerySyntax mode;
    std::optional<std::uint64_t> scope;
    std::uint64_t cap;
    std::vector<std::string> spoken_folders;  // the SPOKEN hits, in order
    std::size_t scan_hits;
  };
  const std::string lost = "(message not in the loaded tree)";
  const std::vector<Case> cases = {
      {"whole archive", QuerySyntax::Keywords, std::nullopt, 1000, {"Archive", lost}, 3},
      {"one folder", QuerySyntax::Keywords, 1, 1000, {"Archive"}, 1},
      {"advanced", QuerySyntax::Advanced, std::nullopt, 1000, {}, 3},
      {"no cap on spoken hits", QuerySyntax::Keywords, std::nullopt, 1, {"Archive", lost}, 1},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = platform::make_channel<SearchEvent>();
    SearchRequest r;
    r.options.mode = c.mode;
    r.options.scope = c.scope;
    r.events = tx;
    r.terms = {"budget"};
    r.folder_labels = {"Inbox", "Archive"};
    r.archive = std::make_shared<test::FakeAccess>(a);
    r.processors = 2;
    r.hit_cap = c.cap;
    r.transcripts = [&store] { return std::optional<TranscriptStore>(store); };
    run_archive_search(std::move(r));
    tx.reset();
    std::vector<SearchHit> hits;
    std::optional<SearchFinished> fin;
    for (auto& e : test::drain(rx)) {
      if (auto* b = std::get_if<SearchBatch>(&e)) hits.insert(hits.end(), b->hits.begin(), b->hits.end());
      if (auto* f = std::get_if<SearchFinished>(&e)) fin = *f;
    }
    ASSERT_TRUE(fin) << c.what;
    std::vector<std::string> spoken;
    for (std::size_t i = 0; i < hits.size() && hits[i].badge == HitBadge::Spoken; ++i) {
      spoken.push_back(hits[i].folder);
      EXPECT_EQ(hits[i].received, 0) << c.what;
      EXPECT_TRUE(hits[i].sender.empty() && hits[i].display_to.empty()) << c.what;
      EXPECT_EQ(hits[i].term, "budget") << c.what;
    }
    EXPECT_EQ(spoken, c.spoken_folders) << c.what;
    EXPECT_EQ(hits.size() - spoken.size(), c.scan_hits) << c.what;
    EXPECT_EQ(fin->hits, c.scan_hits) << c.what << ": the final count is the scan's";
    if (spoken.size() == 2) {
      EXPECT_EQ(hits[0].subject, "call.wav");
      EXPECT_EQ(hits[0].folder_ref, 1u);
      EXPECT_EQ(hits[1].folder_ref, UINT64_MAX);
      EXPECT_EQ(hits[0].snippet, "we spoke about the budget today");
    }
  }
}

}  // namespace
}  // namespace halvoren::archive_search
