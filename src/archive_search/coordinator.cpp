#include "src/archive_search/coordinator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>

#include "lib/uicore/translate.hpp"
#include "src/archive_search/search_job.hpp"
#include "src/archive_search/transcripts.hpp"
#include "src/shell/trail.hpp"

namespace halvoren::archive_search {

unsigned search_thread_count(unsigned reported) {
  if (reported == 0) return 1;
  return std::clamp(reported, 2u, 8u);
}

std::vector<WorkerSlice> plan_worker_slices(std::size_t items, unsigned threads) {
  std::vector<WorkerSlice> out;
  if (items == 0 || threads == 0) return out;
  const std::size_t len = (items + threads - 1) / threads;
  for (std::size_t k = 0; k < threads && k * len < items; ++k) out.push_back({k * len, std::min(items, (k + 1) * len)});
  return out;
}

std::string invalid_query_text(const std::string& error) {
  return uicore::translate_fill("invalid search query - NOTHING was searched: {e}", {{"e", error}});
}

std::optional<KeywordMatcher> matcher_or_final_event(const std::vector<std::string>& terms, QuerySyntax syntax,
                                                     HitSink& sink, std::optional<std::int64_t> set_budget) {
  std::expected<KeywordMatcher, std::string> built;
  try {
    built = build_matcher_for_syntax(terms, syntax, set_budget);
  } catch (const SearchTooLarge& e) {
    sink.send(SearchFailed{e.what()});
    return std::nullopt;
  }
  if (built) return std::move(*built);
  if (built.error().empty()) {
    sink.send(SearchFinished{});
  } else {
    sink.send(SearchFailed{invalid_query_text(built.error()), SearchFailed::Kind::QueryRejected});
  }
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr std::uint64_t kFirstWorkerProgressEvery = 512;
constexpr std::size_t kRescanWorker = static_cast<std::size_t>(-1);
// A reader's node and block page caches grow with the messages it reads;
// a worker opens a new reader after this many, so memory stays bounded on
// any archive size.
constexpr std::size_t kItemsPerReader = 25'000;

// What the coordinator and its workers share; read-only after the workers
// start, apart from the atomics.
struct ScanShared {
  const std::vector<SearchWorkItem>& items;
  const KeywordMatcher& matcher;
  const SearchRequest& request;
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> hits{0};
  std::atomic<std::uint64_t> unread{0};
  std::atomic<std::uint64_t> open_failures{0};
  std::atomic<bool> limit_reached{false};
  std::atomic<bool> too_large{false};
  std::atomic<std::uint64_t> parts_not_read{0};
  std::mutex unread_mu;
  std::vector<UnreadMessage> unread_messages;
  std::vector<UnreadMessage> parts_not_read_listed;

  bool stopping() const { return request.cancel.cancelled() || limit_reached.load() || too_large.load(); }
  void note_unread(const SearchWorkItem& item, std::string reason) {
    unread.fetch_add(1);
    std::lock_guard lock(unread_mu);
    if (unread_messages.size() < kUnreadListed)
      unread_messages.push_back({item.node_id, item.folder, std::move(reason)});
  }
  void note_part_not_read(const SearchWorkItem& item, std::string reason) {
    parts_not_read.fetch_add(1);
    std::lock_guard lock(unread_mu);
    if (parts_not_read_listed.size() < kUnreadListed)
      parts_not_read_listed.push_back({item.node_id, item.folder, std::move(reason)});
  }
};

// One worker's run over items [begin, end). `next` always holds the index
// of the next item not yet finished, so a run that ends early (a fault, or
// an archive that will not open) can be taken up from there.
void scan_search_slice(ScanShared& s, std::size_t worker, std::size_t begin, std::size_t end, bool first_worker,
                       std::atomic<std::size_t>& next) {
  const SearchRequest& req = s.request;
  auto reader = req.archive->open();
  if (!reader) {
    s.open_failures.fetch_add(1);
    return;
  }
  (*reader)->read_bodies_at_open(req.options.body);
  shell::WorkerSlotGuard slot = shell::trail_claim_worker();
  HitSink sink(req.events, req.window);
  auto last_report = Clock::now();
  std::uint64_t last_reported_checked = 0;
  const std::uint64_t total = s.items.size();
  const SearchOptions& o = req.options;
  std::size_t since_open = 0;
  for (std::size_t i = begin; i < end; ++i) {
    const SearchWorkItem& item = s.items[i];
    if (slot.holds_slot())
      shell::trail_note_worker(slot, fmt::format("search worker: \"{}\" / message node 0x{:x}", item.folder,
                                                 item.node_id));
    if (Clock::now() - last_report >= kReportEvery) {
      sink.flush();
      sink.send(SearchProgress{item.ordinal, s.checked.load(), total, item.folder});
      last_report = Clock::now();
    }
    if (s.stopping()) break;
    if (req.before_item) req.before_item(worker, i);
    if (++since_open > kItemsPerReader) {
      // A fresh reader lets go of the page caches the old one grew.
      since_open = 1;
      if (auto fresh = req.archive->open()) {
        reader = std::move(fresh);
        (*reader)->read_bodies_at_open(req.options.body);
      }
    }
    auto message = (*reader)->open_message(item.node_id, item.folder);
    if (!message) {
      s.note_unread(item, std::move(message.error()));
      next.store(i + 1);
      continue;
    }
    std::optional<MessageMatch> match;
    try {
      match = test_search_message(**message, req.all_words, o, s.matcher);
    } catch (const SearchTooLarge&) {
      s.too_large.store(true);
      break;
    } catch (const std::exception& e) {
      // One message's test failed: that message is not read, the rest go on.
      s.note_unread(item, e.what());
      next.store(i + 1);
      continue;
    }
    if (auto why = (**message).read_failure()) {
      s.note_unread(item, std::move(*why));
      next.store(i + 1);
      continue;
    }
    bool stop_after = false;
    if (match) {
      const std::uint64_t n = s.hits.fetch_add(1);
      if (n >= req.hit_cap) {
        // Another worker reached the cap first: this hit is neither stored
        // nor its message counted.
        s.hits.fetch_sub(1);
        s.limit_reached.store(true);
        break;
      }
      SearchMessage& m = **message;
      sink.add(SearchHit{item.folder, std::string(m.subject()), std::string(m.sender()), std::string(m.display_to()),
                         std::move(match->term), std::move(match->snippet), item.ordinal, m.received(), item.node_id,
                         match->badge, match->term_index, match->offset, match->part});
      if (n + 1 == req.hit_cap) {
        s.limit_reached.store(true);
        stop_after = true;
      }
    }
    const std::uint64_t now_checked = s.checked.fetch_add(1) + 1;
    for (std::string& mark : (**message).not_read_marks()) s.note_part_not_read(item, std::move(mark));
    next.store(i + 1);
    if (first_worker && now_checked >= last_reported_checked + kFirstWorkerProgressEvery) {
      last_reported_checked = now_checked;
      sink.send(SearchProgress{item.ordinal, now_checked, total, item.folder});
    }
    if (stop_after) break;
  }
  sink.flush();
}

struct Slot {
  shell::WorkerSlotGuard guard;
  void note(std::string_view text) const {
    if (guard.holds_slot()) shell::trail_note_worker(guard, text);
  }
};

}  // namespace

void run_archive_search(SearchRequest request) {
  HitSink sink(request.events, request.window);
  const SearchOptions& o = request.options;
  auto built = matcher_or_final_event(request.terms, o.mode, sink, request.pattern_set_budget);
  if (!built) return;
  const KeywordMatcher matcher = std::move(*built);
  shell::trail_set_activity(fmt::format("Find in Archive over {} ({} mode, folder scope {})",
                                        request.archive->describe(), query_syntax_name(o.mode),
                                        o.scope ? fmt::format("Some({})", *o.scope) : std::string("None")));
  Slot slot{shell::trail_claim_worker()};
  slot.note("search coordinator: opening the archive and walking its folders");
  struct EndActivity {
    ~EndActivity() { shell::trail_clear_activity(); }
  } end_activity;

  std::vector<SearchWorkItem> items;
  std::vector<std::string> skipped;
  std::uint64_t unlisted = 0;
  {
    auto reader = request.archive->open();
    if (!reader) {
      sink.send(SearchFailed{uicore::translate_fill("open failed: {e}", {{"e", reader.error()}})});
      return;
    }
    for (const SearchFolder& f : (*reader)->folders()) {
      if (request.cancel.cancelled()) break;
      if (o.scope && *o.scope != f.ordinal) continue;
      const std::string label = f.ordinal < request.folder_labels.size() ? request.folder_labels[f.ordinal] : f.name;
      slot.note("search coordinator: listing messages in \"" + label + "\"");
      FolderRows rows = (*reader)->folder_rows(f, false);
      if (rows.not_read) {
        skipped.push_back(label);
        continue;
      }
      unlisted += rows.unreadable;
      for (const IndexRow& r : rows.rows) {
        if (request.cancel.cancelled()) break;
        items.push_back({label, f.ordinal, r.node_id});
      }
    }
  }
  // SPOKEN hits ahead of the scan's: a transcript's message is in the
  // first listed folder that holds it.
  if (request.transcripts && o.mode != QuerySyntax::Advanced && !request.cancel.cancelled()) {
    slot.note("search coordinator: reading the stored transcripts");
    if (auto store = request.transcripts(); store && !store->entries.empty()) {
      std::map<std::uint32_t, const SearchWorkItem*> first_listed;
      for (const SearchWorkItem& item : items) first_listed.try_emplace(item.node_id, &item);
      auto folder_of = [&](std::uint32_t node) -> std::optional<TranscriptFolder> {
        auto it = first_listed.find(node);
        if (it == first_listed.end()) return std::nullopt;
        return TranscriptFolder{it->second->ordinal, it->second->folder};
      };
      for (SearchHit& h : transcript_hits(*store, request.terms, folder_of, o.scope.has_value()))
        sink.add(std::move(h));
      sink.flush();
    }
  }
  if (items.empty()) {
    sink.send(SearchFinished{false, 0, 0, std::move(skipped), unlisted});
    return;
  }

  ScanShared shared{items, matcher, request};
  const unsigned threads =
      search_thread_count(request.processors ? *request.processors : std::thread::hardware_concurrency());
  const std::vector<WorkerSlice> slices = plan_worker_slices(items.size(), threads);
  std::vector<std::atomic<std::size_t>> next(slices.size());
  for (std::size_t k = 0; k < slices.size(); ++k) next[k].store(slices[k].begin);
  {
    std::vector<std::thread> workers;
    workers.reserve(slices.size());
    for (std::size_t k = 0; k < slices.size(); ++k) {
      workers.emplace_back([&shared, &slices, &next, k] {
        try {
          scan_search_slice(shared, k, slices[k].begin, slices[k].end, k == 0, next[k]);
        } catch (...) {
          // The worker is gone; what it did not finish is scanned again below.
        }
      });
    }
    slot.note(fmt::format("search coordinator: waiting on {} workers", workers.size()));
    for (auto& w : workers) w.join();
  }

  if (shared.too_large.load()) {
    sink.send(SearchFailed{search_too_large_text(matcher.term_count)});
    return;
  }
  // Items no worker finished: scanned again here, each exactly once.
  std::map<std::string, std::uint64_t> not_searched;
  std::vector<std::string> not_searched_order;
  for (std::size_t k = 0; k < slices.size(); ++k) {
    std::size_t from = next[k].load();
    const std::size_t to = slices[k].end;
    if (from < to && !shared.stopping()) {
      std::atomic<std::size_t> rescan_next{from};
      try {
        scan_search_slice(shared, kRescanWorker, from, to, true, rescan_next);
      } catch (...) {
      }
      from = rescan_next.load();
    }
    if (shared.request.cancel.cancelled() || shared.limit_reached.load()) continue;
    for (std::size_t i = from; i < to; ++i) {
      auto [it, inserted] = not_searched.try_emplace(items[i].folder, 0);
      if (inserted) not_searched_order.push_back(items[i].folder);
      ++it->second;
    }
  }
  if (shared.too_large.load()) {
    sink.send(SearchFailed{search_too_large_text(matcher.term_count)});
    return;
  }
  for (const auto& folder : not_searched_order)
    skipped.push_back(uicore::translate_fill("{folder} ({n} messages not searched)",
                                             {{"folder", folder}, {"n", std::to_string(not_searched[folder])}}));
  sink.send(SearchFinished{shared.limit_reached.load(), shared.hits.load(), shared.checked.load(), std::move(skipped),
                           shared.unread.load() + unlisted, std::move(shared.unread_messages),
                           shared.parts_not_read.load(), std::move(shared.parts_not_read_listed)});
}

platform::CancelFlag spawn_search_coordinator(shell::JobBoard& board, std::uint64_t generation,
                                              SearchRequest request) {
  return start_search_job(board, generation, "Find in Archive", std::move(request),
                          [](SearchRequest r) { run_archive_search(std::move(r)); });
}

}  // namespace halvoren::archive_search
