/*
 * Takes custody lines from any thread and passes them through a queue to one writer thread, which
 * does all writing to the log. Each evidence generation starts Holding, with its lines kept in
 * memory until its hash is known; bind() queues them and makes it Bound, and it becomes Ended when
 * it is abandoned or a newer generation begins. The mutex guards this state and the queue but is
 * not held during log writes. Queued operations carry rising tickets, which let flush() and seal()
 * wait for the writer. Methods ending in _locked expect the caller to hold the mutex.
 */
#include "src/evidence/custody_sink.hpp"

#include <algorithm>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/job.hpp"
#include "lib/platform/log.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::evidence {
namespace {
// Reasons given in the program's log for lines that never reach a custody log.
constexpr std::string_view kClosedBeforeHash = "the evidence closed before its hash was known";
constexpr std::string_view kRecordedAfterClose = "recorded for evidence that was already closed";
}  // namespace

// The two names are copied into their members before the originals are moved into log_.
// Initialization follows declaration order, so log_ must stay declared after both.
CustodySink::CustodySink(std::string session_id, std::string operator_name)
    : session_id_(session_id), operator_name_(operator_name), log_(std::move(session_id), std::move(operator_name)) {
  // Started in the body, when every member the writer uses has been constructed.
  writer_ = std::thread([this] {
    platform::set_current_thread_name("custody-writer");
    writer_loop();
  });
}

// Work already queued is still written before join() returns, because the writer leaves only on an
// empty queue. The flag is set under the mutex so that the writer cannot miss it between its check
// and its wait.
CustodySink::~CustodySink() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  writer_.join();
}

void CustodySink::record(std::uint64_t generation, std::string_view action, std::string_view target,
                         std::string_view detail) {
  // The time is taken before the mutex, so two threads can arrive in the opposite order of their
  // stamps; accept_locked sorts that out.
  record_at(generation, integrity::custody_timestamp(), action, target, detail);
}

void CustodySink::record_at(std::uint64_t generation, std::string timestamp, std::string_view action,
                            std::string_view target, std::string_view detail) {
  accept(generation, {std::move(timestamp), std::string(action), std::string(target), std::string(detail)});
}

// An undeclared action is turned away before it can start a generation or touch the job list. It
// is counted for refused() and goes to the program's log with its fields escaped.
void CustodySink::accept(std::uint64_t generation, integrity::CustodyEntry e) {
  if (!integrity::is_declared_custody_action(e.action)) {
    {
      std::lock_guard lk(mu_);
      ++undeclared_;
    }
    platform::logger()->warn("custody: refused an undeclared action \"{}\" (target={} detail={})",
                             integrity::escape_custody_field(e.action), integrity::escape_custody_field(e.target),
                             integrity::escape_custody_field(e.detail));
    return;
  }
  std::lock_guard lk(mu_);
  accept_locked(generation, std::move(e));
}

// Generation 0 stands for the newest one. A line for an older generation is counted as unwritten,
// and one for a newer generation starts it, so begin() need not come first.
void CustodySink::accept_locked(std::uint64_t generation, integrity::CustodyEntry e) {
  if (generation == 0) generation = newest_;
  if (generation < newest_) return not_written_locked(e, kRecordedAfterClose);
  if (generation > newest_) begin_locked(generation);
  // Must run before the entry is moved from below. It also runs for an ended generation, so an end
  // line still closes its job.
  track_job_locked(generation, e);
  switch (state_) {
    case GenState::Holding:
      insert_in_time_order(held_, std::move(e));
      break;
    case GenState::Bound: {
      // A line recorded late (a worker's, stamped when its action
      // happened) goes before the queued lines of later actions, but never
      // before a line that is already on its way to the log.
      const bool tail = !queue_.empty() && queue_.back().kind == OpKind::Append;
      // The earliest time this line may carry. Say the last queued operation holds a 10:05 line
      // and its floor is 10:00: a late 10:03 line goes in before 10:05, and a 09:58 line becomes
      // 10:00. Once the writer has taken that operation the floor is 10:05, and the 10:03 line
      // becomes 10:05.
      const std::string floor = tail ? tail_floor_ : queued_max_;
      if (e.timestamp < floor) {
        // The true time is kept in the detail, so a moved line still tells when its action
        // happened.
        e.detail += (e.detail.empty() ? "recorded_at=" : " recorded_at=") + e.timestamp;
        e.timestamp = floor;
      }
      queued_max_ = std::max(queued_max_, e.timestamp);
      if (tail) {
        insert_in_time_order(queue_.back().entries, std::move(e));
        break;
      }
      // Remembered for the new operation, so lines that join it later cannot go before what was
      // queued ahead of it.
      tail_floor_ = floor;
      Op op;
      op.entries.push_back(std::move(e));
      enqueue_locked(std::move(op));
      break;
    }
    case GenState::Ended:
      not_written_locked(e, ended_reason_);
      break;
  }
}

