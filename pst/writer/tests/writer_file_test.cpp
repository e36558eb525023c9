// The writer's output file: streamed beside the target, renamed into place
// only when complete, never a partial file, never a replaced target in
// never-replace mode; attachments streamed from byte sources; attached
// messages nested up to the depth cap.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <fstream>
#include <set>

#include "lib/platform/log.hpp"
#include "lib/testing/testing.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/save.hpp"
#include "pst/writer/tests/nested_message.hpp"

using namespace halvoren::writer;
namespace fs = std::filesystem;
namespace msg = halvoren::messaging;

namespace {

// Lists a single directory level. Tests compare the result with the exact set of names, so a
// temporary file left behind makes them fail; the set also makes the order of the listing
// irrelevant.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A file that cannot be opened reads as empty, so two missing files would compare equal; tests
// check that the commit succeeded before they compare two outputs.
Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary, so the file is flushed and closed by the time this returns.
void put_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The product alone would repeat every 256 bytes. The shifted term adds one for every 2048 bytes,
// so blocks in the wrong order are noticed: with seed 3, byte 0 is 0 but byte 2048 is 6144 + 1,
// which is 1 modulo 256.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * seed + (i >> 11));
  return b;
}

// The bytes in chunks of `chunk`, then an empty chunk.
ByteSource chunks_of(Bytes bytes, std::size_t chunk) {
  // Data and position are shared by all copies of the returned function, so a source can be read
  // through only once. A copied MessageSpec goes on where the first reader stopped; a test that
  // needs the same message twice has to build it again.
  auto data = std::make_shared<Bytes>(std::move(bytes));
  auto at = std::make_shared<std::size_t>(0);
  return [data, at, chunk]() -> IoResult<Bytes> {
    // The last chunk may be shorter: 100000 bytes in chunks of 3000 give 33 full ones, one of 1000
    // and then an empty one. Later calls keep returning empty chunks.
    std::size_t n = std::min(chunk, data->size() - *at);
    Bytes out(data->begin() + static_cast<std::ptrdiff_t>(*at), data->begin() + static_cast<std::ptrdiff_t>(*at + n));
    *at += n;
    return out;
  };
}

// One folder with a message holding a streamed, a small streamed, a
// whole and an attached message's attachment.
void add_mixed(PstWriter& w) {
  auto inbox = w.add_folder({"Inbox"});
  ASSERT_TRUE(inbox);
  auto inner = std::make_shared<MessageSpec>();
  inner->subject = "Attached";
  // Streaming is used inside the attached message too, so sources are tested below the top level.
  inner->attachments = {{"streamed-inner.bin", {}, chunks_of(pattern(30000, 5), 4096)}};
  MessageSpec m;
  m.subject = "Mixed attachments";
  // The fields are file name, bytes, source and attached message, in that order, and each entry
  // fills just one of the last three.
  m.attachments = {{"streamed.bin", {}, chunks_of(pattern(100000, 3), 3000)},
                   {"small.bin", {}, chunks_of(pattern(7000, 11), 1000)},
                   {"whole.bin", pattern(9000, 13)},
                   {"", {}, {}, inner}};
  ASSERT_TRUE(w.add_message(*inbox, m));
}

// name -> bytes of every by-value attachment, attached messages included.
void collect(const std::shared_ptr<msg::PstMessage>& m, std::map<std::string, Bytes>& out) {
  // Entries are keyed by file name alone, across all levels and messages, so a repeated name would
  // overwrite an earlier one. The names in add_mixed() are distinct for that reason to hold.
  auto at = m->message_attachment_table();
  if (!at) return;
  for (const auto& row : at->rows()) {
    auto a = msg::open_attachment(m, row.id);
    ASSERT_TRUE(a) << a.error().message();
    if (auto* inner = std::get_if<std::shared_ptr<msg::PstMessage>>(&(*a)->attachment_data())) {
      // An attached message adds no entry of its own, only those of the files inside it.
      collect(*inner, out);
    } else if (auto* b = std::get_if<msg::PstAttachment::ByteView>(&(*a)->attachment_data())) {
      const auto* name = halvoren::ltp::find_property((*a)->attachment_properties(), 0x3707);
      out[name ? *msg::value_text(*name) : "?"] = Bytes(b->begin(), b->end());
    }
  }
}

