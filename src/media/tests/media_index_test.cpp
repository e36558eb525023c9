// The media index job: what becomes an item (by name, by content; never an
// attached message), the SHA-256 and size of each, the events it sends,
// what could not be read kept as unreadable lines, cancel, the job as the
// gallery drives it (saved once, then loaded), and the saved file's
// strict reading.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/hashing.hpp"
#include "src/evidence/custody_sink.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/media/media_index.hpp"
#include "src/media/media_index_file.hpp"
#include "src/media/media_index_job.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Bytes past the head come from their index alone (index 4 holds 4 * 7 + 3 = 31), so equal
// arguments give equal bytes and so equal hashes. The head must not be longer than `size`, because
// it is copied over the start without a check.
Bytes filled(std::string_view head, std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::copy(head.begin(), head.end(), b.begin());
  return b;
}
std::string sha(const Bytes& b) { return integrity::sha256_hex(b); }

struct Collected {
  std::vector<MediaIndexProgress> progress;
  std::vector<MediaItem> batched;
  std::optional<MediaIndexDone> done;
  std::optional<std::string> failed;
};

// The callback writes into the local `c` by reference, so the events must have arrived by the time
// build_media_index returns. The default flag is a temporary that lives until the calling
// expression ends, which covers the whole run.
Collected run_index(MediaIndexInput input, const platform::CancelFlag& cancel = {}) {
  Collected c;
  build_media_index(
      input,
      [&](MediaIndexEvent e) {
        if (auto* p = std::get_if<MediaIndexProgress>(&e)) c.progress.push_back(*p);
        // Batches are appended in the order they arrive, so `batched` can be compared with the
        // finished index item by item.
        if (auto* b = std::get_if<MediaIndexBatch>(&e)) c.batched.insert(c.batched.end(), b->items.begin(), b->items.end());
        // The event is taken by value, so the index can be moved out of it instead of copied.
        if (auto* d = std::get_if<MediaIndexDone>(&e)) c.done = std::move(*d);
        if (auto* f = std::get_if<MediaIndexFailed>(&e)) c.failed = f->text;
      },
      cancel);
  return c;
}

// A store with pictures by name, a recording known only by its bytes, a
// text file, an attached message holding a picture, two equal copies and
// a message without a subject.
struct PictureStore {
  // Declared first because `pst` is built from its path, and members are initialised in
  // declaration order.
  halvoren::testing::TempDir dir;
  fs::path pst = dir.path() / "media.pst";
  Bytes jpg = filled("\xFF\xD8\xFF\xE0", 5000);
  // The leading OggS is the only sign of a recording here: the attachment is named data.bin, so
  // its name yields no kind and the content has to decide.
  Bytes ogg = filled("OggS", 3000);
  Bytes text = filled("plain words", 400);
  Bytes png = filled("\x89PNG\r\n\x1A\n", 70000);
  PictureStore() {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    const auto sub = fx.folder("Trips", inbox);
    writer::MessageSpec inner{.subject = "Inner"};
    // This picture sits one level down, inside the message attached to "Holiday". If the walk went
    // into attached messages, the tests would find five items instead of four.
    inner.attachments = {{"inner.jpg", jpg, {}, nullptr}};
    writer::MessageSpec a{.subject = "Holiday", .sender_name = "Ann Example", .delivery_time = 133000000000000000ull};
    // The place in this list is the attachment number the index reports: holiday.JPG is 0 and
    // data.bin is 1. notes.txt and the attached message follow them and must not become items.
    a.attachments = {{"holiday.JPG", jpg, {}, nullptr},
                     {"data.bin", ogg, {}, nullptr},
                     {"notes.txt", text, {}, nullptr},
                     {"forwarded", {}, {}, std::make_shared<writer::MessageSpec>(inner)}};
    fx.message(inbox, a);
    writer::MessageSpec b{.subject = ""};
    // The same bytes under two names: both must be listed, since items are not merged by hash.
    b.attachments = {{"copy1.png", png, {}, nullptr}, {"copy2.png", png, {}, nullptr}};
    fx.message(sub, b);
    // Yields no item but still counts as a message, which makes messages_seen 3: Holiday, the one
    // with the empty subject and this one. The attached "Inner" is not counted.
    fx.message(sub, {.subject = "No attachments"});
    fx.save(pst);
  }
};

