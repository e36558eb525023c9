// The saved walk: its graph written compactly under the fingerprint's key
// in the per-user cache folder, read back bit for bit, kept for a copy with
// a new time, deleted for other evidence or another version, left in place
// when it does not parse or its graph does not hold together; a walk saved
// in the older layout still read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "lib/json/json.hpp"
#include "src/comm_walk/contact_graph.hpp"
#include "src/comm_walk/saved_walk.hpp"

using namespace halvoren;
using namespace halvoren::comm_walk;
namespace fs = std::filesystem;

namespace {

// Points the cache at a temporary folder for the length of a test. `dir` has to come first, since
// the two variables are built from its path; in destruction the order is reversed, so the
// environment is put back before the folder goes. A test declares this before it asks for any
// cache path.
struct CacheEnv {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", (dir.path() / "local").string()};
};

// Repeats one digit 64 times, the length of a SHA-256 in hex. Size and digit both go into the
// cache file's name, so changing either can change the path. The full hash is left unset.
checkpoints::EvidenceFingerprint fp(std::uint64_t size = 1000, char digit = 'a') {
  return {size, 5, std::string(64, digit), std::nullopt};
}

// Covers the values that are easy to lose in writing: a subject with quotes, an empty subject and
// a negative date. The four parties are all different, so the graph has four contacts, with
// indexes 0 to 3.
MetaList two_records() {
  MetaList m;
  m.add("Ann <a@x>", "Bob", "Hello \"you\"", 133000000000000000);
  m.add("Cy <c@z>", "b@y", "", -5);
  return m;
}

// `records` has to agree with two_records(), from which the graph is built. The format version
// keeps its default.
CommMapCache cache_of(const checkpoints::EvidenceFingerprint& f) {
  CommMapCache c;
  c.fingerprint = f;
  c.source_path = "/evidence/a.pst";
  c.updated_at_ms = 42;
  c.records = 2;
  c.graph = build_comm_map(two_records());
  c.skipped_folders = {"Inbox/Broken"};
  return c;
}

// A walk saved in the older layout: every record naming its texts in full.
std::string older_text(const checkpoints::EvidenceFingerprint& f, const MetaList& records) {
  json::Writer w;
  w.begin_object();
  // The 2 is the format version of the older layout. Neither a record count nor a graph is
  // written, so the loader has to work out both from the records.
  write_saved_head(w, {2, f, "/evidence/a.pst", 42});
  w.key("metas").begin_array();
  for (std::size_t i = 0; i < records.size(); ++i) {
    w.begin_object();
    w.key("from_display").string(records.from(i));
    w.key("to_display").string(records.to(i));
    w.key("subject").string(records.subject(i));
    w.key("date_filetime").i64(records.date(i));
    w.end_object();
  }
  w.end_array();
  w.key("skipped_folders").begin_array().string("Inbox/Broken").end_array();
  w.end_object();
  return w.take();
}

// Puts any text in place without going through the saving code, and makes the folder first because
// nothing may have been saved yet. The stream is a temporary, so the file is closed by the end of
// the statement, before a load reads it.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(SavedWalk, WrittenCompactlyInOrderAndReadBack) {
  CacheEnv env;
  const auto f = fp();
  const CommMapCache c = cache_of(f);
  ASSERT_EQ(c.graph.nodes.size(), 4u);
  ASSERT_TRUE(save_comm_map_cache(c));
  const auto path = checkpoints::comm_map_cache_path(f);
  ASSERT_TRUE(path);
  // The name is the size in 16 hex digits, then the first 32 of the sample hash's 64: 1000 is 3e8
  // in hex, padded with zeros in front. The modification time has no part in it.
  EXPECT_EQ(path->filename().string(), "00000000000003e8-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.json");
  struct stat st{};
  ASSERT_EQ(::stat(path->parent_path().c_str(), &st), 0);
  // The cache folder is open to its owner only; the mask drops the file type bits from the mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string text = *checkpoints::read_state_file(*path);
  const auto& n = c.graph.nodes;
  // Puts key and display in without escaping, which works only while the test's contacts hold no
  // quotes, backslashes or control characters. The coordinates use the writer's own float text, so
  // that the strings can match exactly.
  auto node = [](const CommMapNode& n) {
    return "{\"key\":\"" + n.key + "\",\"display\":\"" + n.display + "\",\"total\":" + std::to_string(n.total) +
           ",\"sent\":" + std::to_string(n.sent) + ",\"received\":" + std::to_string(n.received) +
           ",\"x\":" + json::f32_text(n.x) + ",\"y\":" + json::f32_text(n.y) + "}";
  };
  std::string contacts;
  for (std::size_t i = 0; i < n.size(); ++i) contacts += (i ? "," : "") + node(n[i]);
  std::string messages;
  // The per-contact message lists are written as one flat array, in contact order, each entry
  // carrying the index of its contact.
  for (std::size_t i = 0; i < c.graph.contact_messages.size(); ++i)
    for (const auto& m : c.graph.contact_messages[i])
      messages += std::string(messages.empty() ? "" : ",") + "{\"node\":" + std::to_string(i) +
                  ",\"from_display\":" + json::Writer().string(m.from_display).take() +
                  ",\"subject\":" + json::Writer().string(m.subject).take() +
                  ",\"date_filetime\":" + std::to_string(m.date_filetime) + "}";
  std::string edges;
  for (const auto& e : c.graph.edges)
    edges += std::string(edges.empty() ? "" : ",") + "{\"a\":" + std::to_string(e.a) + ",\"b\":" +
             std::to_string(e.b) + ",\"weight\":" + std::to_string(e.weight) + "}";
  // Comparing the whole text fixes the order of the members and the absence of spaces, along with
  // the values.
  EXPECT_EQ(text, "{\"format_version\":3,\"fingerprint\":{\"size\":1000,\"mtime_ms\":5,\"sample_sha256\":\"" +
                      std::string(64, 'a') +
                      "\"},\"source_path\":\"/evidence/a.pst\",\"updated_at_ms\":42,\"records\":2,"
                      "\"messages_mapped\":2,\"nodes\":[" +
                      contacts + "],\"edges\":[" + edges + "],\"contact_messages\":[" + messages +
                      "],\"skipped_folders\":[\"Inbox/Broken\"]}");
  // Spelled out by hand, because the expected text above takes its escaping from json::Writer and
  // would not show a mistake made there.
  EXPECT_NE(text.find("{\"node\":0,\"from_display\":\"Ann <a@x>\",\"subject\":\"Hello \\\"you\\\"\","
                      "\"date_filetime\":133000000000000000}"),
            std::string::npos);
  // No temporary file may stay beside the finished one after a save.
  EXPECT_FALSE(fs::exists(path->string() + ".tmp"));
  // A copy with another modification time finds it; the graph comes back
  // bit for bit.
  auto copy = f;
  // Only the time differs, and it counts neither for the file's name nor for the match, so a
  // copied evidence file keeps its walk.
  copy.mtime_ms = 99;
  auto loaded = load_comm_map_cache(copy);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->format_version, kCommMapCacheVersion);
  EXPECT_EQ(loaded->records, 2u);
  EXPECT_EQ(loaded->graph, c.graph);
  EXPECT_EQ(loaded->skipped_folders, std::vector<std::string>{"Inbox/Broken"});
}

