// Searches of the sample archives through the product's own path, compared
// with the subjects an independent reader lists for them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/testing/testing.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/loaded_search.hpp"
#include "src/archive_search/modern_ost_search.hpp"
#include "src/archive_search/pst_access.hpp"
#include "src/archive_search/tests/fake_archive.hpp"
#include "src/archive_search/text_fold.hpp"
#include "pst/ndb/pst_file.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace halvoren::archive_search {
namespace {

namespace fs = std::filesystem;

struct PeerRow {
  std::string folder, subject;
};

std::map<std::string, std::vector<PeerRow>> peer_rows() {
  std::map<std::string, std::vector<PeerRow>> out;
  std::ifstream in(testing::source_dir() / "pst/messaging/tests/data/peer-messages.tsv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell);
    if (cells.size() < 4) continue;
    out[cells[0]].push_back({cells[1], cells[3]});
  }
  return out;
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return s;
}

bool ascii_only(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Up to three words of at least four ASCII letters from the subjects.
std::vector<std::string> pick_words(const std::vector<std::string>& subjects) {
  std::vector<std::string> words;
  for (const auto& s : subjects) {
    std::string w;
    for (std::size_t i = 0; i <= s.size(); ++i) {
      const char c = i < s.size() ? s[i] : ' ';
      if (std::isalpha(static_cast<unsigned char>(c))) {
        w.push_back(c);
        continue;
      }
      if (w.size() >= 4 && std::find(words.begin(), words.end(), fold_text(w)) == words.end())
        words.push_back(fold_text(w));
      w.clear();
      if (words.size() == 3) return words;
    }
  }
  return words;
}

std::vector<SearchEvent> run(std::function<void(platform::Sender<SearchEvent>)> body) {
  auto [tx, rx] = platform::make_channel<SearchEvent>();
  body(tx);
  tx.reset();
  return test::drain(rx);
}

std::multiset<std::string> hit_subjects(const std::vector<SearchEvent>& events, SearchFinished* fin = nullptr,
                                        bool in_folders = false) {
  std::multiset<std::string> out;
  for (const auto& e : events) {
    if (const auto* b = std::get_if<SearchBatch>(&e))
      for (const auto& h : b->hits)
        if (!in_folders || h.folder_ref != 0) out.insert(one_line(h.subject));
    if (const auto* f = std::get_if<SearchFinished>(&e); f && fin) *fin = *f;
  }
  return out;
}

SearchOptions subject_only() {
  SearchOptions o;
  o.body = o.from_to = o.attach = false;
  return o;
}

TEST(SampleSearch, SubjectSearchesEqualThePeerSubjects) {
  auto samples = testing::samples_dir();
  if (!samples) GTEST_SKIP() << testing::kSamplesMissing;
  int compared = 0;
  for (const auto& [file, rows] : peer_rows()) {
    const fs::path path = *samples / file;
    if (!fs::exists(path)) continue;
    testing::EvidenceSnapshot snap = testing::EvidenceSnapshot::take(path);
    auto opened = browser::open_pst_store(path);
    if (!opened) continue;
    auto top = browser::top_folder(opened->store);
    ASSERT_TRUE(top) << file;
    const std::string top_name = top->folder->display_name().value_or("");
    // The peer lists folders from the root; the search walks from the top.
    std::vector<std::string> subjects;
    for (const auto& r : rows) {
      if (r.subject == "ERROR") continue;
      if (!top->from_root && r.folder.find("/" + top_name) == std::string::npos) continue;
      subjects.push_back(r.subject);
    }
    std::vector<std::string> ascii;
    for (const auto& s : subjects)
      if (ascii_only(s)) ascii.push_back(s);
    for (const std::string& word : pick_words(ascii)) {
      std::multiset<std::string> want;
      for (const auto& s : ascii)
        if (fold_text(s).find(word) != std::string::npos) want.insert(s);
      std::multiset<std::string> got;
      for (const auto& s : hit_subjects(run([&](platform::Sender<SearchEvent> tx) {
             SearchRequest r;
             r.options = subject_only();
             r.events = tx;
             r.terms = {word};
             r.archive = pst_archive_access_path(path);
             run_archive_search(std::move(r));
           })))
        if (ascii_only(s)) got.insert(s);
      EXPECT_EQ(got, want) << file << " / " << word;
      ++compared;
    }
    snap.expect_unchanged();
  }
  EXPECT_GT(compared, 20);
}

TEST(SampleSearch, NewerLayoutOstsGoThroughTheirWorker) {
  auto samples = testing::samples_dir();
  if (!samples) GTEST_SKIP() << testing::kSamplesMissing;
  const fs::path dir = *samples / "ost/npm-pst-extractor";
  int searched = 0;
  for (const char* name : {"mtnman1965@outlook.com.ost", "pstextractortest@outlook.com.ost"}) {
    const fs::path path = dir / name;
    if (!fs::exists(path)) continue;
    testing::EvidenceSnapshot snap = testing::EvidenceSnapshot::take(path);
    auto access = pst_archive_access_path(path);
    auto reader = access->open();
    ASSERT_TRUE(reader) << reader.error();
    std::uint64_t unreadable = 0;
    const auto index = modern_message_index(**reader, unreadable);
    ASSERT_FALSE(index.empty()) << name;
    // The messages of the folders (orphan and associated ones follow them,
    // with folder id 0; the coordinator searches folders only).
    std::vector<std::string> subjects;
    for (const auto& e : index)
      if (e.folder_id != 0) subjects.push_back(e.subject);
    for (const std::string& word : pick_words(subjects)) {
      std::multiset<std::string> want;
      for (const auto& s : subjects)
        if (fold_text(s).find(word) != std::string::npos) want.insert(one_line(s));
      SearchFinished fin;
      auto got = hit_subjects(run([&](platform::Sender<SearchEvent> tx) {
                                ModernOstSearchRequest r;
                                r.options = subject_only();
                                r.events = tx;
                                r.terms = {word};
                                r.archive = access;
                                modern_ost_search_worker(std::move(r));
                              }),
                              &fin, /*in_folders=*/true);
      EXPECT_EQ(got, want) << name << " / " << word;
      EXPECT_EQ(fin.checked + fin.unread, index.size());
      // The coordinator over the same stack finds the same messages.
      auto by_coordinator = hit_subjects(run([&](platform::Sender<SearchEvent> tx) {
        SearchRequest r;
        r.options = subject_only();
        r.events = tx;
        r.terms = {word};
        r.archive = access;
        run_archive_search(std::move(r));
      }));
      EXPECT_EQ(by_coordinator, want) << name << " / " << word;
      ++searched;
    }
    // The attachment loader of the sensitive-data scan gives the readable ones.
    auto opened = evidence::EvidenceFile::open(path);
    if (auto ost = opened ? modern_ost::open_modern_ost(**opened) : modern_ost::ModernOstResult<modern_ost::ModernOst>(
                                                                         std::unexpected(modern_ost::ModernOstError{}))) {
      std::size_t listed = 0, loaded = 0;
      for (const auto& e : index) {
        auto atts = modern_ost::modern_ost_attachments(*ost, e.node_id);
        listed += atts.size();
        loaded += load_modern_ost_attachment_bytes(*ost, std::move(atts)).size();
      }
      EXPECT_LE(loaded, listed);
      if (listed > 0) {
        EXPECT_GT(loaded, 0u) << name;
      }
    }
    // A full any-word search over every field runs to its end.
    SearchFinished all;
    hit_subjects(run([&](platform::Sender<SearchEvent> tx) {
                   ModernOstSearchRequest r;
                   r.events = tx;
                   r.terms = {"the"};
                   r.archive = access;
                   modern_ost_search_worker(std::move(r));
                 }),
                 &all);
    EXPECT_EQ(all.checked + all.unread, index.size());
    snap.expect_unchanged();
  }
  EXPECT_GT(searched, 0);
}

// A copy of a newer-layout OST with one message's data block overwritten:
// both searches report that message not read, with the reader's reason,
// and never as checked; on the intact copy the two find the same hits in
// the folders.
TEST(SampleSearch, DamagedMessageOfANewerLayoutOstIsNotRead) {
  auto samples = testing::samples_dir();
  if (!samples) GTEST_SKIP() << testing::kSamplesMissing;
  const fs::path sample = *samples / "ost/npm-pst-extractor/mtnman1965@outlook.com.ost";
  if (!fs::exists(sample)) GTEST_SKIP() << "sample absent: " << sample;
  testing::TempDir dir;
  const fs::path intact = dir / "intact.ost", damaged = dir / "damaged.ost";
  fs::copy_file(sample, intact);
  fs::copy_file(sample, damaged);
  SearchOptions body_and_subject;
  body_and_subject.from_to = body_and_subject.attach = false;
  auto modern = [&](const fs::path& path, std::string term, SearchFinished& fin) {
    std::set<std::uint32_t> ids;
    for (const auto& e : run([&](platform::Sender<SearchEvent> tx) {
           ModernOstSearchRequest r;
           r.options = body_and_subject;
           r.events = tx;
           r.terms = {term};
           r.archive = pst_archive_access_path(path);
           modern_ost_search_worker(std::move(r));
         })) {
      if (const auto* b = std::get_if<SearchBatch>(&e))
        for (const auto& h : b->hits)
          if (h.folder_ref != 0) ids.insert(h.node_id);
      if (const auto* f = std::get_if<SearchFinished>(&e)) fin = *f;
    }
    return ids;
  };
  auto coordinator = [&](const fs::path& path, std::string term, SearchFinished& fin) {
    std::set<std::uint32_t> ids;
    for (const auto& e : run([&](platform::Sender<SearchEvent> tx) {
           SearchRequest r;
           r.options = body_and_subject;
           r.events = tx;
           r.terms = {term};
           r.archive = pst_archive_access_path(path);
           run_archive_search(std::move(r));
         })) {
      if (const auto* b = std::get_if<SearchBatch>(&e))
        for (const auto& h : b->hits) ids.insert(h.node_id);
      if (const auto* f = std::get_if<SearchFinished>(&e)) fin = *f;
    }
    return ids;
  };
  SearchFinished mi, ci;
  const auto modern_hits = modern(intact, "the", mi);
  EXPECT_FALSE(modern_hits.empty());
  EXPECT_EQ(modern_hits, coordinator(intact, "the", ci));

  // The victim: the first message of a folder whose body is read.
  auto reader = pst_archive_access_path(intact)->open();
  ASSERT_TRUE(reader);
  std::uint64_t unreadable_rows = 0;
  const auto index = modern_message_index(**reader, unreadable_rows);
  std::uint32_t victim = 0;
  for (const auto& e : index) {
    if (e.folder_id == 0) continue;
    auto m = (*reader)->open_message(e.node_id, e.folder);
    if (m && !(**m).body().empty()) {
      victim = e.node_id;
      break;
    }
  }
  ASSERT_NE(victim, 0u);
  {
    auto file = ndb::open_pst_file(intact);
    ASSERT_TRUE(file);
    auto node = (*file)->find_node(ndb::NodeId{victim});
    ASSERT_TRUE(node);
    auto block = (*file)->find_block(node->bid_data);
    ASSERT_TRUE(block);
    std::fstream out(damaged, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(static_cast<std::streamoff>(block->bref.ib));
    const std::string junk(block->cb, '\xA5');
    out.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    ASSERT_TRUE(out.good());
  }
  // A term in no message: every message is read for its body.
  for (bool by_coordinator : {false, true}) {
    SearchFinished before, after;
    if (by_coordinator) {
      coordinator(intact, "qqzzqqnowhere", before);
      coordinator(damaged, "qqzzqqnowhere", after);
    } else {
      modern(intact, "qqzzqqnowhere", before);
      modern(damaged, "qqzzqqnowhere", after);
    }
    EXPECT_EQ(after.unread, before.unread + 1) << by_coordinator;
    EXPECT_EQ(after.checked + 1, before.checked) << by_coordinator;
    const auto named = std::find_if(after.unread_messages.begin(), after.unread_messages.end(),
                                    [&](const UnreadMessage& u) { return u.node_id == victim; });
    ASSERT_NE(named, after.unread_messages.end()) << by_coordinator;
    EXPECT_FALSE(named->reason.empty());
    EXPECT_FALSE(named->folder.empty());
  }
}

TEST(SampleSearch, LooseFoldersGoThroughTheInMemorySearch) {
  auto samples = testing::samples_dir();
  if (!samples) GTEST_SKIP() << testing::kSamplesMissing;
  for (const char* kind : {"eml", "msg"}) {
    const fs::path folder = *samples / kind;
    auto walk = loose::walk_email_folder(folder, true);
    std::vector<LooseSearchItem> items;
    for (const auto& f : walk.files) {
      loose::EmailEntry e = loose::read_loose_entry(folder, f);
      if (e.error) continue;
      items.push_back(loose_search_item(e, static_cast<std::uint32_t>(items.size())));
    }
    ASSERT_GT(items.size(), 5u) << kind;
    std::vector<std::string> subjects;
    for (const auto& it : items)
      if (ascii_only(it.subject)) subjects.push_back(it.subject);
    for (const std::string& word : pick_words(subjects)) {
      std::multiset<std::string> want;
      for (const auto& it : items)
        if (fold_text(it.subject).find(word) != std::string::npos) want.insert(one_line(it.subject));
      SearchFinished fin;
      auto got = hit_subjects(run([&](platform::Sender<SearchEvent> tx) {
                                LoadedSearchRequest r;
                                r.options = subject_only();
                                r.events = tx;
                                r.terms = {word};
                                r.items = items;
                                search_loaded_messages(std::move(r));
                              }),
                              &fin);
      EXPECT_EQ(got, want) << kind << " / " << word;
      EXPECT_EQ(fin.checked, items.size());
    }
  }
}

}  // namespace
}  // namespace halvoren::archive_search