TEST(MediaIndex, ItemsOfAWriterBuiltStore) {
  PictureStore store;
  evidence::testing_support::SettledEvidence ev(store.pst);
  MediaIndexInput input;
  input.opener = ev.context.source_opener();
  // Analysis results are matched by content hash, so of the four items only data.bin comes out as
  // analysed.
  input.analysed = {sha(store.ogg)};
  const Collected c = run_index(input);
  // The streamed text is evaluated only when the assertion fails, so the optional is dereferenced
  // only when it holds a value. The same goes for front() on the unreadable list below.
  ASSERT_FALSE(c.failed) << *c.failed;
  ASSERT_TRUE(c.done);
  const MediaIndex& index = c.done->index;
  EXPECT_EQ(index.messages_seen, 3u);
  EXPECT_TRUE(index.unreadable.empty()) << index.unreadable.front();
  struct Want {
    std::string filename, folder, label;
    MediaKind kind;
    const Bytes* bytes;
    std::uint32_t attach;
    bool analysed;
  };
  // The order matters, since the loop compares by position: Inbox before its subfolder Trips, and
  // attachments by number within their message.
  const Want want[] = {
      {"holiday.JPG", "Inbox", "Holiday", MediaKind::Image, &store.jpg, 0, false},
      {"data.bin", "Inbox", "Holiday", MediaKind::Audio, &store.ogg, 1, true},
      {"copy1.png", "Trips", "", MediaKind::Image, &store.png, 0, false},
      {"copy2.png", "Trips", "", MediaKind::Image, &store.png, 1, false},
  };
  // Fatal on purpose: with fewer items than expected, the loop below would index past the end.
  ASSERT_EQ(index.items.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const MediaItem& it = index.items[i];
    SCOPED_TRACE(want[i].filename);
    EXPECT_EQ(it.filename, want[i].filename);
    EXPECT_EQ(it.folder_name, want[i].folder);
    EXPECT_EQ(it.kind, want[i].kind);
    EXPECT_EQ(it.attach, want[i].attach);
    EXPECT_EQ(it.bytes, want[i].bytes->size());
    EXPECT_EQ(it.sha256, sha(*want[i].bytes));
    EXPECT_EQ(it.analysed, want[i].analysed);
  }
  EXPECT_EQ(index.items[0].message_label, "Holiday");
  EXPECT_EQ(index.items[0].sender, "Ann Example");
  EXPECT_EQ(index.items[0].sent_filetime, 133000000000000000ll);
  EXPECT_EQ(index.items[2].sha256, index.items[3].sha256);
  // node_id stands for the message, not the attachment. holiday.JPG and data.bin share one and
  // differ only in `attach`, while copy1.png lies in another message.
  EXPECT_EQ(index.items[0].node_id, index.items[1].node_id);
  EXPECT_NE(index.items[0].node_id, index.items[2].node_id);
  // The batches carried every item; progress began at 0 of 3 and ended at 3 of 3.
  EXPECT_EQ(c.batched, index.items);
  ASSERT_GE(c.progress.size(), 2u);
  EXPECT_EQ(c.progress.front().done, 0u);
  EXPECT_EQ(c.progress.front().total, 3u);
  EXPECT_EQ(c.progress.back().done, 3u);
  // data.bin is the 1 audio item, and holiday.JPG with the two copies makes 3 images. One of the 4
  // is analysed, which leaves 3.
  EXPECT_EQ(summarize_media_counts(index),
            "4 media attachments across 3 messages \u00B7 1 audio, 3 image, 0 video \u00B7 3 not yet analysed");
}