// Keeps open_jobs_ in step with the lines: a begin action adds a job, and an end action removes
// the earliest open job of that kind in the same generation. An end with no open job changes
// nothing. Stop lines are passed over because their job has already left the list.
void CustodySink::track_job_locked(std::uint64_t generation, const integrity::CustodyEntry& e) {
  if (e.action == integrity::kActionJobStopped) return;
  for (const auto& kind : integrity::kCustodyJobLines) {
    if (e.action == kind.begin) {
      open_jobs_.push_back({generation, e.action, e.target, {}});
      return;
    }
    if (std::find(kind.ends.begin(), kind.ends.end(), e.action) == kind.ends.end()) continue;
    const auto it = std::find_if(open_jobs_.begin(), open_jobs_.end(), [&](const OpenJob& j) {
      return j.generation == generation && j.begin == kind.begin;
    });
    if (it != open_jobs_.end()) open_jobs_.erase(it);
    return;
  }
}

// Writes no line. The text replaces the last one on the newest open job of that kind and is used
// only if the job is stopped before its end line. Without such a job it is dropped.
void CustodySink::job_progress(std::uint64_t generation, std::string_view begin_action, std::string done) {
  std::lock_guard lk(mu_);
  if (generation == 0) generation = newest_;
  for (auto it = open_jobs_.rbegin(); it != open_jobs_.rend(); ++it)
    if (it->generation == generation && it->begin == begin_action) {
      it->done = std::move(done);
      return;
    }
}

// Generation 0 means the jobs of every generation here, whereas in stop_job it means the newest.
void CustodySink::stop_open_jobs(std::uint64_t generation, std::string_view why) {
  std::lock_guard lk(mu_);
  stop_open_jobs_locked(generation, why);
}

void CustodySink::stop_job(std::uint64_t generation, std::string_view begin_action, std::string_view why) {
  std::lock_guard lk(mu_);
  stop_open_jobs_locked(generation == 0 ? newest_ : generation, why, begin_action);
}

void CustodySink::stop_open_jobs_locked(std::uint64_t generation, std::string_view why,
                                        std::optional<std::string_view> begin_action) {
  // The jobs leave open_jobs_ before any line is written, since accept_locked works on that list
  // too. The lines carry the newest generation, so accept_locked cannot begin another one from
  // here.
  std::vector<OpenJob> stopped;
  if (begin_action) {
    // The newest open job of that kind only.
    for (auto it = open_jobs_.rbegin(); it != open_jobs_.rend(); ++it)
      if (it->generation == generation && it->begin == *begin_action) {
        stopped.push_back(std::move(*it));
        // A reverse iterator's base() is one past its element, so the next one's base() is the
        // element itself. The erase invalidates the iterator, so the loop must end here.
        open_jobs_.erase(std::next(it).base());
        break;
      }
  } else {
    std::erase_if(open_jobs_, [&](OpenJob& j) {
      if (generation != 0 && j.generation != generation) return false;
      stopped.push_back(std::move(j));
      return true;
    });
  }
  for (auto& j : stopped) {
    // A job of a generation that has ended already has no log to go to.
    if (j.generation != newest_ || state_ == GenState::Ended) continue;
    // With no progress reported, the detail ends "stopped=program quit done=nothing reported".
    accept_locked(j.generation, {integrity::custody_timestamp(), std::string(integrity::kActionJobStopped), j.target,
                                 "job=" + j.begin + " stopped=" + std::string(why) +
                                     " done=" + (j.done.empty() ? std::string("nothing reported") : j.done)});
  }
}

