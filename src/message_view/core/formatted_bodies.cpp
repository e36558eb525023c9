/*
 * Keeps a short queue of prepared bodies, each entry holding its key, its job until that has
 * ended, and the result once taken. prepare adds an entry and starts its job, poll moves finished
 * results in, and ready hands out shared ownership, so a body in use outlives its entry's removal.
 */
#include "src/message_view/core/formatted_bodies.hpp"

#include "src/evidence/message/loading.hpp"

namespace halvoren::reading_pane {

const FormattedBodies::Entry* FormattedBodies::find(const HtmlViewKey& key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e;
  return nullptr;
}

std::shared_ptr<const PreparedHtml> FormattedBodies::ready(const HtmlViewKey& key) const {
  const Entry* e = find(key);
  return e ? e->ready : nullptr;
}

bool FormattedBodies::asked(const HtmlViewKey& key) const { return find(key) != nullptr; }

void FormattedBodies::prepare(const HtmlViewKey& key, std::string html, const shell::JobPlace& place,
                              std::function<void()> wake) {
  if (asked(key)) return;
  // The oldest entry goes even if its job is unfinished; its key then counts as not asked and can
  // be prepared again.
  if (entries_.size() >= kKept) entries_.pop_front();
  Entry e{key, nullptr, std::nullopt};
  e.job = place.start<std::shared_ptr<const PreparedHtml>>(
      kJobFormattedView, [key, body = std::move(html), wake = std::move(wake)](auto& tx, auto&) {
        tx.send(prepare_html(key, body));
        if (wake) wake();
      });
  entries_.push_back(std::move(e));
}

bool FormattedBodies::poll() {
  bool changed = false;
  for (auto& e : entries_) {
    if (!e.job) continue;
    auto r = e.job->events.try_recv();
    if (r.has_value()) {
      if (auto* done = std::get_if<0>(&*r.value)) {
        e.ready = *done;
        changed = true;
      }
      // Whatever came, the job is over; without a body the entry stays with ready null, so asked
      // still finds the key.
      e.job.reset();
    } else if (r.closed()) {
      e.job.reset();
    }
  }
  return changed;
}

bool FormattedBodies::preparing() const {
  for (const auto& e : entries_)
    if (e.job) return true;
  return false;
}

}  // namespace halvoren::reading_pane