TEST(MediaIndex, ACancelledJobSendsNoIndex) {
  PictureStore store;
  evidence::testing_support::SettledEvidence ev(store.pst);
  MediaIndexInput input;
  input.opener = ev.context.source_opener();
  platform::CancelFlag cancel;
  // Set before the run starts, so the outcome does not depend on timing.
  cancel.cancel();
  const Collected c = run_index(input, cancel);
  // A cancelled run ends without a closing event, neither done nor failed. The caller has to know
  // of the cancel itself and must not wait for either.
  EXPECT_FALSE(c.done);
  EXPECT_FALSE(c.failed);
  EXPECT_TRUE(c.batched.empty());
}

// A source whose folders, messages and attachments fail where told.
class FaultySource final : public evidence::EvidenceSource {
 public:
  struct Att {
    std::string name;
    Bytes bytes;
    // Handed on in the attachment list by open_message, so this failure is known before any stream
    // is opened.
    std::optional<std::string> not_read;  // listed as not read
    bool stream_fails = false;             // its bytes fail after the first block
  };
  struct Msg {
    std::uint64_t id;
    std::string subject;
    // Makes open_message fail although the row of the message was listed.
    bool fails = false;
    std::vector<Att> atts;
  };
  struct Folder {
    std::string name;
    bool unreadable = false;
    std::vector<Msg> msgs;
  };
  // The loop variable hides the parameter of the same name and runs over `data_`, because the
  // parameter has already been moved from.
  explicit FaultySource(std::vector<Folder> f) : data_(std::move(f)) {
    top_.name = "Top";
    // size() is read before the new entry is added, so the third value is 1 for the first folder
    // and 2 for the second. `folders_` keeps the order of `data_`, which lets rows() use one index
    // for both.
    for (const auto& f : data_) folders_.push_back(evidence::SourceFolder{f.name, 0, folders_.size() + 1, {}, {}});
  }
  evidence::SourceKind kind() const override { return evidence::SourceKind::LooseFolder; }
  const evidence::SourceTop& top_folder() const override { return top_; }
  const std::vector<evidence::SourceFolder>& folders() const override { return folders_; }
  std::unique_ptr<evidence::SourceRows> rows(std::size_t folder) override {
    struct Rows : evidence::SourceRows {
      // Points into `data_` of the source, so the source must outlive the rows it hands out.
      const Folder* f;
      bool given = false;
      // Everything comes in a single batch, whatever number of rows is asked for, and `done` is
      // set at once. A further call gets an empty batch that is also done.
      evidence::SourceRowBatch next(std::size_t) override {
        evidence::SourceRowBatch b;
        b.done = true;
        if (given) return b;
        given = true;
        // An unreadable folder gives a reason and no rows, so its messages are never seen and
        // cannot be counted.
        if (f->unreadable) b.not_read = "the contents table did not read";
        else
          for (const Msg& m : f->msgs) b.rows.push_back(evidence::SourceRow{.id = m.id, .subject = m.subject});
        return b;
      }
    };
    auto r = std::make_unique<Rows>();
    r->f = &data_[folder];
    return r;
  }
  const Msg* find(std::uint64_t id) const {
    for (const auto& f : data_)
      for (const auto& m : f.msgs)
        if (m.id == id) return &m;
    return nullptr;
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_message(std::uint64_t id) override {
    const Msg* m = find(id);
    // An unknown id fails in the same way as a message marked to fail. The text "bad block" turns
    // up again in the unreadable line the test expects.
    if (!m || m->fails)
      return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "bad block"}}));
    reading_pane::MessageSource s;
    for (const Att& a : m->atts) {
      reading_pane::SourceAttachment sa;
      sa.name = a.name;
      sa.size = a.bytes.size();
      sa.not_read = a.not_read;
      s.attachments.push_back(sa);
    }
    return s;
  }
  // The id must be one that find() knows, as its result is used unchecked. An index past the last
  // attachment throws from at().
  std::expected<evidence::AttachmentStream, evidence::EvidenceError> open_attachment(std::uint64_t message,
                                                                                     std::size_t index) override {
    const Att& a = find(message)->atts.at(index);
    evidence::AttachmentStream s;
    s.name = a.name;
    // Shared, so that copies of `next` continue one position instead of each starting again, and
    // so that the lambda can count without being mutable.
    auto step = std::make_shared<int>(0);
    // The bytes are captured by value, so the stream does not lean on the source. For 100 bytes
    // the calls give 20, then the other 80, then an empty block that marks the end.
    s.next = [bytes = a.bytes, fails = a.stream_fails, step]() -> std::expected<Bytes, evidence::EvidenceError> {
      const int n = (*step)++;
      if (n == 0) return Bytes(bytes.begin(), bytes.begin() + std::min<std::size_t>(20, bytes.size()));
      // Reached from the second call on. The first 20 bytes have been delivered by then, so the
      // failure strikes in the middle of hashing rather than at opening.
      if (fails) return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "block cut"}}));
      // With 20 bytes or fewer the first call has delivered everything, and this one falls through
      // to the empty block.
      if (n == 1 && bytes.size() > 20) return Bytes(bytes.begin() + 20, bytes.end());
      return Bytes{};
    };
    return s;
  }
  std::expected<reading_pane::MessageSource, evidence::EvidenceError> open_attached_message(std::uint64_t,
                                                                                           std::size_t) override {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "none"}}));
  }

 private:
  std::vector<Folder> data_;
  evidence::SourceTop top_;
  std::vector<evidence::SourceFolder> folders_;
};