std::vector<std::string> CustodySink::open_jobs() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& j : open_jobs_) out.push_back(j.begin);
  return out;
}

// Needs `lines` sorted already, which holds as long as lines are added through here. A second
// 10:02 line goes after the first and before 10:03.
void CustodySink::insert_in_time_order(std::vector<integrity::CustodyEntry>& lines, integrity::CustodyEntry e) {
  // Timestamps are fixed-width UTC text: their byte order is their time
  // order. Lines of one time keep the order they were recorded in.
  const auto at = std::upper_bound(lines.begin(), lines.end(), e.timestamp,
                                   [](const std::string& t, const integrity::CustodyEntry& x) { return t < x.timestamp; });
  lines.insert(at, std::move(e));
}

// The line survives in the program's log only, and unwritten() counts it.
void CustodySink::not_written_locked(const integrity::CustodyEntry& e, std::string_view reason) {
  ++unwritten_;
  platform::logger()->warn("custody: not written ({}): {} {} target={} detail={}", reason, e.timestamp, e.action,
                           integrity::escape_custody_field(e.target), integrity::escape_custody_field(e.detail));
}

// Repeating the call or naming an older generation does nothing.
void CustodySink::begin(std::uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation > newest_) begin_locked(generation);
}

void CustodySink::begin_locked(std::uint64_t generation) {
  // Lines held before any evidence was opened belong to the first one.
  // The jobs of the older evidence stop with it.
  if (newest_ != 0) stop_open_jobs_locked(newest_, "evidence closed");
  if (newest_ != 0) end_locked(kClosedBeforeHash);
  newest_ = generation;
  begun_at_ = integrity::custody_timestamp();
  state_ = GenState::Holding;
  bound_key_.reset();
}

// Without a hash there is no log to write to, so held lines are counted as unwritten. A bound
// generation gets a seal that nobody waits for. A second call keeps the first reason.
void CustodySink::end_locked(std::string_view reason) {
  if (state_ == GenState::Ended) return;
  if (state_ == GenState::Holding) {
    for (const auto& e : held_) not_written_locked(e, reason);
    held_.clear();
  } else {
    // The log ends with its last queued line, then its seal.
    Op op;
    op.kind = OpKind::Seal;
    enqueue_locked(std::move(op));
  }
  state_ = GenState::Ended;
  ended_reason_ = std::string(reason);
}

// Returns true when the generation is bound to this key, also on a repeated call with the same
// key. A different key is refused and the first stays. Evidence that is closed or abandoned cannot
// be bound.
bool CustodySink::bind(std::uint64_t generation, std::string key_sha256_hex, std::string display) {
  std::lock_guard lk(mu_);
  if (generation == 0) generation = newest_;
  if (generation < newest_) {
    platform::logger()->warn("custody: the hash of closed evidence (generation {}) was not bound", generation);
    return false;
  }
  if (generation > newest_) begin_locked(generation);
  if (state_ == GenState::Ended) return false;
  if (state_ == GenState::Bound) return *bound_key_ == key_sha256_hex;
  bound_key_ = key_sha256_hex;
  // Outlives the generation, unlike bound_key_, which the next one clears.
  last_key_ = key_sha256_hex;
  Op op;
  op.kind = OpKind::Bind;
  op.key = std::move(key_sha256_hex);
  op.display = std::move(display);
  // The opening time must not be later than the first held line: begun at 10:00 with a line from
  // 09:58, the log opens at 09:58. Generation 0 can be bound without a begin time, and then the
  // present time is used.
  op.opened_at = begun_at_.empty() ? integrity::custody_timestamp() : begun_at_;
  if (!held_.empty() && held_.front().timestamp < op.opened_at) op.opened_at = held_.front().timestamp;
  // Restarted for each log, so late times from the previous evidence do not push this one's lines
  // forward.
  queued_max_ = op.opened_at;
  for (const auto& h : held_) queued_max_ = std::max(queued_max_, h.timestamp);
  tail_floor_ = queued_max_;
  // The held lines travel inside the bind operation, so nothing can be queued between the opening
  // and them.
  op.entries.swap(held_);
  enqueue_locked(std::move(op));
  state_ = GenState::Bound;
  return true;
}

