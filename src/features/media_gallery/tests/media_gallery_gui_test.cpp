// The "Halvoren · Media" window in the running program under Xvfb, driven by
// the program's own input on real samples: pst/aspose/Outlook.pst opened
// with Ctrl+O, MEDIA in the rail, the cards with their thumbnails (the
// items the same, by name, size and SHA-256, as libpff reads them through
// peer_media.py); search, kind and sort with the shown count; Sunset.jpg
// clicked (its detail rows, "Copy SHA-256" puts exactly its 64 digits on the
// clipboard), double-clicked (the viewer), Escape (only the viewer closes,
// the selection stays); the arrow keys, Home, End, Page Down and Ctrl+A;
// a card's mark box (MARK_MESSAGE "node_id=…" "from=media-gallery" in the
// custody log); "Open source message" (the main window selects it); the
// window closed and opened again without a second index; the page at
// 1440, 1049 and 799 points wide. Then eml/hunnysoft as a loose folder:
// its PNG cards, the items the same as Python's email package reads them.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include <fstream>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/child_process.hpp"
#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/window_driver.hpp"
#include "lib/ui/tests/sdl_input.hpp"
#include "lib/ui/widgets.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/model/loose_session.hpp"
#include "src/features/media_gallery/register.hpp"
#include "src/features/media_gallery/tests/media_steps.hpp"
#include "src/main/tests/window_env.hpp"
#include "pst/writer/fixture.hpp"
#include "src/marks/marks_hub.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/checkpoints/transcript_store.hpp"
#include "src/local_ai/models/model_table.hpp"
#include "src/local_ai/speech/speech_engine.hpp"
#include "src/local_ai/tests/vision_stand_in_setup.hpp"
#include "src/local_ai/transcripts/transcripts.hpp"
#include "src/media/media_index_file.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
using media_gallery::MediaFeature;
using media_gallery::testing::item_named;
using media_gallery::testing::media_window;

namespace {

using Entry = std::tuple<std::string, std::uint64_t, std::string>;  // name, size, sha256

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<std::multiset<Entry>> peer(const fs::path& evidence) {
  std::stringstream script;
  script << std::ifstream(halvoren::testing::source_dir() / "src/media/tests/peer_media.py").rdbuf();
  auto j = halvoren::testing::python_json(script.str(), {evidence.string()});
  if (!j) return std::nullopt;
  std::multiset<Entry> out;
  for (const auto& e : *j)
    out.emplace(e["name"].get<std::string>(), e["size"].get<std::uint64_t>(), e["sha256"].get<std::string>());
  return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

MediaFeature& feature(main::HalvorenApp& app) { return *app.registry().find<MediaFeature>(); }

// The control of the media window drawn wholly inside its window's
// visible part.
bool shown_whole(const halvoren::testing::WindowDriver& d, const std::string& id) {
  const auto* it = d.item_in(id, "##child_root");
  return it && it->inside();
}

// The wheel turned three notches down over a control in view of the media
// window's pane whose name contains `pane`.
void wheel_over_pane(halvoren::testing::WindowDriver& d, SDL_Window* w, const std::string& pane) {
  for (const auto& it : d.items())
    if (it.window.find(pane) != std::string::npos && it.inside()) {
      const ImVec2 c = halvoren::testing::WindowDriver::centre(it);
      d.on_program_thread([&] { ui::testing::mouse_wheel(w, static_cast<int>(c.x), static_cast<int>(c.y), -3); });
      return;
    }
}

// The wheel turned over the pane whose name contains `pane` (every
// `period` frames) until the control `id` is drawn wholly in view.
void wheel_into_view(halvoren::testing::WindowDriver& d, SDL_Window* w, const std::string& id, const std::string& pane,
                     int period = 10) {
  int turned = 0;
  d.wait_until("\"" + id + "\" was not brought into view", [&] {
    if (shown_whole(d, id)) return true;
    if (++turned % period == 2) wheel_over_pane(d, w, pane);
    return false;
  });
}

// The card of gallery item `i` clicked until it is the selected one.
void select_card(halvoren::testing::WindowDriver& d, const MediaFeature& f, std::size_t i) {
  d.click_until(media_window(d), "gallery_card_" + std::to_string(i), "card " + std::to_string(i) + " was not selected",
                [&] { return f.gallery->selected == i; }, 600, 40);
}

// The store opened with Ctrl+O through the test's file dialog, its
// SHA-256 known and its index read; the SHA-256.
std::string open_store(halvoren::testing::WindowDriver& d, const fs::path& pst) {
  d.open_file(pst);
  d.wait_until("the store did not open", [&] {
    const auto& ev = d.app().context().store();
    return ev.state == browser::PstOpenState::StoreOpen && ev.source_sha256 && !ev.index_rx;
  });
  return *d.app().context().store().source_sha256;
}

}  // namespace

TEST(MediaGalleryGui, OutlookPstCardsPreviewViewerKeysMarksAndSource) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst/aspose/Outlook.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "pst/aspose/Outlook.pst is not in the samples";
  const auto reference = peer(pst);
  if (!reference) GTEST_SKIP() << "python3 with pypff is not installed";
  store_views::testing::WindowTestEnv env;
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  std::string key, clipboard, sha_of_sunset;
  std::multiset<Entry> shown_items;
  std::size_t searched = 0, pictures = 0, thumbs = 0;
  std::vector<std::size_t> largest_first;
  std::vector<std::uint64_t> largest_sizes;
  std::optional<std::size_t> sunset, selected_after_escape, marked_node, keys_end, keys_home, keys_pgdn;
  bool viewer_seen = false, window_open_after_escape = false, rows_seen = false, ctrl_a_marked_all = false;
  std::string opened_subject, status_after_open;
  std::vector<std::string> not_fitting;

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "media-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const auto shot = [&](const std::string& name) { d.screenshot(name, media_gallery::kMediaWindowKey); };
    const auto resize = [&](int w, int h) { d.on_program_thread([&] { SDL_SetWindowSize(media_window(d), w, h); }); };
    key = open_store(d, pst);

