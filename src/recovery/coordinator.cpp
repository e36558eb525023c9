#include "src/recovery/coordinator.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "src/checkpoints/carve_checkpoint.hpp"
#include "src/shell/panic.hpp"

namespace halvoren::recovery {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

struct Panicked {
  std::string payload;
};
struct IoFailed {
  std::string text;
};
using Outcome = std::variant<MethodRun, IoFailed, Panicked>;

// The live checkpoint under its one lock, saved by a thread of its own: a
// method that asks for a save goes on at once, the asks that come while a
// save is written are taken together into the next one, a save gives way
// (and is written again after) when a method waits for the lock, and the
// run waits only for the last (`finish`).
// From this far into a run, a method that finishes is saved at once.
constexpr std::uint64_t kSaveEachMethodAfterMs = 1000;
// The shared bytes of a file from this size are given back on a thread of
// their own at the run's end.
constexpr std::uint64_t kReleaseBesideFrom = 4ull << 20;

struct LiveCheckpoint {
  std::mutex mu;
  checkpoints::CarveCheckpoint checkpoint;
  // A finished method's items as the saved text holds them, written by its
  // own thread (a method saved at the end: its items are not written
  // again at the end of the run, after the last method).
  std::array<std::optional<std::string>, kMethodCount> rendered;
  // The lock, taken by a method: a save being written stops at its next piece.
  std::unique_lock<std::mutex> lock() {
    waiting_.fetch_add(1);
    std::unique_lock lk(mu);
    waiting_.fetch_sub(1);
    return lk;
  }
  // With `mu` held: the checkpoint as it is now is to be saved.
  void save_locked() {
    dirty_ = true;
    wake_.notify_one();
  }
  // With `mu` held: the same, but no sooner than the run's end (a run that
  // ends soon is saved once, not once a method).
  void save_at_end_locked() { pending_ = true; }
  void start() { saver_ = std::thread([this] { run_saver(); }); }
  // Every save asked for is written, and the saver has ended.
  void finish() {
    {
      const std::lock_guard lk(mu);
      dirty_ = dirty_ || pending_;
      closing_ = true;
    }
    wake_.notify_one();
    if (saver_.joinable()) saver_.join();
  }
  ~LiveCheckpoint() { finish(); }

 private:
  void run_saver() {
    std::unique_lock lk(mu);
    while (true) {
      wake_.wait(lk, [&] { return (dirty_ && waiting_.load() == 0) || closing_; });
      if (!dirty_) return;
      dirty_ = pending_ = false;
      std::array<const std::string*, kMethodCount> texts{};
      for (std::size_t i = 0; i < kMethodCount; ++i) texts[i] = rendered[i] ? &*rendered[i] : nullptr;
      auto r = checkpoints::save_carve_checkpoint(checkpoint, [&] { return waiting_.load() > 0; }, texts);
      if (!r && r.error().kind == checkpoints::SaveErrorKind::GaveWay) {
        // Written again once the method that waited has the lock and gives it back.
        dirty_ = true;
        lk.unlock();
        while (waiting_.load() > 0) std::this_thread::yield();
        lk.lock();
      } else if (!r) {
        std::fprintf(stderr, "carve checkpoint not saved: %s\n", r.error().text.c_str());
      }
    }
  }
  std::condition_variable wake_;
  std::atomic<int> waiting_{0};
  bool dirty_ = false, pending_ = false, closing_ = false;
  std::thread saver_;
};

// This thread's scheduling priority lowered a little (its nice value
// raised by 5, at most to 19); a thread that cannot is left as it is.
void give_way_to_the_scrape() {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(now + 5, 19));
}

// What the loaded checkpoint says for one method: reused whole (its items
// stay in the live checkpoint until the merge takes them), or resumed
// from a cursor with the items found before it.
struct Plan {
  bool reused = false;
  RecoveredItemList resume_items;
  std::uint64_t resume_cursor = 0;
};

Plan plan_for(const checkpoints::CarveCheckpoint& loaded, std::size_t i) {
  Plan p;
  if (i >= loaded.methods.size()) return p;
  const checkpoints::MethodCheckpoint& e = loaded.methods[i];
  if (e.complete) {
    p.reused = true;
  } else if (e.cursor != 0) {
    // A copy: the live checkpoint keeps them until the method saves again.
    p.resume_items = e.items;
    p.resume_cursor = e.cursor;
  }
  return p;
}

}  // namespace