void CustodySink::abandon(std::uint64_t generation, std::string_view reason) {
  std::lock_guard lk(mu_);
  if (generation == 0) generation = newest_;
  if (generation < newest_) return;  // already ended by a newer one
  if (generation > newest_) begin_locked(generation);
  // Comes before end_locked, which would make the stop lines be skipped. They join the held or
  // queued lines and share their fate.
  stop_open_jobs_locked(generation, "evidence closed");
  end_locked(reason);
}

std::uint64_t CustodySink::enqueue_locked(Op op) {
  if (op.kind == OpKind::Append && !queue_.empty() && queue_.back().kind == OpKind::Append) {
    auto& into = queue_.back().entries;
    std::move(op.entries.begin(), op.entries.end(), std::back_inserter(into));
    return queued_;
  }
  // Tickets rise in queue order, so done_ reaching one means that all earlier work is done too.
  op.ticket = ++queued_;
  queue_.push_back(std::move(op));
  work_cv_.notify_one();
  return queued_;
}

// Waits for what is queued at the time of the call; operations queued later do not prolong it, and
// held lines are not part of it.
void CustodySink::flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = queued_;
  done_cv_.wait(lk, [&] { return done_ >= target; });
}

std::expected<void, std::string> CustodySink::seal() {
  std::unique_lock lk(mu_);
  // The seal is the exit step: the jobs still open stop with the program.
  stop_open_jobs_locked(0, "program quit");
  Op op;
  op.kind = OpKind::Seal;
  op.reply = true;
  const std::uint64_t ticket = enqueue_locked(std::move(op));
  done_cv_.wait(lk, [&] { return done_ >= ticket; });
  // Each caller finds its own result by ticket and removes it. Having nothing new to seal counts
  // as success.
  auto it = std::find_if(seal_results_.begin(), seal_results_.end(), [&](const auto& r) { return r.first == ticket; });
  std::expected<void, std::string> out;
  if (it != seal_results_.end()) {
    out = std::move(it->second);
    seal_results_.erase(it);
  }
  return out;
}