    // MEDIA opens the window and the cards come, every picture on screen
    // with its thumbnail.
    media_gallery::testing::open_media(d);
    auto& f = feature(app);
    SDL_Window* w = media_window(d);
    resize(1440, 900);
    std::size_t images = 0;
    for (const auto& it : f.gallery->items) images += it.kind == media::MediaKind::Image;
    d.wait_until("the cards in view have no thumbnails", [&] {
      return f.thumbs.size() >= std::min<std::size_t>(images, 8) && !d.ids_starting("gallery_card_").empty();
    }, std::chrono::seconds(300));
    d.frames(20);
    for (const auto& it : f.gallery->items) shown_items.emplace(it.filename, it.bytes, it.sha256.value_or(""));
    thumbs = f.thumbs.size();
    sunset = item_named(f, "Sunset.jpg");

    // The page at the three widths: three, two and one column. The page is
    // the window's inner width less its margins.
    for (const int width : {1440, 1049, 799}) {
      resize(width + 36, 900);
      d.frames(11);
      shot("media-page-" + std::to_string(width));
      d.frame();
      for (const auto& it : d.items())
        if (it.window.starts_with("##child_root") && it.window.find("gallery_grid") == std::string::npos &&
            it.window.find("gallery_filters") == std::string::npos &&
            it.window.find("gallery_preview") == std::string::npos && !it.inside())
          not_fitting.push_back(std::to_string(width) + ": " + it.id);
      d.frames(2);
    }

    // At 1400 x 900 the page fits in every language (its header and the
    // index's status are the translated texts).
    resize(1400, 900);
    d.frame();
    d.each_language([&](const std::string& code) {
      int seen = 0;
      for (const auto& it : d.items()) {
        if (!it.window.starts_with("##child_root") || it.window.find("##gallery") != std::string::npos) continue;
        ++seen;
        if (!it.inside()) not_fitting.push_back("lang " + code + ": " + it.id);
      }
      if (seen < 5) not_fitting.push_back("lang " + code + ": controls not drawn");
      for (const int lang : {5, 7})
        if (code == uicore::kLanguageCodes[lang]) shot("media-lang" + std::to_string(lang));
    });

    // The search narrows the shown count.
    resize(1440, 900);
    d.frames(15);
    d.click(w, "gallery_search");
    d.frames(2);
    d.type("  SUNSET ", w);
    d.frames(8);
    d.wait_until("the gallery has no view", [&] { return f.gallery->view.has_value(); });
    searched = f.gallery->view->filtered_items.size();

    if (sunset) {
      // Sunset.jpg clicked (a click beside the search box gives its focus up first).
      d.click(w, "gallery_shown_count");
      d.click(w, "gallery_card_" + std::to_string(*sunset));
      d.frames(3);
      rows_seen = d.item_in("gallery_preview_filename", "##child_root") != nullptr;
      d.wait_until("Sunset.jpg was not selected", [&] { return f.gallery->selected == sunset; });

      // A double click opens the viewer.
      const std::string card = "gallery_card_" + std::to_string(*sunset);
      for (int tries = 0; !f.full_preview; ++tries) {
        if (tries > 15) d.stop("the double click did not open the viewer");
        d.wait_until("Sunset.jpg's card was not drawn", [&] { return d.drawn(card); });
        d.double_click_spot(w, *d.spot(card));
        // A loaded machine may take a while to show it: a second double
        // click on the viewer as it opens would not be the examiner's.
        d.wait_for([&] { return f.full_preview.has_value(); }, 200);
      }
      viewer_seen = true;
      shot("media-viewer");
      d.wait_until("the viewer's screenshot was not written", [&] { return fs::exists(d.shots_dir / "media-viewer.png"); }, 60);

      // Escape closes only the viewer.
      d.key(SDL_SCANCODE_ESCAPE, w);
      d.wait_for([&] { return !f.full_preview.has_value(); }, 300);
      d.frames(6);
      window_open_after_escape = f.open && media_window(d) && !f.full_preview;
      selected_after_escape = f.gallery->selected;

      // "Copy SHA-256" puts its 64 digits on the clipboard, once the
      // picture's digest is known (it is worked out on a job). The pane's
      // rows scroll: the wheel brings the row into view, then it is clicked;
      // a click lost on a loaded display (the row still moving under the
      // wheel) is made again, at most three times.
      d.wait_until("Sunset.jpg's digest was not worked out",
                   [&] { return f.gallery->items[*sunset].sha256.has_value(); }, std::chrono::seconds(300));
      for (int attempt = 0; attempt < 4 && clipboard.size() != 64; ++attempt) {
        wheel_into_view(d, w, "gallery_copy_sha256", "gallery_preview");
        d.frames(4);
        d.click(w, "gallery_copy_sha256");
        d.frames(4);
        rows_seen = rows_seen && d.item_in("gallery_sha256", "##child_root") != nullptr;
        sha_of_sunset = f.gallery->items[*sunset].sha256.value_or("");
        // The copied text is looked for in every frame from the click on
        // until it is there.
        d.wait_for([&] {
          clipboard = d.clipboard();
          return clipboard.size() == 64;
        }, attempt == 3 ? 600 : 150);
      }
      // The pointer moves on, as a hand would, before the next control.
      for (int k = 1; k < 16; ++k) {
        d.move_to(w, 100 + 20 * k, 100 + 10 * k);
        d.frame();
      }
    }

    // The search emptied, then kind and sort.
    d.click(w, "gallery_search");
    d.chord(KMOD_LCTRL, SDL_SCANCODE_A, w);
    d.key(SDL_SCANCODE_BACKSPACE, w);
    d.click(w, "gallery_shown_count");  // the box gives its focus up
    d.wait_until("the search was not emptied", [&] { return f.gallery->search_text.empty(); }, 60);
    d.click(w, "gallery_tab_1");  // Pictures
    d.frames(5);
    pictures = f.gallery->view->filtered_items.size();
    d.click(w, "gallery_tab_0");  // All media
    d.click(w, "v2sort");
    d.frames(2);
    d.click(w, "v2sort_largest");
    d.frames(6);
    largest_first = f.gallery->view->filtered_items;
    for (std::size_t i : largest_first) largest_sizes.push_back(f.gallery->items[i].bytes);

    // The keys move through the grid.
    d.key(SDL_SCANCODE_END, w);
    d.frames(2);
    keys_end = f.gallery->keyboard_cursor;
    d.key(SDL_SCANCODE_HOME, w);
    d.frames(2);
    keys_home = f.gallery->keyboard_cursor;
    d.key(SDL_SCANCODE_PAGEDOWN, w);
    d.frames(2);
    keys_pgdn = f.gallery->keyboard_cursor;
    for (const SDL_Scancode sc : {SDL_SCANCODE_RIGHT, SDL_SCANCODE_LEFT, SDL_SCANCODE_DOWN, SDL_SCANCODE_UP}) {
      d.key(sc, w);
      d.frames(2);
    }