// Each case puts a text where the loader will look and checks two separate results: whether it
// loads and whether the file is still there. A file for other evidence or of an unknown version
// goes; one that cannot be read as a valid walk stays.
TEST(SavedWalk, LoadAndDeleteRules) {
  CacheEnv env;
  const auto f = fp();
  const auto path = *checkpoints::comm_map_cache_path(f);
  const std::string good = serialize_comm_map_cache(cache_of(f));
  struct Case {
    const char* name;
    std::string text;
    checkpoints::EvidenceFingerprint current;
    bool loads, kept;
  };
  // Changes only the first occurrence, so an edit of "{" works on the outermost object. If the
  // text to replace is not found, the test fails here, and the case does not pass as an edit that
  // changed nothing.
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  // The first connection and the first contact as written.
  auto first = [&](std::string_view list) {
    // Cuts from just after the opening bracket up to and including the first closing brace. That
    // is one whole entry because contacts and connections hold no nested objects, and no brace
    // occurs in their texts.
    const auto from = good.find(list) + list.size();
    return good.substr(from, good.find('}', from) - from + 1);
  };
  const std::string first_edge = first("\"edges\":["), first_node = first("\"nodes\":[");
  auto other_hash = f;
  other_hash.sample_sha256 = std::string(64, 'b');
  // Same size and sample hash as the file in its case, but both sides carry a full hash and these
  // differ. That alone has to be enough to turn the file down.
  auto full_differs = f;
  full_differs.sha256 = std::string(64, 'c');
  auto with_full = cache_of(f);
  with_full.fingerprint.sha256 = std::string(64, 'd');
  // Each of these contacts is valid by itself, with keys k0 to k60 all different and coordinates
  // inside the unit square, so that it is their number that gets the file refused.
  std::string sixty_one;
  for (int i = 0; i < 61; ++i)
    sixty_one += std::string(i ? "," : "") + "{\"key\":\"k" + std::to_string(i) +
                 "\",\"display\":\"\",\"total\":1,\"sent\":1,\"received\":0,\"x\":0.5,\"y\":0.5}";
  const std::string older = older_text(f, two_records());
  // Versions 1 and 4 lie on either side of 2 and 3, the two that load. With four contacts, index 4
  // is the first that names nobody. In the unit square case the contact's real x becomes the value
  // of an unknown member "z", so the JSON stays valid and only the 1.5 is at fault. A connection
  // may also be written as an array of its two contacts and its weight.
  const Case cases[] = {
      {"matching", good, f, true, true},
      {"unknown member", edited("{", "{\"extra\":[1,2],"), f, true, true},
      {"version 1", edited("\"format_version\":3", "\"format_version\":1"), f, false, false},
      {"version 4", edited("\"format_version\":3", "\"format_version\":4"), f, false, false},
      {"no version", edited("\"format_version\":3,", ""), f, false, false},
      {"other size", good, fp(1001), false, false},
      {"other sample hash", good, other_hash, false, false},
      {"other full hash", serialize_comm_map_cache(with_full), full_differs, false, false},
      {"truncated", good.substr(0, good.size() / 2), f, false, true},
      {"member twice", edited("{", "{\"source_path\":\"x\","), f, false, true},
      {"no contact list", edited("\"nodes\":", "\"nodez\":"), f, false, true},
      {"no record count", edited("\"records\":2,", ""), f, false, true},
      {"message member twice", edited("\"subject\":\"\"", "\"subject\":\"\",\"subject\":\"\""), f, false, true},
      {"message without its date", edited(",\"date_filetime\":-5", ""), f, false, true},
      {"message of no contact", edited("{\"node\":0,", "{\"node\":4,"), f, false, true},
      {"connection beyond the contacts", edited(first_edge, "{\"a\":1,\"b\":4,\"weight\":1}"), f, false, true},
      {"connection of a contact to itself", edited(first_edge, "{\"a\":1,\"b\":1,\"weight\":1}"), f, false, true},
      {"connection written as an array", edited(first_edge, "[0,1,1]"), f, true, true},
      {"contact outside the unit square", edited("\"x\":", "\"x\":1.5,\"z\":"), f, false, true},
      {"a contact given twice", edited("\"nodes\":[", "\"nodes\":[" + first_node + ","), f, false, true},
      {"sixty-one contacts", edited("\"nodes\":[", "\"nodes\":[" + sixty_one + ","), f, false, true},
      {"invalid UTF-8 in a subject", edited("Hello", "He\xff\xfe"), f, false, true},
      {"nested too deep", edited("{", "{\"extra\":" + std::string(200, '[') + std::string(200, ']') + ","), f, false, true},
      {"text after the record", good + " x", f, false, true},
      {"older layout", older, f, true, true},
      {"older layout without a record's date", [&] {
         std::string t = older;
         // The 19 is the length of the searched text: comma 1, quoted name 15, colon 1, and 2 for
         // -5.
         t.erase(t.find(",\"date_filetime\":-5"), 19);
         return t;
       }(), f, false, true},
      {"older layout of other evidence", older, fp(1001), false, false},
  };
  for (const Case& c : cases) {
    // The file is named by the key of the current fingerprint's size.
    const auto at = *checkpoints::comm_map_cache_path(c.current);
    // For fp(1001) the text still says size 1000 but lies under the name for 1001, so it is the
    // content, not the name, that gives the mismatch away.
    write(at, c.text);
    EXPECT_EQ(load_comm_map_cache(c.current).has_value(), c.loads) << c.name;
    // Looked at after the load, because the deletion is the loader's own doing.
    EXPECT_EQ(fs::exists(at), c.kept) << c.name;
    // Clears the place for the next case; removing a file that the load has already deleted is not
    // an error.
    fs::remove(at);
  }
  // An empty walk is saved and loads as one with no records.
  CommMapCache empty;
  // Only the fingerprint is set. A walk that found nothing is still a result, and has to differ on
  // loading from having no saved walk.
  empty.fingerprint = f;
  ASSERT_TRUE(save_comm_map_cache(empty));
  auto e = load_comm_map_cache(f);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->records, 0u);
  EXPECT_TRUE(e->graph.nodes.empty());
  discard_comm_map_cache(f);
  EXPECT_FALSE(fs::exists(path));
  discard_comm_map_cache(f);  // nothing there: nothing happens
}