TEST(MediaIndex, WhatCannotBeReadBecomesUnreadableLines) {
  const Bytes jpg = filled("\xFF\xD8\xFF\xE1", 100);
  // One fault for each level: a folder whose list fails, a message that fails to open, an
  // attachment listed as not read and one whose stream breaks off. good.jpg stands beside them to
  // show that the walk goes on.
  const std::vector<FaultySource::Folder> folders = {
      {"Lost", true, {}},
      {"Mail",
       false,
       {{1, "Broken", true, {}},
        {2, "Mixed", false,
         {{"good.jpg", jpg, {}, false},
          {"gone.png", {}, "its data block did not read", false},
          {"cut.gif", filled("GIF89a", 100), {}, true}}}}},
  };
  MediaIndexInput input;
  // The folders are copied into the opener, and each call builds a fresh source from them.
  input.opener = [folders]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    return std::make_unique<FaultySource>(folders);
  };
  const Collected c = run_index(input);
  ASSERT_TRUE(c.done);
  const MediaIndex& index = c.done->index;
  // cut.gif is missing although its name and first block show a picture: without all its bytes
  // there is no hash, so it becomes an unreadable line instead of an item.
  ASSERT_EQ(index.items.size(), 1u);
  EXPECT_EQ(index.items[0].filename, "good.jpg");
  EXPECT_EQ(index.items[0].sha256, sha(jpg));
  // In walk order, each line naming the path down to the failure (folder, message, attachment) and
  // the reader's own text where there is one.
  const std::vector<std::string> want = {
      "Lost (message list unreadable - its attachments were NOT examined)",
      "Mail: Broken (message unreadable: bad block - its attachments were NOT examined)",
      "Mail: Mixed: gone.png (attachment unreadable: its data block did not read - NOT examined)",
      "Mail: Mixed: cut.gif (attachment unreadable: block cut - NOT examined)",
  };
  EXPECT_EQ(index.unreadable, want);
  // "Broken" counts as seen because its row was listed. Whatever "Lost" holds is unknown and adds
  // nothing.
  EXPECT_EQ(index.messages_seen, 2u);
  // All four kinds of failure add up to one number here, so a short list is not mistaken for a
  // complete one.
  EXPECT_TRUE(summarize_media_counts(index).ends_with(
      " \u00B7 4 locations COULD NOT BE READ, so this list may be incomplete"));
}