    // A card's mark box marks its message (the selected card is in view:
    // the grid scrolled to it).
    auto* hub = app.registry().find<marks::MarksHub>();
    const std::size_t i = f.gallery->selected.value_or(0);
    d.click(w, "gallery_mark" + std::to_string(i));
    d.frames(5);
    const auto node = static_cast<std::uint32_t>(f.gallery->items[i].message.node);
    if (hub && marks::is_marked(hub->open, node)) marked_node = node;

    // Ctrl+A marks every shown message.
    d.chord(KMOD_LCTRL, SDL_SCANCODE_A, w);
    d.frames(7);
    ctrl_a_marked_all = hub != nullptr;
    for (std::size_t k : f.gallery->view->displayed_list)
      ctrl_a_marked_all = ctrl_a_marked_all &&
                          marks::is_marked(hub->open, static_cast<std::uint32_t>(f.gallery->items[k].message.node));

    // "Open source message" selects it in the main window.
    if (sunset) {
      f.gallery->selected = sunset;
      d.frames(4);
      d.click(w, "gallery_open_source");
      int waited = 0;
      d.wait_until("the source message was not selected", [&] {
        const auto& ev = app.context().store();
        const std::string status = app.state().status_text.text();
        if (status.find("Sunset.jpg") != std::string::npos) status_after_open = status;
        if (++waited > 4 && ev.view.selected_message && *ev.view.selected_message < ev.view.message_rows.size()) {
          opened_subject = ev.view.message_rows[*ev.view.selected_message].subject;
          return !status_after_open.empty() || waited > 60;
        }
        return false;
      });
    }

    // Closed and opened again: no second index.
    d.on_program_thread([&] { ui::testing::close_window(media_window(d)); });
    d.wait_until("the media window did not close", [&] { return !f.open; }, 40);
    d.frames(2);
    media_gallery::testing::open_media(d);
  });
  EXPECT_EQ(code, 0);

  EXPECT_EQ(shown_items, *reference);
  EXPECT_GE(thumbs, 8u);
  ASSERT_TRUE(sunset);
  EXPECT_EQ(searched, 2u);  // Sunset.jpg twice
  std::size_t images = 0;
  for (const auto& e : *reference) {
    const auto& n = std::get<0>(e);
    const auto ext = n.substr(n.rfind('.') + 1);
    images += ext == "jpg" || ext == "png" || ext == "gif" || ext == "bmp" || ext == "JPG" || ext == "PNG";
  }
  EXPECT_EQ(pictures, images);
  ASSERT_EQ(largest_first.size(), reference->size());
  for (std::size_t k = 1; k < largest_sizes.size(); ++k) EXPECT_GE(largest_sizes[k - 1], largest_sizes[k]) << k;
  EXPECT_TRUE(rows_seen);
  EXPECT_EQ(clipboard.size(), 64u);
  EXPECT_EQ(clipboard, sha_of_sunset);
  EXPECT_TRUE(viewer_seen);
  EXPECT_TRUE(window_open_after_escape);
  EXPECT_EQ(selected_after_escape, sunset);
  EXPECT_EQ(keys_end, reference->size() - 1);
  EXPECT_EQ(keys_home, 0u);
  EXPECT_TRUE(keys_pgdn && *keys_pgdn > 0);
  EXPECT_TRUE(marked_node);
  EXPECT_TRUE(ctrl_a_marked_all);
  EXPECT_FALSE(opened_subject.empty());
  EXPECT_NE(status_after_open.find("Sunset.jpg: opened the message that carried it."), std::string::npos) << status_after_open;
  EXPECT_TRUE(not_fitting.empty()) << ::testing::PrintToString(not_fitting);

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_EQ(count_of(log, "\tMEDIA_INDEX_BEGIN\t"), 1u) << log;
  EXPECT_EQ(count_of(log, "\tMEDIA_INDEX_DONE\t"), 1u) << log;
  if (marked_node)
    EXPECT_NE(log.find("\tMARK_MESSAGE\t"), std::string::npos) << log;
  if (marked_node)
    EXPECT_NE(log.find("node_id=" + std::to_string(*marked_node) + "\tfrom=media-gallery"), std::string::npos) << log;
  // The finished index was saved for this evidence: the next opening reads it.
  auto fp = checkpoints::evidence_fingerprint(pst);
  ASSERT_TRUE(fp);
  fp->sha256 = key;
  const auto saved = media::load_media_index(*fp);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.size(), reference->size());
  snap.expect_unchanged();
}

TEST(MediaGalleryGui, LooseFolderShowsItsPngCards) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path folder = *dir / "eml/hunnysoft";
  if (!fs::is_directory(folder)) GTEST_SKIP() << "eml/hunnysoft is not in the samples";
  const auto reference = peer(folder);
  if (!reference) GTEST_SKIP() << "python3 is not installed";
  store_views::testing::WindowTestEnv env;
  std::multiset<Entry> shown;
  std::size_t pngs = 0, cards_drawn = 0;
  // A loose message marked from its card: its file is marked, with custody.
  std::string marked_path, folder_key;
  bool file_marked = false;
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "media-loose-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    d.open_folder(folder);
    d.wait_loose_read(6000, "Top level only");
    d.wait_until("the loose folder did not open", [&] {
      return app.state().evidence_kind == shell::EvidenceKind::LooseFolder && app.context().sha256();
    });

    // MEDIA shows the PNG cards; the cards in view get their thumbnails
    // (pictures out of view are decoded when drawn).
    media_gallery::testing::open_media(d, [](MediaFeature& f) {
      std::size_t images = 0;
      for (const auto& it : f.gallery->items) images += it.kind == media::MediaKind::Image;
      return f.thumbs.size() >= std::min<std::size_t>(images, 8);
    });
    auto& f = feature(app);
    d.frames(20);
    for (std::size_t i = 0; i < f.gallery->items.size(); ++i) {
      const auto& it = f.gallery->items[i];
      shown.emplace(it.filename, it.bytes, it.sha256.value_or(""));
      pngs += it.filename.ends_with(".png") && it.kind == media::MediaKind::Image;
      cards_drawn += d.item_in("gallery_card_" + std::to_string(i), "##child_root") != nullptr;
    }
    d.screenshot("media-loose-folder", media_gallery::kMediaWindowKey);
    d.frames(6);

    // A card's mark box marks the message file.
    const std::size_t i = f.gallery->selected.value_or(0);
    d.click(media_window(d), "gallery_mark" + std::to_string(i));
    d.frames(5);
    marked_path = f.gallery->items[i].message.loose_path.value_or("");
    auto* hub = app.registry().find<marks::MarksHub>();
    file_marked = hub && hub->loose && marks::is_loose_file_marked(*hub->loose, marked_path);
    folder_key = app.context().sha256().value_or("");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, *reference);
  std::size_t peer_pngs = 0;
  for (const auto& e : *reference) peer_pngs += std::get<0>(e).ends_with(".png");
  EXPECT_EQ(pngs, peer_pngs);
  EXPECT_GE(cards_drawn, 8u);
  EXPECT_FALSE(marked_path.empty());
  EXPECT_TRUE(file_marked);
  std::string log;
  for (const auto& p : integrity::custody_segment_paths(folder_key)) log += read_all(p);
  EXPECT_NE(log.find("\tMARK_EMAIL\t"), std::string::npos) << log;
  EXPECT_NE(log.find(marked_path + "\tfrom=media-gallery"), std::string::npos) << log;
}

