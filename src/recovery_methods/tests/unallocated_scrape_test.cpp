// The unallocated-space scrape over the evidence descriptor: the header
// block matcher (a table of texts), each pass's rules and the merging of
// near findings on hand-made files, the windows, resume cursors, caps,
// cancel and a file cut short, the decoded pass of permutation-encoded
// stores (Unicode and ANSI headers), a real mailbox file's header block
// against Python's mailbox reading of it, and the field, Message-ID and
// address matchers against the regular expressions they stand for, run by
// RE2 over many generated texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "lib/testing/testing.hpp"
#include "lib/text_search/regex.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"
#include "src/recovery_methods/unallocated_scrape.hpp"

using namespace halvoren;
using namespace halvoren::recovery_methods;
using recovery::RecoveredKind;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
void put(Bytes& b, std::size_t at, std::string_view s) {
  if (b.size() < at + s.size()) b.resize(at + s.size());
  std::memcpy(b.data() + at, s.data(), s.size());
}
std::string utf16(std::string_view s) {
  std::string out;
  for (char c : s) out += {c, '\0'};
  return out;
}

// A file of `size` bytes (sparse: zeros) holding `parts` at their offsets.
fs::path sparse_file(const fs::path& dir, const std::string& name, std::uint64_t size,
                     const std::vector<std::pair<std::uint64_t, std::string>>& parts) {
  const fs::path p = dir / name;
  { std::ofstream(p, std::ios::binary); }
  fs::resize_file(p, size);
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [at, s] : parts) {
    f.seekp(static_cast<std::streamoff>(at));
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
  }
  return p;
}
fs::path write_file(const fs::path& dir, const std::string& name, const Bytes& b) {
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

struct Scrape {
  recovery::MethodRun run;
  std::uint64_t bytes_done = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> checkpoints;  // (cursor, bytes_done then)
  std::uint64_t posted = 0;
};

Scrape scrape(const fs::path& p, recovery::CarveLimits limits = recovery::limits_for(0),
              std::uint64_t resume_cursor = 0, recovery::RecoveredItemList prior = {},
              std::optional<std::uint64_t> claimed_size = {}, const platform::CancelFlag* cancel = nullptr) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << p;
  std::atomic<std::uint64_t> done{0};
  recovery::RecoveryFeed feed;
  Scrape out;
  recovery::MethodContext ctx;
  ctx.fd = fd;
  ctx.file_size = claimed_size.value_or(fs::file_size(p));
  ctx.bytes_done = &done;
  ctx.feed = &feed;
  ctx.resume_cursor = resume_cursor;
  ctx.prior_items = std::move(prior);
  ctx.cancel = cancel;
  ctx.checkpoint = [&](std::uint64_t cursor, const recovery::RecoveredItemList&) {
    out.checkpoints.push_back({cursor, done.load()});
  };
  auto r = scrape_unallocated_space(limits, ctx);
  ::close(fd);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (r) out.run = std::move(*r);
  out.bytes_done = done.load();
  out.posted = feed.total();
  return out;
}

recovery::RecoveredItemList of_kind(const recovery::MethodRun& r, RecoveredKind k) {
  recovery::RecoveredItemList out;
  for (const auto& i : r.items)
    if (i.kind == k) out.push_back(i);
  return out;
}
std::vector<std::string> notes(const recovery::MethodRun& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.note.value_or(""));
  return out;
}

}  // namespace

TEST(UnallocatedScrape, HeaderBlocksAreFoundAsTheirLinesAndCharacterLimitsSay) {
  const std::string e2 = "\xc3\xa9";  // one character, two bytes
  auto rep = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, text;
    std::vector<std::pair<std::size_t, std::size_t>> want;
  } cases[] = {
      {"from then subject", "xx From: ab\r\nSubject: Hello\r\nrest", {{3, 27}}},
      {"subject then from", "Subject: Hi\nX: y\nFrom: Ann\n", {{0, 26}}},
      {"date then subject, case ignored", "dAtE: today\nsUbJeCt: s", {{0, 22}}},
      {"a line value of 256 characters", "Date: " + rep("a", 255) + "\nSubject: s", {{0, 6 + 255 + 1 + 10}}},
      {"a line value of 257 characters", "Date: " + rep("a", 256) + "\nSubject: s", {}},
      {"4,096 characters between", "Date: x\n" + rep(e2, 4096) + "Subject: s", {{0, 8 + 8192 + 10}}},
      {"4,097 characters between", "Date: x\n" + rep(e2, 4097) + "Subject: s", {}},
      {"a byte that is not text between", "Date: x\n\xff\nSubject: s", {}},
      {"no value after the far literal", "From: a\nSubject:\nSubject: later", {{0, 31}}},
      {"a bare CR ends no line", "From: a\rSubject: s", {}},
      {"two blocks, non-overlapping", "From: a\nSubject: one\nFrom: b\nSubject: two", {{0, 20}, {21, 41}}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_header_blocks(c.text), c.want) << c.name;
}