TEST(MediaIndex, EvidenceThatDoesNotOpenFails) {
  MediaIndexInput input;
  input.opener = []() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", "no header"}}));
  };
  const Collected c = run_index(input);
  EXPECT_FALSE(c.done);
  ASSERT_TRUE(c.failed);
  // With no source there is nothing to walk, so the whole job fails instead of ending with an
  // empty index and an unreadable line.
  EXPECT_EQ(*c.failed, "open archive: no header");
}

// The job as the gallery runs it: started on the board, drained each
// frame; the finished index is saved and the next start takes it from the
// file without a walk.
void drain(MediaIndexJob& job) {
  // update() has to be called for the job to move on. The bound allows at least 60 seconds; after
  // that the function returns with the job still indexing, and the checks of the caller fail
  // instead of the test hanging.
  for (int i = 0; i < 60000 && job.indexing(); ++i) {
    job.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(MediaIndexJob, SavedOnceThenLoaded) {
  PictureStore store;
  halvoren::testing::TempDir appdata;
  // Set before the first start, so that the saved index lands in the temporary folder and not
  // among the user's own data.
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", appdata.path().string());
  evidence::testing_support::SettledEvidence ev(store.pst);
  MediaIndexJob job;
  job.start(ev.context, &ev.board, nullptr);
  // True directly after start(), before any update(), so a drain loop does not end before it has
  // begun.
  EXPECT_TRUE(job.indexing());
  drain(job);
  ASSERT_TRUE(job.index()) << job.status().text();
  EXPECT_EQ(job.index()->items.size(), 4u);
  EXPECT_EQ(job.status().text(), summarize_media_counts(*job.index()));
  // The items shown while the walk runs are dropped once the finished index holds them.
  EXPECT_TRUE(job.live_items().empty());
  // Computed afresh from the evidence file, which shows that the saved path can be found again
  // without the job.
  auto fp = checkpoints::evidence_fingerprint(store.pst);
  ASSERT_TRUE(fp);
  const auto path = checkpoints::media_index_path(*fp);
  ASSERT_TRUE(path && fs::exists(*path));
  const MediaIndex first = *job.index();

  MediaIndexJob again;
  // A new job with other analysis results: the hash of the PNG now counts as analysed, which the
  // first start did not know.
  again.start(ev.context, &ev.board, nullptr, {{sha(store.png)}, true});
  drain(again);
  ASSERT_TRUE(again.index());
  ASSERT_EQ(again.index()->items.size(), first.items.size());
  for (std::size_t i = 0; i < first.items.size(); ++i) {
    // Only the flag may differ from the first run: it turns true for copy1.png and copy2.png and
    // stays false for the other two.
    MediaItem want = first.items[i];
    want.analysed = want.sha256 == sha(store.png);  // recomputed from this start's analysis results
    EXPECT_EQ(again.index()->items[i], want);
  }
  EXPECT_EQ(again.index()->unreadable, first.unreadable);
}

// The custody lines of a walk: its start with the evidence path and its
// end with the counts; a saved index taken again writes none, nor does a
// cancelled walk its end.
TEST(MediaIndexJob, CustodyLinesOfAWalk) {
  PictureStore store;
  halvoren::testing::TempDir dir;
  // The custody log read back below lies under this folder, so it holds lines of this test only.
  halvoren::testing::ScopedEnv appdata("APPDATA", dir.path().string());
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", (dir.path() / "local").string());
  ASSERT_TRUE(integrity::load_or_create_custody_signing_key().has_value());
  evidence::testing_support::SettledEvidence ev(store.pst);
  evidence::CustodySink sink("0123456789abcdef", "examiner");
  // Used twice: bound to the sink here, and as the name of the log file further down.
  const std::string key(64, 'a');
  ASSERT_TRUE(sink.bind(ev.context.generation(), key, store.pst.string()));
  MediaIndexJob job;
  job.start(ev.context, &ev.board, &sink);
  drain(job);
  ASSERT_TRUE(job.index());
  MediaIndexJob again;  // takes the saved index
  again.start(ev.context, &ev.board, &sink);
  drain(again);
  ASSERT_TRUE(again.index());
  MediaIndexJob cancelled;
  // Passes false where the start before it went by the default and took the saved index. This one
  // may walk the evidence again, which explains a possible further BEGIN line.
  cancelled.start(ev.context, &ev.board, &sink, {{}, false});
  cancelled.cancel();
  drain(cancelled);
  // Must come before the log is opened, or lines still waiting in the sink would be missed.
  sink.flush();
  std::ifstream in(dir.path() / "Halvoren" / "chain-of-custody" / (key + ".log"));
  std::vector<std::string> media;
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> f = halvoren::testing::tab_fields(line);
    // Field 2 is the event name and field 7 its details. The size is tested first, as a shorter
    // line has no field 7.
    if (f.size() == 8 && f[2].starts_with("MEDIA")) media.push_back(f[2] + " " + f[7]);
  }
  // The cancelled job may have begun its walk before it saw the cancel.
  ASSERT_GE(media.size(), 2u);
  EXPECT_EQ(media[0], "MEDIA_INDEX_BEGIN scope=whole-archive");
  EXPECT_EQ(media[1], "MEDIA_INDEX_DONE items=4 unreadable=0");
  // Any further line can only be the cancelled job's BEGIN. A second DONE would mean that a
  // cancelled or a loaded index was recorded as a finished walk.
  for (std::size_t i = 2; i < media.size(); ++i) EXPECT_EQ(media[i], "MEDIA_INDEX_BEGIN scope=whole-archive");
  EXPECT_EQ(cancelled.status().text(), "Media indexing was cancelled; nothing was kept.");
}

// A worker that throws (a fault of its own) ends with the failure text, and
// indexing can start again.
TEST(MediaIndexJob, AWorkerThatStopsUnexpectedlyFails) {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", dir.path().string());
  shell::JobBoard board;
  MediaIndexInput input;
  input.opener = []() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    // Thrown, not returned as an error, so it passes by the "open archive" failure text and has to
    // be caught around the whole worker.
    throw std::runtime_error("a fault of the worker");
  };
  MediaIndexJob job;
  // start_input takes a ready input, which lets the test supply its own opener without an evidence
  // context.
  job.start_input(shell::JobPlace{&board, 0, kMediaIndexJobFeature}, input, nullptr, false, "x");
  drain(job);
  EXPECT_FALSE(job.index());
  EXPECT_EQ(job.status().text(),
            "Media index FAILED: the media index worker stopped unexpectedly. Nothing was examined - this is not a "
            "finding that the archive holds no recordings.");
  // A source without folders is a success with zero items, and its status text must differ from
  // that of the failure above.
  input.opener = []() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    return std::make_unique<FaultySource>(std::vector<FaultySource::Folder>{});
  };
  job.start_input(shell::JobPlace{&board, 0, kMediaIndexJobFeature}, input, nullptr, false, "x");
  EXPECT_TRUE(job.indexing());
  drain(job);
  ASSERT_TRUE(job.index());
  EXPECT_EQ(job.status().text(),
            "0 media attachments across 0 messages \u00B7 0 audio, 0 image, 0 video \u00B7 0 not yet analysed");
}

