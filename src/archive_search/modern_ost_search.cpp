/*
 * Searches a newer-layout OST on a worker: lists its messages, tests them one by one and sends
 * hits, progress and a closing event through a sink. Row texts from the folder listing are used
 * first, and a message is opened when a test needs more than its row holds. What cannot be read is
 * counted apart from what was checked, so a gap is not reported as "no match". The hit reader
 * later recreates a kept hit from the same row texts, so its stored offset still fits.
 */
#include "src/archive_search/modern_ost_search.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <utility>
#include <unordered_set>

#include "lib/uicore/translate.hpp"
#include "src/archive_search/search_job.hpp"

#include "src/shell/trail.hpp"

namespace halvoren::archive_search {

// Unreadable rows are added to the caller's counter, not set in it. A message listed by two
// folders gets an entry for each, while the second pass adds just those no folder listed.
std::vector<ModernIndexEntry> modern_message_index(ArchiveReader& reader, std::uint64_t& unreadable_rows) {
  std::vector<ModernIndexEntry> out;
  std::unordered_set<std::uint32_t> listed;
  for (const SearchFolder& f : reader.folders()) {
    FolderRows rows = reader.folder_rows(f, true);
    unreadable_rows += rows.unreadable;
    for (IndexRow& r : rows.rows) {
      listed.insert(r.node_id);
      out.push_back({f.name, std::move(r.subject), std::move(r.sender), std::move(r.display_to), r.received,
                     f.node_id, r.node_id, true});
    }
  }
  // Messages no folder lists: orphans and folder-associated messages, in
  // node database order, each once.
  for (std::uint32_t nid : reader.message_nodes()) {
    if (!listed.insert(nid).second) continue;
    ModernIndexEntry e;
    // The low five bits of a node id are its type: 0x2008 gives 0x08 and is labelled associated,
    // whereas 0x2004 gives 0x04 and is labelled an orphan.
    e.folder = std::string(uicore::translate((nid & 0x1F) == 0x08 ? "(associated)" : "(orphan)"));
    e.node_id = nid;
    // With no row, the texts have to come from the opened message.
    e.from_row = false;
    out.push_back(std::move(e));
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
// is opened on the first test that needs it (at once for a message no
// folder lists, which has no row).
class EntryMessage final : public SearchMessage {
 public:
  // The entry is held by reference and must outlive this object, as it does in the worker's loop.
  EntryMessage(const ModernIndexEntry& e, ArchiveReader& reader) : e_(e), reader_(reader) {}
  // An entry of its own (a kept hit read again).
  EntryMessage(std::in_place_t, ModernIndexEntry owned, ArchiveReader& reader)
      : own_(std::move(owned)), e_(*own_), reader_(reader) {}
  std::string_view subject() override { return row_or_message(e_.subject, &SearchMessage::subject); }
  std::string_view sender() override { return row_or_message(e_.sender_name, &SearchMessage::sender); }
  std::string_view display_to() override { return row_or_message(e_.display_to, &SearchMessage::display_to); }
  std::int64_t received() override {
    if (e_.from_row) return e_.delivery_time;
    SearchMessage* m = message();
    return m ? m->received() : 0;
  }
  // This order gives a hit's part its meaning: 0 is the sender, 1 the display-to line.
  std::vector<std::string_view> people() override { return {sender(), display_to()}; }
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
      // Subject, folder and date are answered from the entry where it has a row, so a query on
      // these alone does not open the message.
      case QueryField::Subject: return {std::string(subject())};
      case QueryField::Folder: return {e_.folder};
      case QueryField::Date: return {filetime_to_ymd(received())};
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
  // The message could not be opened when a test needed it, or a part of it
  // could not be read.
  std::optional<std::string> read_failure() const override {
    // A message that no test had to open reports no failure here, even if opening it would fail.
    if (open_error_) return open_error_;
    return message_ ? message_->read_failure() : std::nullopt;
  }
  // The marks of the message, where a test opened it.
  std::vector<std::string> not_read_marks() const override {
    return message_ ? message_->not_read_marks() : std::vector<std::string>{};
  }

 private:
  std::string_view row_or_message(const std::string& row_text, std::string_view (SearchMessage::*field)()) {
    if (e_.from_row) return row_text;
    SearchMessage* m = message();
    return m ? (m->*field)() : std::string_view();
  }
  SearchMessage* message() {
    if (!tried_) {
      // Set before the open, so a failed attempt is not repeated: later calls return null and the
      // first error is kept.
      tried_ = true;
      auto opened = reader_.open_message(e_.node_id, e_.folder);
      if (opened) {
        message_ = std::move(*opened);
      } else {
        open_error_ = std::move(opened.error());
      }
    }
    return message_.get();
  }
  // Must stay declared ahead of e_: members are initialised in declaration order, and the owning
  // constructor binds e_ to the value stored here.
  std::optional<ModernIndexEntry> own_;
  const ModernIndexEntry& e_;
  ArchiveReader& reader_;
  bool tried_ = false;
  std::unique_ptr<SearchMessage> message_;
  std::optional<std::string> open_error_;
  // attachment_names returns a reference, so the empty list needs a home that lasts as long as the
  // object.
  const std::vector<std::string> none_;
};

class ModernHitReader final : public HitReader {
 public:
  explicit ModernHitReader(std::unique_ptr<ArchiveReader> reader) : reader_(std::move(reader)) {}
  // Opens no message itself and so returns no error: the open happens when a text is first asked
  // for, and a failure then shows in read_failure.
  std::expected<std::unique_ptr<SearchMessage>, std::string> open_hit(const CompactHit& hit, std::string_view folder,
                                                                      std::uint64_t folder_ref) override {
    ModernIndexEntry e;
    e.folder = std::string(folder);
    e.node_id = hit.node_id;
    e.folder_id = static_cast<std::uint32_t>(folder_ref);
    e.from_row = false;
    if (folder_ref != 0) {
      // The texts of a folder message are its contents-table row's, as
      // the search tested them; each folder's rows are read once.
      auto it = rows_.find(e.folder_id);
      if (it == rows_.end()) {
        std::map<std::uint32_t, IndexRow> by_id;
        FolderRows rows = reader_->folder_rows(SearchFolder{e.folder, ~std::uint64_t{0}, e.folder_id}, true);
        for (IndexRow& r : rows.rows) by_id.emplace(r.node_id, std::move(r));
        // A folder without rows is stored as well, so it is not read again for the next hit.
        it = rows_.emplace(e.folder_id, std::move(by_id)).first;
      }
      // A hit missing from the rows keeps from_row false and takes its texts from the message.
      // Found texts are copied, not moved, as the same row may be asked for again.
      if (auto row = it->second.find(hit.node_id); row != it->second.end()) {
        e.subject = row->second.subject;
        e.sender_name = row->second.sender;
        e.display_to = row->second.display_to;
        e.delivery_time = row->second.received;
        e.from_row = true;
      }
    }
    return std::make_unique<EntryMessage>(std::in_place, std::move(e), *reader_);
  }

 private:
  std::unique_ptr<ArchiveReader> reader_;
  std::map<std::uint32_t, std::map<std::uint32_t, IndexRow>> rows_;
};

}  // namespace

std::unique_ptr<HitReader> modern_hit_reader(std::unique_ptr<ArchiveReader> reader) {
  return std::make_unique<ModernHitReader>(std::move(reader));
}

// Every way out sends one closing event: SearchFailed when the archive, the search terms or the
// pattern memory fail, otherwise SearchFinished.
void modern_ost_search_worker(ModernOstSearchRequest req) {
  HitSink sink(req.events, req.window);
  auto reader = req.archive->open();
  if (!reader) {
    sink.send(SearchFailed{fmt::format("open modern OST: {}", reader.error())});
    return;
  }
  // Built before the folders are listed, so a rejected query does not cost a walk through the
  // archive.
  std::expected<KeywordMatcher, std::string> built;
  try {
    built = build_matcher_for_syntax(req.terms, req.options.mode, req.pattern_set_budget);
  } catch (const SearchTooLarge& e) {
    sink.send(SearchFailed{e.what()});
    return;
  }
  if (!built) {
    sink.send(SearchFailed{fmt::format("Invalid search query: {}", built.error()), SearchFailed::Kind::QueryRejected});
    return;
  }
  shell::WorkerSlotGuard slot = shell::trail_claim_worker();
  // Starts with the rows the listing could not read; note_unread then adds messages, and the
  // closing event carries the sum.
  std::uint64_t unread = 0;
  std::vector<ModernIndexEntry> entries = modern_message_index(**reader, unread);
  if (req.options.scope) {
    // Filtering comes before total is taken, so progress is measured against the chosen folder's
    // messages alone.
    std::erase_if(entries, [&](const ModernIndexEntry& e) { return e.folder_id != *req.options.scope; });
  }
  const std::uint64_t total = entries.size();
  sink.send(SearchProgress{0, 0, total, {}});
  using Clock = std::chrono::steady_clock;
  auto timer = Clock::now();
  std::uint64_t checked = 0, hits = 0;
  std::vector<UnreadMessage> unread_messages;
  auto note_unread = [&](const ModernIndexEntry& e, std::string reason) {
    ++unread;
    // The list is capped but the count is not, so the count may exceed the entries sent.
    if (unread_messages.size() < kUnreadListed) unread_messages.push_back({e.node_id, e.folder, std::move(reason)});
  };
  std::uint64_t parts_not_read = 0;
  std::vector<UnreadMessage> parts_listed;
  bool limit = false;
  std::string last_folder;
  for (const ModernIndexEntry& e : entries) {
    if (Clock::now() - timer >= std::chrono::milliseconds(250)) {
      // Hits found so far go out ahead of the progress figure that covers them.
      sink.flush();
      sink.send(SearchProgress{e.folder_id, checked, total, e.folder});
      timer = Clock::now();
    }
    // Cancelling leaves the loop but not the function: pending hits and SearchFinished are still
    // sent, with the counts reached.
    if (req.cancel.cancelled()) break;
    if (e.folder != last_folder) last_folder = e.folder;
    if (slot.holds_slot())
      shell::trail_note_worker(slot, fmt::format("search worker: \"{}\" / message node 0x{:x}", e.folder, e.node_id));
    EntryMessage message(e, **reader);
    std::optional<MessageMatch> match;
    // SearchTooLarge has to be caught first, as it derives from std::exception; the general
    // handler would note it against a single message and carry on with a search that cannot be
    // completed.
    try {
      match = test_search_message(message, req.all_words, req.options, *built);
    } catch (const SearchTooLarge& x) {
      sink.flush();
      sink.send(SearchFailed{x.what()});
      return;
    } catch (const std::exception& x) {
      // A failure inside one message's test is contained: that message is
      // not read, the search goes on.
      note_unread(e, x.what());
      continue;
    }
    // Checked before the match is used: a message with a failed read is counted as unread and its
    // match, if there is one, is dropped.
    if (auto why = message.read_failure()) {
      note_unread(e, std::move(*why));
      continue;
    }
    // These marks do not disqualify the message: it still counts as checked and can be a hit, with
    // its missing parts counted separately.
    for (std::string& mark : message.not_read_marks()) {
      ++parts_not_read;
      if (parts_listed.size() < kUnreadListed) parts_listed.push_back({e.node_id, e.folder, std::move(mark)});
    }
    if (++checked % 200 == 0) sink.send(SearchProgress{e.folder_id, checked, total, last_folder});
    if (match) {
      sink.add(SearchHit{e.folder, std::string(message.subject()), std::string(message.sender()),
                         std::string(message.display_to()), std::move(match->term), std::move(match->snippet),
                         e.folder_id, message.received(), e.node_id, match->badge, match->term_index, match->offset,
                         match->part});
      // The hit that reaches the cap is still delivered: with a cap of 500 the 500th is added,
      // then the loop ends. limit is set even if no messages were left.
      if (++hits >= req.hit_cap) {
        limit = true;
        break;
      }
    }
  }
  // The last hits must leave the sink before the closing event.
  sink.flush();
  sink.send(
      SearchFinished{limit, hits, checked, {}, unread, std::move(unread_messages), parts_not_read, std::move(parts_listed)});
}

platform::CancelFlag spawn_modern_ost_search(shell::JobBoard& board, std::uint64_t generation,
                                             ModernOstSearchRequest request) {
  return start_search_job(board, generation, "Find in Archive (newer OST layout)", std::move(request),
                          [](ModernOstSearchRequest r) { modern_ost_search_worker(std::move(r)); });
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> load_modern_ost_attachment_bytes(
    const modern_ost::ModernOst& ost, std::vector<modern_ost::ModernOstAttachment> attachments) {
  // An attachment whose bytes cannot be read is left out, so the result may be shorter than the
  // input; match entries by name, not by position.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (auto& a : attachments)
    if (auto bytes = modern_ost::modern_ost_attachment_bytes(ost, a.message_id, a.attachment_id))
      out.emplace_back(std::move(a.name), std::move(*bytes));
  return out;
}

}  // namespace halvoren::archive_search
