#pragma once
// The run's one custody sink: every feature records its chain-of-custody
// lines here, from the UI thread or from workers, tagged with the evidence
// generation they belong to (the evidence context counts generations up by
// one per open). The sink wraps the run's integrity::CustodyLog:
//
// - Only actions declared in lib/integrity/custody_actions.hpp are taken;
//   any other is refused, counted and written to the program log.
// - Lines of a generation whose evidence hash is not known yet are held,
//   with their own times, until `bind` gives that hash; then the OPEN_FILE
//   line and the held lines are written, in the order recorded.
// - A newer generation ends the older one: the older evidence's log is
//   sealed after its last queued line, and lines of the older generation
//   recorded later are never written anywhere (counted, program log). So
//   the open's own events never reach the previous evidence's log.
// - `abandon` (the evidence closed before its hash, or the hash job failed
//   or was cancelled) counts the held lines as not written and keeps them
//   in the program log (time, action, target, detail); `unwritten_text` is
//   the status bar's line for them.
// - Writing is done by a thread of the sink's own, in the order recorded:
//   appends, bindings and seals run from one queue, each batch of lines in
//   one write followed by fdatasync of the segment.
// - Times never run backwards in a log: the OPEN_FILE line carries the time
//   the open began (or the first held line's, when that is earlier), and a
//   line recorded so late that a line of a later time has already gone to
//   the writer is written with that later time, its own kept in its detail
//   as recorded_at=.
//
// - A segment is written only by the run that opened it: a log whose newest
//   segment is sealed, or was left by another run without its seal,
//   continues in a new segment (lib/integrity/custody_log.hpp), and the
//   seal signs only this run's own segment.
// - With a time stamp set (`set_seal_timestamp`), each seal made sends the
//   32-byte digest of the new chain head to the time-stamp authority, on
//   the writer thread, limited to 10 s; the token is kept beside the
//   segment, a failure goes into the next segment's first entry.
//
// Generation 0 means "whatever evidence is open now": such a line follows
// the newest generation (held with it, written with it).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/integrity/tsa.hpp"

namespace halvoren::evidence {

class CustodySink {
 public:
  explicit CustodySink(std::string session_id = integrity::make_custody_session_id(),
                       std::string operator_name = integrity::default_operator_name());
  // Writes every queued line and stops the writer; does not seal.
  ~CustodySink();
  CustodySink(const CustodySink&) = delete;
  CustodySink& operator=(const CustodySink&) = delete;

  // One line, stamped now (integrity::custody_timestamp). Any thread.
  void record(std::uint64_t generation, std::string_view action, std::string_view target,
              std::string_view detail);
  // One line with a time the caller took. Any thread.
  void record_at(std::uint64_t generation, std::string timestamp, std::string_view action,
                 std::string_view target, std::string_view detail);

  // Evidence of `generation` is being opened (a newer one than any seen).
  // Ends the previous generation: its held lines are abandoned, its bound
  // log is sealed after its queued lines. Recording or binding a newer
  // generation does the same by itself. An older generation is ignored.
  void begin(std::uint64_t generation);
  // The evidence hash of `generation` is known: the log binds to that key
  // (K.log under the custody folder; `display` is the path as shown) and
  // the held lines follow the OPEN_FILE line. False, with nothing written,
  // when the generation has already ended (a newer one began, or it was
  // abandoned) or was bound to another key.
  bool bind(std::uint64_t generation, std::string key_sha256_hex, std::string display);
  // The evidence of `generation` closed before its hash, or its hash job
  // failed or was cancelled (`reason`, for the program log). Held lines are
  // counted as not written; later lines of it are not written either. A
  // bound generation's log is sealed after its queued lines.
  void abandon(std::uint64_t generation, std::string_view reason);

  // Jobs: a begin line of a job kind (integrity::kCustodyJobLines) opens
  // the job, one of its end lines closes the oldest open one of its kind.
  // What an open job has done so far, for its stop line (the newest open
  // job of that begin action and generation; 0: the newest generation).
  void job_progress(std::uint64_t generation, std::string_view begin_action, std::string done);
  // Every job of `generation` still open gets its JOB_STOPPED line ("job=
  // <begin action> stopped=<why> done=<progress, or nothing reported>");
  // 0: of every generation. The evidence closing and a newer generation
  // beginning stop them as "evidence closed", seal() as "program quit".
  void stop_open_jobs(std::uint64_t generation, std::string_view why);
  // The same for the newest open job of one begin action (a job the
  // examiner cancelled, say).
  void stop_job(std::uint64_t generation, std::string_view begin_action, std::string_view why);
  // Jobs open now (begin action of each), oldest first.
  std::vector<std::string> open_jobs() const;

  // Waits until every line recorded before the call is written.
  void flush();
  // Seals the bound log after its last queued line (the exit step). Nothing
  // bound, or nothing written since the last seal, succeeds at once.
  std::expected<void, std::string> seal();

