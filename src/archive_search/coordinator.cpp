#include "src/archive_search/coordinator.hpp"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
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

// The items to search, listed by the coordinator while the workers already
// take them: a worker claims the next few listed items at a time, so one
// long folder is searched as it is listed and no worker waits on another's
// share. Items are never removed; after the join every index still reads.
class WorkQueue {
 public:
  void publish(std::vector<SearchWorkItem>& fresh) {
    if (fresh.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (auto& item : fresh) items_.push_back(std::move(item));
      listed_.store(items_.size());
    }
    fresh.clear();
    ready_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }
  // The next items not yet claimed (copied into `out`, the first one's index
  // in `begin`); waits while the listing goes on. False once everything
  // listed is claimed and the listing is over, or `stop` says so.
  template <class Stop>
  bool claim(std::vector<SearchWorkItem>& out, std::size_t& begin, std::size_t threads, const Stop& stop) {
    out.clear();
    std::unique_lock lock(mu_);
    while (claimed_ == items_.size() && !closed_) {
      if (stop()) return false;
      ready_.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (claimed_ == items_.size()) return false;
    // Small claims while the listing is short, so every worker has some;
    // at most 64 items, so the last claims end close together.
    const std::size_t left = items_.size() - claimed_;
    const std::size_t n = std::clamp<std::size_t>(left / (2 * threads), 1, 64);
    begin = claimed_;
    for (std::size_t i = 0; i < n; ++i) out.push_back(items_[claimed_ + i]);
    claimed_ += n;
    return true;
  }
  // Listed so far (the total a progress event names).
  std::uint64_t listed() const { return listed_.load(); }
  // After the join only: every item listed.
  const std::deque<SearchWorkItem>& all() const { return items_; }
  std::size_t claimed() const { return claimed_; }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<SearchWorkItem> items_;
  std::atomic<std::uint64_t> listed_{0};
  std::size_t claimed_ = 0;
  bool closed_ = false;
};

// What the coordinator and its workers share; read-only after the workers
// start, apart from the atomics and the queue.
struct ScanShared {
  WorkQueue& queue;
  std::size_t threads;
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

// Where a run stands: items [next, end) of its last claim are not finished.
// A run that ends early (a fault, or an archive that will not open) is
// taken up from there after the join.
struct RunState {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> end{0};
};

// One run over items: the claims of the queue (a worker) or one range of
// items (`only`, the coordinator's rescan after the join).
void scan_search_items(ScanShared& s, std::size_t worker, bool first_worker, RunState& state,
                       const std::optional<WorkerSlice>& only) {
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
  const SearchOptions& o = req.options;
  std::size_t since_open = 0;
  std::vector<SearchWorkItem> claim;
  std::size_t begin = 0;
  bool taken_only = false;
  auto next_claim = [&]() {
    if (only) {
      if (taken_only) return false;
      taken_only = true;
      claim.assign(s.queue.all().begin() + static_cast<std::ptrdiff_t>(only->begin),
                   s.queue.all().begin() + static_cast<std::ptrdiff_t>(only->end));
      begin = only->begin;
      return !claim.empty();
    }
    return s.queue.claim(claim, begin, s.threads, [&s] { return s.stopping(); });
  };
  bool stop = false;
  while (!stop && !s.stopping() && next_claim()) {
    state.end.store(begin + claim.size());
    state.next.store(begin);
    for (std::size_t k = 0; k < claim.size(); ++k) {
      const std::size_t i = begin + k;
      const SearchWorkItem& item = claim[k];
      if (slot.holds_slot()) {
        char note[160];
        const auto r = fmt::format_to_n(note, sizeof note - 1, "search worker: \"{}\" / message node 0x{:x}",
                                        item.folder, item.node_id);
        shell::trail_note_worker(slot, std::string_view(note, r.size < sizeof note ? r.size : sizeof note - 1));
      }
      if (Clock::now() - last_report >= kReportEvery) {
        sink.flush();
        sink.send(SearchProgress{item.ordinal, s.checked.load(), s.queue.listed(), item.folder});
        last_report = Clock::now();
      }
      if (s.stopping()) {
        stop = true;
        break;
      }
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
        state.next.store(i + 1);
        continue;
      }
      std::optional<MessageMatch> match;
      try {
        match = test_search_message(**message, req.all_words, o, s.matcher);
      } catch (const SearchTooLarge&) {
        s.too_large.store(true);
        stop = true;
        break;
      } catch (const std::exception& e) {
        // One message's test failed: that message is not read, the rest go on.
        s.note_unread(item, e.what());
        state.next.store(i + 1);
        continue;
      }
      if (auto why = (**message).read_failure()) {
        s.note_unread(item, std::move(*why));
        state.next.store(i + 1);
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
          stop = true;
          break;
        }
        SearchMessage& m = **message;
        sink.add(SearchHit{item.folder, std::string(m.subject()), std::string(m.sender()), std::string(m.display_to()),
                           std::move(match->term), std::move(match->snippet), item.ordinal, m.received(),
                           item.node_id, match->badge, match->term_index, match->offset, match->part});
        if (n + 1 == req.hit_cap) {
          s.limit_reached.store(true);
          stop_after = true;
        }
      }
      const std::uint64_t now_checked = s.checked.fetch_add(1) + 1;
      for (std::string& mark : (**message).not_read_marks()) s.note_part_not_read(item, std::move(mark));
      state.next.store(i + 1);
      if (first_worker && now_checked >= last_reported_checked + kFirstWorkerProgressEvery) {
        last_reported_checked = now_checked;
        sink.send(SearchProgress{item.ordinal, now_checked, s.queue.listed(), item.folder});
      }
      if (stop_after) {
        stop = true;
        break;
      }
    }
  }
  sink.flush();
}