std::map<std::string, Bytes> attachments_of_messages(const fs::path& pst) {
  std::map<std::string, Bytes> out;
  for (const auto& m : halvoren::writer::testing::top_folder_messages(pst)) collect(m, out);
  return out;
}

// `depth` is the number of attached levels below the returned message: nested(2) is "Level 2"
// holding "Level 1" holding "Level 0", and the last has no attachments.
MessageSpec nested(int depth) {
  MessageSpec m;
  m.subject = "Level " + std::to_string(depth);
  if (depth > 0) {
    auto inner = std::make_shared<MessageSpec>(nested(depth - 1));
    m.attachments = {{"", {}, {}, inner}};
  }
  return m;
}

}  // namespace

TEST(WriterFile, CommitRenamesOverTheTargetAndLeavesNothingElse) {
  halvoren::testing::TempDir t;
  fs::path target = t / "out.pst";
  put_file(target, "old contents");
  PstWriter w(target);
  add_mixed(w);
  // By now the attachments have been handed to the writer, yet the directory must list only the
  // old target, whose contents the next check finds untouched.
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"out.pst"}) << "the file being written has no name";
  EXPECT_EQ(file_bytes(target), Bytes({'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', 's'}));
  // What reads the file beside its sync reads every byte of the finished
  // file, while the target is still the old one.
  Bytes beside;
  std::set<std::string> names_beside;
  // Taking the parts uses the writer up, so it is not touched after this. The callback receives a
  // path through which the finished file can be read before it takes the target's name.
  auto r = commit_pst_file(std::move(w).take_writer_parts(), [&](const fs::path& written) {
    beside = file_bytes(written);
    names_beside = names_in(t.path());
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"out.pst"});
  EXPECT_EQ(names_beside, std::set<std::string>{"out.pst"});
  // Equality with the renamed file proves that the callback saw all of it, not just what had been
  // written up to some point.
  EXPECT_EQ(beside, file_bytes(target));
  auto got = attachments_of_messages(target);
  // Three files of the outer message and one of the attached message; the attached message itself
  // is not counted.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["streamed.bin"], pattern(100000, 3));
  EXPECT_EQ(got["small.bin"], pattern(7000, 11));
  EXPECT_EQ(got["whole.bin"], pattern(9000, 13));
  EXPECT_EQ(got["streamed-inner.bin"], pattern(30000, 5));
  auto file = halvoren::ndb::open_pst_file(target);
  ASSERT_TRUE(file) << file.error().message();
}

TEST(WriterFile, EqualInputGivesEqualFiles) {
  halvoren::testing::TempDir t;
  for (const char* name : {"a.pst", "b.pst"}) {
    PstWriter w(t / name);
    // Called anew for each file because the byte sources it makes are spent after one reading.
    add_mixed(w);
    w.set_store_display_name("Same");
    ASSERT_TRUE(commit_pst_file(std::move(w).take_writer_parts()));
  }
  EXPECT_EQ(file_bytes(t / "a.pst"), file_bytes(t / "b.pst"));
  // A streamed attachment that fits the heap is stored like the same bytes given whole.
  Bytes images[2];
  for (int i = 0; i < 2; ++i) {
    PstWriter w;
    MessageSpec m;
    // 5000 bytes in chunks of 999 come as five full chunks and one of 5, so the chunk borders
    // match nothing in the stored layout by accident of a round size.
    m.attachments = {i ? AttachmentSpec{"a.bin", {}, chunks_of(pattern(5000, 7), 999)}
                       : AttachmentSpec{"a.bin", pattern(5000, 7)}};
    ASSERT_TRUE(w.add_message(kIpmSubtree, m));
    auto image = build_pst_image(std::move(w).take_writer_parts());
    ASSERT_TRUE(image) << image.error().message();
    images[i] = std::move(*image);
  }
  EXPECT_EQ(images[0], images[1]);
}

