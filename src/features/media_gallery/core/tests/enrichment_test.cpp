// "Analyse all media" without the window: what is pending and the control
// row's counts; the start's checks and texts in order; the run's events
// (progress, results kept in the store, failure lines, the end texts, a
// worker that vanished); and the worker itself on a writer-built store and
// on a folder of loose messages, with the vision engine's test stand-in:
// each item re-read by its identity and checked against its SHA-256, the
// stop flag read before each item, and the job's cancel ending the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/process_tree.hpp"
#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/features/media_gallery/core/enrichment.hpp"
#include "src/local_ai/tests/vision_stand_in_setup.hpp"
#include "src/local_ai/vision/describe.hpp"
#include "src/media/media_index_job.hpp"

namespace halvoren::media_gallery {
namespace {

namespace fs = std::filesystem;
using media::MediaItem;
using media::MediaKind;

// Fields not given here keep their defaults, so a test that needs a node id or an attachment place
// sets it on its own copy.
MediaItem item(std::string name, MediaKind kind, std::optional<std::string> sha) {
  MediaItem it;
  it.filename = std::move(name);
  it.kind = kind;
  it.sha256 = std::move(sha);
  return it;
}

std::vector<std::string> names(const std::vector<MediaItem>& items) {
  std::vector<std::string> out;
  for (const auto& it : items) out.push_back(it.filename);
  return out;
}

// The tests below pick from this list by position. It holds two pictures of one digest, one
// picture without a digest, and both audio kinds, so that grouping by digest and by kind can be
// told apart.
const std::vector<MediaItem> kItems = {
    item("memo.wav", MediaKind::Audio, "a1"),   item("photo.jpg", MediaKind::Image, "b2"),
    item("copy.jpg", MediaKind::Image, "b2"),   item("nohash.png", MediaKind::Image, std::nullopt),
    item("clip.mp4", MediaKind::Video, "c3"),   item("voice.amr", MediaKind::AudioTranscode, "d4"),
};

TEST(Enrichment, PendingItemsAndTheControlRowsCounts) {
  struct Case {
    std::set<std::string> analysed;
    std::vector<std::string> pending;
    // The three counts are all files, analysed and awaiting. With b2 stored, both pictures of that
    // digest are analysed, which leaves 4 awaiting: the three queued and nohash.png. An item
    // without a digest is therefore counted as awaiting although it is not queued, and the second
    // and third numbers still add up to the first.
    AnalysisCounts counts;
  } cases[] = {
      // Nothing stored: every item with a digest, in order; two items of one
      // digest both queued; the item without a digest never.
      {{}, {"memo.wav", "photo.jpg", "copy.jpg", "clip.mp4", "voice.amr"}, {6, 0, 6}},
      {{"b2"}, {"memo.wav", "clip.mp4", "voice.amr"}, {6, 2, 4}},
      {{"a1", "b2", "c3", "d4"}, {}, {6, 5, 1}},
      {{"zz"}, {"memo.wav", "photo.jpg", "copy.jpg", "clip.mp4", "voice.amr"}, {6, 0, 6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(pending_enrichment(kItems, c.analysed)), c.pending);
    EXPECT_EQ(analysis_counts(kItems, c.analysed), c.counts);
  }
  // An AudioTranscode item is kept along with plain Audio, so voice.amr stays in the list.
  EXPECT_EQ(names(keep_audio_items(kItems)), (std::vector<std::string>{"memo.wav", "voice.amr"}));
  EXPECT_EQ(analysis_counts_text({6, 2, 4}).text(),
            "6 files \u00B7 2 analysed \u00B7 4 awaiting analysis. Analysis stays on this computer; completed work is "
            "saved.");
}

// Each row gives plan_enrichment one situation and compares the queue, the status, the notice and
// the setup offer. The rows for a missing index and a missing store are given all engines, so that
// the text they get can only come from the check they are named after.
TEST(Enrichment, TheStartsChecksInOrder) {
  const local_ai::SpeechEngineSetup speech{local_ai::SpeechBackEnd::PocketSphinx, "/usr/bin/pocketsphinx", "/m"};
  const local_ai::VisionEngineSetup vision{"/v/llama-server", "/v/m.bin", "/v/p.bin"};
  // The last field is the reason the converter is missing. It stays empty where a converter path
  // is given and turns up in the notice where it is not.
  const EnrichmentEngines all{speech, vision, fs::path("/usr/bin/ffmpeg"), ""};
  const EnrichmentEngines no_vision{speech, std::nullopt, fs::path("/usr/bin/ffmpeg"), ""};
  const EnrichmentEngines none{std::nullopt, std::nullopt, std::nullopt, "ffmpeg was not found"};
  const EnrichmentEngines no_converter{speech, vision, std::nullopt, "ffmpeg was not found"};
  // One image and one video, both with a digest, make the 2 in the vision model's text.
  const std::vector<MediaItem> pictures = {kItems[1], kItems[4]};
  // The queue is empty here because the item cannot be queued, yet the status is the same as when
  // everything is stored.
  const std::vector<MediaItem> only_unhashed = {kItems[3]};
  const std::vector<MediaItem> recordings = {kItems[0]};
  struct Case {
    const char* what;
    // A pointer, so that a row can tell an index that was never built (null) from one that has
    // nothing left to do.
    const std::vector<MediaItem>* index;
    std::set<std::string> analysed;
    std::optional<std::string> no_store;
    EnrichmentEngines engines;
    std::vector<std::string> queue;
    // A row that stops after its status expects an empty notice and no setup offer. In the row
    // where recordings go on, the notice's 3 is photo.jpg, copy.jpg and clip.mp4: nohash.png is
    // not pending and so is not counted.
    std::string status, notice;
    bool offer = false;
  } cases[] = {
      {"no index", nullptr, {}, std::nullopt, all, {}, "Run the media index first so there is something to enrich."},
      {"no store", &kItems, {}, std::string("the evidence is not hashed yet"), all, {},
       "There is no transcript store for this evidence (the evidence is not hashed yet), so results could not be kept. "
       "Nothing was analysed."},
      {"all stored", &kItems, {"a1", "b2", "c3", "d4"}, std::nullopt, all, {},
       "Every media attachment in this archive has already been analysed."},
      {"only items without a digest", &only_unhashed, {}, std::nullopt, all, {},
       "Every media attachment in this archive has already been analysed."},
      {"pictures without the vision model", &pictures, {}, std::nullopt, no_vision, {},
       "2 image or video attachments need the vision model, which is not installed. Nothing was analysed - that is NOT "
       "a finding about what they contain.", "", true},
      {"recordings go on without it", &kItems, {}, std::nullopt, no_vision, {"memo.wav", "voice.amr"},
       "Enriching 2 media attachments. This runs in the background and can be stopped and resumed.",
       "3 image or video attachments need the vision model, which is not installed. Transcribing 2 audio attachments "
       "now.", true},
      {"no engine at all", &recordings, {}, std::nullopt, none, {},
       "Neither the speech-to-text nor the vision runtime is installed, so NOTHING was analysed. That is not a finding "
       "about the media."},
      {"a missing converter does not stop it", &kItems, {"a1"}, std::nullopt, no_converter,
       {"photo.jpg", "copy.jpg", "clip.mp4", "voice.amr"},
       "Enriching 4 media attachments. This runs in the background and can be stopped and resumed.",
       "Media converter unavailable: ffmpeg was not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const EnrichmentPlan plan = plan_enrichment(c.index, c.analysed, c.no_store, c.engines);
    EXPECT_EQ(names(plan.queue), c.queue);
    // The status is optional, so the row ends here when there is none, before the line below
    // dereferences it.
    ASSERT_TRUE(plan.status);
    EXPECT_EQ(plan.status->text(), c.status);
    EXPECT_EQ(plan.notice.text(), c.notice);
    EXPECT_EQ(plan.offer_setup, c.offer);
  }
}

// One run is fed its events by hand, with no worker: a progress, a result that is saved, a result
// whose save fails and an item that could not be analysed. Its counter and failure lines then seed
// a separate run for each way of ending.
TEST(Enrichment, EventsKeepResultsListFailuresAndEndTheRun) {
  checkpoints::TranscriptStore store;
  std::vector<std::string> marked;
  bool save_fails = false;
  ResultSink sink;
  sink.store = &store;
  // The flag is captured by reference, so that saving can be made to fail between two events of
  // the same run.
  sink.save = [&](const checkpoints::TranscriptStore&) -> std::expected<void, std::string> {
    if (save_fails) return std::unexpected(std::string("disk full"));
    return {};
  };
  sink.mark_analysed = [&](const std::string& sha) { marked.push_back(sha); };
  EnrichmentRun run;
  run.total = 3;
  handle_analysis_event(run, AnalysisProgress{"memo.wav", 0, 3}, sink);
  // The event carries how many items are done, 0, while the text counts the item in progress,
  // hence 1 of 3.
  EXPECT_EQ(enrichment_progress_text(run).text(), "Analysing memo.wav (1 of 3)");
  MediaItem memo = kItems[0];
  memo.node_id = 2097188;
  handle_analysis_event(run, AnalysisItemDone{std::string("call me"), "pocketsphinx", "en-us", memo}, sink);
  ASSERT_EQ(store.entries.count("a1"), 1u);
  // The result is stored under the item's digest, not its name or node, which is how a later plan
  // finds it.
  const auto& e = store.entries.at("a1");
  EXPECT_EQ(std::tie(e.node_id, e.filename, e.text, e.engine, e.model),
            std::make_tuple(2097188u, std::string("memo.wav"), std::string("call me"), std::string("pocketsphinx"),
                            std::string("en-us")));
  EXPECT_GT(e.created_at_ms, 0u);
  save_fails = true;
  // When the save fails, the entry stays in the loaded store, the item is counted and marked, and
  // a failure line is added as well.
  handle_analysis_event(run, AnalysisItemDone{std::string("a photo"), "e", "m", kItems[1]}, sink);
  // An error in place of a text adds a failure line only: the item is neither counted nor marked,
  // and so stays pending.
  handle_analysis_event(run, AnalysisItemDone{std::unexpected(std::string(kDiffersFromIndex)), "", "", kItems[4]}, sink);
  EXPECT_EQ(run.analysed, 2u) << "a result not saved is still counted";
  EXPECT_EQ(marked, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(store.entries.count("b2"), 1u) << "it stays in the loaded store";
  // Two failures stand beside two analysed items in a run of three, because photo.jpg is in both:
  // it was analysed but not saved.
  EXPECT_EQ(run.failures, (std::vector<std::string>{
                              "photo.jpg: analysed but NOT saved (disk full) - it will be re-run next time",
                              "clip.mp4: the attachment differs from the indexed one; not analysed"}));
  struct End {
    AnalysisEvent event;
    bool failures;
    std::string status;
  } ends[] = {
      {AnalysisStopped{1, 3}, true,
       "Enrichment STOPPED at 1 of 3. Everything already analysed is saved - starting again resumes from here."},
      {AnalysisFinished{3}, true,
       "Enrichment finished: 2 media attachments analysed. 2 could NOT be analysed and are listed in the MEDIA panel. "
       "Those are not empty results."},
      {AnalysisFinished{3}, false, "Enrichment finished: 3 media attachments analysed."},
      {AnalysisRunFailed{"vision engine would not start: x"}, true,
       "Enrichment FAILED: vision engine would not start: x. Anything already analysed is saved."},
  };
  // Every ending gets a run of its own, since the event overwrites the status and drops the stop
  // flag.
  for (const auto& end : ends) {
    EnrichmentRun r;
    // The counter is 2 in each of these runs. The finish with failures prints that 2, while the
    // finish without failures prints the 3 its event carries.
    r.analysed = run.analysed;
    r.failures = run.failures;
    // The flag is set beforehand so that the last check shows the event letting go of it.
    r.stop = std::make_shared<std::atomic<bool>>(false);
    if (!end.failures) r.failures.clear();
    handle_analysis_event(r, end.event, sink);
    EXPECT_EQ(r.status.text(), end.status);
    EXPECT_FALSE(r.running());
    EXPECT_FALSE(r.stop);
  }
}

TEST(Enrichment, ARunThatEndsWithoutItsLastEventFails) {
  EnrichmentRun run;
  // No board: the job's channel holds the board's JobFailed and closes.
  run.job = shell::JobPlace{nullptr, 1, kEnrichJobFeature}.start<AnalysisEvent>(
      kEnrichJobName, [](auto&, const platform::CancelFlag&) {});
  // An empty sink will do, as neither job in this test sends a result to keep.
  EXPECT_TRUE(drain_enrichment(run, {}));
  EXPECT_FALSE(run.running());
  EXPECT_EQ(run.status.text(),
            "Enrichment FAILED: the enrichment worker stopped unexpectedly. Anything already analysed is saved.");
  // A worker that returned without its last event, too.
  shell::JobBoard board;
  run.job = shell::JobPlace{&board, 1, kEnrichJobFeature}.start<AnalysisEvent>(
      kEnrichJobName, [](auto& tx, const platform::CancelFlag&) { tx.send(AnalysisProgress{"a.jpg", 0, 2}); });
  // The job has to be over before the single drain below, which must find both the progress event
  // and the closed channel.
  ASSERT_TRUE(board.wait_all(std::chrono::seconds(10)));
  // The first half left the same text behind. Without this reset the last check would pass even if
  // the second drain set nothing.
  run.status = {};
  EXPECT_TRUE(drain_enrichment(run, {}));
  // The progress event had named a.jpg as the current item, and the failed end clears it again.
  EXPECT_EQ(run.current, "");
  EXPECT_EQ(run.status.text(),
            "Enrichment FAILED: the enrichment worker stopped unexpectedly. Anything already analysed is saved.");
}

using StandIn = halvoren::testing::VisionStandIn;

// Makes a real media file by running the system's ffmpeg and returns its bytes. A missing program
// and a failed command both give nullopt, on which the callers skip or leave their set-up
// unfinished.
std::optional<std::vector<std::uint8_t>> ffmpeg_made(const fs::path& dir, const std::string& name,
                                                     const std::string& input) {
  if (!fs::exists("/usr/bin/ffmpeg")) return std::nullopt;
  const fs::path out = dir / name;
  // The input goes in unquoted because it holds several arguments; only the output path is quoted.
  // -nostdin keeps ffmpeg from reading the test's own input, and -y from asking before it
  // overwrites.
  if (std::system(fmt::format("/usr/bin/ffmpeg -nostdin -loglevel error -y {} '{}'", input, out.string()).c_str()) != 0)
    return std::nullopt;
  return halvoren::testing::read_file_bytes(out);
}

// Builds the media index the way a window would, by calling update() until the job no longer
// indexes.
media::MediaIndex index_of(evidence::EvidenceContext& context, shell::JobBoard& board) {
  media::MediaIndexJob job;
  job.start(context, &board, nullptr, {{}, false});
  // At 1 ms or more a round, the bound gives the job at least a minute before the check below
  // reports its status.
  for (int i = 0; i < 60000 && job.indexing(); ++i) {
    job.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(job.index()) << job.status().text();
  // An empty index stands in after a failure, so that the caller's own checks fail instead of an
  // empty optional being read.
  return job.index().value_or(media::MediaIndex{});
}

// Runs the worker's function on the calling thread and returns its events in order. `seen` is
// called before an event is stored and before the worker goes on, so a test can act at an exact
// point of the run.
std::vector<AnalysisEvent> run_worker(const MediaAnalysisJob& job, const platform::CancelFlag& cancel = {},
                                      const std::function<void(const AnalysisEvent&)>& seen = {}) {
  std::vector<AnalysisEvent> out;
  enrich_media(job, [&](AnalysisEvent e) {
    if (seen) seen(e);
    out.push_back(std::move(e));
  }, cancel);
  return out;
}

// What the events say, one line each.
std::vector<std::string> lines(const std::vector<AnalysisEvent>& events) {
  // One line for each event keeps the two lists in step: the worker test reads said[3] and
  // events[3] as the same item.
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* p = std::get_if<AnalysisProgress>(&e)) out.push_back(fmt::format("progress {} {}/{}", p->filename, p->done, p->total));
    if (auto* d = std::get_if<AnalysisItemDone>(&e))
      out.push_back(d->item.filename + (d->result ? " ok" : ": " + d->result.error()));
    if (auto* s = std::get_if<AnalysisStopped>(&e)) out.push_back(fmt::format("stopped {}/{}", s->done, s->total));
    if (auto* f = std::get_if<AnalysisFinished>(&e)) out.push_back(fmt::format("finished {}", f->total));
    if (auto* f = std::get_if<AnalysisRunFailed>(&e)) out.push_back("failed: " + f->text);
  }
  return out;
}

// The saved media index goes to a folder of the test's own.
struct OwnAppData {
  // The order of the two members matters: the variable's value is read from `dir`, and the folder,
  // being destroyed last, outlasts the variable's guard.
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", dir.path().string()};
};

TEST(EnrichmentWorker, ItemsReReadByIdentityCheckedAndDescribed) {
  OwnAppData appdata;
  halvoren::testing::TempDir dir;
  const auto photo = ffmpeg_made(dir.path(), "photo.jpg", "-f lavfi -i testsrc=size=320x240 -frames:v 1");
  const auto clip = ffmpeg_made(dir.path(), "clip.mp4", "-f lavfi -i testsrc=duration=5:size=160x120 -pix_fmt yuv420p");
  if (!photo || !clip) GTEST_SKIP() << "the system's ffmpeg is not installed";
  // A header without any sound is enough: the item only has to be indexed as media, since the job
  // is given no speech engine.
  const std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  const fs::path pst = dir.path() / "media.pst";
  {
    // The block ends the writer's life before the store is opened as evidence.
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = "memo", .attachments = {{.file_name = "memo.wav", .data = wav}}});
    fx.message(inbox, {.subject = "holiday",
                       .attachments = {{.file_name = "photo.jpg", .data = *photo},
                                       {.file_name = "again.jpg", .data = *photo},
                                       {.file_name = "clip.mp4", .data = *clip}}});
    fx.save(pst);
  }
  evidence::testing_support::SettledEvidence ev(pst);
  const media::MediaIndex index = index_of(ev.context, ev.board);
  ASSERT_EQ(names(index.items), (std::vector<std::string>{"memo.wav", "photo.jpg", "again.jpg", "clip.mp4"}));
  StandIn s;
  MediaAnalysisJob job;
  job.opener = ev.context.source_opener();
  job.evidence = ev.context.generation();
  // The speech engine stays unset, which is why memo.wav ends in an error while the pictures go
  // on.
  job.engines.vision = s.setup;
  job.engines.ffmpeg = fs::path("/usr/bin/ffmpeg");
  job.items = index.items;
  // A name the message does not carry at that place still finds the bytes
  // by identity; a digest that is not the bytes' is refused; a place the
  // message has not cannot be re-read.
  job.items[1].filename = "renamed.jpg";
  job.items[2].sha256 = std::string(64, '0');
  MediaItem missing = index.items[1];
  // The holiday message carries three attachments, so there is nothing at place 7.
  missing.attach = 7;
  missing.filename = "missing.jpg";
  job.items.push_back(missing);
  const auto events = run_worker(job);
  const auto said = lines(events);
  // Five items give a progress line and a result line each, and the end adds one: 11. Progress
  // lines are therefore at even positions and the item's result right after.
  ASSERT_EQ(said.size(), 11u) << fmt::format("{}", fmt::join(said, "\n"));
  EXPECT_EQ(said[0], "progress memo.wav 0/5");
  EXPECT_EQ(said[1], "memo.wav: no speech-to-text runtime is installed");
  EXPECT_EQ(said[3], "renamed.jpg ok");
  EXPECT_EQ(said[5], "again.jpg: the attachment differs from the indexed one; not analysed");
  EXPECT_EQ(said[7], "clip.mp4 ok");
  EXPECT_EQ(said[8], "progress missing.jpg 4/5");
  EXPECT_TRUE(said[9].starts_with("missing.jpg: the attachment could not be re-read (")) << said[9];
  EXPECT_EQ(said[10], "finished 5");
  const auto& described = std::get<AnalysisItemDone>(events[3]);
  EXPECT_TRUE(described.result->starts_with("stand-in: jpeg 320x240, ")) << *described.result;
  EXPECT_EQ(described.engine, s.setup.engine.string());
  EXPECT_EQ(described.model, s.setup.model.string());
  // The clip: one heading per frame (at least 2 s apart: three of 5 s).
  const std::string& video = *std::get<AnalysisItemDone>(events[7]).result;
  EXPECT_TRUE(video.starts_with("[frame 1]\nstand-in: jpeg ")) << video;
  // Frames at least 2 s apart fit three times into 5 s, for instance at 0, 2 and 4 s, so a third
  // heading must be there and a fourth must not.
  EXPECT_NE(video.find("\n\n[frame 3]\n"), std::string::npos) << video;
  EXPECT_EQ(video.find("[frame 4]"), std::string::npos) << video;
  // memo.wav never reached an engine, so its event names none.
  EXPECT_TRUE(std::get<AnalysisItemDone>(events[1]).engine.empty());

  // Stop asked while the first item runs: it is finished and reported, then
  // the run stops before the next.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  job.stop = stop;
  // These are taken from the index again, because the job's own copies were changed above.
  job.items = {index.items[1], index.items[3]};
  // The flag goes up on the first progress event, after the worker has looked at it for that item.
  // The photo is therefore still described, and the look before the clip ends the run at 1 of 2.
  const auto stopped = lines(run_worker(job, {}, [&](const AnalysisEvent& e) {
    if (std::holds_alternative<AnalysisProgress>(e)) stop->store(true);
  }));
  EXPECT_EQ(stopped, (std::vector<std::string>{"progress photo.jpg 0/2", "photo.jpg ok", "stopped 1/2"}));

  // No converter: pictures fail one by one, the run goes on.
  job.stop.reset();
  job.engines.ffmpeg.reset();
  EXPECT_EQ(lines(run_worker(job)),
            (std::vector<std::string>{"progress photo.jpg 0/2", "photo.jpg: no vision runtime or media converter is installed",
                                      "progress clip.mp4 1/2", "clip.mp4: no vision runtime or media converter is installed",
                                      "finished 2"}));
}

// A store whose one message carries `count` copies of a small photo, opened
// and indexed; the job reads it with the stand-in behaving as `conf` says.
struct PhotoRun {
  // First in the struct, so that the test's own folder is in place before the constructor builds
  // an index, and it is destroyed last.
  OwnAppData appdata;
  halvoren::testing::TempDir dir;
  // Optional, because the evidence can only be opened once the constructor has written the store.
  std::optional<evidence::testing_support::SettledEvidence> ev;
  std::optional<StandIn> stand_in;
  MediaAnalysisJob job;
  // Stays false when ffmpeg made no photo. `ev` and `stand_in` are then empty, so a test must look
  // here before it uses them.
  bool made = false;
  PhotoRun(int count, const std::string& conf) {
    const auto photo = ffmpeg_made(dir.path(), "photo.jpg", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
    if (!photo) return;
    const fs::path pst = dir.path() / "one.pst";
    writer::FixtureStore fx;
    writer::MessageSpec m{.subject = "p"};
    for (int i = 0; i < count; ++i) m.attachments.push_back({.file_name = fmt::format("photo{}.jpg", i), .data = *photo});
    fx.message(fx.folder("Inbox"), m);
    fx.save(pst);
    ev.emplace(pst);
    stand_in.emplace(conf);
    job.opener = ev->context.source_opener();
    job.evidence = ev->context.generation();
    job.engines = {std::nullopt, stand_in->setup, fs::path("/usr/bin/ffmpeg"), ""};
    // The indexing needs the settled evidence and its board, so it comes after both exist.
    job.items = index_of(ev->context, ev->board).items;
    made = true;
  }
};

TEST(EnrichmentWorker, AnEngineThatWillNotStartEndsTheRun) {
  PhotoRun run(2, "health=exit\n");
  if (!run.made) GTEST_SKIP() << "the system's ffmpeg is not installed";
  const auto said = lines(run_worker(run.job));
  // The progress of the first photo and the failure are all there is. An engine that does not
  // start ends the run, so the second photo gets no line of its own, unlike an item that merely
  // cannot be analysed.
  ASSERT_EQ(said.size(), 2u);
  EXPECT_TRUE(said[1].starts_with("failed: vision engine would not start: ")) << said[1];
  // The evidence cannot be opened again: the run fails before any item.
  run.job.opener = []() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    return std::unexpected(evidence::evidence_error(evidence::EvidenceErrorKind::CannotOpen, {{"path", "x"}, {"reason", "gone"}}));
  };
  const auto refused = lines(run_worker(run.job));
  // No progress line comes before the failure, as the evidence is opened ahead of the first item.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("failed: re-open archive: ")) << refused[0];
}

TEST(EnrichmentWorker, EvidenceClosedCancelsTheRunAndEndsTheEngineWhileItAnswers) {
  // The first request is never answered.
  PhotoRun photos(1, "chat=hang:1\ngrandchild=1\n");
  if (!photos.made) GTEST_SKIP() << "the system's ffmpeg is not installed";
  // The run started as the window starts it, on a board of its own.
  shell::JobBoard board;
  EnrichmentRun run;
  // The job is filed under this number on the board, which lets the cancel below reach it without
  // holding the run.
  const std::uint64_t generation = photos.ev->context.generation();
  const auto engines = photos.job.engines;
  ASSERT_TRUE(begin_enrichment(run, plan_enrichment(&photos.job.items, {}, std::nullopt, engines), engines,
                               {shell::JobPlace{&board, generation, kEnrichJobFeature}, photos.job.opener, "one.pst",
                                nullptr, {}}));
  EXPECT_EQ(run.status.text(),
            "Enriching 1 media attachment. This runs in the background and can be stopped and resumed.");
  EXPECT_FALSE(begin_enrichment(run, plan_enrichment(&photos.job.items, {}, std::nullopt, engines), engines,
                                {shell::JobPlace{&board, generation, kEnrichJobFeature}, photos.job.opener, "", nullptr, {}}))
      << "a second start while one runs does nothing";
  EXPECT_TRUE(halvoren::testing::wait_until([&] { return photos.stand_in->count("chat ") == 1; }));
  const auto [engine, grandchild] = halvoren::testing::read_pid_pair(photos.stand_in->file("pids"));
  // The process checks at the end mean something only for a real process id, so the test stops
  // here without one.
  ASSERT_GT(engine, 0);
  // What closing the evidence does: its generation's jobs are cancelled.
  EXPECT_EQ(board.cancel_generation(generation), 1u);
  // The request is never answered, so the job can only end in time if the cancel breaks off the
  // wait for it.
  EXPECT_TRUE(board.wait_all(std::chrono::seconds(10))) << "the request in progress does not hold the job";
  // Takes in what the job left in its channel. Unlike a worker that vanished, a cancelled one
  // leaves the starting status in place.
  drain_enrichment(run, {});
  EXPECT_FALSE(run.running());
  EXPECT_EQ(run.current, "") << "the item cut short is not reported";
  EXPECT_EQ(run.failures, std::vector<std::string>{});
  EXPECT_TRUE(run.status.text().starts_with("Enriching 1 ")) << "a cancelled run is not a failure: " << run.status.text();
  // Both the engine and the process it started must go. This is polled, since a process may take a
  // moment to disappear after the job has ended.
  EXPECT_TRUE(halvoren::testing::wait_until([&] {
    return halvoren::testing::process_gone(engine) && halvoren::testing::process_gone(grandchild);
  }, std::chrono::seconds(10)));
}

// Writes a message with a text part and one attachment in base64, encoded here by hand. `name`
// goes into the header as it is, so it must not hold a quote or a line break.
void write_eml(const fs::path& path, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::size_t i = 0;
  // Full groups of three bytes become four characters: FF D8 FF, the start of a JPEG, gives
  // "/9j/". Writing the test as i + 2 < size keeps it right for fewer than two bytes, where size -
  // 2 would wrap around.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    for (int sh : {18, 12, 6, 0}) b64.push_back(abc[(v >> sh) & 63]);
    // A line holds 57 bytes, which are 76 characters. The group that starts at 54 is the last of
    // its line, hence the remainder of 54.
    if (i % 57 == 54) b64 += "\r\n";
  }
  // One or two bytes are left over. A single FF gives "/w==", while two bytes fill a third
  // character and need one "=".
  if (i < bytes.size()) {
    unsigned v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    b64.push_back(abc[(v >> 18) & 63]);
    b64.push_back(abc[(v >> 12) & 63]);
    b64.push_back(i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=');
    b64.push_back('=');
  }
  // Binary mode keeps each written \r\n as it is on platforms that would turn the \n into another
  // \r\n.
  std::ofstream f(path, std::ios::binary);
  f << "From: Ann Example <ann@example.com>\r\nTo: bob@example.com\r\nSubject: photo\r\n"
       "Date: Tue, 03 Mar 2020 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
       "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
       "--b1\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; filename=\""
    << name << "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" << b64 << "\r\n--b1--\r\n";
}

TEST(EnrichmentWorker, ALooseFolderIsAnalysedThroughItsSource) {
  // The index is saved outside the mail folder, in a folder of its own.
  halvoren::testing::TempDir dir, appdata;
  halvoren::testing::ScopedEnv local("LOCALAPPDATA", appdata.path().string());
  const auto photo = ffmpeg_made(dir.path(), "p.jpg", "-f lavfi -i testsrc=size=64x48 -frames:v 1");
  if (!photo) GTEST_SKIP() << "the system's ffmpeg is not installed";
  // The mail goes to a subfolder, so that p.jpg, made one level up, is not part of the evidence.
  // The one item indexed is then the message's attachment.
  const fs::path folder = dir.path() / "mail";
  fs::create_directories(folder);
  write_eml(folder / "one.eml", "photo.jpg", *photo);
  shell::JobBoard board;
  evidence::EvidenceContext context;
  // The board is set before the folder is opened, and the same board later serves the index job.
  context.set_job_board(&board);
  context.open(folder);
  // Opening may leave the folder waiting for a decision to scan it. The test starts the scan
  // itself, as there is no window to ask.
  if (context.loose().pending_email_folder) loose::start_email_folder_scan(context.loose(), true);
  evidence::testing_support::settle(context);
  ASSERT_EQ(context.kind(), evidence::SourceKind::LooseFolder);
  const media::MediaIndex index = index_of(context, board);
  ASSERT_EQ(names(index.items), (std::vector<std::string>{"photo.jpg"}));
  StandIn s;
  MediaAnalysisJob job;
  job.opener = context.source_opener();
  job.evidence = context.generation();
  job.engines = {std::nullopt, s.setup, fs::path("/usr/bin/ffmpeg"), ""};
  job.items = index.items;
  // The same worker reads the attachment through the folder's source, and its digest must match
  // the one indexed, so an ok here also covers the encoding above.
  EXPECT_EQ(lines(run_worker(job)), (std::vector<std::string>{"progress photo.jpg 0/1", "photo.jpg ok", "finished 1"}));
}

}  // namespace
}  // namespace halvoren::media_gallery