TEST(MediaIndexJob, NothingOpenIsRefusedAndAFailedStartCanBeRepeated) {
  evidence::EvidenceContext nothing;
  MediaIndexJob job;
  job.start(nothing, nullptr, nullptr);
  // Refused within start() itself: no worker runs and no drain is needed.
  EXPECT_FALSE(job.indexing());
  EXPECT_EQ(job.status().text(), "Open a PST or OST archive first.");

  // Without a board the job cannot run: a failure text, and a new start is taken.
  PictureStore store;
  evidence::testing_support::SettledEvidence ev(store.pst);
  // The same job object is used for all three starts, so neither the refusal nor the failure may
  // leave it marked as running.
  job.start(ev.context, nullptr, nullptr);
  drain(job);
  EXPECT_FALSE(job.index());
  EXPECT_EQ(job.status().text(),
            "Media index FAILED: no job board. Nothing was examined - this is not a finding that the archive holds "
            "no recordings.");
  job.start(ev.context, &ev.board, nullptr);
  EXPECT_TRUE(job.indexing());
  drain(job);
  EXPECT_TRUE(job.index());
}

// The saved file: written compactly, read back the same; strict reading.
MediaIndex sample_index() {
  MediaIndex index;
  MediaItem a;
  a.node_id = 0x200000000024ull;  // a row id above 32 bits
  a.attach = 3;
  // Negative, to show that the time keeps its sign through the file.
  a.sent_filetime = -5;
  // The quotes here and the line break in the label must be escaped in the file and come back
  // unchanged.
  a.sender = "Ann \"A\" Example";
  a.folder_name = "Inbox";
  a.message_label = "Trip\nphotos";
  a.filename = "IMG_0001.JPG";
  a.kind = MediaKind::Image;
  a.bytes = 123456;
  a.sha256 = std::string(64, 'a');
  // Differs from `a` in kind, hash and flag only, so the edits in the reading test can aim at one
  // item: a null hash, "AudioTranscode" and a true flag occur in `b` alone.
  MediaItem b = a;
  b.kind = MediaKind::AudioTranscode;
  b.sha256.reset();
  b.analysed = true;
  index.items = {a, b};
  index.unreadable = {"Lost (message list unreadable - its attachments were NOT examined)"};
  index.messages_seen = 7;
  return index;
}