TEST(SavedWalk, AnOlderLargeWalkIsReadRecordForRecordAndAFullGraphWrittenInPieces) {
  CacheEnv env;
  const auto f = fp(77);
  MetaList records;
  // The senders repeat after 97 and the recipients after 89, which makes 186 different parties,
  // more than the graph keeps. The long subjects make the file large, and the accented letter
  // takes two bytes in UTF-8. The first date is 0 * 1000 - 7 = -7, so a negative one is covered
  // too.
  for (int i = 0; i < 30000; ++i)
    records.add("P" + std::to_string(i % 97) + " <p" + std::to_string(i % 97) + "@x>", "Q" + std::to_string(i % 89),
                "Subject \u00e9 " + std::string(120, 's') + std::to_string(i), static_cast<std::int64_t>(i) * 1000 - 7);
  // The older layout is streamed in and its graph built as the walk's is.
  write(*checkpoints::comm_map_cache_path(f), older_text(f, records));
  auto back = load_comm_map_cache(f);
  ASSERT_TRUE(back);
  // The loaded walk reports the version it was read from, not the current one, which is why the
  // test sets it before saving again.
  EXPECT_EQ(back->format_version, 2u);
  EXPECT_EQ(back->records, 30000u);
  const CommMapGraph graph = build_comm_map(records);
  ASSERT_EQ(graph.nodes.size(), kMaxNodes);
  // Equality includes the positions of the contacts, so building the graph from the same records
  // has to give the same layout each time.
  EXPECT_EQ(back->graph, graph);
  EXPECT_EQ(back->skipped_folders, std::vector<std::string>{"Inbox/Broken"});
  // Saved again, it is this layout, more than one piece long, and reads back
  // as the same graph.
  back->format_version = kCommMapCacheVersion;
  ASSERT_TRUE(save_comm_map_cache(*back));
  const std::string text = *checkpoints::read_state_file(*checkpoints::comm_map_cache_path(f));
  // 2u << 20 is 2097152 bytes. The check makes sure that the text is long enough for the test to
  // be about writing in pieces.
  ASSERT_GT(text.size(), 2u << 20);
  // The file has to equal the text serialized in one go, so the joints between pieces leave no
  // trace.
  EXPECT_EQ(text, serialize_comm_map_cache(*back));
  auto again = load_comm_map_cache(f);
  ASSERT_TRUE(again);
  // The count comes from the saved number, as this layout holds the graph and not the 30000
  // records.
  EXPECT_EQ(again->records, 30000u);
  EXPECT_EQ(again->graph, graph);
}

TEST(SavedWalk, WithoutLocalAppDataNothingIsSavedOrFound) {
  // nullopt takes the variable out of the environment for this test. HOME is removed too, since a
  // per-user data folder can also be derived from it.
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  halvoren::testing::ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
  halvoren::testing::ScopedEnv home{"HOME", std::nullopt};
  if (checkpoints::comm_map_cache_dir()) GTEST_SKIP() << "a cache folder is found without LOCALAPPDATA here";
  auto r = save_comm_map_cache(cache_of(fp()));
  // Saving reports the missing folder as an error text, while loading simply finds nothing.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LOCALAPPDATA not set");
  EXPECT_FALSE(load_comm_map_cache(fp()));
}