void CustodySink::writer_loop() {
  for (;;) {
    std::vector<Op> batch;
    {
      std::unique_lock lk(mu_);
      work_cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      // The whole queue is taken at once, after which late lines can no longer be sorted into it.
      // The writing is then done without the mutex, so recording threads do not wait for it.
      batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    execute(batch);
    {
      std::lock_guard lk(mu_);
      // Set only after the whole batch has been executed; its last ticket is the highest.
      done_ = batch.back().ticket;
    }
    done_cv_.notify_all();
  }
}

// Runs on the writer thread without the mutex and takes it briefly for fields that other threads
// read.
void CustodySink::execute(std::vector<Op>& batch) {
  for (auto& op : batch) {
    switch (op.kind) {
      case OpKind::Append:
        log_.append_entries(std::move(op.entries));
        wrote_since_seal_ = true;
        break;
      case OpKind::Bind: {
        auto outcome = log_.bind_evidence(op.key, op.display, op.opened_at);
        {
          std::lock_guard lk(mu_);
          // Holds the verdict for the latest bound key only; found_chain() gives null for others.
          found_chain_ = {op.key, outcome.found_chain};
        }
        if (outcome.previous_seal_error) {
          platform::logger()->warn("custody: the previous evidence's log could not be sealed: {}",
                                   *outcome.previous_seal_error);
          std::lock_guard lk(mu_);
          last_seal_error_ = outcome.previous_seal_error;
        }
        // The OPEN_FILE line is written; the held lines follow it, then
        // one sync covers both.
        log_.append_entries(std::move(op.entries));
        wrote_since_seal_ = true;
        break;
      }
      case OpKind::Seal: {
        std::expected<void, std::string> result;
        // Seals only when lines were written since the last seal, so a seal() right after a closed
        // evidence's own seal succeeds and does nothing. After a failure the flag stays set and
        // the next seal tries again.
        if (wrote_since_seal_ && log_.evidence_key()) {
          if (auto sealed = integrity::finalize_custody_log(log_)) {
            wrote_since_seal_ = false;
            // A failed time-stamp is reported on its own and leaves the seal's result a success.
            timestamp_seal(*sealed);
          } else {
            result = std::unexpected(sealed.error().text());
            platform::logger()->warn("custody: the log could not be sealed: {}", result.error());
          }
        }
        std::lock_guard lk(mu_);
        if (!result) last_seal_error_ = result.error();
        if (op.reply) seal_results_.emplace_back(op.ticket, std::move(result));
        break;
      }
    }
  }
}

void CustodySink::set_seal_timestamp(std::optional<SealTimestamp> timestamp) {
  std::lock_guard lk(mu_);
  timestamp_ = std::move(timestamp);
}

std::optional<std::string> CustodySink::seal_timestamp_url() const {
  std::lock_guard lk(mu_);
  if (!timestamp_) return std::nullopt;
  return timestamp_->tsa_url;
}

std::optional<std::string> CustodySink::last_timestamp_error() const {
  std::lock_guard lk(mu_);
  return last_timestamp_error_;
}

void CustodySink::timestamp_seal(const integrity::CustodySeal& seal) {
  std::optional<SealTimestamp> ts;
  {
    std::lock_guard lk(mu_);
    ts = timestamp_;
  }
  if (!ts || ts->tsa_url.empty()) return;
  auto options = ts->options;
  // Callers of flush() and seal() wait on this thread, so the limit is capped: 30 seconds become
  // 9, while 5 stay 5.
  options.transfer_limit = std::min(options.transfer_limit, std::chrono::seconds(9));
  auto stamped = integrity::timestamp_custody_seal(seal, ts->tsa_url, options);
  if (!stamped) {
    platform::logger()->warn("custody: the seal of {} was not time-stamped: {}", seal.path.filename().string(),
                             stamped.error());
  }
  std::lock_guard lk(mu_);
  // A success clears the earlier error; a seal skipped for want of a URL leaves it.
  last_timestamp_error_ = stamped ? std::nullopt : std::optional<std::string>(stamped.error());
}

std::uint64_t CustodySink::unwritten() const {
  std::lock_guard lk(mu_);
  return unwritten_;
}

// Must be called without the mutex held, since both counts lock it themselves. The text is empty
// when both are zero, and a separator appears only when both parts do.
std::string CustodySink::unwritten_text() const {
  const std::uint64_t n = unwritten();
  const std::uint64_t r = refused();
  std::string out;
  if (n > 0) {
    out = uicore::translate_count(n, "{n} custody entry could not be written: the evidence hash failed.",
                                  "{n} custody entries could not be written: the evidence hash failed.");
  }
  if (r > 0) {
    if (!out.empty()) out += "  ·  ";
    out += uicore::translate_count(r, "{n} custody entry could not be written to the log.",
                                   "{n} custody entries could not be written to the log.");
  }
  return out;
}

// Adds the undeclared actions stopped here to the lines the log itself refused.
std::uint64_t CustodySink::refused() const {
  std::lock_guard lk(mu_);
  return undeclared_ + log_.refused_count();
}

std::size_t CustodySink::held() const {
  std::lock_guard lk(mu_);
  return held_.size();
}

std::optional<std::uint64_t> CustodySink::bound_generation() const {
  std::lock_guard lk(mu_);
  if (state_ != GenState::Bound) return std::nullopt;
  return newest_;
}

// Still gives the last bound key after its evidence has ended, when bound_generation() gives none.
std::optional<std::string> CustodySink::log_key() const {
  std::lock_guard lk(mu_);
  return last_key_;
}

std::shared_ptr<const integrity::ChainVerdict> CustodySink::found_chain(std::string_view key) const {
  std::lock_guard lk(mu_);
  return found_chain_.first == key ? found_chain_.second : nullptr;
}

// Keeps the latest failure; a later successful seal does not clear it.
std::optional<std::string> CustodySink::last_seal_error() const {
  std::lock_guard lk(mu_);
  return last_seal_error_;
}

}  // namespace halvoren::evidence