namespace {

// Highest confidence first, then by offset; ties by `rank` of their places.
template <class Rank>
void sort_by_grade(RecoveredItemList& items, Rank rank) {
  checkpoints::sort_item_list(items, [&](std::uint32_t i, std::uint32_t j) {
    const RecoveredItem &a = items[i], &b = items[j];
    if (a.confidence != b.confidence) return static_cast<int>(a.confidence) > static_cast<int>(b.confidence);
    if (a.source_offset != b.source_offset) return a.source_offset < b.source_offset;
    return rank(i) < rank(j);
  });
}

}  // namespace

void sort_recovered_items(RecoveredItemList& items) {
  sort_by_grade(items, [](std::uint32_t i) { return i; });
}

MethodRun aborted_run(std::string source_path, std::uint64_t file_size, std::string note) {
  MethodRun r;
  r.items.push_back(diagnostic_item(RecoveryMethod::UnallocatedSpaceScrape, std::move(note)));
  r.source_path = std::move(source_path);
  r.file_bytes = file_size;
  r.stopped_early = true;
  return r;
}

std::expected<MethodRun, std::string> run_recovery(RunInput& in) {
  const auto start = Clock::now();
  auto repaint = [&] {
    if (in.repaint) in.repaint();
  };
  // The size and fingerprint from a descriptor of the run's own.
  auto first = in.open_handle();
  if (!first) return std::unexpected(first.error());
  Closer first_closer{*first};
  struct stat st{};
  if (::fstat(*first, &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  RecoveryProgress& progress = *in.progress;
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    progress.methods[i].bytes_done = 0;
    progress.methods[i].bytes_total = i < 3 ? length : 0;
  }
  repaint();

  LiveCheckpoint live;
  Plan plans[kMethodCount];
  // A small file is read once, through the run's own descriptor, for every
  // method that carves its bytes.
  SharedFileBytes shared(*first, length);
  // The evidence's fingerprint, and the saved checkpoint read (or the old
  // one dropped for a full rescan) and the live one made.
  const auto set_up_checkpoint = [&] {
    auto fingerprint = checkpoints::evidence_fingerprint(*first, length <= kSharedReadMax ? shared.bytes()
                                                                                         : std::span<const std::uint8_t>());
    if (fingerprint) fingerprint->sha256 = in.evidence_sha256;
    std::optional<checkpoints::CarveCheckpoint> snapshot;
    if (in.full_rescan) {
      if (fingerprint) (void)checkpoints::discard_carve_checkpoint(*fingerprint);
    } else if (fingerprint) {
      auto read = checkpoints::read_carve_checkpoint(*fingerprint);
      if (read) snapshot = std::move(*read);
      // Said: the run that follows is not the saved one.
      else progress.set_checkpoint_use(CheckpointUse{.refused = std::move(read.error())});
    }
    if (snapshot) {
      live.checkpoint = std::move(*snapshot);
      snapshot.reset();
      CheckpointUse use;
      use.saved_at_ms = live.checkpoint.updated_at_ms;
      for (std::size_t i = 0; i < kMethodCount; ++i) {
        plans[i] = plan_for(live.checkpoint, i);
        if (plans[i].reused) ++use.reused;
        else if (plans[i].resume_cursor != 0) ++use.resumed;
      }
      if (use.reused + use.resumed > 0) progress.set_checkpoint_use(std::move(use));
    } else {
      checkpoints::EvidenceFingerprint fp =
          fingerprint ? *fingerprint : checkpoints::EvidenceFingerprint{length, 0, std::string(), in.evidence_sha256};
      live.checkpoint = checkpoints::new_carve_checkpoint(fp, in.source_path);
    }
  };
  // A full rescan's methods need nothing of a saved checkpoint: they start
  // at once and the checkpoint is set up beside them, under its lock (which
  // a method takes only to save).
  std::unique_lock<std::mutex> setting_up;
  if (in.full_rescan) setting_up = live.lock();
  else set_up_checkpoint();

  Outcome outcomes[kMethodCount];
  // A method's items are held once: a finished method's go into the live
  // checkpoint (saved from there) and the merge takes them back.
  bool items_in_checkpoint[kMethodCount] = {};
  auto method_thread = [&](std::size_t i) {
    MethodProgress& mp = progress.methods[i];
    const RecoveryMethod method = i < in.methods.size() ? in.methods[i].method : static_cast<RecoveryMethod>(i);
    Plan& plan = plans[i];
    repaint();
    if (plan.reused) {
      // Finished methods' entries are not written again while the run goes.
      const checkpoints::MethodCheckpoint& e = live.checkpoint.methods[i];
      if (in.feed)
        for (const RecoveredItem& item : e.items) in.feed->push(item);
      MethodRun run;
      items_in_checkpoint[i] = true;
      run.source_path = in.source_path;
      run.file_bytes = length;
      run.bytes_scanned = e.bytes_scanned;
      run.elapsed_ms = e.elapsed_ms;
      mp.started = true;
      mp.bytes_scanned = e.bytes_scanned;
      mp.item_count = e.items.size();
      mp.bytes_done = mp.bytes_total.load();
      mp.elapsed_ms = e.elapsed_ms;
      mp.set_status(fmt::format("reused from checkpoint ({} ms in the original run)", e.elapsed_ms));
      mp.finished = true;
      outcomes[i] = std::move(run);
      repaint();
      return;
    }
    // A file read once for all methods is scraped by one thread, the run's
    // longest: the other methods (and the workers they start) give it way
    // when they share a core with it.
    if (method != RecoveryMethod::UnallocatedSpaceScrape && length <= kSharedReadMax) give_way_to_the_scrape();
    const auto t0 = Clock::now();
    mp.started = true;
    Outcome out;
    try {
      if (i >= in.methods.size() || !in.methods[i].run) throw std::runtime_error("no method in the table");
      auto fd = in.open_handle();
      if (!fd) {
        out = IoFailed{fd.error()};
      } else {
        Closer closer{*fd};
        MethodContext ctx;
        ctx.fd = *fd;
        ctx.file_size = length;
        ctx.prior_items = std::move(plan.resume_items);
        ctx.bytes_done = &mp.bytes_done;
        ctx.feed = in.feed.get();
        ctx.resume_cursor = plan.resume_cursor;
        ctx.cancel = in.cancel;
        if (length <= kSharedReadMax) ctx.shared = &shared;
        if (i == 0 || i == 2) {
          ctx.checkpoint = [&live, i](std::uint64_t cursor, const RecoveredItemList& items) {
            const auto lk = live.lock();
            if (i >= live.checkpoint.methods.size()) return;
            checkpoints::MethodCheckpoint& e = live.checkpoint.methods[i];
            e.cursor = cursor;
            e.items = items;
            e.complete = false;
            live.save_locked();
          };
        }
        // A resumed method's saved items, kept for a second try below.
        const RecoveredItemList prior = ctx.shared && !ctx.prior_items.empty() ? ctx.prior_items : RecoveredItemList();
        auto r = in.methods[i].run(limits_for(i), ctx);
        if (ctx.shared && shared.cut()) {
          // The shared file shrank while the method read it: run it again
          // reading for itself, so it meets the shorter file as it would
          // have without sharing.
          ctx.shared = nullptr;
          ctx.prior_items = prior;
          if (ctx.bytes_done) ctx.bytes_done->store(0);
          r = in.methods[i].run(limits_for(i), ctx);
        }
        if (r) out = std::move(*r);
        else out = IoFailed{r.error()};
      }
    } catch (...) {
      out = Panicked{shell::panic_payload_text(std::current_exception())};
    }
    const std::uint64_t elapsed = ms_since(t0);
    mp.elapsed_ms = elapsed;
    if (auto* run = std::get_if<MethodRun>(&out)) {
      mp.bytes_scanned = run->bytes_scanned;
      mp.item_count = run->items.size();
      mp.set_status(run->bytes_scanned == 0 && i != 3 ? "returned without scanning any bytes" : "ok");
      if (!run->stopped_early) {
        // Saved with the others at the end when the run is young: the items'
        // text of a file read once for all methods (a short list) is
        // written now, beside the methods still running.
        std::optional<std::string> text;
        const bool at_end = ms_since(start) < kSaveEachMethodAfterMs;
        if (at_end && length <= kSharedReadMax) text = checkpoints::carve_items_json(run->items);
        const auto lk = live.lock();
        if (i < live.checkpoint.methods.size()) {
          checkpoints::MethodCheckpoint& e = live.checkpoint.methods[i];
          e.cursor = run->bytes_scanned;
          e.complete = true;
          e.items = std::move(run->items);
          run->items.clear();
          items_in_checkpoint[i] = true;
          e.bytes_scanned = run->bytes_scanned;
          e.elapsed_ms = elapsed;
          // A method that ends in the run's first second is saved with
          // the others at the end: a run that short is soon done again.
          if (text) live.rendered[i] = std::move(text);
          if (at_end) live.save_at_end_locked();
          else live.save_locked();
        }
      }
      run->elapsed_ms = elapsed;
    } else if (auto* io = std::get_if<IoFailed>(&out)) {
      mp.item_count = 0;
      mp.set_status("I/O error: " + io->text);
    } else {
      mp.item_count = 0;
      mp.set_status("PANICKED: " + std::get<Panicked>(out).payload);
    }
    (void)method;
    outcomes[i] = std::move(out);
    mp.finished = true;
    repaint();
  };

  // The intact items are read beside the methods (a store of their own
  // opened through the source), not after them.
  std::future<IntactItems> intact;
  if (in.intact) {
    try {
      intact = std::async(std::launch::async, in.intact);
    } catch (const std::system_error&) {
      intact = std::async(std::launch::deferred, in.intact);
    }
  }
  {
    std::vector<std::thread> threads;
    threads.reserve(kMethodCount);
    for (std::size_t i = 0; i < kMethodCount; ++i) {
      threads.emplace_back([&, i] {
        try {
          method_thread(i);
        } catch (...) {
          outcomes[i] = Panicked{shell::panic_payload_text(std::current_exception())};
          progress.methods[i].finished = true;
        }
      });
    }
    std::exception_ptr setup_failed;
    if (setting_up.owns_lock()) {
      try {
        set_up_checkpoint();
      } catch (...) {
        setup_failed = std::current_exception();
      }
      setting_up.unlock();
    }
    live.start();
    for (std::thread& t : threads) t.join();
    if (setup_failed) std::rethrow_exception(setup_failed);
  }
  // No method reads the shared bytes now: those of a file of some size are
  // given back beside the save and the merge (the page tables of a mapped
  // file take a while to tear down; a small one's less than a thread).
  std::optional<std::jthread> releasing;
  try {
    if (length >= kReleaseBesideFrom) releasing.emplace([&shared] { shared.release(); });
  } catch (const std::system_error&) {
  }
  live.finish();

  MethodRun merged;
  merged.source_path = in.source_path;
  merged.file_bytes = length;
  std::uint64_t scanned = 0;
  // Each method's items (or the note of its failure), then the intact
  // items: the order of items of equal confidence and offset.
  RecoveredItemList groups[kMethodCount + 1];
  for (std::size_t i = 0; i < kMethodCount; ++i) {
    const RecoveryMethod method = i < in.methods.size() ? in.methods[i].method : static_cast<RecoveryMethod>(i);
    if (auto* run = std::get_if<MethodRun>(&outcomes[i])) {
      groups[i] = std::move(items_in_checkpoint[i] ? live.checkpoint.methods[i].items : run->items);
      merged.method_counts.push_back({method, groups[i].size()});
      scanned = add_saturating(scanned, run->bytes_scanned);
      merged.file_bytes_examined = std::max(merged.file_bytes_examined, std::min(run->bytes_scanned, length));
      merged.stopped_early = merged.stopped_early || run->stopped_early;
    } else if (auto* io = std::get_if<IoFailed>(&outcomes[i])) {
      merged.method_counts.push_back({method, 0});
      groups[i].push_back(diagnostic_item(method, fmt::format("{} returned I/O error: {}", method_name(i), io->text)));
      merged.stopped_early = true;
    } else {
      merged.method_counts.push_back({method, 0});
      groups[i].push_back(diagnostic_item(
          method, fmt::format("{} PANICKED: {}", method_name(i), std::get<Panicked>(outcomes[i]).payload)));
      merged.stopped_early = true;
    }
    repaint();
  }
  if (intact.valid()) {
    IntactItems got = intact.get();
    groups[kMethodCount] = std::move(got.items);
    for (const auto& c : got.counts) merged.method_counts.push_back(c);
  }
  // The largest group is the base and the others join it, so the items a
  // method's threads allocated are never allocated again; the sort then
  // ranks ties by group and place.
  std::size_t largest = 0;
  std::uint64_t first_rank[kMethodCount + 2] = {};
  for (std::size_t g = 0; g <= kMethodCount; ++g) {
    first_rank[g + 1] = first_rank[g] + groups[g].size();
    if (groups[g].size() > groups[largest].size()) largest = g;
  }
  std::vector<std::uint64_t> rank;
  rank.reserve(first_rank[kMethodCount + 1]);
  merged.items = std::move(groups[largest]);
  for (std::size_t j = 0; j < merged.items.size(); ++j) rank.push_back(first_rank[largest] + j);
  for (std::size_t g = 0; g <= kMethodCount; ++g) {
    if (g == largest) continue;
    for (std::size_t j = 0; !groups[g].empty(); ++j) {
      merged.items.push_back(std::move(groups[g].front()));
      groups[g].pop_front();
      rank.push_back(first_rank[g] + j);
    }
  }
  // As sort_recovered_items sorts the groups joined in order.
  sort_by_grade(merged.items, [&](std::uint32_t i) { return rank[i]; });
  merged.bytes_scanned = scanned;
  merged.elapsed_ms = ms_since(start);
  repaint();
  return merged;
}

}  // namespace halvoren::recovery