namespace {

// A file the system's ffmpeg makes from its test sources (none without ffmpeg).
std::optional<writer::Bytes> ffmpeg_made(const fs::path& dir, const std::string& name, std::vector<std::string> input) {
  if (!fs::is_regular_file("/usr/bin/ffmpeg")) return std::nullopt;
  const fs::path out = dir / name;
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y"};
  args.insert(args.end(), input.begin(), input.end());
  args.push_back(out.string());
  auto child = platform::ChildProcess::start("/usr/bin/ffmpeg", args);
  if (!child || child->wait(nullptr, std::nullopt).exit_code != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return writer::Bytes((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// A writer-built store with a recording, a photo, a 7-second clip and a
// recording that does not decode: the recording plays from its card's
// preview pane, pauses, resumes and seeks under SDL's dummy output (the
// time text follows the player); the broken one's reason is the line under
// the transport, and the Play hover sits above its button, clear of that
// line and inside the window; the clip's card shows its film-strip
// placeholder and its kind.
TEST(MediaGalleryGui, RecordingPlaysPausesAndSeeks) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  halvoren::testing::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  store_views::testing::WindowTestEnv env;
  const auto memo = ffmpeg_made(env.dir(), "memo.wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=6"});
  const auto photo = ffmpeg_made(env.dir(), "photo.jpg", {"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"});
  const auto clip = ffmpeg_made(env.dir(), "clip.mp4",
                                {"-f", "lavfi", "-i", "testsrc=duration=7:size=160x120", "-pix_fmt", "yuv420p"});
  if (!memo || !photo || !clip) GTEST_SKIP() << "the system's ffmpeg is not installed";
  const fs::path pst = env.dir() / "media.pst";
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = "voice memo", .body_text = "listen",
                       .attachments = {{.file_name = "memo.wav", .data = *memo}}});
    fx.message(inbox, {.subject = "holiday", .body_text = "look",
                       .attachments = {{.file_name = "photo.jpg", .data = *photo}, {.file_name = "clip.mp4", .data = *clip}}});
    static constexpr char kJunk[] = "RIFF\x24\0\0\0WAVEthis is no sound at all";
    const std::string junk(kJunk, sizeof kJunk - 1);
    fx.message(inbox, {.subject = "damaged memo", .body_text = "hmm",
                       .attachments = {{.file_name = "broken.wav", .data = writer::Bytes(junk.begin(), junk.end())}}});
    fx.save(pst);
  }
  std::optional<std::size_t> memo_at;
  std::vector<std::string> times;
  std::optional<media::PlayerStatus> after_second_click;
  std::chrono::nanoseconds before_seek{0}, after_seek{0};
  std::string play_error;
  std::optional<ui::RecordedItem> play_button, error_line, play_hover;
  std::map<std::string, std::string> exif_rows;
  std::vector<std::string> focus_labels;
  auto time_text = [](const MediaFeature& f, std::size_t i) {
    const auto p = f.audio->state();
    return media_gallery::transport_time_text(p.current, f.gallery->items[i].thumb_key,
                                              static_cast<std::uint8_t>(p.status), p.position, p.duration);
  };
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "media-audio-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const auto shot = [&](const std::string& name) { d.screenshot(name, media_gallery::kMediaWindowKey); };
    open_store(d, pst);
    media_gallery::testing::open_media(d, [](MediaFeature& f) { return f.gallery->items.size() == 4; });
    auto& f = feature(app);
    SDL_Window* w = media_window(d);
    memo_at = item_named(f, "memo.wav");
    if (!memo_at) d.stop("no memo.wav among the four");
    d.frames(10);

    // The recording's card selected.
    select_card(d, f, *memo_at);
    d.wait_until("the transport was not drawn", [&] { return d.item_in("gallery_transport_play", "##child_root"); });

    // Play: the time text moves (it follows the player, a second at a time).
    const auto note_time = [&] {
      const std::string t = time_text(f, *memo_at);
      if (f.audio->state().status == media::PlayerStatus::Playing && (times.empty() || times.back() != t))
        times.push_back(t);
    };
    d.click_until(w, "gallery_transport_play", "Play did not play the recording", [&] {
      note_time();
      return !times.empty();
    }, 600, 60);
    d.wait_until("the time text did not move", [&] {
      note_time();
      return times.size() >= 2;
    }, std::chrono::seconds(60));
    shot("media-transport");
    d.wait_until("the time text did not move again", [&] {
      note_time();
      return times.size() >= 3;
    }, std::chrono::seconds(60));

    // A second click pauses.
    d.click(w, "gallery_transport_play");
    d.frames(6);
    d.wait_until("the second click did not pause", [&] {
      after_second_click = f.audio->state().status;
      return after_second_click == media::PlayerStatus::Paused;
    });

    // The seek bar jumps: a click near its right end, most of the way through.
    before_seek = f.audio->state().position;
    d.wait_until("the seek bar was not drawn", [&] { return d.drawn("gallery_seek"); });
    const auto* bar = d.item("gallery_seek");
    d.click_spot(w, ImVec2(bar->max.x - 4, (bar->min.y + bar->max.y) / 2));
    d.wait_until("the seek bar did not jump", [&] {
      after_seek = f.audio->state().position;
      return after_seek > before_seek + std::chrono::seconds(2);
    });