TEST(UnallocatedScrape, EachPassFillsItsItemAndNearFindingsMerge) {
  halvoren::testing::TempDir tmp;
  struct Expect {
    RecoveredKind kind;
    recovery::Confidence confidence;
    std::uint64_t offset;
    std::optional<std::string> subject, from_display, from_smtp, to_display, message_id;
    std::string note;
  };
  const std::string pad(100000, ' ');
  const std::string ascii_only = "Subject: \xc3\xa9\xc3\xa9\nFrom: \xc3\xa0\xc3\xa0\nDate: \xc3\xb9\n";
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint64_t, std::string>> parts;
    std::vector<Expect> want;
  } cases[] = {
      {"a full header block is High with four fields and the Message-ID",
       {{0, "From: Ann Lee\r\nTo: Bob\r\nSubject: Lunch\r\nDate: Mon\r\nMessage-ID: <m1@cd.x>\r\n"}},
       {{RecoveredKind::Email, recovery::Confidence::High, 0, "Lunch", "Ann Lee", std::nullopt, "Bob", "<m1@cd.x>",
         "Carved RFC-822 header block (74 bytes); 4 field(s) parsed + Message-ID."},
        // Pass 2 finds the same line: it brings nothing new and stands alone.
        {RecoveredKind::OrphanProperty, recovery::Confidence::Medium, 51, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, "<m1@cd.x>", "Carved Internet Message-ID literal."}}},
      {"without the Date line it is Medium",
       {{0, "From: Ann Lee\r\nTo: Bob\r\nSubject: Lunch\r\nMessage-ID: <m1@cd.x>\r\n"}},
       {{RecoveredKind::Email, recovery::Confidence::Medium, 0, "Lunch", "Ann Lee", std::nullopt, "Bob", "<m1@cd.x>",
         "Carved RFC-822 header block (63 bytes); 3 field(s) parsed + Message-ID."},
        {RecoveredKind::OrphanProperty, recovery::Confidence::Medium, 40, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, "<m1@cd.x>", "Carved Internet Message-ID literal."}}},
      {"values of only non-ASCII characters count no field; the Message-ID line stays",
       {{0, ascii_only + "Message-ID: <m2@cd.x>\n"}},
       {{RecoveredKind::OrphanProperty, recovery::Confidence::Medium, ascii_only.size(), std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, "<m2@cd.x>", "Carved Internet Message-ID literal."}}},
      {"a two-letter local part and domain label; the same address 1,000 bytes on is skipped, 70,000 on is new",
       {{0, "mail ab@cd.com here"}, {1000, "mail ab@cd.com here"}, {70000, "mail ab@cd.com here"}},
       {{RecoveredKind::OrphanProperty, recovery::Confidence::Low, 5, std::nullopt, std::nullopt, "ab@cd.com",
         std::nullopt, std::nullopt, "Carved bare email-like string."},
        {RecoveredKind::OrphanProperty, recovery::Confidence::Low, 70005, std::nullopt, std::nullopt, "ab@cd.com",
         std::nullopt, std::nullopt, "Carved bare email-like string."}}},
      {"a MAPI subject tag with its UTF-16 value, and an address 100 bytes on merges into it",
       {{0, std::string("\x1f\x00\x37\x00\x00\x00\x00\x00", 8) + utf16("Ninechars")}, {100, " ab@cd.com "}},
       {{RecoveredKind::Email, recovery::Confidence::Medium, 0, "Ninechars", std::nullopt, "ab@cd.com", std::nullopt,
         std::nullopt, "MAPI tag 0x0037001F (subject): Ninechars"}}},
      // A sender's address tag is read as the live reader reads it; 0x1046
      // is a reply's original message id, never the sender.
      {"a sender SMTP address tag",
       {{0, std::string("\x1f\x00\x01\x5d\x00\x00\x00\x00", 8) + utf16("ann@cd.xyz")}},
       {{RecoveredKind::OrphanProperty, recovery::Confidence::Medium, 0, std::nullopt, std::nullopt, "ann@cd.xyz",
         std::nullopt, std::nullopt, "MAPI tag 0x5D01001F (sender SMTP address): ann@cd.xyz"}}},
      {"an original message id tag",
       {{0, std::string("\x1f\x00\x46\x10\x00\x00\x00\x00", 8) + utf16("<m4@cd.xyz>")}},
       {{RecoveredKind::OrphanProperty, recovery::Confidence::Medium, 0, std::nullopt, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, "MAPI tag 0x1046001F (original message id): <m4@cd.xyz>"}}},
      {"a sender e-mail address that is an Exchange name",
       {{0, std::string("\x1f\x00\x1f\x0c\x00\x00\x00\x00", 8) + utf16("/o=Corp/cn=jdoe")}},
       {}},
      {"an address 300 bytes after a Message-ID literal merges into it",
       {{0, "Message-ID: <m3@cd.x>"}, {300, " ab@cd.com "}},
       {{RecoveredKind::OrphanProperty, recovery::Confidence::Medium, 0, std::nullopt, std::nullopt, "ab@cd.com",
         std::nullopt, "<m3@cd.x>", "Carved Internet Message-ID literal."}}},
  };
  for (const Case& c : cases) {
    std::uint64_t size = 0;
    for (const auto& [at, s] : c.parts) size = std::max<std::uint64_t>(size, at + s.size());
    const auto r = scrape(sparse_file(tmp.path(), "f.bin", size, c.parts)).run;
    ASSERT_EQ(r.items.size(), c.want.size()) << c.name << ::testing::PrintToString(notes(r));
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const auto& got = r.items[i];
      const auto& w = c.want[i];
      EXPECT_EQ(got.kind, w.kind) << c.name << " #" << i;
      EXPECT_EQ(got.confidence, w.confidence) << c.name << " #" << i;
      EXPECT_EQ(got.source_offset, w.offset) << c.name << " #" << i;
      EXPECT_EQ(got.fields.subject, w.subject) << c.name << " #" << i;
      EXPECT_EQ(got.fields.from_display, w.from_display) << c.name << " #" << i;
      EXPECT_EQ(got.fields.from_smtp, w.from_smtp) << c.name << " #" << i;
      EXPECT_EQ(got.fields.to_display, w.to_display) << c.name << " #" << i;
      EXPECT_EQ(got.fields.message_id, w.message_id) << c.name << " #" << i;
      EXPECT_EQ(got.note.value_or(""), w.note) << c.name << " #" << i;
    }
    EXPECT_EQ(r.method_counts, (std::vector<std::pair<recovery::RecoveryMethod, std::uint64_t>>{
                                   {recovery::RecoveryMethod::UnallocatedSpaceScrape, r.items.size()}}));
    EXPECT_FALSE(r.stopped_early) << c.name;
  }
}