struct Slot {
  shell::WorkerSlotGuard guard;
  void note(std::string_view text) const {
    if (guard.holds_slot()) shell::trail_note_worker(guard, text);
  }
};

// Rows are handed to the workers in pieces of this many as they are listed.
constexpr std::size_t kPublishEvery = 256;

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

  auto reader = request.archive->open();
  if (!reader) {
    sink.send(SearchFailed{uicore::translate_fill("open failed: {e}", {{"e", reader.error()}})});
    return;
  }
  // SPOKEN hits go out ahead of the scan's, and a transcript's message is in
  // the first listed folder that holds it: with stored transcripts every
  // folder is listed before the workers start.
  std::optional<checkpoints::TranscriptStore> transcripts;
  if (request.transcripts && o.mode != QuerySyntax::Advanced && !request.cancel.cancelled()) {
    slot.note("search coordinator: reading the stored transcripts");
    if (auto store = request.transcripts(); store && !store->entries.empty()) transcripts = std::move(store);
  }

  WorkQueue queue;
  const unsigned threads =
      search_thread_count(request.processors ? *request.processors : std::thread::hardware_concurrency());
  ScanShared shared{queue, threads, matcher, request};
  std::vector<RunState> states(threads);
  std::vector<std::thread> workers;
  // However the listing ends, the workers are told and joined before the
  // queue and the states they read go.
  struct JoinWorkers {
    WorkQueue& queue;
    std::vector<std::thread>& workers;
    ~JoinWorkers() {
      queue.close();
      for (auto& w : workers)
        if (w.joinable()) w.join();
    }
  } join_workers{queue, workers};
  auto start_workers = [&] {
    workers.reserve(threads);
    for (std::size_t k = 0; k < threads; ++k) {
      workers.emplace_back([&shared, &states, k] {
        try {
          scan_search_items(shared, k, k == 0, states[k], std::nullopt);
        } catch (...) {
          // The worker is gone; what it did not finish is scanned again below.
        }
      });
    }
  };
  if (!transcripts) start_workers();

  std::vector<std::string> skipped;
  std::uint64_t unlisted = 0;
  std::vector<SearchWorkItem> held;  // listed, not yet handed to the workers
  for (const SearchFolder& f : (*reader)->folders()) {
    if (request.cancel.cancelled() || shared.stopping()) break;
    if (o.scope && *o.scope != f.ordinal) continue;
    const std::string label = f.ordinal < request.folder_labels.size() ? request.folder_labels[f.ordinal] : f.name;
    slot.note("search coordinator: listing messages in \"" + label + "\"");
    FolderRows rows = (*reader)->folder_rows_in_pieces(f, kPublishEvery, [&](const std::vector<IndexRow>& piece) {
      for (const IndexRow& r : piece) held.push_back({label, f.ordinal, r.node_id});
      if (!transcripts) queue.publish(held);
      return !request.cancel.cancelled() && !shared.stopping();
    });
    if (rows.not_read) {
      skipped.push_back(label);
      continue;
    }
    unlisted += rows.unreadable;
  }
  reader->reset();
  if (transcripts) {
    std::map<std::uint32_t, const SearchWorkItem*> first_listed;
    for (const SearchWorkItem& item : held) first_listed.try_emplace(item.node_id, &item);
    auto folder_of = [&](std::uint32_t node) -> std::optional<TranscriptFolder> {
      auto it = first_listed.find(node);
      if (it == first_listed.end()) return std::nullopt;
      return TranscriptFolder{it->second->ordinal, it->second->folder};
    };
    for (SearchHit& h : transcript_hits(*transcripts, request.terms, folder_of, o.scope.has_value()))
      sink.add(std::move(h));
    sink.flush();
    queue.publish(held);
    start_workers();
  }
  queue.close();
  slot.note(fmt::format("search coordinator: waiting on {} workers", workers.size()));
  for (auto& w : workers) w.join();

  if (shared.too_large.load()) {
    sink.send(SearchFailed{search_too_large_text(matcher.term_count)});
    return;
  }
  // Items no worker finished: the rest of a claim a worker left (it died),
  // then anything never claimed (no worker could open the archive); each
  // scanned again here, exactly once.
  const auto& items = queue.all();
  std::vector<WorkerSlice> left;
  for (const RunState& st : states)
    if (st.next.load() < st.end.load()) left.push_back({st.next.load(), st.end.load()});
  if (queue.claimed() < items.size()) left.push_back({queue.claimed(), items.size()});
  std::map<std::string, std::uint64_t> not_searched;
  std::vector<std::string> not_searched_order;
  for (const WorkerSlice& range : left) {
    std::size_t from = range.begin;
    const std::size_t to = range.end;
    if (from < to && !shared.stopping()) {
      RunState rescan;
      rescan.next.store(from);
      rescan.end.store(to);
      try {
        scan_search_items(shared, kRescanWorker, true, rescan, range);
      } catch (...) {
      }
      from = rescan.next.load();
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
