/*
 * Searches messages that are already parsed and in memory, and reports through the same sink and
 * event types as other searches. loose_search_item flattens a parsed email into a LooseSearchItem,
 * and LooseMessage presents that item to the shared message test. search_loaded_messages runs the
 * items in order on the calling thread, batches hits through a HitSink and closes with a finished
 * or failed event. spawn_loaded_search puts that loop on the job board.
 */
#include "src/archive_search/loaded_search.hpp"

#include <chrono>

#include "lib/uicore/translate.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/person_texts.hpp"
#include "src/archive_search/search_job.hpp"
#include "src/bodies/html_text.hpp"
#include "src/loose/email_list.hpp"
#include "lib/codepage/codepage.hpp"

namespace halvoren::archive_search {

std::string loose_folder_label(const std::string& rel_path) {
  const std::size_t cut = rel_path.find_last_of("/\\");
  // A separator at position 0 would leave an empty label, so "/a.msg" is treated like "a.msg".
  // "a/b/c.msg" gives "a/b".
  if (cut == std::string::npos || cut == 0) return std::string(uicore::translate("(top of folder)"));
  return rel_path.substr(0, cut);
}

LooseSearchItem loose_search_item(const loose::EmailEntry& entry, std::uint32_t loose_id) {
  const loose::ParsedEmail& m = entry.parsed;
  LooseSearchItem it;
  it.folder = loose_folder_label(entry.rel_path);
  it.subject = codepage::clean_subject(m.subject);
  it.from = loose::format_person(m.from_name, m.from_address);
  it.from_address = m.from_address;
  it.to = loose::format_people(m.to);
  it.cc = loose::format_people(m.cc);
  it.bcc = loose::format_people(m.bcc);
  it.text_body = m.text_body.value_or(std::string());
  it.html_body = m.html_body.value_or(std::string());
  for (const auto& a : m.attachments) it.attachment_names.push_back(a.name);
  // Takes the first positive time in the order received, sent, date. Zero or negative values count
  // as absent, and 0 is stored when none is left.
  it.time = m.received_time > 0 ? m.received_time : m.sent_time > 0 ? m.sent_time : m.date > 0 ? m.date : 0;
  it.loose_id = loose_id;
  return it;
}

std::string loose_body_text(const LooseSearchItem& item) {
  if (!loose::is_blank(item.text_body)) return item.text_body;
  if (!loose::is_blank(item.html_body)) return bodies::html_to_single_line(item.html_body);
  return {};
}

namespace {

// Adapts one item to the interface the message test reads. It holds a reference and hands out
// views into the item, so the item must outlive both this object and the views.
class LooseMessage final : public SearchMessage {
 public:
  explicit LooseMessage(const LooseSearchItem& item) : item_(item) {}
  std::string_view subject() override { return item_.subject; }
  std::string_view sender() override { return item_.from; }
  std::string_view display_to() override { return item_.to; }
  std::int64_t received() override { return item_.time; }
  // Bcc is not among these people; a query reaches it through QueryField::Bcc.
  std::vector<std::string_view> people() override { return {item_.from, item_.to, item_.cc}; }
  std::string_view body() override {
    // Made on first use and kept, so an HTML body is converted at most once per object, and not at
    // all if the test never asks for it. The returned view points into body_.
    if (!body_) body_ = loose_body_text(item_);
    return *body_;
  }
  const std::vector<std::string>& attachment_names() override { return item_.attachment_names; }
  std::vector<std::string> query_texts(QueryField f) override {
    switch (f) {
      case QueryField::Subject: return {item_.subject};
      // Gives the formatted person and the bare address as separate texts, so a query can match
      // either one.
      case QueryField::From: return {item_.from, item_.from_address};
      case QueryField::To: return {item_.to};
      case QueryField::Cc: return {item_.cc};
      case QueryField::Bcc: return {item_.bcc};
      case QueryField::Body: return {std::string(body())};
      case QueryField::Attachment: return item_.attachment_names;
      case QueryField::Folder: return {item_.folder};
      case QueryField::Date: return {filetime_to_ymd(item_.time)};
      case QueryField::Has: return {item_.attachment_names.empty() ? "false" : "true"};
      case QueryField::Any: break;
    }
    return {};
  }

 private:
  const LooseSearchItem& item_;
  std::optional<std::string> body_;
};

}  // namespace

std::unique_ptr<SearchMessage> loose_search_message(const LooseSearchItem& item) {
  return std::make_unique<LooseMessage>(item);
}

std::optional<MessageMatch> match_loose_message(const LooseSearchItem& item, bool all_words,
                                                const SearchOptions& options, const KeywordMatcher& matcher) {
  LooseMessage m(item);
  return test_search_message(m, all_words, options, matcher);
}

void search_loaded_messages(LoadedSearchRequest req) {
  HitSink sink(req.events, req.window);
  // Without a matcher the job ends here and this function sends nothing more.
  auto built = matcher_or_final_event(req.terms, req.options.mode, sink);
  if (!built) return;
  using Clock = std::chrono::steady_clock;
  auto clock = Clock::now();
  std::uint64_t checked = 0, hits = 0;
  bool limit = false;
  const std::uint64_t total = req.items.size();
  for (const LooseSearchItem& item : req.items) {
    // Cancelling leaves the loop but still reaches the flush and SearchFinished below, with the
    // counts so far.
    if (req.cancel.cancelled()) break;
    std::optional<MessageMatch> match;
    try {
      match = match_loose_message(item, req.all_words, req.options, *built);
    } catch (const SearchTooLarge& e) {
      // Matching itself can throw when a pattern set gives up on a text. Hits found earlier are
      // sent before the failure, which is then the last event.
      sink.flush();
      sink.send(SearchFailed{e.what()});
      return;
    }
    // Tested before counting, so limit means that one more match really exists. With a cap of 2,
    // two matches in all finish with limit false; a third sets it, and hits stays 2.
    if (match && hits >= req.hit_cap) {
      // The match beyond the cap is neither stored nor counted.
      limit = true;
      break;
    }
    ++checked;
    bool full = false;
    if (match) {
      ++hits;
      sink.add(SearchHit{item.folder, item.subject, item.from, item.to, std::move(match->term),
                         std::move(match->snippet), 0, item.time, item.loose_id, match->badge, match->term_index,
                         match->offset, match->part});
      full = hits % kBatchHits == 0;
    }
    // Hits go out when a batch is full or 250 ms have passed, and before the progress message that
    // counts them. The clock is looked at only between items, so one slow message delays the
    // update.
    if (full || Clock::now() - clock >= std::chrono::milliseconds(250)) {
      sink.flush();
      sink.send(SearchProgress{0, checked, total, item.folder});
      clock = Clock::now();
    }
  }
  // Sends the hits of the last, partly filled batch; they have to arrive before SearchFinished.
  sink.flush();
  sink.send(SearchFinished{limit, hits, checked, {}, 0});
}

platform::CancelFlag spawn_loaded_search(shell::JobBoard& board, std::uint64_t generation,
                                         LoadedSearchRequest request) {
  return start_search_job(board, generation, "Find in loaded messages", std::move(request),
                          [](LoadedSearchRequest r) { search_loaded_messages(std::move(r)); });
}

}  // namespace halvoren::archive_search