    // Stop.
    d.click(w, "gallery_stop");
    d.wait_until("Stop did not stop the player", [&] { return f.audio->state().status == media::PlayerStatus::Idle; });

    // The broken recording's reason under the transport.
    const auto broken = item_named(f, "broken.wav");
    if (!broken) d.stop("no broken.wav among the four");
    select_card(d, f, *broken);
    d.click_until(w, "gallery_transport_play", "Play did not load the broken recording",
                  [&] { return f.audio->state().current == f.gallery->items[*broken].thumb_key; }, 600, 60);
    d.wait_until("the broken recording's reason was not drawn", [&] {
      const auto st = f.audio->state();
      if (st.status != media::PlayerStatus::Failed || !st.error) return false;
      for (const auto& it : d.items())
        if (it.id == "gallery_play_error" && it.inside()) {
          play_error = *st.error;
          error_line = it;
        }
      return error_line.has_value();
    }, std::chrono::seconds(120));

    // The Play hover above its button (a tooltip takes its size in the
    // frame after it appears).
    int hovered = 0, hover_frames = 0;
    d.wait_until("the Play hover was not drawn", [&] {
      if (const auto* b = d.item_in("gallery_transport_play", "##child_root")) play_button = *b;
      if (!play_button) return false;
      if (++hovered % 20 == 2) {
        const ImVec2 c = halvoren::testing::WindowDriver::centre(*play_button);
        d.move_to(w, static_cast<int>(c.x), static_cast<int>(c.y));
      }
      bool drawn = false;
      for (const auto& it : d.items())
        if (it.id == "gallery_transport_play_hover" && it.max.x > it.min.x) {
          play_hover = it;
          drawn = true;
        }
      hover_frames = drawn ? hover_frames + 1 : 0;
      return hover_frames >= 3;
    });
    shot("media-play-hover");

    // EXIF belongs to pictures: the recording's and the clip's rows say so,
    // the picture's says what it holds. The pane's rows scroll: the wheel
    // brings the row up.
    for (const char* name : {"memo.wav", "clip.mp4", "photo.jpg"}) {
      const auto at = item_named(f, name);
      if (!at) d.stop(std::string("no ") + name + " among the four");
      select_card(d, f, *at);
      int turned = 0;
      d.wait_for([&] {
        for (const auto& it : d.items())
          if (it.id.starts_with("gallery_exif:") && it.inside()) {
            exif_rows[name] = it.id.substr(13);
            return true;
          }
        if (++turned % 10 == 0) wheel_over_pane(d, w, "gallery_preview");
        return false;
      }, 600);
    }

    // "Focus gallery" is a button whose label becomes "Restore panels".
    const auto note_label = [&] {
      const bool focus = f.gallery->focus_mode;
      if (focus_labels.size() == (focus ? 1u : 0u))
        for (const auto& it : d.items())
          if (it.id == (focus ? "Restore panels" : "Focus gallery")) focus_labels.push_back(it.id);
    };
    d.click_until(w, "gallery_focus", "Focus gallery did not become Restore panels", [&] {
      note_label();
      return focus_labels.size() == 2;
    }, 600, 30);
    d.frames(10);
    shot("media-focus");
    d.click_until(w, "gallery_focus", "Restore panels did not restore them", [&] { return !f.gallery->focus_mode; }, 600, 30);
  });
  EXPECT_EQ(code, 0);
  ASSERT_GE(times.size(), 3u);
  EXPECT_NE(times[0], times[2]);
  EXPECT_NE(times[2].find(" / 0:06"), std::string::npos) << times[2];
  EXPECT_EQ(exif_rows["memo.wav"], "Not applicable to this kind of file");
  EXPECT_EQ(exif_rows["clip.mp4"], "Not applicable to this kind of file");
  EXPECT_EQ(exif_rows["photo.jpg"], "Absent");
  EXPECT_EQ(focus_labels, (std::vector<std::string>{"Focus gallery", "Restore panels"}));
  EXPECT_TRUE(play_error.starts_with("Could not convert for playback: ")) << play_error;
  ASSERT_TRUE(play_button && error_line && play_hover);
  EXPECT_LE(play_hover->max.y, play_button->min.y + 0.5f);
  EXPECT_LE(play_hover->max.y, error_line->min.y);
  EXPECT_LT(play_hover->min.x, play_button->max.x);
  EXPECT_GT(play_hover->max.x, play_button->min.x);
  EXPECT_TRUE(play_hover->inside()) << "the hover reaches past the window";
}