TEST(UnallocatedScrape, CoincidentalAddressesAreCountedInTheFilteredNote) {
  halvoren::testing::TempDir tmp;
  // A 12-byte address amid 96 context bytes: 40 of them above 0x7E is
  // noise (4,000 > 108 x 35 = 3,780), 30 is not; NUL padding never is.
  auto around = [](std::size_t high) {
    std::string before(48, ' '), after(48, ' ');
    for (std::size_t i = 0; i < high; ++i) (i < 48 ? before[i] : after[47 - (i - 48)]) = '\xf0';
    return std::make_pair(before, after);
  };
  struct Case {
    std::string name, bytes;
    std::size_t kept, filtered;
  };
  std::vector<Case> cases;
  {
    auto [a, b] = around(40);
    cases.push_back({"40 noise bytes", a + "abc@defg.com" + b, 0, 1});
  }
  {
    auto [a, b] = around(30);
    cases.push_back({"30 noise bytes", a + "abc@defg.com" + b, 1, 0});
  }
  cases.push_back({"NUL padding", std::string(48, '\0') + "abc@defg.com" + std::string(48, '\0'), 1, 0});
  cases.push_back({"UTF-16LE text around", utf16("Sent to the desk ") + "abc@defg.com" + utf16(" yesterday"), 1, 0});
  cases.push_back({"one-letter local part", " a@cd.com ", 0, 1});
  cases.push_back({"one-letter first domain label", " ab@c.com ", 0, 1});
  const std::string filtered_note =
      " bare-address match(es) as coincidental: local part or first domain label under 2 characters, or over 35% of "
      "the surrounding 96 bytes were high-entropy noise rather than text (NUL padding and UTF-16LE do not count as "
      "noise). Passes 1-3 (header blocks, Message-IDs, MAPI tags) are unfiltered.";
  for (const Case& c : cases) {
    const auto r = scrape(write_file(tmp.path(), "f.bin", text(c.bytes))).run;
    EXPECT_EQ(of_kind(r, RecoveredKind::OrphanProperty).size(), c.kept) << c.name;
    const auto diag = of_kind(r, RecoveredKind::Diagnostic);
    if (c.filtered == 0) {
      EXPECT_TRUE(diag.empty()) << c.name;
    } else {
      ASSERT_EQ(diag.size(), 1u) << c.name;
      EXPECT_EQ(*diag[0].note, "Filtered " + std::to_string(c.filtered) + filtered_note) << c.name;
    }
  }
}