TEST(WriterFile, NeverReplaceModeKeepsAnExistingTarget) {
  halvoren::testing::TempDir t;
  fs::path target = t / "kept.pst";
  put_file(target, "existing");
  PstWriter w(target, ReplaceMode::NeverReplace);
  add_mixed(w);
  bool ran_beside = false;
  auto r = commit_pst_file(std::move(w).take_writer_parts(), [&](const fs::path&) { ran_beside = true; });
  // The callback runs even though the commit is then refused, so code passed here must not take
  // its call as a sign of success.
  EXPECT_TRUE(ran_beside) << "it has ended before the commit answers";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(r.error().message(), target.string() + " already exists; nothing was replaced");
  EXPECT_EQ(file_bytes(target), Bytes({'e', 'x', 'i', 's', 't', 'i', 'n', 'g'}));
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"kept.pst"});

  // The same mode with a free name has to succeed, which shows that the refusal above came from
  // the existing file.
  PstWriter fresh(t / "new.pst", ReplaceMode::NeverReplace);
  add_mixed(fresh);
  ASSERT_TRUE(commit_pst_file(std::move(fresh).take_writer_parts()));
  EXPECT_EQ(names_in(t.path()), (std::set<std::string>{"kept.pst", "new.pst"}));

  PstWriter nowhere(t / "missing" / "x.pst");
  // The constructor returns no result, so a directory that does not exist is first reported here.
  // The message names the target the caller asked for.
  auto failed = nowhere.add_message(kIpmSubtree, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "could not write " + (t / "missing" / "x.pst").string() +
                                          ": No such file or directory");
}

