#pragma once
// The formatted view's prepared bodies of one reading pane, for the last
// few messages shown (UI thread). Sanitising and laying out a large body
// take seconds: the pane asks for it (action::PrepareFormatted) and a job
// on the board does it once while the pane says "Preparing the formatted
// view…"; the frame takes the result when it arrives.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/platform/job.hpp"
#include "src/evidence/message/html_view.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::reading_pane {

class FormattedBodies {
 public:
  // The prepared body under `key`, when it is ready.
  std::shared_ptr<const PreparedHtml> ready(const HtmlViewKey& key) const;
  // A job prepares it now (or its job failed, which is not tried again).
  bool asked(const HtmlViewKey& key) const;
  // Starts preparing `html` under `key` on a job of `place`, unless it was
  // asked for already; `wake` runs once the body is sent.
  void prepare(const HtmlViewKey& key, std::string html, const shell::JobPlace& place, std::function<void()> wake);
  // Takes what finished jobs sent (never blocks); true when a body became
  // ready. Call once a frame.
  bool poll();
  bool preparing() const;

  static constexpr std::size_t kKept = 4;

 private:
  struct Entry {
    HtmlViewKey key;
    std::shared_ptr<const PreparedHtml> ready;
    std::optional<platform::Job<std::shared_ptr<const PreparedHtml>>> job;
  };
  const Entry* find(const HtmlViewKey& key) const;
  std::deque<Entry> entries_;
};

}  // namespace halvoren::reading_pane