TEST(UnallocatedScrape, WindowsResumeCursorsAndCheckpointsFollowTheSixteenMebibyteSteps) {
  halvoren::testing::TempDir tmp;
  constexpr std::uint64_t M16 = 16ull << 20;
  // A block straddling the first window's end is seen whole in the first
  // window (its overlap) and only in part in the second: one item.
  const auto straddle =
      sparse_file(tmp.path(), "straddle.bin", M16 + 100, {{M16 - 12, "From: ab\r\nSubject: Straddle\r\n"}});
  recovery::CarveLimits every_window = recovery::limits_for(0);
  every_window.checkpoint_every_bytes = M16;
  const auto s = scrape(straddle, every_window);
  ASSERT_EQ(of_kind(s.run, RecoveredKind::Email).size(), 1u) << ::testing::PrintToString(notes(s.run));
  EXPECT_EQ(s.run.items[0].source_offset, M16 - 12);
  EXPECT_EQ(s.run.items[0].fields.subject, "Straddle");
  EXPECT_EQ(s.checkpoints, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{M16, M16}}));
  EXPECT_EQ(s.bytes_done, M16 + 100);
  EXPECT_EQ(s.run.bytes_scanned, M16 + 100);
  EXPECT_EQ(s.posted, s.run.items.size());

  // Resume cursors: only a multiple of 16 MiB below the size is taken; the
  // part before it counts as done, and the saved items come first.
  recovery::RecoveredItem saved;
  saved.note = "saved";
  saved.kind = RecoveredKind::Diagnostic;
  saved.source_offset = 1ull << 40;  // too far to merge with what the run finds
  struct Case {
    std::uint64_t size, cursor;
    bool resumed;
  } cases[] = {{20ull << 20, M16 + 1, false}, {20ull << 20, 2 * M16, false}, {40ull << 20, M16, true}};
  for (const Case& c : cases) {
    const auto p = sparse_file(tmp.path(), "r.bin", c.size, {{100, "From: ab\nSubject: Early\n"}});
    const auto r = scrape(p, recovery::limits_for(0), c.cursor, {saved});
    ASSERT_FALSE(r.run.items.empty());
    EXPECT_EQ(r.run.items[0].note, "saved");
    EXPECT_EQ(of_kind(r.run, RecoveredKind::Email).size() == 1, !c.resumed) << c.cursor;
    EXPECT_EQ(r.bytes_done, c.size) << c.cursor;
    EXPECT_EQ(r.run.bytes_scanned, c.size) << c.cursor;
  }
}

