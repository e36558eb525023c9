#include "src/archive_search/modern_ost_search.hpp"

#include <fmt/format.h>

#include <chrono>

#include "src/shell/trail.hpp"

namespace halvoren::archive_search {

std::vector<ModernIndexEntry> modern_message_index(ArchiveReader& reader, std::uint64_t& unreadable_rows) {
  std::vector<ModernIndexEntry> out;
  for (const SearchFolder& f : reader.folders()) {
    FolderRows rows = reader.folder_rows(f, true);
    unreadable_rows += rows.unreadable;
    for (IndexRow& r : rows.rows)
      out.push_back({f.name, std::move(r.subject), std::move(r.sender), std::move(r.display_to), r.received,
                     f.node_id, r.node_id});
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> match_with_context(bool fold, const KeywordMatcher& matcher,
                                                                      std::string_view text) {
  auto m = match_field(fold, matcher, text);
  if (!m) return std::nullopt;
  return std::pair{std::move(m->term), std::move(m->snippet)};
}

namespace {

// An entry of the list: its row texts are tested as they are; the message
// is opened on the first test that needs it.
class EntryMessage final : public SearchMessage {
 public:
  EntryMessage(const ModernIndexEntry& e, ArchiveReader& reader) : e_(e), reader_(reader) {}
  std::string_view subject() override { return e_.subject; }
  std::string_view sender() override { return e_.sender_name; }
  std::string_view display_to() override { return e_.display_to; }
  std::int64_t received() override { return e_.delivery_time; }
  std::vector<std::string_view> people() override { return {e_.sender_name, e_.display_to}; }
  std::string_view body() override {
    SearchMessage* m = message();
    return m ? m->body() : std::string_view();
  }
  const std::vector<std::string>& attachment_names() override {
    SearchMessage* m = message();
    return m ? m->attachment_names() : none_;
  }
  std::vector<std::string> query_texts(QueryField f) override {
    switch (f) {
      case QueryField::Subject: return {e_.subject};
      case QueryField::Folder: return {e_.folder};
      case QueryField::Date: return {filetime_to_ymd(e_.delivery_time)};
      default: break;
    }
    SearchMessage* m = message();
    if (m) return m->query_texts(f);
    // Unreadable: the row's own texts where the field has them.
    if (f == QueryField::From) return {e_.sender_name};
    if (f == QueryField::To) return {e_.display_to};
    if (f == QueryField::Has) return {"false"};
    return {};
  }
  bool unreadable() const { return tried_ && !message_; }

 private:
  SearchMessage* message() {
    if (!tried_) {
      tried_ = true;
      message_ = reader_.open_message(e_.node_id, e_.folder);
    }
    return message_.get();
  }
  const ModernIndexEntry& e_;
  ArchiveReader& reader_;
  bool tried_ = false;
  std::unique_ptr<SearchMessage> message_;
  const std::vector<std::string> none_;
};

}  // namespace

void modern_ost_search_worker(ModernOstSearchRequest req) {
  HitSink sink(req.events, req.window);
  auto reader = req.archive->open();
  if (!reader) {
    sink.send(SearchFailed{fmt::format("open modern OST: {}", reader.error())});
    return;
  }
  auto built = build_matcher_for_syntax(req.terms, req.options.mode);
  if (!built) {
    sink.send(SearchFailed{fmt::format("Invalid search query: {}", built.error())});
    return;
  }
  shell::WorkerSlotGuard slot = shell::trail_claim_worker();
  std::uint64_t unread = 0;
  std::vector<ModernIndexEntry> entries = modern_message_index(**reader, unread);
  if (req.options.scope) {
    std::erase_if(entries, [&](const ModernIndexEntry& e) { return e.folder_id != *req.options.scope; });
  }
  const std::uint64_t total = entries.size();
  sink.send(SearchProgress{0, 0, total, {}});
  using Clock = std::chrono::steady_clock;
  auto timer = Clock::now();
  std::uint64_t checked = 0, hits = 0;
  bool limit = false;
  std::string last_folder;
  for (const ModernIndexEntry& e : entries) {
    if (Clock::now() - timer >= std::chrono::milliseconds(250)) {
      sink.flush();
      sink.send(SearchProgress{e.folder_id, checked, total, e.folder});
      timer = Clock::now();
    }
    if (req.cancel.cancelled()) break;
    if (e.folder != last_folder) last_folder = e.folder;
    if (slot.holds_slot())
      shell::trail_note_worker(slot, fmt::format("search worker: \"{}\" / message node 0x{:x}", e.folder, e.node_id));
    EntryMessage message(e, **reader);
    std::optional<MessageMatch> match;
    try {
      match = test_search_message(message, req.all_words, req.options, *built);
    } catch (const std::exception&) {
      // A failure inside one message's test is contained: no match.
    }
    if (message.unreadable()) {
      ++unread;
    } else if (++checked % 200 == 0) {
      sink.send(SearchProgress{e.folder_id, checked, total, last_folder});
    }
    if (match) {
      sink.add(SearchHit{e.folder, e.subject, e.sender_name, e.display_to, std::move(match->term),
                         std::move(match->snippet), e.folder_id, e.delivery_time, e.node_id, match->badge});
      if (++hits >= req.hit_cap) {
        limit = true;
        break;
      }
    }
  }
  sink.flush();
  sink.send(SearchFinished{limit, hits, checked, {}, unread});
}

void spawn_modern_ost_search(ModernOstSearchRequest request) {
  auto shared = std::make_shared<ModernOstSearchRequest>(std::move(request));
  platform::start_thread("search", [shared] { modern_ost_search_worker(std::move(*shared)); });
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> load_modern_ost_attachment_bytes(
    const modern_ost::ModernOst& ost, std::vector<modern_ost::ModernOstAttachment> attachments) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (auto& a : attachments)
    if (auto bytes = modern_ost::modern_ost_attachment_bytes(ost, a.message_id, a.attachment_id))
      out.emplace_back(std::move(a.name), std::move(*bytes));
  return out;
}

}  // namespace halvoren::archive_search