  // Time-stamps the chain head of every later seal; none: no request.
  struct SealTimestamp {
    std::string tsa_url;
    integrity::TsaOptions options;  // transfer_limit is capped at 9 s (10 s with the start)
  };
  void set_seal_timestamp(std::optional<SealTimestamp> timestamp);
  // The authority later seals are time-stamped by, if any.
  std::optional<std::string> seal_timestamp_url() const;
  // Why the last seal's time stamp failed, if it did.
  std::optional<std::string> last_timestamp_error() const;

  // Lines that reached no log: held lines of abandoned evidence and lines
  // of a generation that had ended.
  std::uint64_t unwritten() const;
  // The status bar's warning: "{n} custody entries could not be written:
  // the evidence hash failed." with n = unwritten(), and "{n} custody
  // entries could not be written to the log." with n = refused(); empty
  // when every line was written.
  std::string unwritten_text() const;
  // Lines refused: undeclared actions, and lines the log could write to no
  // segment (its refused_count).
  std::uint64_t refused() const;
  // Lines held now, waiting for their generation's hash.
  std::size_t held() const;
  // The generation whose evidence the log is bound to, while it lasts.
  std::optional<std::uint64_t> bound_generation() const;
  // The key of the log bound last (it stays after its evidence closed, so
  // the Activity window can still show that log).
  std::optional<std::string> log_key() const;
  // Why the last seal (evidence change, abandon or seal()) failed, if it did.
  std::optional<std::string> last_seal_error() const;
  // The check of the log of `key` as the last binding to it found it,
  // before anything was written (none: a new log, or not bound last).
  std::shared_ptr<const integrity::ChainVerdict> found_chain(std::string_view key) const;
  const std::string& session_id() const { return session_id_; }
  const std::string& operator_name() const { return operator_name_; }

 private:
  enum class OpKind { Append, Bind, Seal };
  struct Op {
    OpKind kind = OpKind::Append;
    std::vector<integrity::CustodyEntry> entries;  // Append: the lines; Bind: the held lines
    std::string key, display, opened_at;           // Bind
    std::uint64_t ticket = 0;                      // its place in the queue
    bool reply = false;                            // Seal: answered in seal_results_
  };
  enum class GenState { Holding, Bound, Ended };

  void accept(std::uint64_t generation, integrity::CustodyEntry e);
  void accept_locked(std::uint64_t generation, integrity::CustodyEntry e);
  void track_job_locked(std::uint64_t generation, const integrity::CustodyEntry& e);
  void stop_open_jobs_locked(std::uint64_t generation, std::string_view why,
                             std::optional<std::string_view> begin_action = std::nullopt);
  void begin_locked(std::uint64_t generation);
  void end_locked(std::string_view reason);
  void not_written_locked(const integrity::CustodyEntry& e, std::string_view reason);
  // Into `lines` (in time order) after every line of its time or earlier.
  static void insert_in_time_order(std::vector<integrity::CustodyEntry>& lines, integrity::CustodyEntry e);
  std::uint64_t enqueue_locked(Op op);
  void writer_loop();
  void execute(std::vector<Op>& batch);
  void timestamp_seal(const integrity::CustodySeal& seal);

  const std::string session_id_;
  const std::string operator_name_;
  integrity::CustodyLog log_;  // used by the writer thread only

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // writer: queue not empty or stopping
  std::condition_variable done_cv_;  // callers: ops finished
  std::deque<Op> queue_;
  std::uint64_t queued_ = 0;  // ops ever queued
  std::uint64_t done_ = 0;    // ops finished by the writer
  bool stopping_ = false;

  std::uint64_t newest_ = 0;  // newest generation seen
  GenState state_ = GenState::Holding;
  std::string ended_reason_;  // why the newest generation ended
  std::vector<integrity::CustodyEntry> held_;
  std::string begun_at_;     // when the newest generation began
  std::string queued_max_;   // the latest time of a line queued (bound log)
  std::string tail_floor_;   // the latest time of a line queued before the tail Append op
  struct OpenJob {
    std::uint64_t generation = 0;
    std::string begin, target, done;
  };
  std::vector<OpenJob> open_jobs_;  // oldest first
  std::optional<std::string> bound_key_;
  std::optional<std::string> last_key_;
  std::uint64_t unwritten_ = 0;
  std::uint64_t undeclared_ = 0;
  std::vector<std::pair<std::uint64_t, std::expected<void, std::string>>> seal_results_;
  std::optional<std::string> last_seal_error_;
  std::pair<std::string, std::shared_ptr<const integrity::ChainVerdict>> found_chain_;  // key, check
  bool wrote_since_seal_ = false;
  std::optional<SealTimestamp> timestamp_;
  std::optional<std::string> last_timestamp_error_;  // writer side: a bound log with lines after its last seal

  std::thread writer_;  // last: started when everything above exists
};

}  // namespace halvoren::evidence