TEST(UnallocatedScrape, WhatWasNotExaminedIsANoteNeverAnEmptyResult) {
  halvoren::testing::TempDir tmp;
  const auto three = sparse_file(tmp.path(), "three.bin", 30000,
                                 {{10, " ab@cd.com "}, {10000, " ef@gh.com "}, {20000, " ij@kl.com "}});
  const std::uint64_t size = 30000;
  {
    recovery::CarveLimits two = recovery::limits_for(0);
    two.max_items = 2;
    const auto r = scrape(three, two).run;
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(*r.items[2].note, "Cap reached at 2 items; STOPPED EARLY at byte 0 of 30000 - the rest of the file "
                                "was NOT examined.");
    EXPECT_EQ(r.items[2].kind, RecoveredKind::OrphanProperty);
    EXPECT_TRUE(r.stopped_early);
    EXPECT_EQ(r.bytes_scanned, 0u);
  }
  {
    recovery::CarveLimits tiny = recovery::limits_for(0);
    tiny.max_file_bytes = size - 1;
    const auto r = scrape(three, tiny).run;
    EXPECT_EQ(notes(r), std::vector<std::string>{"Carve skipped: file size 30000 bytes exceeds max_file_bytes 29999 "
                                                 "bytes."});
    EXPECT_TRUE(r.stopped_early);
  }
  {
    platform::CancelFlag cancel;
    cancel.cancel();
    const auto r = scrape(three, recovery::limits_for(0), 0, {}, std::nullopt, &cancel).run;
    EXPECT_EQ(notes(r), std::vector<std::string>{"Unallocated-space scrape STOPPED EARLY at byte 0 of 30000: the run "
                                                 "was cancelled - the rest of the file was NOT examined."});
    EXPECT_TRUE(r.stopped_early);
  }
  {
    // The file is shorter than the size the run was given: a short read.
    const auto r = scrape(three, recovery::limits_for(0), 0, {}, size + 5000).run;
    EXPECT_EQ(of_kind(r, RecoveredKind::OrphanProperty).size(), 3u);
    EXPECT_EQ(notes(r).back(), "Unallocated-space scrape STOPPED EARLY at byte 30000 of 35000: the file ended before "
                               "the size it had when the run started - the rest was NOT examined.");
    EXPECT_TRUE(r.stopped_early);
    EXPECT_EQ(r.bytes_scanned, size);
  }
  {
    const auto r = scrape(write_file(tmp.path(), "empty.bin", {})).run;
    EXPECT_TRUE(r.items.empty());
    EXPECT_FALSE(r.stopped_early);
  }
}

TEST(UnallocatedScrape, PermutationEncodedStoresAreSearchedDecodedAsTheirHeaderSays) {
  halvoren::testing::TempDir tmp;
  std::string block = "From: Ann\r\nSubject: Hidden\r\n";
  Bytes encoded(block.begin(), block.end());
  ndb::permute_encode(encoded);
  struct Case {
    std::string name;
    std::uint16_t version;
    std::size_t crypt_at;
    std::uint8_t crypt;
    bool decoded;
    std::optional<std::string> note;
  } cases[] = {
      {"Unicode, permute at 513", 23, 513, 1, true, std::nullopt},
      {"ANSI, permute at 461", 14, 461, 1, true, std::nullopt},
      {"ANSI, a 1 at 513 is not its byte", 14, 513, 1, false, std::nullopt},
      {"cyclic", 23, 513, 2, false,
       "Unallocated-space scrape scanned RAW ONLY: bCryptMethod is 2 (cyclic), which is keyed per block, so encoded "
       "blocks were searched as raw bytes without decoding. Treat a low count as unverified rather than as an "
       "absence of artifacts."},
      {"unknown method 7", 23, 513, 7, false,
       "Unallocated-space scrape scanned RAW ONLY: bCryptMethod is 7, which this build does not recognise, so no "
       "decoding was applied. Treat a low count as unverified rather than as an absence of artifacts."},
  };
  for (const Case& c : cases) {
    Bytes b(8192);
    std::memcpy(b.data(), "!BDN", 4);
    ndb::put16(b.data() + 10, c.version);
    b[c.crypt_at] = c.crypt;
    put(b, 5000, " ab@cd.com ");  // plain bytes: found by the raw pass
    std::memcpy(b.data() + 6000, encoded.data(), encoded.size());
    const auto r = scrape(write_file(tmp.path(), "s.pst", b)).run;
    const auto emails = of_kind(r, RecoveredKind::Email);
    ASSERT_EQ(emails.size(), c.decoded ? 1u : 0u) << c.name << ::testing::PrintToString(notes(r));
    if (c.decoded) {
      EXPECT_EQ(emails[0].fields.subject, "Hidden");
      EXPECT_EQ(emails[0].source_offset, 6000u);
      // The decoded pass's items follow the raw pass's.
      EXPECT_EQ(r.items.back().fields.subject, "Hidden") << c.name;
    }
    EXPECT_EQ(r.items[0].fields.from_smtp, "ab@cd.com") << c.name;
    const auto diag = of_kind(r, RecoveredKind::Diagnostic);
    EXPECT_EQ(diag.empty(), !c.note) << c.name;
    if (c.note && !diag.empty()) {
      EXPECT_EQ(diag.back().note, c.note) << c.name;
    }
    EXPECT_EQ(r.stopped_early, c.note.has_value()) << c.name;
  }
}

