#pragma once
// The media gallery's registration: the MEDIA rail entry (it opens the
// "Halvoren · Media" window and starts the media index when none is held
// or running), the window's Escape row, the Findings card, the per-frame
// drain of the index job and of the picture and details workers, the
// window itself, and after it the marks the page asked for (custody lines
// and one save), the source messages to open in the main window and the
// player's commands. Everything of one evidence goes when it closes.
#include <unordered_map>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>

#include "lib/ui/os_windows.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/features/media_gallery/core/enrichment.hpp"
#include "src/features/media_gallery/core/gallery_state.hpp"
#include "src/features/media_gallery/view/media_page.hpp"
#include "src/media/audio/media_player.hpp"
#include "src/media/gallery_workers.hpp"
#include "src/media/media_index_job.hpp"
#include "src/shell/feature_registry.hpp"

namespace halvoren::media_gallery {

inline constexpr int kMediaEscapeRow = 9;
inline constexpr std::string_view kFeature = "media_gallery";

// What the registry keeps of the feature.
struct MediaFeature {
  bool open = false;
  bool focus_request = false;
  media::MediaIndexJob index;
  std::optional<GalleryState> gallery;
  std::size_t built_from = 0;  // items the gallery was last built from
  std::uint64_t generation = 0;
  std::unique_ptr<media::GalleryDecoder> decoder;
  std::unique_ptr<media::GalleryMetadata> metadata;
  std::unique_ptr<media::GalleryAudio> audio;
  media::ThumbnailCache thumbs;
  ThumbTextures textures;
  std::optional<FullPicture> full_preview;
  std::optional<std::string> full_pending;  // thumb key of the full picture asked for
  std::vector<std::size_t> drawn;           // the cards of the last frame
  std::uint64_t details_seen = UINT64_MAX;  // the details generation the filters hold
  std::uint64_t marks_seen = UINT64_MAX;    // the marked count the shown list was built with
  std::uint64_t thumbs_taken = 0, thumbs_seen = 0;  // thumbnails taken, and when fingerprints were last taken over
  std::unordered_map<std::string, std::size_t> key_index;  // thumb key -> item
  // "Analyse all media": the run, whether "Set up local AI" is offered, and
  // the control row's counts with what they were counted from.
  EnrichmentRun enrich;
  bool setup_offered = false;
  AnalysisCounts counts;
  std::optional<std::tuple<std::uint64_t, std::size_t, std::size_t, std::uint64_t>> counts_of;
};

// Drops everything of the open evidence: the index, the gallery, its
// workers and pictures.
void forget_evidence(MediaFeature& f);

// `host` and `context` must outlive the registry. `analysis` gives the
// stored result of a digest (the preview pane's); `open_model_setup` shows
// the Local AI models window.
void register_media_gallery_feature(shell::FeatureRegistry& registry, ui::GuiHost& host,
                                    evidence::EvidenceContext& context,
                                    std::function<evidence::CustodySink*()> custody,
                                    AnalysisLookup analysis = {}, std::function<void()> open_model_setup = {});

}  // namespace halvoren::media_gallery