// Outlook.pst again: "Similar photo stacks" picked in the filter panel's
// IMAGE GROUPING box folds the pictures that libpff reads as byte-equal
// (its fourteen pairs) into stacks once PHOTO ANALYSIS has compared every
// picture; a stack badge opens its stack, "Collapse stacks" and "Expand
// stacks" act on all of them, "Separate" shows every item again. Then the
// timeline: a click on its first bar narrows the grid to that bar's days,
// and the date picker takes that day, then the first of its month, as one
// range.
TEST(MediaGalleryGui, OutlookPstStacksTimelineAndDatePicker) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  auto dir = halvoren::testing::samples_dir();
  if (!dir) GTEST_SKIP() << halvoren::testing::kSamplesMissing;
  const fs::path pst = *dir / "pst/aspose/Outlook.pst";
  if (!fs::exists(pst)) GTEST_SKIP() << "pst/aspose/Outlook.pst is not in the samples";
  const auto reference = peer(pst);
  if (!reference) GTEST_SKIP() << "python3 with pypff is not installed";
  store_views::testing::WindowTestEnv env;
  std::multiset<Entry> shown_items;
  std::vector<std::vector<std::size_t>> equal_pictures;  // items of one SHA-256, two or more pictures
  media::PhotoStacks stacks;
  std::vector<std::optional<media::PhotoDetails>> details;
  std::size_t filtered = 0, displayed_collapsed = 0, displayed_after_badge = 0, displayed_expanded = 0,
              displayed_separate = 0, expanded_after_collapse = 99;
  std::optional<std::size_t> badge_rep;
  bool badge_drawn = false, rep_expanded = false, separate_no_stacks = false;
  std::optional<media_gallery::Day> bin_start, bin_end, picked_start, picked_end;
  std::size_t bin_shown = 0, bin_expected = 0, picked_shown = 0, picked_expected = 0;
  std::optional<media_gallery::Day> first_day;
  bool picker_closed = false;
  auto expected_in = [](const MediaFeature& f, media_gallery::Day a, media_gallery::Day b) {
    std::size_t n = 0;
    for (const auto& it : f.gallery->items) n += it.message_time && it.message_time->day >= a && it.message_time->day <= b;
    return n;
  };

  halvoren::testing::WindowDriver d;
  d.stuck_shot = "media-stacks-stuck";
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    open_store(d, pst);
    media_gallery::testing::open_media(d, [](MediaFeature& f) { return f.gallery->view.has_value(); });
    auto& f = feature(app);
    SDL_Window* w = media_window(d);
    d.on_program_thread([&] { SDL_SetWindowSize(w, 1476, 900); });
    d.wait_until("the grouping box was not drawn", [&] { return d.item_in("v2groups", "##child_root"); });
    d.frames(20);
    for (const auto& it : f.gallery->items) shown_items.emplace(it.filename, it.bytes, it.sha256.value_or(""));
    auto& v = *f.gallery->view;

    // The wheel turned over the filter panel until the grouping box is
    // wholly in view, then the box opened and entry `entry` picked, again
    // while the grouping is not `want`.
    const auto pick_grouping = [&](const std::string& entry, media_gallery::Grouping want) {
      for (int tries = 0; v.grouping != want; ++tries) {
        if (tries > 10) d.stop("the grouping box did not take " + entry);
        wheel_into_view(d, w, "v2groups", "gallery_filters", 6);
        d.frames(2);
        d.click(w, "v2groups");
        if (d.wait_for([&] { return d.drawn(entry); }, 30)) {
          d.frames(2);
          d.click(w, entry);
        }
        d.wait_for([&] { return v.grouping == want; }, 30);
      }
    };

    // "Similar photo stacks" picked; every picture compared.
    pick_grouping("v2groups_2", media_gallery::Grouping::Similar);
    d.wait_until("not every picture was compared", [&] {
      const auto c = media_gallery::photo_analysis_counts(v, f.gallery->items);
      return v.similarity_requested && c.compared >= c.total && c.total > 0;
    }, std::chrono::seconds(300));
    filtered = v.filtered_items.size();
    displayed_collapsed = v.displayed_list.size();
    stacks = v.stacks;
    details = v.photo_details;
    std::map<std::string, std::vector<std::size_t>> by_sha;
    for (std::size_t i = 0; i < f.gallery->items.size(); ++i)
      if (f.gallery->items[i].kind == media::MediaKind::Image && f.gallery->items[i].sha256)
        by_sha[*f.gallery->items[i].sha256].push_back(i);
    for (auto& [sha, list] : by_sha)
      if (list.size() > 1) equal_pictures.push_back(list);
    if (!stacks.empty()) badge_rep = stacks.begin()->first;

    if (badge_rep) {
      // A stack badge opens its stack (its card is scrolled to by the next key).
      const std::string id = "stack" + std::to_string(*badge_rep);
      f.gallery->selected = badge_rep;
      d.key(SDL_SCANCODE_RIGHT, w);
      d.key(SDL_SCANCODE_LEFT, w);
      d.frames(5);
      badge_drawn = shown_whole(d, id);
      d.screenshot("media-stack-badge", media_gallery::kMediaWindowKey);
      d.click(w, id);
      d.frames(5);
      rep_expanded = v.expanded_stacks.contains(*badge_rep);
      displayed_after_badge = v.displayed_list.size();

      // "Collapse stacks", "Expand stacks", then "Separate".
      d.click(w, "gallery_collapse_stacks");
      d.frames(3);
      expanded_after_collapse = v.expanded_stacks.size();
      d.click(w, "gallery_expand_stacks");
      d.frames(3);
      displayed_expanded = v.displayed_list.size();
      pick_grouping("v2groups_0", media_gallery::Grouping::Separate);
      d.frames(6);
      separate_no_stacks = v.grouping == media_gallery::Grouping::Separate && v.stacks.empty() &&
                           !d.item_in("gallery_stack_count", "##child_root");
      displayed_separate = v.displayed_list.size();
    }

    // A click on the timeline's first bar narrows the grid to its days.
    d.wait_until("the timeline was not drawn", [&] { return d.drawn("gallery_timeline_plot"); });
    const auto* plot = d.item("gallery_timeline_plot");
    d.click_spot(w, ImVec2(plot->min.x + 1, plot->max.y - 20));
    d.frames(7);
    if (v.range_start) {
      bin_start = v.range_start;
      bin_end = v.range_end;
      bin_shown = v.filtered_items.size();
      bin_expected = expected_in(f, *v.range_start, v.range_end.value_or(*v.range_start));
      first_day = v.range_start;
    }

    // The date picker takes a later day, then an earlier one.
    if (first_day) {
      const std::chrono::year_month_day ymd{*first_day};
      const media_gallery::Day later = *first_day;
      const media_gallery::Day d1{ymd.year() / ymd.month() / std::chrono::day{1}};
      // "Clear dates" goes once the range is cleared, and the picker's
      // button moves into its place.
      d.click(w, "gallery_clear_dates");
      d.wait_until("the dates were not cleared", [&] { return !v.range_start && !d.drawn("gallery_clear_dates"); });
      const auto day_id = [](media_gallery::Day day) { return "gallery_day_" + media_gallery::day_text(day); };
      d.click_until(w, "gallery_pick", "the date picker did not open", [&] { return d.drawn(day_id(later)); }, 600, 40);
      // Each day clicked once its button stays put in the picker.
      for (const media_gallery::Day day : {later, d1}) {
        d.click_when_drawn([&] { return w; }, [&] { return d.spot(day_id(day)); }, "the picker's day " + day_id(day));
        d.frames(2);
      }
      d.frames(4);
      picked_start = v.range_start;
      picked_end = v.range_end;
      picked_shown = v.filtered_items.size();
      picked_expected = expected_in(f, d1, later);
      // The picker is a popup of the media window: closed, none of its days is drawn.
      picker_closed = !d.drawn(day_id(d1));
      d.screenshot("media-date-range", media_gallery::kMediaWindowKey);
    }
  });
  EXPECT_EQ(code, 0);

  EXPECT_EQ(shown_items, *reference);
  // The pictures libpff reads as byte-equal share one stack.
  ASSERT_FALSE(equal_pictures.empty());
  std::map<std::size_t, std::size_t> rep_of;
  for (const auto& [rep, members] : stacks)
    for (std::size_t m : members) rep_of[m] = rep;
  std::size_t compared_pairs = 0;
  for (const auto& group : equal_pictures) {
    if (!details[group[0]] || !details[group[0]]->fingerprint) continue;  // too flat to compare
    ++compared_pairs;
    for (std::size_t m : group) {
      ASSERT_TRUE(rep_of.contains(m)) << m;
      EXPECT_EQ(rep_of[m], rep_of[group[0]]) << m;
    }
  }
  EXPECT_GT(compared_pairs, 0u);
  std::size_t hidden = 0;
  for (const auto& [rep, members] : stacks) hidden += members.size() - 1;
  EXPECT_EQ(displayed_collapsed, filtered - hidden);
  ASSERT_TRUE(badge_rep);
  EXPECT_TRUE(badge_drawn);
  EXPECT_TRUE(rep_expanded);
  EXPECT_EQ(displayed_after_badge, displayed_collapsed + stacks.at(*badge_rep).size() - 1);
  EXPECT_EQ(expanded_after_collapse, 0u);
  EXPECT_EQ(displayed_expanded, filtered);
  EXPECT_TRUE(separate_no_stacks);
  EXPECT_EQ(displayed_separate, filtered);
  ASSERT_TRUE(bin_start);
  EXPECT_GT(bin_shown, 0u);
  EXPECT_EQ(bin_shown, bin_expected);
  ASSERT_TRUE(first_day);
  const std::chrono::year_month_day ymd{*first_day};
  EXPECT_EQ(picked_start, media_gallery::Day(ymd.year() / ymd.month() / std::chrono::day{1}));
  EXPECT_EQ(picked_end, *first_day);
  EXPECT_GT(picked_shown, 0u);
  EXPECT_EQ(picked_shown, picked_expected);
  EXPECT_TRUE(picker_closed);
}