// A real mailbox file named .pst: its header block as Python's mailbox
// module reads the same message.
TEST(UnallocatedScrape, ARealMailboxFilesHeaderBlockIsWhatPythonReads) {
  const auto samples = halvoren::testing::samples_dir();
  const fs::path p = samples ? *samples / "pst/aspose/not-a-pst/Outlook1.pst" : fs::path();
  if (!samples || !fs::exists(p)) GTEST_SKIP() << "pst/aspose/not-a-pst/Outlook1.pst is not in the samples";
  const std::string cmd =
      "python3 -c \"import mailbox,sys\nfor m in mailbox.mbox(sys.argv[1]):\n print(m['Subject']);print(m['From']);"
      "print(m['To'])\" '" + p.string() + "'";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> peer;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    peer.push_back(s);
  }
  ASSERT_EQ(::pclose(pipe), 0);
  ASSERT_FALSE(peer.empty());
  const auto r = scrape(p).run;
  std::vector<std::string> ours;
  for (const auto& i : of_kind(r, RecoveredKind::Email))
    if (i.fields.headers_blob) {
      ours.push_back(i.fields.subject.value_or(""));
      ours.push_back(i.fields.from_display.value_or(""));
      ours.push_back(i.fields.to_display.value_or(""));
    }
  EXPECT_EQ(ours, peer);
}

namespace {

// The scrape of `p` done window after window into one collector, the way
// one thread would: the raw pass's items and filtered count.
std::pair<recovery::RecoveredItemList, std::uint64_t> one_window_at_a_time(const fs::path& p,
                                                                           const recovery::CarveLimits& limits) {
  ScrapeCollector c;
  c.max_items = limits.max_items;
  c.merge_distance = limits.method_bound;
  const std::uint64_t size = fs::file_size(p);
  std::ifstream in(p, std::ios::binary);
  Bytes w;
  for (std::uint64_t pos = 0; pos < size && !c.full; pos += kScrapeWindow) {
    w.resize(static_cast<std::size_t>(std::min(pos + kScrapeWindow + kScrapeOverlap, size) - pos));
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(reinterpret_cast<char*>(w.data()), static_cast<std::streamsize>(w.size()));
    carve_window(w, pos, c);
  }
  return {std::move(c.items), c.filtered};
}

}  // namespace

// Windows carved on several workers give the items one window after
// another gives, merged in file order: findings at every window's edge,
// near ones merging, coincidental addresses filtered, a window with more
// findings than a worker keeps, and a cap reached part-way through.
TEST(UnallocatedScrape, WindowsOnSeveralWorkersFindWhatOneWindowAfterAnotherFinds) {
  halvoren::testing::TempDir tmp;
  constexpr std::uint64_t M16 = kScrapeWindow;
  std::vector<std::pair<std::uint64_t, std::string>> parts;
  for (std::uint64_t k = 1; k <= 9; ++k) {
    parts.push_back({k * M16 - 12, "From: ab" + std::to_string(k) + "\r\nSubject: Edge " + std::to_string(k) + "\r\n"});
    parts.push_back({k * M16 + 40, " Message-ID: <m" + std::to_string(k) + "@host.example>\r\n"});
    parts.push_back({k * M16 + 300, "x a@b.cc " + std::string(300, '\x9c') + " near" + std::to_string(k) + "@mail.example "});
    parts.push_back({k * M16 + 5000, "Date: Mon, 1 Jan 2024\r\nTo: cd" + std::to_string(k) + "\r\nSubject: S\r\n"});
  }
  // Window 4 holds 70,000 addresses, each far enough from the next not to merge.
  std::string many;
  for (int i = 0; i < 70000; ++i) many += " u" + std::to_string(i) + "@dense.example" + std::string(60, ' ');
  parts.push_back({4 * M16 + 8192, many});
  const auto p = sparse_file(tmp.path(), "windows.bin", 10 * M16 - 77, parts);
  for (const std::uint64_t cap : {recovery::kMaxItems, std::uint64_t{10}, std::uint64_t{70030}}) {
    SCOPED_TRACE(::testing::Message() << "cap " << cap);
    recovery::CarveLimits limits = recovery::limits_for(0);
    limits.max_items = cap;
    const auto [want, filtered] = one_window_at_a_time(p, limits);
    const auto got = scrape(p, limits).run;
    ASSERT_GE(got.items.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.items.begin()));
    if (cap == recovery::kMaxItems) {
      EXPECT_GT(want.size(), 70030u);
      EXPECT_GT(filtered, 0u);
      EXPECT_NE(notes(got)[want.size()].find("Filtered " + std::to_string(filtered) + " bare-address"), std::string::npos);
    } else {
      EXPECT_EQ(want.size(), cap);
      EXPECT_NE(notes(got).back().find("Cap reached at " + std::to_string(cap) + " items"), std::string::npos);
    }
  }
}