TEST(SavedMediaIndex, RoundTripAndStrictReading) {
  SavedMediaIndex s;
  // The last member is the optional full hash, left empty here.
  s.fingerprint = {1234, 55, std::string(64, 'b'), std::nullopt};
  s.source_path = "/cases/a.pst";
  s.created_at_ms = 99;
  s.index = sample_index();
  const std::string text = saved_media_index_json(s);
  // The first blank of the whole text must be the one behind "Ann" in the sender. This holds only
  // while no value written before it contains a space, so a change to the sample path or field
  // order can break it.
  EXPECT_EQ(text.find_first_of(" \n"), text.find("Ann") + 3);  // no blanks but inside strings
  auto back = parse_saved_media_index(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->index, s.index);
  EXPECT_EQ(back->fingerprint, s.fingerprint);

  // Changes the first match only, so an edit of `attach` hits item `a`. If the text is not found,
  // replace() throws at npos and the test ends there instead of trying an unchanged record.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    const auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    t.replace(at, from.size(), to);
    return t;
  };
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  // Unknown fields and a missing hash are accepted; wrong types, missing required fields, repeats
  // and values out of range are not. 4294967296 is 2 to the power of 32, one more than a 32-bit
  // number can hold. A repeated field is refused even when both values agree.
  const Case cases[] = {
      {"an extra field in an item", replace("\"attach\":3", "\"attach\":3,\"extra\":[1,2]"), true},
      {"sha256 missing", replace(",\"sha256\":null", ""), true},
      {"blanks between tokens", replace("{\"format_version\"", "{ \n \"format_version\""), true},
      {"analysed missing", replace(",\"analysed\":true", ""), false},
      {"kind outside the four", replace("\"AudioTranscode\"", "\"Picture\""), false},
      {"attach above 32 bits", replace("\"attach\":3", "\"attach\":4294967296"), false},
      {"bytes negative", replace("\"bytes\":123456", "\"bytes\":-1"), false},
      {"a field twice", replace("\"attach\":3", "\"attach\":3,\"attach\":3"), false},
      {"sha256 a number", replace("\"sha256\":null", "\"sha256\":5"), false},
      {"messages_seen missing", replace(",\"messages_seen\":7", ""), false},
      {"text after the record", text + "x", false},
      {"cut short", text.substr(0, text.size() / 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_saved_media_index(c.text).has_value(), c.readable) << c.what;
}

TEST(SavedMediaIndex, LoadKeepsDeletesOrIgnoresByWhatTheFileHolds) {
  halvoren::testing::TempDir appdata;
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", appdata.path().string());
  const checkpoints::EvidenceFingerprint fp{4096, 1, std::string(64, 'c'), std::nullopt};
  ASSERT_TRUE(save_media_index(fp, "/x.pst", sample_index()));
  const auto path = *checkpoints::media_index_path(fp);
  // No temporary file may stay behind beside the finished one.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // The same evidence with another modification time (a copy) loads it.
  auto copy = fp;
  copy.mtime_ms = 777;
  // Loaded twice in a row: a successful load leaves the file in place.
  ASSERT_TRUE(load_media_index(copy));
  EXPECT_EQ(*load_media_index(copy), sample_index());
  // A full hash that differs: another evidence state, deleted.
  auto other = fp;
  other.sha256 = std::string(64, 'd');
  auto with_hash = fp;
  with_hash.sha256 = std::string(64, 'e');
  // Lands on the same path as the first save, since neither the modification time nor the full
  // hash is part of it. The file now says 'e' while `other` asks for 'd', and both hashes being
  // present is what makes the mismatch certain.
  ASSERT_TRUE(save_media_index(with_hash, "/x.pst", sample_index()));
  EXPECT_FALSE(load_media_index(other));
  EXPECT_FALSE(fs::exists(path));

  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The stream is a temporary that closes at the end of the statement, so the bytes are on file
  // before the next load. Opening it also discards the old content.
  auto write = [&](const std::string& t) { std::ofstream(path, std::ios::binary) << t; };
  // Needed again because the load above deleted the file.
  ASSERT_TRUE(save_media_index(fp, "/x.pst", sample_index()));
  const std::string good = read();
  // Version 3: deleted.
  std::string v3 = good;
  // 18 is the length of the text being replaced, quotes and colon included.
  v3.replace(v3.find("\"format_version\":4"), 18, "\"format_version\":3");
  write(v3);
  EXPECT_FALSE(load_media_index(fp));
  EXPECT_FALSE(fs::exists(path));
  // Cut short, or an item without `analysed`: ignored and left in place.
  for (const std::string& damaged : {good.substr(0, good.size() - 10),
                                     [&] {
                                       std::string t = good;
                                       // 17 is the length of the erased text with its leading
                                       // comma. It hits the first item, the only one whose flag is
                                       // false.
                                       t.erase(t.find(",\"analysed\":false"), 17);
                                       return t;
                                     }()}) {
    write(damaged);
    EXPECT_FALSE(load_media_index(fp));
    // Compared byte for byte: a file that cannot be read is neither deleted, as the older version
    // was, nor repaired.
    EXPECT_EQ(read(), damaged);
  }
}

TEST(SavedMediaIndex, NoLocalDataFolderIsSaidSo) {
  // All three variables are taken away so that no data folder can be derived from any of them. The
  // error names LOCALAPPDATA all the same.
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", std::nullopt);
  halvoren::testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  halvoren::testing::ScopedEnv home("HOME", std::nullopt);
  const auto saved = save_media_index({1, 1, std::string(64, 'a'), std::nullopt}, "/x", sample_index());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "LOCALAPPDATA not set");
}

}  // namespace
}  // namespace halvoren::media