// "Analyse all media" on a writer-built store with memo.wav (espeak-ng
// speech), photo.jpg, a 7-second clip and a picture whose bytes are no
// picture: PocketSphinx and the vision engine's test stand-in
// (HALVOREN_VISION_DIR). The run shows its progress and is stopped while
// the memo is transcribed (the memo is still stored); started again it
// queues only the three it did not finish; the picture that is not one is
// a failure line; the photo's card shows its description in the preview
// pane; the custody log has both starts and the end, whose counts are the
// failure list's.
TEST(MediaGalleryGui, AnalyseAllMediaStopsResumesAndShowsResults) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
  if (!local_ai::pocketsphinx_installed() || !fs::exists("/usr/bin/espeak-ng") || !fs::exists("/usr/bin/ffmpeg"))
    GTEST_SKIP() << "pocketsphinx, pocketsphinx-en-us, espeak-ng and ffmpeg are needed";
  halvoren::testing::ScopedEnv driver("SDL_AUDIODRIVER", "dummy");
  store_views::testing::WindowTestEnv env;
  halvoren::testing::ScopedEnv no_whisper("HALVOREN_WHISPER_DIR", std::nullopt);
  const halvoren::testing::VisionStandIn stand_in;
  halvoren::testing::ScopedEnv vision("HALVOREN_VISION_DIR", stand_in.setup.engine.parent_path().string());
  const fs::path memo_file = env.dir() / "memo.wav";
  ASSERT_EQ(std::system(fmt::format("/usr/bin/espeak-ng -v en-us+m3 -s 120 -w '{}' 'please call me tomorrow morning'",
                                    memo_file.string()).c_str()), 0);
  const auto memo = halvoren::testing::read_file_bytes(memo_file);
  const auto photo = ffmpeg_made(env.dir(), "photo.jpg", {"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"});
  const auto clip = ffmpeg_made(env.dir(), "clip.mp4",
                                {"-f", "lavfi", "-i", "testsrc=duration=7:size=160x120", "-pix_fmt", "yuv420p"});
  ASSERT_TRUE(photo && clip);
  const fs::path pst = env.dir() / "media.pst";
  {
    writer::FixtureStore fx;
    const auto inbox = fx.folder("Inbox");
    fx.message(inbox, {.subject = "voice memo", .body_text = "listen",
                       .attachments = {{.file_name = "memo.wav", .data = writer::Bytes(memo.begin(), memo.end())}}});
    fx.message(inbox, {.subject = "holiday", .body_text = "look",
                       .attachments = {{.file_name = "photo.jpg", .data = *photo},
                                       {.file_name = "clip.mp4", .data = *clip},
                                       {.file_name = "broken.jpg", .data = writer::Bytes(3000, 0x5A)}}});
    fx.save(pst);
  }
  const auto snap = halvoren::testing::EvidenceSnapshot::take(pst);
  std::string key, first_caption, second_caption, progress_seen, stopped_status, finished_status, memo_text,
      photo_text, photo_shown, index_summary, photo_source, photo_source_shown;
  bool models_window = false;
  int board_jobs = 0;
  std::uint64_t stored_after_stop = 0, second_total = 0;
  std::vector<std::string> failures;
  auto results = [](main::HalvorenApp& app) -> const local_ai::AnalysisResults* {
    const auto* r = app.registry().find<local_ai::AnalysisResults>();
    return r && r->store && r->generation == app.context().generation() ? r : nullptr;
  };
  halvoren::testing::WindowDriver d;
  d.stuck_shot = "media-analysis-stuck";
  // The caption of the control row's primary button as drawn.
  auto caption = [&]() -> std::string {
    for (const char* c : {"Analyse all media", "Resume local analysis"})
      if (d.item_in(uicore::translate(c), "##child_root")) return c;
    return {};
  };
  const int code = d.run([&] {
    main::HalvorenApp& app = d.app();
    const auto shot = [&](const std::string& name) { d.screenshot(name, media_gallery::kMediaWindowKey); };
    key = open_store(d, pst);
    d.wait_until("the results store was not loaded", [&] { return results(app) != nullptr; });
    media_gallery::testing::open_media(d, [](MediaFeature& f) { return f.gallery->items.size() == 4; });
    auto& f = feature(app);
    SDL_Window* w = media_window(d);
    d.on_program_thread([&] { SDL_SetWindowSize(w, 1440, 900); });
    d.frames(10);
    d.wait_until("Analyse all media was not drawn", [&] { return d.item_in("gallery_enrich_start", "##child_root"); });
    first_caption = caption();
    // While no run is going, the control row's start button.
    const auto start_button = [&]() -> std::optional<ImVec2> {
      if (f.enrich.running()) return std::nullopt;
      return d.spot("gallery_enrich_start");
    };

    // "Analyse all media": the progress is shown.
    d.click_spot_until(w, start_button, "the analysis did not show its progress on memo.wav", [&] {
      return f.enrich.running() && f.enrich.current == "memo.wav" && d.item_in("gallery_enrich_progress", "##child_root");
    }, 6000, 40);
    progress_seen = enrichment_progress_text(f.enrich).text();
    // One job of the board's, listed with its evidence's generation.
    for (const auto& j : app.jobs()->running())
      if (j.feature == "media_gallery" && j.name == "Analysing all media" && j.generation == app.context().generation())
        ++board_jobs;
    shot("media-analysis-running");

    // Stop: the memo in progress is finished and stored.
    // Clicked until the run takes the request, not again while it finishes
    // the memo: the start button takes its place when the run ends.
    d.click_until(w, "gallery_enrich_stop", "Stop did not reach the analysis",
                  [&] { return !f.enrich.running() || (f.enrich.stop && f.enrich.stop->load()); }, 600, 40);
    d.wait_until("the stopped analysis did not end", [&] { return !f.enrich.running(); }, std::chrono::seconds(600));
    stopped_status = f.enrich.status.text();
    stored_after_stop = results(app)->store->entries.size();

    // Started again it resumes.
    second_caption = caption();
    d.click_spot_until(w, [&]() -> std::optional<ImVec2> {
      if (second_total != 0) return std::nullopt;
      return start_button();
    }, "the analysis did not start again", [&] {
      if (f.enrich.running()) second_total = f.enrich.total;
      return second_total != 0;
    }, 6000, 40);
    d.wait_until("the second run did not end", [&] {
      if (f.enrich.running()) second_total = f.enrich.total;
      return !f.enrich.running();
    }, std::chrono::seconds(600));
    finished_status = f.enrich.status.text();
    index_summary = f.index.status().text();
    failures = f.enrich.failures;
    if (const auto* r = results(app))
      for (const auto& [sha, e] : r->store->entries) {
        if (e.filename == "memo.wav") memo_text = e.text;
        if (e.filename == "photo.jpg") {
          photo_text = e.text;
          photo_source = local_ai::transcript_provenance(e);
        }
      }

    // The photo's description in the preview pane: the pane's rows scroll,
    // the wheel over a row of the pane in view brings it up.
    const auto at = item_named(f, "photo.jpg");
    if (!at) d.stop("no photo.jpg among the four");
    select_card(d, f, *at);
    wheel_into_view(d, w, "gallery_analysis_text", "gallery_preview");
    photo_shown = *f.gallery->items[*at].sha256;
    // What made the description is drawn above it.
    photo_source_shown = d.label("gallery_analysis_source").value_or("");
    shot("media-analysis-results");

    // The answered offer with models missing: "Set up local AI" asks again.
    const std::string models_title(uicore::translate("Halvoren · Local AI models"));
    d.click_until(w, "gallery_setup_ai", "Set up local AI did not open the models window",
                  [&] { return d.window_titled(models_title) != nullptr; }, 600, 40);
    models_window = local_ai::load_provision_prefs() == std::optional<bool>(false);
  });
  EXPECT_EQ(code, 0);

  EXPECT_EQ(first_caption, "Analyse all media");
  EXPECT_EQ(progress_seen, "Analysing memo.wav (1 of 4)");
  EXPECT_EQ(board_jobs, 1);
  EXPECT_EQ(stopped_status,
            "Enrichment STOPPED at 1 of 4. Everything already analysed is saved - starting again resumes from here.");
  EXPECT_EQ(stored_after_stop, 1u) << "the memo in progress was finished and stored";
  EXPECT_EQ(second_caption, "Resume local analysis");
  EXPECT_EQ(second_total, 3u) << "only what the first run did not finish";
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("broken.jpg: ")) << failures[0];
  EXPECT_EQ(finished_status,
            "Enrichment finished: 3 media attachments analysed. 1 could NOT be analysed and is listed in the MEDIA "
            "panel. That is not an empty result.");
  EXPECT_NE(memo_text.find("tomorrow"), std::string::npos) << memo_text;
  EXPECT_TRUE(photo_text.starts_with("stand-in: jpeg 320x240, ")) << photo_text;
  EXPECT_FALSE(photo_shown.empty()) << "the stored description was drawn in the preview pane";
  EXPECT_FALSE(photo_source.empty());
  EXPECT_EQ(photo_source_shown, photo_source) << "the description's engine, model and time";
  EXPECT_TRUE(std::regex_search(photo_source_shown, std::regex(R"( \xC2\xB7 \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC$)")))
      << photo_source_shown;
  EXPECT_TRUE(index_summary.ends_with(" \u00B7 1 not yet analysed")) << index_summary;
  EXPECT_TRUE(models_window) << "the offer is stored as not declined";

  // The results file: the memo, the photo and the clip (its frames headed).
  const auto fp = checkpoints::evidence_fingerprint(pst);
  ASSERT_TRUE(fp);
  const auto stored = checkpoints::load_transcript_store(*fp);
  ASSERT_TRUE(stored);
  std::set<std::string> names;
  for (const auto& [sha, e] : stored->entries) {
    names.insert(e.filename);
    if (e.filename == "clip.mp4") EXPECT_TRUE(e.text.starts_with("[frame 1]\n")) << e.text;
  }
  EXPECT_EQ(names, (std::set<std::string>{"memo.wav", "photo.jpg", "clip.mp4"}));

  std::string log;
  for (const auto& p : integrity::custody_segment_paths(key)) log += read_all(p);
  EXPECT_EQ(count_of(log, "\tENRICH_BEGIN\t"), 2u) << log;
  EXPECT_NE(log.find("\t" + pst.string() + "\tpending=4"), std::string::npos) << log;
  EXPECT_NE(log.find("\tpending=3"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "\tENRICH_DONE\t"), 1u) << "a stopped run writes no end\n" << log;
  EXPECT_NE(log.find(fmt::format("\tanalysed=3 failed={}", failures.size())), std::string::npos) << log;
  snap.expect_unchanged();
}