// The matchers take what these expressions take when RE2 runs them over
// UTF-8 (case ignored where the expression says so), on texts made of
// pieces that sit at their rules' edges: names in either case and with
// the long s, blanks, line breaks, angle brackets, dots and at signs,
// well-formed and malformed UTF-8, the Kelvin sign, runs long enough to
// reach the 256, 512 and 24 character limits.
TEST(UnallocatedScrape, FieldMessageIdAndAddressMatchersTakeWhatTheirExpressionsTake) {
  const auto compile = [](std::string_view pattern, bool ci) {
    text_search::RegexOptions o;
    o.case_insensitive = ci;
    auto r = text_search::Regex::compile(pattern, o);
    EXPECT_TRUE(r.has_value()) << pattern;
    return std::move(*r);
  };
  const std::pair<HeaderField, text_search::Regex> fields[] = {
      {HeaderField::From, compile("(?i)From:[ \\t]*([^\\r\\n]{1,256})", true)},
      {HeaderField::To, compile("(?i)To:[ \\t]*([^\\r\\n]{1,256})", true)},
      {HeaderField::Subject, compile("(?i)Subject:[ \\t]*([^\\r\\n]{1,512})", true)},
      {HeaderField::Date, compile("(?i)Date:[ \\t]*([^\\r\\n]{1,256})", true)},
  };
  const auto mid = compile("(?i)Message-ID:[ \\t]*<([A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+)>", true);
  const auto email = compile("[A-Za-z0-9._%+\\-]+@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,24}", false);
  const std::vector<std::string> pieces = {
      "From:", "fROM:", "To:", "reply-TO:", "Subject:", "\xC5\xBFubject:", "SUBJECT:", "Date:", "date :",
      "Message-ID:", "me\xC5\xBF\xC5\xBF" "age-id:", "Message-\xC4\xB0" "D:", "message-id", " ", "\t", "  \t",
      "\r\n", "\n", "\r", ":", "<", ">", "@", ".", "..", "-", "_", "%", "+", "a", "Z", "x.y", "com", "ab",
      "q7", std::string(30, 'k'), std::string(300, 'v'), std::string(600, 'w'), std::string("\0", 1),
      "\xC5\xBF", "\xE2\x84\xAA", "\xC3\xA9", "\xED\xA0\x80", "\xE0\x9F\x80", "\xF4\x90\x80\x80",
      "\xF0\x9F\x98\x80", "\xC0\x80", "\xF5\x80\x80\x80", "\x80", "\xE2\x84", "\xFF", "\xC2",
      "user@host.example", "<a.b@c-d.e>", "x@y@z.co", "Message-ID: <", "MESSAGE-ID:\t<", "@h>", "@h.example>",
      "k\xE2\x84\xAA", "\xC5\xBF@", "\xE2\x84\xAA>"};
  std::mt19937 rng(20261219);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), count(1, 40);
  for (int round = 0; round < 4000; ++round) {
    std::string t;
    for (std::size_t k = count(rng); k-- > 0;) t += pieces[pick(rng)];
    SCOPED_TRACE(::testing::Message() << "round " << round);
    for (const auto& [field, re] : fields) {
      const auto want = re.first_match(t);
      const auto got = first_field_value(t, field);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (want) {
        ASSERT_TRUE(want->has_group(1));
        EXPECT_EQ(got->first, want->groups[0]->start);
        EXPECT_EQ(got->second, want->groups[0]->end);
      }
    }
    for (std::size_t from = 0; from <= t.size();) {
      const auto want = mid.first_match(t, from);
      const auto got = next_message_id(t, from);
      ASSERT_EQ(got.has_value(), want.has_value()) << "from " << from;
      if (!want) break;
      EXPECT_EQ(got->start, want->start);
      EXPECT_EQ(got->end, want->end);
      EXPECT_EQ(got->id_start, want->groups[0]->start);
      EXPECT_EQ(got->id_end, want->groups[0]->end);
      from = want->end;
    }
    for (std::size_t from = 0; from <= t.size();) {
      const auto want = email.first_match(t, from, false);
      const auto got = next_email_like(t, from);
      ASSERT_EQ(got.has_value(), want.has_value()) << "from " << from;
      if (!want) break;
      EXPECT_EQ(got->first, want->start);
      EXPECT_EQ(got->second, want->end);
      from = want->end;
    }
  }
}