// A write that runs out of room (the file-size limit of a child process,
// with SIGXFSZ ignored, so writes fail with EFBIG) ends with the error,
// leaves the old target byte for byte and no temporary file.
TEST(WriterFile, DiskFullLeavesTheOldTargetAndNoTemporaryFile) {
  halvoren::testing::TempDir t;
  fs::path target = t / "full.pst";
  put_file(target, "previous export");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The file-size limit applies to a whole process, so it is set in a child and the test process
  // keeps its own. A failed expectation in the child would not reach the parent, so the child only
  // sends its error text through the pipe.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limit are both 2 MiB, while the loop below offers up to 12 messages of 1 MiB
    // each, so the output cannot fit.
    rlimit limit{2u << 20, 2u << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string error = "no error";
    PstWriter w(target);
    for (int i = 0; i < 12 && error == "no error"; ++i) {
      MessageSpec m;
      m.attachments = {{"big.bin", {}, chunks_of(pattern(1u << 20, 3), 65536)}};
      if (auto r = w.add_message(kIpmSubtree, m); !r) error = r.error().message();
    }
    // The commit is tried only if every message was accepted, so the text sent is that of the
    // first failure, wherever it occurs.
    if (error == "no error") {
      if (auto r = commit_pst_file(std::move(w).take_writer_parts()); !r) error = r.error().message();
    }
    (void)!::write(pipe_fds[1], error.data(), error.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string error;
  char buf[512];
  // Reads until the end of the pipe, which comes only when no write end is open; that is why the
  // parent closed its own first. Draining it before waiting also keeps the child from blocking on
  // a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) error.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal, as SIGXFSZ would do by default, fails here instead of only showing
  // an empty error text.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(error, "could not write " + target.string() + ": File too large");
  EXPECT_EQ(file_bytes(target), Bytes({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', ' ', 'e', 'x', 'p', 'o', 'r', 't'}));
  EXPECT_EQ(names_in(t.path()), std::set<std::string>{"full.pst"});
}

TEST(WriterFile, AttachedMessagesNestEightDeepAndNoDeeper) {
  PstWriter w;
  // Eight levels are counted below the message itself, so this is a chain of nine messages; the
  // next call adds a tenth.
  ASSERT_TRUE(w.add_message(kIpmSubtree, nested(8)));
  auto deeper = w.add_message(kIpmSubtree, nested(9));
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(deeper.error().message(), "attached message nested deeper than 8 levels");
  ASSERT_TRUE(w.add_message(kIpmSubtree, nested(1))) << "the writer goes on after a refused message";
  halvoren::testing::TempDir t;
  auto image = build_pst_image(std::move(w).take_writer_parts());
  ASSERT_TRUE(image) << image.error().message();
  {
    // The reading helper takes a path, so the image is saved first. The temporary stream closes
    // the file at the end of the statement.
    std::ofstream(t / "deep.pst", std::ios::binary).write(reinterpret_cast<const char*>(image->data()),
                                                           static_cast<std::streamsize>(image->size()));
  }
  std::vector<int> depths;
  for (const auto& m : halvoren::writer::testing::top_folder_messages(t / "deep.pst")) {
    std::shared_ptr<msg::PstMessage> at = m;
    int depth = 0;
    // The innermost message has no attachment table, which ends the loop; `depth` then holds the
    // number of attached levels passed.
    while (auto table = at->message_attachment_table()) {
      ASSERT_EQ(table->rows().size(), 1u);
      auto a = msg::open_attachment(at, table->rows()[0].id);
      ASSERT_TRUE(a) << a.error().message();
      auto* inner = std::get_if<std::shared_ptr<msg::PstMessage>>(&(*a)->attachment_data());
      ASSERT_TRUE(inner);
      // This copy keeps the inner message alive: `inner` points into the attachment `a`, which
      // goes away at the end of the pass.
      at = *inner;
      ++depth;
      // No depth has been stored yet while the first message is followed, so its top is level 8:
      // one step down expects "Level 7", eight steps "Level 0". For the second message, 1 - 1
      // gives "Level 0".
      EXPECT_EQ(*msg::value_text(*halvoren::ltp::find_property(at->message_properties(), 0x0037)),
                "Level " + std::to_string((depths.empty() ? 8 : 1) - depth));
    }
    depths.push_back(depth);
  }
  // Two entries in this order also show that the refused message left no row between them.
  EXPECT_EQ(depths, (std::vector<int>{8, 1}));
}

TEST(WriterFile, AFailedMessageLeavesNoBlockBehind) {
  auto failing = [] {
    // Each source gets its own counter. Three calls deliver 24000 bytes in all and the fourth
    // fails, so the writer has already received data for the message when the error comes.
    auto calls = std::make_shared<int>(0);
    return ByteSource([calls]() -> IoResult<Bytes> {
      if (++*calls > 3) return std::unexpected(IoError(IoErrorKind::Other, "evidence read failed"));
      return pattern(8000, 3);
    });
  };
  std::size_t blocks[2];
  for (int i = 0; i < 2; ++i) {
    PstWriter w;
    MessageSpec good;
    good.subject = "kept";
    ASSERT_TRUE(w.add_message(kIpmSubtree, good));
    // The failing message sits between two good ones, so the second run also shows that the writer
    // can go on after the failure.
    if (i == 1) {
      MessageSpec bad;
      bad.attachments = {{"broken.bin", {}, failing()}};
      auto r = w.add_message(kIpmSubtree, bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "evidence read failed");
    }
    ASSERT_TRUE(w.add_message(kIpmSubtree, good));
    auto image = build_pst_image(std::move(w).take_writer_parts());
    ASSERT_TRUE(image) << image.error().message();
    auto file = halvoren::ndb::open_pst_file_from_bytes(*image);
    ASSERT_TRUE(file) << file.error().message();
    std::size_t count = 0;
    // Both callbacks have to return success for the walk to continue; only what is passed to the
    // second one is counted.
    auto walked = (*file)->walk_btrees([](const auto&) -> halvoren::ndb::IoResult<void> { return {}; },
                                       [&](const auto&) -> halvoren::ndb::IoResult<void> {
                                         ++count;
                                         return {};
                                       });
    ASSERT_TRUE(walked) << walked.error().message();
    blocks[i] = count;
  }
  EXPECT_EQ(blocks[0], blocks[1]);
}

// B-tree entries beyond the memory budget go to sorted runs beside the
// output and are merged back when the B-trees are written: the file is the
// same byte for byte as one built with every entry in memory.
TEST(WriterFile, SpilledBTreeEntriesGiveTheSameFile) {
  Bytes images[2];
  for (int i = 0; i < 2; ++i) {
    PstWriter w;
    if (i == 1) w.set_memory_budget(400);  // several runs
    auto a = w.add_folder({"A"});
    // One folder lies inside the other, and the messages are dealt out by n % 3, so each of the
    // three folders receives 100 of them in turn.
    auto b = w.add_folder({"B", *a});
    ASSERT_TRUE(a && b);
    for (int n = 0; n < 300; ++n) {
      MessageSpec m;
      m.subject = "Message " + std::to_string(n);
      m.recipients = {{"R", "r@example.com", 1}};
      // Applies to 43 of the 300 messages, n = 0, 7 and so on up to 294, each with a different
      // size.
      if (n % 7 == 0) m.attachments = {{"x.bin", pattern(20000 + n, 3)}};
      ASSERT_TRUE(w.add_message(n % 3 == 0 ? kIpmSubtree : n % 3 == 1 ? *a : *b, m));
    }
    auto image = build_pst_image(std::move(w).take_writer_parts());
    ASSERT_TRUE(image) << image.error().message();
    images[i] = std::move(*image);
  }
  EXPECT_EQ(images[0], images[1]);
  // Equal images could still be equally unreadable, so one of them is opened as well.
  auto file = halvoren::ndb::open_pst_file_from_bytes(images[1]);
  ASSERT_TRUE(file) << file.error().message();
}

// A message's property context built ahead (as the PST export's helpers
// build it) gives the same file as the writer building it itself; one
// built for another node id, or with promoted values whose sub-node ids it
// could not know, is left and the writer builds the context as before.
TEST(WriterFile, AContextBuiltAheadGivesTheSameFile) {
  struct Case {
    const char* name;
    // A function and not a finished message, because a streamed source can be read only once and
    // each case needs its message six times.
    std::function<MessageSpec()> make;
    // Sizes told to the prebuild step, one for each attachment: {100000, 7000, 0} covers two
    // streamed ones and one given whole. An empty list tells it nothing.
    std::vector<std::uint64_t> streamed;
    // Whether the writer is expected to use the context built ahead; the resulting file must be
    // the same either way.
    bool taken;
    // Added to the id the context is built for, so that it belongs to a node other than the one
    // the writer assigns next.
    std::uint32_t nid_shift = 0;
  };
  const std::string long_body(6000, 'b');  // promoted to a sub-node of its own
  const auto with_recipients = [](MessageSpec m) {
    m.recipients = {{"Ann", "ann@example.org", 1}, {"Bob", "bob@example.org", 2}};
    return m;
  };
  const auto outer = [](const std::string& body) {
    MessageSpec m{.subject = "Outer", .body_text = body};
    m.attachments = {{"", {}, {}, std::make_shared<MessageSpec>(nested(2))}};
    return m;
  };
  const std::vector<Case> cases = {
      {"plain", [] { return MessageSpec{.subject = "Plain", .sender_name = "Ann", .body_text = "Hello"}; }, {}, true},
      {"recipients, long body",
       [&] { return with_recipients(MessageSpec{.subject = "Long", .body_text = long_body}); }, {}, true},
      {"attachments, long body and headers",
       [&] {
         MessageSpec m = with_recipients(MessageSpec{.subject = "Files", .body_text = long_body});
         m.transport_headers = std::string(8000, 'h');
         m.attachments = {{"streamed.bin", {}, chunks_of(pattern(100000, 3), 3000)},
                          {"small.bin", {}, chunks_of(pattern(7000, 11), 1000)},
                          {"whole.bin", pattern(9000, 13)}};
         return m;
       },
       {100000, 7000, 0},
       true},
      {"attached message, short body", [&] { return outer("short"); }, {}, true},
      {"attached message, long body", [&] { return outer(long_body); }, {}, false},
      {"streamed size not known, long body",
       [&] {
         MessageSpec m{.subject = "Unknown", .body_text = long_body};
         m.attachments = {{"streamed.bin", {}, chunks_of(pattern(20000, 3), 3000)}};
         return m;
       },
       {},
       false},
      {"another node id", [] { return MessageSpec{.subject = "Shifted"}; }, {}, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    halvoren::testing::TempDir t;
    for (const bool ahead : {false, true}) {
      PstWriter w(t / (ahead ? "ahead.pst" : "writer.pst"));
      w.set_store_display_name("Same");
      auto inbox = w.add_folder({"Inbox"});
      ASSERT_TRUE(inbox);
      std::vector<Bytes> before;  // the pages built for the message before
      // Three messages in a row, since pages are handed back only from the second taken context
      // on.
      for (int i = 0; i < 3; ++i) {
        const MessageSpec m = c.make();
        if (!ahead) {
          ASSERT_TRUE(w.add_message(*inbox, m));
          continue;
        }
        // The id is asked for again before each message, as it has to be the one the very next
        // add_message() will use.
        auto built = prebuild_message_context(m, w.next_message_nid() + c.nid_shift, c.streamed);
        ASSERT_TRUE(built) << built.error().message();
        // Copied before the call because the writer may take the pages out of `built`.
        const std::vector<Bytes> pages = built->pages;
        // `built` is deliberately looked at after this move: what the writer leaves in it is part
        // of what is tested.
        ASSERT_TRUE(w.add_message(*inbox, m, std::move(*built)));
        // Taken when built for this id and these sub-node ids; what the
        // writer is done with is left in it for the caller to free: the
        // pages of the message before (when taken too) and the row's cells.
        // (The pages given back have the message size set in them.)
        const auto sizes = [](const std::vector<Bytes>& p) {
          std::vector<std::size_t> n;
          for (const Bytes& b : p) n.push_back(b.size());
          return n;
        };
        if (c.taken)
          EXPECT_EQ(sizes(built->pages), i == 0 ? std::vector<std::size_t>{} : sizes(before));
        else
          EXPECT_EQ(built->pages, pages);
        EXPECT_FALSE(built->row_cells.empty());
        before = pages;
      }
      ASSERT_TRUE(commit_pst_file(std::move(w).take_writer_parts()));
    }
    EXPECT_EQ(file_bytes(t / "ahead.pst"), file_bytes(t / "writer.pst"));
  }
}

// A write session whose last flush fails: the failure is returned and
// logged as the error event "PstFinishWriteFailed", never dropped.
TEST(WriterFile, AFailedFinishWriteIsLoggedAndReturned) {
  halvoren::testing::TempDir t;
  PstWriter w(t / "store.pst");
  ASSERT_TRUE(w.add_message(kIpmSubtree, MessageSpec{.subject = "One"}));
  ASSERT_TRUE(commit_pst_file(std::move(w).take_writer_parts()));
  // The saved file in memory, behind a stream whose flush fails once armed.
  class FailingFlush final : public halvoren::ndb::ByteStream {
   public:
    // Everything but flush() is passed on to the memory stream. The flag is shared because the
    // file takes ownership of this stream, and the test still has to switch the failure on
    // afterwards.
    FailingFlush(Bytes b, std::shared_ptr<bool> armed) : inner_(std::move(b), true), armed_(std::move(armed)) {}
    IoResult<void> read_exact(std::span<std::uint8_t> out) override { return inner_.read_exact(out); }
    IoResult<void> seek(std::uint64_t offset) override { return inner_.seek(offset); }
    std::uint64_t position() const override { return inner_.position(); }
    std::optional<std::uint64_t> size() const override { return inner_.size(); }
    IoResult<void> write_all(std::span<const std::uint8_t> bytes) override { return inner_.write_all(bytes); }
    IoResult<void> flush() override {
      if (*armed_) return std::unexpected(IoError(IoErrorKind::Other, "No space left on device"));
      return inner_.flush();
    }
    bool writable() const override { return true; }

   private:
    halvoren::ndb::MemoryStream inner_;
    std::shared_ptr<bool> armed_;
  };
  // Stays false while the file is opened and the write session begins, so a flush during those
  // steps goes through and only the finish meets the failure.
  auto armed = std::make_shared<bool>(false);
  auto file = halvoren::ndb::open_unicode_pst_file_for_writing(
      std::make_unique<FailingFlush>(file_bytes(t / "store.pst"), armed));
  ASSERT_TRUE(file) << file.error().message();
  auto lock = halvoren::ndb::begin_pst_write(*file);
  ASSERT_TRUE(lock) << lock.error().message();
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto logger = halvoren::platform::logger();
  // The logger outlives this test, so the sink is taken off again right after the call. Removing
  // the last one is correct only while nothing else has been added in between.
  logger->sinks().push_back(sink);
  *armed = true;
  auto r = finish_pst_write(*lock);
  logger->sinks().pop_back();
  *armed = false;
  // Comes after the sink is removed and the flag cleared, since a failed ASSERT returns at once
  // and would leave both as they were.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No space left on device");
  std::string logged;
  // The lines are joined so that the search does not depend on how many other events were logged
  // along with this one.
  for (const auto& line : sink->last_formatted()) logged += line;
  EXPECT_NE(logged.find("PstFinishWriteFailed message=\"PstFileLock::finish_write failed\" err=\"No space left on device\""),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("[error]"), std::string::npos) << logged;
}
