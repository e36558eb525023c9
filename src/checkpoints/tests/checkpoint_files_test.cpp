/*
 * Exercises saving, loading and discarding two kinds of checkpoint file, carve and threat, for a
 * small evidence file in a temporary folder. The fixture writes the evidence and takes its
 * fingerprint, and the fingerprint gives the path under which both kinds are stored. Many tests
 * save a good file, read its text back, change one piece of it and load again, which separates
 * edits that are accepted, edits that are refused with the file kept, and edits that make the file
 * stale and get it deleted. Threat tests also go from scan results to a checkpoint, to JSON and
 * back, so a lost or altered field shows at the end of the path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fmt/format.h>
#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/checkpoints/carve_checkpoint.hpp"
#include "src/checkpoints/threat_checkpoint.hpp"

namespace halvoren::checkpoints {
namespace {
namespace fs = std::filesystem;

// Binary mode and a stream buffer iterator keep each byte, whitespace included, so the result can
// be compared with expected text exactly. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& text) {
  // Truncating matters when a shorter text replaces a longer one: no tail of the old file is left
  // behind the new text.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Changes the first occurrence and leaves later ones alone. A text that is not found fails the
// test instead of quietly handing back an unedited copy, which would make a refusal case test the
// wrong thing. The string is taken by value, so the caller's good text stays usable for the next
// case.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
  auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

class CheckpointFiles : public ::testing::Test {
 protected:
  // The evidence has to be on disk before its fingerprint is taken. Tests rely on the length of
  // 5000 bytes when they search for the size in saved text.
  void SetUp() override {
    evidence_ = dir_ / "case.pst";
    testing::write_file_bytes(evidence_, std::vector<std::uint8_t>(5000, 0x5a));
    fp_ = *evidence_fingerprint(evidence_);
  }
  // Declared before env_ because the initializer of env_ reads this folder's path, and members are
  // initialized in order of declaration.
  testing::TempDir dir_;
  // Points the per-user data folder into the temporary one, so no test touches the real user's
  // checkpoints.
  testing::ScopedEnv env_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  fs::path evidence_;
  // Carries no full-file hash. A test that needs one sets it on a copy.
  EvidenceFingerprint fp_;
};

// An item whose texts are hard to carry through JSON: control characters, an embedded NUL, a tab
// and an empty file name.
RecoveredItem sample_item() {
  RecoveredItem it;
  it.method = RecoveryMethod::CompressedRtfCarving;
  it.source_offset = 77;
  it.source_size = 12;
  it.kind = RecoveredKind::Attachment;
  it.confidence = Confidence::High;
  // The length is given because the text has a NUL as its sixth byte; built from the bare literal
  // the string would end after five. The 11 bytes are three letters, four control bytes and the
  // four of " end".
  it.fields.subject = std::string("ctl\x01\x02\0\x1f end", 11);
  // The empty name has to survive as an entry of the list, not be dropped as if it were absent.
  it.fields.attachment_filenames = {"x\ty.doc", ""};
  return it;
}

TEST_F(CheckpointFiles, NewCarveCheckpointIsFresh) {
  auto c = new_carve_checkpoint(fp_, evidence_);
  EXPECT_EQ(c.format_version, 3u);
  // Equal times mark a checkpoint that has not been updated since it was made.
  EXPECT_EQ(c.created_at_ms, c.updated_at_ms);
  EXPECT_EQ(c.source_path, evidence_.string());
  // Later tests index methods 0 to 3 directly and depend on this count.
  ASSERT_EQ(c.methods.size(), 4u);
  for (const auto& m : c.methods) EXPECT_EQ(m, MethodCheckpoint{});
}

TEST_F(CheckpointFiles, CarveSaveAndLoadRoundTrip) {
  // Taken before the first save, so the check further down covers both the save and the load.
  auto snap = testing::EvidenceSnapshot::take(evidence_);
  auto c = new_carve_checkpoint(fp_, evidence_);
  // Progress goes into slots 1 and 3 while 0 and 2 stay at their defaults, so data landing in the
  // wrong slot breaks the comparison.
  c.methods[1].items.push_back(sample_item());
  c.methods[1].cursor = 4096;
  c.methods[3].complete = true;
  c.methods[3].elapsed_ms = 55;
  ASSERT_TRUE(save_carve_checkpoint(c).has_value());
  auto path = *carve_checkpoint_path(fp_);
  const std::string text = slurp(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. It pins the version and the fingerprint as the first keys.
  EXPECT_EQ(text.rfind("{\"format_version\":3,\"fingerprint\":{\"size\":5000,", 0), 0u);
  auto back = load_carve_checkpoint(evidence_);
  ASSERT_TRUE(back.has_value());
  // The file may carry a later update time than c does. The time is checked for order, then set
  // equal so that the whole records can be compared.
  EXPECT_GE(back->updated_at_ms, c.updated_at_ms);
  back->updated_at_ms = c.updated_at_ms;
  EXPECT_EQ(*back, c);
  snap.expect_unchanged();
  // Moved evidence keeps its checkpoint; the stored path names the old place.
  fs::rename(evidence_, dir_ / "moved.pst");
  // The lookup succeeds because the path is built from the evidence's size and sample hash, which
  // a rename does not change.
  auto moved = load_carve_checkpoint(dir_ / "moved.pst");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->source_path, evidence_.string());
}

// Items written ahead (a finished method's, by its own thread) are saved as
// the items themselves: the same text as a save that writes them, one list
// of several pieces' length among them, and read back the same.
TEST_F(CheckpointFiles, ItemsWrittenAheadSaveTheSameText) {
  auto c = new_carve_checkpoint(fp_, evidence_);
  RecoveredItem long_one = sample_item();
  // Long enough to make one list far bigger than the others, next to an ordinary item in the same
  // method.
  long_one.fields.headers_blob = std::string(150000, 'h');
  for (int i = 0; i < 3; ++i) c.methods[0].items.push_back(sample_item());
  c.methods[2].items.push_back(long_one);
  c.methods[2].items.push_back(sample_item());
  c.methods[2].complete = true;
  const auto path = *carve_checkpoint_path(fp_);
  // Two saves may be stamped with different times, so the time's key and value are cut out before
  // texts are compared. The cut stops before the comma, in the same way for both texts.
  const auto saved_text = [&] {
    std::string t = slurp(path);
    const std::size_t at = t.find("\"updated_at_ms\":");
    const std::size_t end = t.find(',', at);
    return t.erase(at, end - at);
  };
  ASSERT_TRUE(save_carve_checkpoint(c).has_value());
  const std::string written_at_save = saved_text();
  const std::string first = carve_items_json(c.methods[0].items), third = carve_items_json(c.methods[2].items);
  const std::string none = carve_items_json({});
  // One pointer for each method, in slot order. The null in slot 1 leaves that list to the save
  // itself, while the last entry is the text of an empty list. The pointers refer to local
  // strings, which have to outlive the save.
  const std::string* ahead[] = {&first, nullptr, &third, &none};
  ASSERT_TRUE(save_carve_checkpoint(c, {}, ahead).has_value());
  EXPECT_EQ(saved_text(), written_at_save);
  auto back = load_carve_checkpoint(evidence_);
  ASSERT_TRUE(back.has_value());
  back->updated_at_ms = c.updated_at_ms;
  EXPECT_EQ(*back, c);
}

// Items are read one at a time as the saved text is read in pieces: texts
// that look like the text's own structure stay texts, items of several
// pieces' length join, and a text cut anywhere or an item that is not an
// object reads as no checkpoint, the file left in place.
TEST_F(CheckpointFiles, CarveItemsReadPieceByPieceAsTheyWereSaved) {
  auto c = new_carve_checkpoint(fp_, evidence_);
  // The subject and headers hold unbalanced brackets and a quoted "items" key. A reader that
  // counted brackets without tracking whether it is inside a string would lose its place here.
  RecoveredItem tricky = sample_item();
  tricky.fields.subject = "}]{[\"items\":[{\\";
  // 200000 opening braces, 9 characters that imitate the start of a list, and 70000 closing
  // brackets, 270009 characters in one string.
  tricky.fields.headers_blob = std::string(200000, '{') + "\"items\":[" + std::string(70000, ']');
  tricky.note = "items";
  for (int i = 0; i < 3; ++i) c.methods[0].items.push_back(sample_item());
  c.methods[2].items.push_back(tricky);
  c.methods[2].items.push_back(sample_item());
  c.methods[2].cursor = 9;
  c.source_path = "items [x] {y}";
  // Goes through text in memory with no save between, so the update time comes back as it was and
  // needs no adjusting, unlike the load from disk below.
  const auto parsed = parse_carve_checkpoint(carve_checkpoint_json(c));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(*parsed, c);
  ASSERT_TRUE(save_carve_checkpoint(c).has_value());
  auto back = load_carve_checkpoint(evidence_);
  ASSERT_TRUE(back.has_value());
  back->updated_at_ms = c.updated_at_ms;
  EXPECT_EQ(*back, c);

  const auto path = *carve_checkpoint_path(fp_);
  const std::string text = slurp(path);
  // Method 0 holds three items, so the second match is the start of its second item. Cutting there
  // ends the text just after a comma, and cutting 20 characters later ends it within the item.
  const std::size_t second_item = text.find("{\"method\"", text.find("{\"method\"") + 1);
  // The cut inside a long text lands 100000 characters into the run of 200000 braces, so the
  // string is still open when the text ends. The edited cases are complete JSON whose shape is
  // wrong for a checkpoint.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut inside an item", text.substr(0, second_item + 20)},
      {"cut between items", text.substr(0, second_item)},
      {"cut inside a long text", text.substr(0, text.find("{{{{") + 100000)},
      {"an item that is a number", replace_once(text, "\"items\":[{", "\"items\":[7,{")},
      {"an item missing a field", replace_once(text, "\"kind\":\"Attachment\",", "")},
      {"a method without items", replace_once(text, "\"items\":[]", "\"other\":[]")},
  };
  for (const auto& k : cases) {
    spit(path, k.text);
    EXPECT_FALSE(load_carve_checkpoint(evidence_).has_value()) << k.name;
    // The same text is refused when parsed from memory, so the failure comes from the content and
    // not from how the file is read.
    EXPECT_FALSE(parse_carve_checkpoint(k.text).has_value()) << k.name;
    EXPECT_TRUE(fs::exists(path)) << k.name;
  }
}

TEST_F(CheckpointFiles, CarveStaleFilesAreDeletedOthersLeft) {
  auto c = new_carve_checkpoint(fp_, evidence_);
  ASSERT_TRUE(save_carve_checkpoint(c).has_value());
  auto path = *carve_checkpoint_path(fp_);
  const std::string good = slurp(path);

  // A readable file with another version, or with a fingerprint that does not match the evidence,
  // is stale and gets deleted. A file that cannot be read as a checkpoint is refused but kept.
  struct Case {
    std::string name, text;
    bool deleted;
  };
  // Despite its name this is the opening bracket and one empty method. With the next string it
  // matches the first two of the four methods: putting back the first string alone leaves three,
  // and adding one more makes five.
  const std::string four = "[{\"cursor\":0,\"complete\":false,\"items\":[],\"bytes_scanned\":0,\"elapsed_ms\":0}";
  const std::string one = ",{\"cursor\":0,\"complete\":false,\"items\":[],\"bytes_scanned\":0,\"elapsed_ms\":0}";
  // The file name stays the same in each case, so the mismatching size and sample hash are found
  // by comparing the stored fingerprint with the evidence, not through the path.
  std::vector<Case> cases{
      {"version 2", replace_once(good, "\"format_version\":3", "\"format_version\":2"), true},
      {"no version", replace_once(good, "\"format_version\":3,", ""), true},
      {"other sample", replace_once(good, fp_.sample_sha256, std::string(64, '0')), true},
      {"other size", replace_once(good, "\"size\":5000", "\"size\":5001"), true},
      {"three methods", replace_once(good, four + one, four), false},
      {"five methods", replace_once(good, four + one, four + one + one), false},
      {"broken", good.substr(0, good.size() / 2), false},
      {"not json", "hello", false},
      {"duplicate key", replace_once(good, "\"format_version\":3", "\"format_version\":3,\"format_version\":3"), false},
  };
  for (const auto& k : cases) {
    // Written again for each case, since the case before may have had the file deleted.
    spit(path, k.text);
    EXPECT_FALSE(load_carve_checkpoint(evidence_).has_value()) << k.name;
    EXPECT_EQ(fs::exists(path), !k.deleted) << k.name;
    if (!k.deleted) {
      // A refused file must also keep its content, not just its place.
      EXPECT_EQ(slurp(path), k.text) << k.name;
    }
  }
  // Only the modification time differs: still loaded.
  spit(path, replace_once(good, fmt::format("\"mtime_ms\":{}", fp_.mtime_ms), "\"mtime_ms\":1"));
  EXPECT_TRUE(load_carve_checkpoint(evidence_).has_value());
}

TEST_F(CheckpointFiles, FullHashMismatchMakesASavedResultStale) {
  // Adds a full hash to a copy. The path does not depend on that hash, so fp and fp_ name the same
  // file.
  auto fp = fp_;
  fp.sha256 = std::string(64, '1');
  ASSERT_TRUE(save_carve_checkpoint(new_carve_checkpoint(fp, evidence_)).has_value());
  // The order matters: the two loads that succeed leave the file for the next one, and the
  // mismatch comes last because it deletes the file.
  EXPECT_TRUE(load_carve_checkpoint(evidence_).has_value());                    // not known now
  EXPECT_TRUE(load_carve_checkpoint(evidence_, std::string(64, '1')).has_value());  // same
  EXPECT_FALSE(load_carve_checkpoint(evidence_, std::string(64, '2')).has_value()); // other file
  EXPECT_FALSE(fs::exists(*carve_checkpoint_path(fp_)));

  // Empty node and result lists are enough here, since the outcome turns on the fingerprint alone.
  ThreatCheckpoint t = threat_checkpoint_from_scan(evidence_, fp, {}, {});
  ASSERT_TRUE(save_threat_checkpoint(t).has_value());
  EXPECT_TRUE(load_threat_checkpoint(evidence_, std::string(64, '1')).has_value());
  EXPECT_FALSE(load_threat_checkpoint(evidence_, std::string(64, '3')).has_value());
  EXPECT_FALSE(fs::exists(*threat_checkpoint_path(fp_)));
}

TEST_F(CheckpointFiles, WithoutAFolderNothingIsSavedAndTheCallerIsTold) {
  // These hide the fixture's own setting. The variables are unset together, so no per-user folder
  // can be worked out.
  testing::ScopedEnv a("LOCALAPPDATA", std::nullopt);
  testing::ScopedEnv b("XDG_DATA_HOME", std::nullopt);
  testing::ScopedEnv c("HOME", std::nullopt);
  auto carve = save_carve_checkpoint(new_carve_checkpoint(fp_, evidence_));
  ASSERT_FALSE(carve.has_value());
  EXPECT_EQ(carve.error().kind, SaveErrorKind::NoCacheFolder);
  EXPECT_FALSE(load_carve_checkpoint(evidence_).has_value());
  // With no folder there is nothing to remove, and that counts as success, while a save in the
  // same state reports an error.
  EXPECT_TRUE(discard_carve_checkpoint(evidence_).has_value());
  auto threat = save_threat_checkpoint(threat_checkpoint_from_scan(evidence_, fp_, {}, {}));
  ASSERT_FALSE(threat.has_value());
  EXPECT_EQ(threat.error().text, "LOCALAPPDATA not set");
  EXPECT_FALSE(load_threat_checkpoint(evidence_).has_value());
  // The folder named by the fixture must not appear either, which shows that nothing was written
  // there before the error.
  EXPECT_FALSE(fs::exists(dir_.path() / "local"));
}

TEST_F(CheckpointFiles, CarveDiscard) {
  // Discarding is repeatable: with no file present it still succeeds.
  EXPECT_TRUE(discard_carve_checkpoint(evidence_).has_value());
  ASSERT_TRUE(save_carve_checkpoint(new_carve_checkpoint(fp_, evidence_)).has_value());
  EXPECT_TRUE(discard_carve_checkpoint(evidence_).has_value());
  EXPECT_FALSE(fs::exists(*carve_checkpoint_path(fp_)));
}

// Three findings that cover the three severities and the three anchor states: page with rectangle,
// page without one, and no anchor. The same object is changed and pushed again, so label, node and
// file name are equal in all three and only severity and anchor tell them apart.
ThreatScanResults sample_scan() {
  ThreatScanResults r;
  ScanFinding f;
  f.message_label = "Invoice\n\"Q3\"";
  f.node_id = 0x200024;
  f.filename = "(message)";
  f.item.title = "JavaScript in PDF";
  f.item.severity = ThreatSeverity::Critical;
  f.item.location = "page 1";
  f.item.detail = "d";
  f.item.explanation = {"one", "two\ttabs"};
  // The four values need different number forms in the text: a whole number, a fraction, a large
  // exponent and a negative.
  f.item.anchor = PdfAnchor{3, std::array<float, 4>{612.0f, 0.5f, 1e30f, -72.25f}};
  r.findings.push_back(f);
  f.item.severity = ThreatSeverity::Warning;
  f.item.anchor = PdfAnchor{0, std::nullopt};
  r.findings.push_back(f);
  f.item.severity = ThreatSeverity::Info;
  f.item.anchor.reset();
  r.findings.push_back(f);
  // No attachment id is given, so this skip has none until a test sets it.
  r.skips.push_back({"m", 7, "big.zip", "too large"});
  r.examined = 41;
  return r;
}

TEST_F(CheckpointFiles, ThreatTextFormAndRoundTrip) {
  // Converting a scan gives an unfinished checkpoint with completion time 0. Marking it finished
  // is left to checkpoint_threat_scan below.
  auto c = threat_checkpoint_from_scan(evidence_, fp_, {5, 9}, sample_scan());
  EXPECT_FALSE(c.complete);
  EXPECT_EQ(c.completed_at_ms, 0u);
  // A fixed time lets the text be matched exactly.
  c.updated_at_ms = 1000;
  const std::string text = threat_checkpoint_json(c);
  // Coordinates are written with the fewest digits that suffice for a float: 1e30f widened to
  // double would need many more digits than "1e30". Whole numbers keep their ".0".
  EXPECT_NE(text.find("\"anchor\":{\"page\":3,\"rect_pt\":[612.0,0.5,1e30,-72.25]}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"anchor\":{\"page\":0,\"rect_pt\":null}"), std::string::npos);
  EXPECT_NE(text.find("\"anchor\":null"), std::string::npos);
  EXPECT_NE(text.find(",\"source_path\":"), std::string::npos);
  EXPECT_NE(text.find("\"updated_at_ms\":1000,\"done_nodes\":[5,9],\"examined\":41,\"complete\":false,\"completed_at_ms\":0,\"findings\":["), std::string::npos);
  EXPECT_NE(text.find("\"message_label\":\"Invoice\\n\\\"Q3\\\"\""), std::string::npos);
  // The closing brackets in the searched text tie the skip list to the end of the record.
  EXPECT_NE(text.find("\"skipped\":[{\"message_label\":\"m\",\"node_id\":7,\"filename\":\"big.zip\",\"reason\":\"too large\"}]}"), std::string::npos);

  // Builds and saves in one call, and this time the record is marked complete with a time of
  // completion.
  ASSERT_TRUE(checkpoint_threat_scan(evidence_, fp_, {5, 9}, sample_scan()).has_value());
  auto loaded = load_threat_checkpoint(evidence_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->complete);
  EXPECT_GT(loaded->completed_at_ms, 0u);
  EXPECT_EQ(loaded->done_nodes, (std::vector<std::uint32_t>{5, 9}));
  auto scan = threat_scan_from_checkpoint(*loaded);
  ASSERT_EQ(scan.findings.size(), 3u);
  EXPECT_EQ(scan.findings[0].item.severity, ThreatSeverity::Critical);
  EXPECT_EQ(scan.findings[1].item.severity, ThreatSeverity::Warning);
  EXPECT_EQ(scan.findings[2].item.severity, ThreatSeverity::Info);
  EXPECT_EQ(scan.findings[0].item.anchor->rect_pt, (std::array<float, 4>{612.0f, 0.5f, 1e30f, -72.25f}));
  EXPECT_FALSE(scan.findings[1].item.anchor->rect_pt.has_value());
  EXPECT_FALSE(scan.findings[2].item.anchor.has_value());
  EXPECT_EQ(scan.findings[0].message_label, "Invoice\n\"Q3\"");
  EXPECT_EQ(scan.findings[0].item.explanation, (std::vector<std::string>{"one", "two\ttabs"}));
  EXPECT_EQ(scan.skips.size(), 1u);
  EXPECT_EQ(scan.examined, 41u);
}

// The headers and HTML bodies a scan examined come back with a saved scan;
// a record written before they were counted reads them as 0.
TEST_F(CheckpointFiles, ThreatMessageLevelCountsRoundTrip) {
  ThreatScanResults r;
  // Three different numbers, so counts stored under each other's keys would not pass.
  r.examined = 2;
  r.headers_examined = 17;
  r.bodies_examined = 5;
  const std::string text = threat_checkpoint_json(threat_checkpoint_from_scan(evidence_, fp_, {}, r));
  auto back = parse_threat_checkpoint(text);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  const auto scan = threat_scan_from_checkpoint(*back);
  EXPECT_EQ(scan.examined, 2u);
  EXPECT_EQ(scan.headers_examined, 17u);
  EXPECT_EQ(scan.bodies_examined, 5u);
  auto older = parse_threat_checkpoint(replace_once(replace_once(text, "\"headers_examined\":17,", ""),
                                                    "\"bodies_examined\":5,", ""));
  ASSERT_TRUE(older.has_value()) << older.error().text;
  EXPECT_EQ(older->headers_examined, 0u);
  EXPECT_EQ(older->bodies_examined, 0u);
  EXPECT_EQ(older->examined, 2u);
}

TEST_F(CheckpointFiles, ThreatEmptyListsDefaultsAndSeverity) {
  auto c = threat_checkpoint_from_scan(evidence_, fp_, {}, {});
  auto text = threat_checkpoint_json(c);
  // Empty lists are written as empty arrays, not left out.
  EXPECT_NE(text.find("\"findings\":[],\"skipped\":[]}"), std::string::npos);
  auto back = parse_threat_checkpoint(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->findings.empty());
  EXPECT_TRUE(back->skipped.empty());

  // Parsing alone accepts a record without a version and reports 0. Rejecting it is the load's
  // job, as ThreatLoadRules shows.
  auto stripped = replace_once(text, "\"format_version\":2,", "");
  stripped = replace_once(stripped, "\"complete\":false,\"completed_at_ms\":0,", "");
  auto defaults = parse_threat_checkpoint(stripped);
  ASSERT_TRUE(defaults.has_value()) << defaults.error().text;
  EXPECT_EQ(defaults->format_version, 0u);
  EXPECT_FALSE(defaults->complete);
  EXPECT_EQ(defaults->completed_at_ms, 0u);

  // The stored severity is a plain byte: 2 is critical, 1 is warning, and other values such as 7
  // or 255 fall back to info instead of failing.
  for (int sev : {0, 1, 2, 7, 255}) {
    ThreatCheckpoint k;
    k.findings.push_back({"l", 1, "f", {"k", static_cast<std::uint8_t>(sev), "", "", {}, {}}});
    auto r = threat_scan_from_checkpoint(k);
    ThreatSeverity want = sev == 2 ? ThreatSeverity::Critical
                          : sev == 1 ? ThreatSeverity::Warning
                                     : ThreatSeverity::Info;
    EXPECT_EQ(r.findings[0].item.severity, want) << sev;
  }
  auto sev = threat_checkpoint_json(threat_checkpoint_from_scan(evidence_, fp_, {}, sample_scan()));
  // 256 is one past what a byte holds. It is refused, not wrapped round to 0, which would turn a
  // critical finding into info.
  EXPECT_FALSE(parse_threat_checkpoint(replace_once(sev, "\"severity\":2", "\"severity\":256")).has_value());
  EXPECT_FALSE(parse_threat_checkpoint(replace_once(sev, "\"rect_pt\":[612.0,0.5,1e30,-72.25]", "\"rect_pt\":[1,2,3]")).has_value());
  // 65536 is one past the largest 16-bit page number.
  EXPECT_FALSE(parse_threat_checkpoint(replace_once(sev, "\"page\":3", "\"page\":65536")).has_value());
  EXPECT_FALSE(parse_threat_checkpoint(replace_once(sev, "\"node_id\":7", "\"node_id\":7.5")).has_value());
  // Text after the closing brace is refused, but whitespace around the record is allowed.
  EXPECT_FALSE(parse_threat_checkpoint(sev + " x").has_value());
  EXPECT_TRUE(parse_threat_checkpoint(" " + sev + "\n").has_value());
  // An unknown key is passed over together with its nested value, so a record with added keys
  // still reads.
  EXPECT_TRUE(parse_threat_checkpoint(replace_once(sev, "\"examined\":41", "\"examined\":41,\"added_later\":{\"a\":[null]}")).has_value());
}

TEST_F(CheckpointFiles, AttachmentIdIsKeptWhenPresentAndAbsentInOlderFiles) {
  auto scan = sample_scan();
  // One id is an ordinary number and the other is 0, which has to stay distinct from having no id.
  scan.findings[0].attachment_id = 12;
  scan.skips[0].attachment_id = 0;
  const std::string text = threat_checkpoint_json(threat_checkpoint_from_scan(evidence_, fp_, {}, scan));
  // Written only when present, right after the filename.
  EXPECT_NE(text.find("\"filename\":\"(message)\",\"attachment_id\":12,\"item\":"), std::string::npos) << text;
  // For a skip the id follows the reason and is the last key.
  EXPECT_NE(text.find("\"reason\":\"too large\",\"attachment_id\":0}"), std::string::npos);
  // The search resumes just past the first finding's id, and the next hit has to be the skip's.
  // That proves the two findings between them wrote no key at all, not even a null.
  EXPECT_EQ(text.find("\"attachment_id\"", text.find("\"attachment_id\":12") + 1),
            text.find("\"attachment_id\":0}"));
  // The optional key did not change the version number, so files without it are not treated as
  // stale.
  EXPECT_NE(text.find("\"format_version\":2,"), std::string::npos);

  ASSERT_TRUE(checkpoint_threat_scan(evidence_, fp_, {1}, scan).has_value());
  auto back = threat_scan_from_checkpoint(*load_threat_checkpoint(evidence_));
  ASSERT_EQ(back.findings.size(), 3u);
  EXPECT_EQ(back.findings[0].attachment_id, std::optional<std::uint32_t>(12));
  EXPECT_FALSE(back.findings[1].attachment_id.has_value());
  EXPECT_EQ(back.skips[0].attachment_id, std::optional<std::uint32_t>(0));

  // A file saved before the id was kept has no key and loads with none.
  const std::string old_text = threat_checkpoint_json(threat_checkpoint_from_scan(evidence_, fp_, {}, sample_scan()));
  EXPECT_EQ(old_text.find("attachment_id"), std::string::npos);
  auto old = parse_threat_checkpoint(old_text);
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->findings[0].attachment_id.has_value());
  EXPECT_FALSE(old->skipped[0].attachment_id.has_value());
  // A reader passes over keys it does not know, which is how one that
  // predates the id reads a file that carries it.
  EXPECT_TRUE(parse_threat_checkpoint(replace_once(text, "\"attachment_id\":12,", "\"attachment_id\":12,\"later_key\":[1],")).has_value());
  // 4294967296 is 2^32, one past the largest 32-bit id.
  EXPECT_FALSE(parse_threat_checkpoint(replace_once(text, "\"attachment_id\":12", "\"attachment_id\":4294967296")).has_value());
  EXPECT_FALSE(parse_threat_checkpoint(replace_once(text, "\"attachment_id\":12", "\"attachment_id\":\"12\"")).has_value());
}

TEST_F(CheckpointFiles, NonFiniteCoordinateKeepsTheFileReadable) {
  auto scan = sample_scan();
  // JSON has no form for NaN or infinity, so both are written as null and both read back as NaN.
  // That an infinity was stored is lost, but the rest of the record stays readable.
  scan.findings[0].item.anchor->rect_pt = std::array<float, 4>{1.0f, NAN, INFINITY, 2.0f};
  ASSERT_TRUE(checkpoint_threat_scan(evidence_, fp_, {1}, scan).has_value());
  EXPECT_NE(slurp(*threat_checkpoint_path(fp_)).find("[1.0,null,null,2.0]"), std::string::npos);
  auto loaded = load_threat_checkpoint(evidence_);
  ASSERT_TRUE(loaded.has_value());
  auto rect = *threat_scan_from_checkpoint(*loaded).findings[0].item.anchor->rect_pt;
  EXPECT_EQ(rect[0], 1.0f);
  // NaN is unequal to itself, so it takes isnan and not a comparison.
  EXPECT_TRUE(std::isnan(rect[1]));
  EXPECT_TRUE(std::isnan(rect[2]));
  EXPECT_EQ(rect[3], 2.0f);
}

TEST_F(CheckpointFiles, ThreatLoadRules) {
  // Taking the fingerprint in SetUp creates no folder; the first save has to make it.
  EXPECT_FALSE(fs::exists(dir_.path() / "local" / "Halvoren Zaruderor" / "threat-checkpoints"));
  ASSERT_TRUE(save_threat_checkpoint(threat_checkpoint_from_scan(evidence_, fp_, {3}, sample_scan())).has_value());
  auto path = *threat_checkpoint_path(fp_);
  const std::string good = slurp(path);

  // Modification time changed, size and samples the same: kept.
  fs::last_write_time(evidence_, fs::last_write_time(evidence_) + std::chrono::hours(5));
  EXPECT_TRUE(load_threat_checkpoint(evidence_).has_value());

  spit(path, "not json at all");
  EXPECT_FALSE(load_threat_checkpoint(evidence_).has_value());
  EXPECT_EQ(slurp(path), "not json at all");

  // Each text is readable but stale by version or by sample hash. The file is written anew in each
  // round because the load before it deleted it.
  for (const auto& stale : {replace_once(good, "\"format_version\":2", "\"format_version\":1"),
                            replace_once(good, "\"format_version\":2,", ""),
                            replace_once(good, fp_.sample_sha256, std::string(64, 'e'))}) {
    spit(path, stale);
    EXPECT_FALSE(load_threat_checkpoint(evidence_).has_value());
    EXPECT_FALSE(fs::exists(path));
  }
  discard_threat_checkpoint(evidence_);  // nothing there: no report
  spit(path, good);
  discard_threat_checkpoint(evidence_);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CheckpointFiles, ThreatResumeKeepsEarlierFindingsFirst) {
  auto first = sample_scan();
  ASSERT_TRUE(save_threat_checkpoint(threat_checkpoint_from_scan(evidence_, fp_, {1, 2}, first)).has_value());
  auto loaded = load_threat_checkpoint(evidence_);
  ASSERT_TRUE(loaded.has_value());
  // Copied out before the checkpoint is moved into the conversion on the next line.
  auto done = loaded->done_nodes;
  auto resumed = threat_scan_from_checkpoint(std::move(*loaded));
  ScanFinding extra;
  extra.message_label = "later";
  resumed.findings.push_back(extra);
  resumed.examined += 1;
  done.push_back(3);
  // Replaces the unfinished record at the same path with the combined one, so the list of nodes
  // has to include those done earlier.
  ASSERT_TRUE(checkpoint_threat_scan(evidence_, fp_, done, resumed).has_value());
  auto final_scan = threat_scan_from_checkpoint(*load_threat_checkpoint(evidence_));
  ASSERT_EQ(final_scan.findings.size(), 4u);
  EXPECT_EQ(final_scan.findings[0].message_label, first.findings[0].message_label);
  // The three saved findings keep places 0 to 2, so the new one is at 3, and the count goes from
  // 41 to 42.
  EXPECT_EQ(final_scan.findings[3].message_label, "later");
  EXPECT_EQ(final_scan.examined, 42u);
}

}  // namespace
}  // namespace halvoren::checkpoints
