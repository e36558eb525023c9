#pragma once
// The media index job of the open evidence as the gallery holds it: start
// (refusals as status texts), the per-frame drain of its channel (live
// items, progress, the finished index saved and its custody line), cancel,
// and the status texts. GUI-free; the gallery draws from it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/uicore/local_text.hpp"
#include "src/shell/job_board.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/media/media_index.hpp"

namespace halvoren::evidence {
class CustodySink;
}

namespace halvoren::media {

inline constexpr std::string_view kMediaIndexJobFeature = "media";
inline constexpr std::string_view kMediaIndexJobName = uicore::translatable("Indexing media");

class MediaIndexJob {
 public:
  struct StartOptions {
    std::set<std::string> analysed;  // SHA-256 texts that already have an analysis result
    bool use_saved = true;           // false: a rebuild, the walk runs whatever is saved
  };
  // Starts the job for the open evidence of `context` on `board`; while one
  // runs, does nothing. Nothing open sets the refusal text.
  void start(evidence::EvidenceContext& context, shell::JobBoard* board, evidence::CustodySink* custody,
             StartOptions options);
  void start(evidence::EvidenceContext& context, shell::JobBoard* board, evidence::CustodySink* custody) {
    start(context, board, custody, StartOptions{});
  }
  // The same with the job's input made by the caller (its own opener):
  // `keep` saves the finished index under its fingerprint.
  void start_input(const shell::JobPlace& place, MediaIndexInput input, evidence::CustodySink* custody, bool keep,
                   std::string source_path);
  // Per frame: takes in what the job sent. Returns whether anything changed.
  bool update();
  // A result is stored for `sha256`: the first index item of that digest
  // is marked analysed, and the count summary shown follows (the saved
  // file is not rewritten).
  void mark_analysed(const std::string& sha256);
  // Asks the running job to stop: it ends without an index; nothing is saved.
  void cancel();
  // The evidence closed: the job (already cancelled with its generation)
  // and everything of that evidence go.
  void reset();

  bool indexing() const { return job_.has_value(); }
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& progress() const { return progress_; }
  const std::vector<MediaItem>& live_items() const { return live_; }
  const std::optional<MediaIndex>& index() const { return index_; }
  const uicore::LocalText& status() const { return status_; }
  // The text of the progress bar: "walking the archive..." or "{done} / {total} messages".
  uicore::LocalText progress_text() const;
  // "{n} locations could NOT be read. ..." when the index has unreadable lines.
  uicore::LocalText unreadable_text() const;

 private:
  void finish(MediaIndexDone done);
  void fail(const std::string& text);

  std::optional<platform::Job<MediaIndexEvent>> job_;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> progress_;
  std::vector<MediaItem> live_;
  std::optional<MediaIndex> index_;
  uicore::LocalText status_;
  evidence::CustodySink* custody_ = nullptr;
  std::uint64_t generation_ = 0;
  std::string source_path_;
  bool keep_ = false;  // the finished index is saved (file-backed evidence)
};

}  // namespace halvoren::media