// One window searched as the scrape searches it (one scan in stretches,
// each hit filtered by the byte before it, the raw and the decoded side;
// read into a buffer or searched where the run's shared bytes lie) finds
// what each pass's own search of the window finds: findings placed across
// the scan's 32-byte steps and 16 KiB stretches, at the window's first
// and last bytes, plain and permutation-encoded, and random texts made of
// the bytes the passes look for.
TEST(UnallocatedScrape, AWindowScannedInStretchesFindsWhatEachPassesOwnSearchFinds) {
  halvoren::testing::TempDir tmp;
  const std::vector<std::string> findings = {
      "Date: Mon, 1 Jan 2024\r\nSubject: Edge\r\n", "subject: S\nFROM: x@y.org\n", " Message-ID: <m1@host.example>\r\n",
      " ab@cd.com ", std::string("\x1F\x00\x37\x00", 4) + "Tagged subject", std::string("\x1F\x00\x46\x10", 4) + "<o@p.qq>",
      std::string("\x48\x00\x07\x37", 4) + utf16("file.txt")};
  constexpr std::size_t kStretch = 16384;
  std::mt19937 rng(7);
  for (const bool encoded : {false, true}) {
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(::testing::Message() << (encoded ? "encoded" : "plain") << " variant " << variant);
      const std::size_t size = variant == 0 ? 40 * kStretch + 29 : variant == 1 ? (1u << 20) + 5 : 70 * kStretch;
      Bytes b(size, ' ');
      if (variant == 2) {
        // Random text of the bytes the passes look for.
        static constexpr std::string_view kAlphabet = "::@@..-_<> \r\n\tDdATtEeFfRrOoMmSsUuBbJjCcIi0123456789\x1E\x1F\x48";
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 6 == 0 ? 0 : kAlphabet[rng() % kAlphabet.size()]);
      }
      std::vector<std::pair<std::size_t, std::string>> parts;
      for (std::size_t k = 1; k < size / kStretch; ++k) {
        const std::string& f = findings[k % findings.size()];
        // Across a stretch's start, ending on its last byte, starting on its first.
        const std::size_t at = k % 3 == 0 ? k * kStretch - f.size() / 2 : k % 3 == 1 ? k * kStretch - f.size() : k * kStretch;
        parts.push_back({at, f});
        parts.push_back({k * kStretch + 1000 + (k % 32), findings[(k + 3) % findings.size()]});
      }
      parts.push_back({0, "@x.org: From: a\nSubject: First\n"});
      parts.push_back({size - 20, "Subject: Last\nFrom:x"});
      parts.push_back({size - 4, std::string("\x1F\x00\x37\x00", 4)});
      for (auto& [at, f] : parts) {
        Bytes piece(f.begin(), f.end());
        if (encoded) ndb::permute_encode(piece);
        std::memcpy(b.data() + at, piece.data(), std::min(piece.size(), size - at));
      }
      if (encoded) {
        // A Unicode store's header that says its blocks are permutation-encoded.
        std::memcpy(b.data(), "!BDN", 4);
        ndb::put16(b.data() + 10, 23);
        b[513] = 1;
      }
      // What each pass's own search of the window finds, raw and then decoded.
      ScrapeCollector raw, decoded;
      carve_window(b, 0, raw);
      if (encoded) {
        Bytes d = b;
        ndb::permute_decode(d);
        carve_window(d, 0, decoded);
      }
      recovery::RecoveredItemList want = raw.items;
      want.insert(want.end(), decoded.items.begin(), decoded.items.end());
      ASSERT_GT(want.size(), 10u);
      const auto p = write_file(tmp.path(), "w.bin", b);
      const auto read = scrape(p).run;
      ASSERT_GE(read.items.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), read.items.begin()));
      // The run's shared bytes, searched where they lie.
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      recovery::MethodContext ctx;
      ctx.fd = fd;
      ctx.file_size = size;
      recovery::SharedFileBytes shared(fd, size);
      ctx.shared = &shared;
      const auto in_place = scrape_unallocated_space(recovery::limits_for(0), ctx);
      ::close(fd);
      ASSERT_TRUE(in_place);
      ASSERT_GE(in_place->items.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), in_place->items.begin()));
    }
  }
}
