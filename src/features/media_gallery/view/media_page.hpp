#pragma once
// The "Halvoren · Media" window's page: the header, the media index's
// status panel, and, once there are items, the toolbar, the filter panel
// (left column or the "Filters" header below 1050 points), the centre
// column (timeline, mark row, grid of cards), the preview pane (right
// column, or the "PREVIEW PANE" header below 800 points) and the full-size
// viewer over everything. Drawing only: it reads the gallery's records and
// leaves what the examiner asked for in the intents and the state.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/ui/palette.hpp"
#include "lib/ui/texture.hpp"
#include "src/features/media_gallery/core/enrichment.hpp"
#include "src/features/media_gallery/core/gallery_state.hpp"
#include "src/media/audio/media_player.hpp"
#include "src/media/gallery_workers.hpp"
#include "src/media/media_index_job.hpp"

namespace halvoren::media_gallery {

inline constexpr const char* kMediaWindowKey = "halvoren_pst_media";

// The full-size picture of the viewer.
struct FullPicture {
  std::string thumb_key;
  media::DecodedPicture picture;
  std::uint64_t source_width = 0, source_height = 0, bytes = 0;
  std::shared_ptr<ui::Texture> texture;
};

// The thumbnails' textures, kept beside the cache (dropped with their entry).
struct ThumbTextures {
  std::map<std::string, std::shared_ptr<ui::Texture>> by_key;
};

// What the "Analyse all media" control row shows.
struct AnalysisRow {
  bool running = false;
  AnalysisCounts counts;
  bool index_running = false;
  bool offer_setup = false;  // "Set up local AI" is shown
  std::string progress;      // the progress line of a run
  float fraction = 0;
  std::string status, notice;
  const std::vector<std::string>* failures = nullptr;
};
// What the examiner asked of it this frame.
struct AnalysisAsk {
  bool start = false, stop = false, rescan = false, setup = false;
};

struct PageModel {
  const media::MediaIndexJob* index = nullptr;
  GalleryState* gallery = nullptr;  // none until there are items
  GalleryHost* host = nullptr;
  media::ThumbnailCache* thumbs = nullptr;
  ThumbTextures* textures = nullptr;
  std::optional<FullPicture>* full_preview = nullptr;
  media::PlayerState player;
  double pinch_factor = 1;  // the frame's pinch zoom (the photo map's)
  const AnalysisRow* analysis = nullptr;  // none: no control row
  // This frame's stack badges: representative -> (members, expanded).
  std::map<std::size_t, std::pair<std::size_t, bool>> badges;
};

struct PageIntents {
  bool close = false;
  std::vector<media::AudioCommand> audio;
  std::vector<std::size_t> drawn;  // the cards drawn this frame, then the selected item when not drawn
  bool escape_claimed = false;     // Escape closed the viewer, not the window
  bool repaint = false;
  std::optional<std::string> copy_text;  // for the clipboard
  AnalysisAsk analysis;
};

// The control row alone: start or resume, stop, re-scan, set-up, the counts,
// the run's progress, its last message and the items not analysed.
void analysis_controls(const ui::ThemePalette& p, const AnalysisRow& row, AnalysisAsk& ask);

// One frame of the page inside the window (the window is the caller's).
void media_page(const ui::ThemePalette& theme, PageModel& m, PageIntents& out);

}  // namespace halvoren::media_gallery
