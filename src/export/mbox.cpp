#include "src/export/mbox.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <immintrin.h>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/cores.hpp"
#include "lib/uicore/utc_text.hpp"
#include "src/export/message_stream.hpp"
#include "src/export/ordered_helpers.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEpochDate = "Thu Jan  1 00:00:00 1970";
constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

std::string civil_mbox_date(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                            unsigned second) {
  const std::int64_t days = uicore::unix_from_civil(year, month, day, 0, 0, 0) / 86400;
  const std::int64_t weekday = ((days + 4) % 7 + 7) % 7;
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {:04}", kWeekdays[static_cast<std::size_t>(weekday)],
                     kMonths[month - 1], day, hour, minute, second, year);
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The whole member is built and written in pieces of about this size.
constexpr std::size_t kWriteChunk = 1 << 20;
// A helper hands a member over in pieces of at least this size (and what
// one write of the EML adds to it); their buffers are made this large.
constexpr std::size_t kPiece = 256u << 10;
constexpr std::size_t kPieceCapacity = kPiece + (kPiece >> 2);

// How one message's member ended, as a helper made it.
struct MemberEnd {
  bool stub = false;
  bool redo = false;        // the helper's reader threw: taken back, the writer makes it itself
  std::string stub_reason;  // stub: why (what was handed out of it is taken back)
  std::string eml_sha256, date_utc, from_address, subject;
  std::string tail;  // the member's last bytes, handed over with its end (a small member is this alone)
};

// Hands out the member of `row` in pieces (the separator, the quoted EML,
// the closing line break), as the writer would write it, and says how it
// ended; false from `emit` stops it. `emit` takes the piece and leaves an
// empty buffer in its place (one the writer is done with, its memory kept).
MemberEnd make_member(evidence::EvidenceSource& source, const evidence::SourceRow& row,
                      const std::function<bool(std::string&)>& emit) {
  MemberEnd end;
  auto msg = open_streamed_message(source, row.id);
  if (!msg) {
    end.stub = true;
    end.stub_reason = msg.error().reason;
    return end;
  }
  end.date_utc = bodies::utc_date_text(msg->message.delivery_time);
  std::string out =
      fmt::format("From {} {}\n", separator_address(msg->message.from_address), mbox_date_text(end.date_utc));
  integrity::Sha256 eml_hash;
  MboxrdQuoter quoter;
  bool stopped = false;
  const bodies::MessageFields fields = bodies::message_fields(msg->message, {});
  auto streamed = bodies::write_eml_streamed_buffers(fields, msg->attachments,
                                             [&](std::string& piece) -> std::expected<void, std::string> {
                                               eml_hash.update(piece);
                                               // A piece that needs no quote (an attachment's
                                               // base64 lines) becomes the member's piece as
                                               // it is, its buffer swapped, not copied.
                                               if (out.empty() && quoter.take_unquoted(piece))
                                                 out.swap(piece);
                                               else
                                                 quoter.feed(piece, out);
                                               if (out.size() < kPiece) return {};
                                               if (!emit(out)) {
                                                 stopped = true;
                                                 return std::unexpected(std::string("stopped"));
                                               }
                                               return {};
                                             });
  if (stopped) return end;
  if (!streamed) {
    end.stub = true;
    end.stub_reason = attachments_not_read(streamed.error());
    return end;
  }
  quoter.finish(out);
  out += '\n';
  end.tail = std::move(out);
  end.eml_sha256 = eml_hash.finish_hex();
  end.from_address = std::move(msg->message.from_address);
  end.subject = std::move(msg->message.subject);
  return end;
}

// The helpers: the writer hands out the rows in list order (at most
// `ahead` not yet taken back); each helper makes the next one waiting
// through its own source, holding at most kPreparedMemberCap bytes of it
// until the writer reaches it, and the writer takes the members in order,
// piece by piece.
class MemberHelpers : public HelperPool {
 public:
  explicit MemberHelpers(const MboxHelpers& h) : HelperPool(h.opener, h.count, 16) {
    start([this](evidence::EvidenceSource& s) { run(s); });
  }
  ~MemberHelpers() { stop_and_join(); }

  // Rows handed out are started at the next wake(), all under one lock.
  void hand_out(evidence::SourceRow row) { outgoing_.push_back(std::move(row)); }
  // Room for one more row handed out (those not yet queued count).
  bool room() const { return handed_ + outgoing_.size() - taken_ < ahead_; }
  // The rows handed out since the last wake() queued for the helpers, and
  // as many idle helpers woken as there are rows for.
  void wake() {
    if (outgoing_.empty()) return;
    std::size_t wanted;
    {
      std::lock_guard lk(mu_);
      for (evidence::SourceRow& row : outgoing_) {
        members_.emplace(handed_, Member{});
        queue_locked(std::move(row));
      }
      wanted = std::min<std::size_t>(idle_, waiting_.size());
    }
    outgoing_.clear();
    for (std::size_t i = 0; i < wanted; ++i) work_cv_.notify_one();
  }
  // A piece the writer has written: its buffer goes back to the helpers
  // (a few kept), so they do not allocate and fault in a new one each time.
  void give_back(std::string&& piece) {
    if (piece.capacity() < kPieceCapacity / 2) return;
    std::lock_guard lk(mu_);
    if (spare_.size() < 8) spare_.push_back(std::move(piece));
  }
  // The next piece of the member being taken (the oldest handed out), or
  // how it ended once every piece was taken; then the next member's turn.
  std::variant<std::string, MemberEnd> next_piece() {
    if (!ended_.empty()) {
      MemberEnd end = std::move(ended_.front());
      ended_.pop_front();
      return end;
    }
    std::unique_lock lk(mu_);
    Member& m = members_.at(taken_);
    // Woken only by a helper that makes this ready (the others do not wait
    // for the writer).
    wait_for_writer(lk, done_cv_, writer_waiting_, [&] { return writer_ready_locked(); });
    if (!m.pieces.empty()) {
      std::string piece = std::move(m.pieces.front());
      m.pieces.pop_front();
      m.held -= piece.size();
      held_ -= piece.size();
      lk.unlock();
      room_cv_.notify_all();
      return piece;
    }
    MemberEnd end = std::move(m.end);
    held_ -= std::min(held_, m.held);
    members_.erase(taken_);
    ++taken_;
    // The members after it that ended whole in the helper (no piece handed
    // over) are taken under the same lock; the writer writes them from
    // ended_ in order.
    for (auto it = members_.find(taken_); it != members_.end() && it->first == taken_ && it->second.finished &&
                                          it->second.pieces.empty();
         it = members_.find(taken_)) {
      held_ -= std::min(held_, it->second.held);
      ended_.push_back(std::move(it->second.end));
      members_.erase(it);
      ++taken_;
    }
    lk.unlock();
    room_cv_.notify_all();  // the next member is the one being taken now
    return end;
  }

 private:
  struct Member {
    std::deque<std::string> pieces;
    std::size_t held = 0;
    bool finished = false;
    MemberEnd end;
  };
  void run(evidence::EvidenceSource& source) {
    std::optional<Task> next;
    for (;;) {
      if (!next) next = next_task();
      if (!next) return;
      Task t = std::move(*next);
      next.reset();
      // A reader that throws (hostile evidence) ends this member only: the
      // writer takes it back and makes it itself, where the job's own
      // handling applies.
      MemberEnd end;
      try {
        end = make_member(source, t.row, [&](std::string& piece) {
          std::unique_lock lk(mu_);
          Member& m = members_.at(t.n);
          // The member being taken goes on up to its own cap; the others
          // while what all helpers hold ahead stays within the budget.
          const auto has_room = [&] {
            return stop_ || (t.n == taken_ ? m.held < kPreparedMemberCap : held_ < kPreparedBudget);
          };
          if (!has_room()) {
            // The writer, waiting for a run of finished members, takes
            // what is ready instead while this one waits for room.
            ++room_waiters_;
            if (writer_waiting_ && writer_ready_locked()) done_cv_.notify_one();
            room_cv_.wait(lk, has_room);
            --room_waiters_;
          }
          if (stop_) return false;
          m.held += piece.size();
          held_ += piece.size();
          m.pieces.push_back(std::move(piece));
          piece = spare_locked();
          const bool wake = writer_waiting_ && t.n == taken_;
          lk.unlock();
          if (wake) done_cv_.notify_one();
          return true;
        });
      } catch (const std::exception&) {
        end = MemberEnd{};
        end.redo = true;
      }
      bool wake;
      {
        std::lock_guard lk(mu_);
        if (stop_) return;
        Member& m = members_.at(t.n);
        // The tail is held until the writer takes it (counted, not waited for).
        m.held += end.tail.size();
        held_ += end.tail.size();
        m.end = std::move(end);
        m.finished = true;
        wake = writer_waiting_ && writer_ready_locked();
        // The next row waiting is taken under the same lock.
        if (!waiting_.empty()) {
          next = std::move(waiting_.front());
          waiting_.pop_front();
        }
      }
      if (wake) done_cv_.notify_one();
    }
  }

  // The writer may go on with the member being taken: it has pieces, or
  // it ended and so did the few after it (or one of those has pieces, or a
  // helper waits for room). A writer that waited for each short member
  // alone slept and woke once a message, taking a core from the helpers
  // each time.
  bool writer_ready_locked() const {
    const Member& m = members_.at(taken_);
    if (!m.pieces.empty()) return true;
    if (!m.finished) return false;
    if (room_waiters_ > 0) return true;
    const std::uint64_t last = std::min<std::uint64_t>(handed_, taken_ + kWriterBatch);
    for (std::uint64_t n = taken_ + 1; n < last; ++n) {
      const Member& next = members_.at(n);
      if (!next.pieces.empty()) return true;
      if (!next.finished) return false;
    }
    return true;
  }

  // An empty piece buffer: one the writer gave back, else a new one.
  std::string spare_locked() {
    std::string s;
    if (!spare_.empty()) {
      s = std::move(spare_.back());
      spare_.pop_back();
      s.clear();
    } else {
      s.reserve(kPieceCapacity);
    }
    return s;
  }

  // How many finished members in a row a waiting writer is woken for.
  static constexpr std::uint64_t kWriterBatch = 8;
  std::vector<std::string> spare_;  // piece buffers the writer is done with
  // The writer's own: rows handed out and not yet queued, and the ends of
  // members taken and not yet written.
  std::vector<evidence::SourceRow> outgoing_;
  std::deque<MemberEnd> ended_;
  unsigned room_waiters_ = 0;  // helpers waiting for room
  std::size_t held_ = 0;  // bytes of all members held ahead
  bool writer_waiting_ = false;  // the writer waits for the member being taken
  std::condition_variable done_cv_;
  std::map<std::uint64_t, Member> members_;
};

}  // namespace

unsigned default_mbox_helper_count() {
  // The cores this process may run on (a process pinned to four has four,
  // whatever the machine's count): one is the writer's.
  const unsigned cores = platform::usable_cores();
  return std::min(4u, cores > 1 ? cores - 1 : 0u);
}

unsigned default_mbox_member_helper_count() { return platform::usable_cores() == 2 ? 2u : default_mbox_helper_count(); }

std::string mbox_date_text(std::string_view s) {
  unsigned y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::string(kEpochDate);
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::string(kEpochDate);
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::string(kEpochDate);
    i += 6;
  } else {
    return std::string(kEpochDate);
  }
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) || h > 23 ||
      mi > 59 || se > 60)
    return std::string(kEpochDate);
  return civil_mbox_date(y, mo, d, h, mi, se);
}

std::string mbox_date_of_filetime(std::int64_t filetime) {
  const std::string t = uicore::filetime_text(filetime);  // "YYYY-MM-DD HH:MM:SS UTC"
  if (t.size() < 19) return std::string(kEpochDate);
  return mbox_date_text(t.substr(0, 19) + "Z");
}

std::string separator_address(std::string_view a) {
  if (a.empty() || a.find('@') == std::string_view::npos) return "MAILER-DAEMON";
  for (const char c : a) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return "MAILER-DAEMON";
  }
  return std::string(a);
}

namespace {
// From `i` on, 32 bytes a step: the first line break followed by '>' or
// 'F' (a line the quoter must look at). Returns where that line break
// is, or where the steps ended (the caller's scan goes on from there).
__attribute__((target("avx2"))) std::size_t next_quotable_line_avx2(std::string_view in, std::size_t i) {
  const __m256i nl = _mm256_set1_epi8('\n'), from = _mm256_set1_epi8('F'), quote = _mm256_set1_epi8('>');
  for (; i + 33 <= in.size(); i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data() + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.data() + i + 1));
    const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(a, nl),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(b, from), _mm256_cmpeq_epi8(b, quote)));
    if (const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit)); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  return i;
}
}  // namespace

void MboxrdQuoter::feed(std::string_view in, std::string& out) {
  static constexpr std::string_view kFrom = "From ";
  std::size_t i = 0;
  while (i < in.size()) {
    // A line that starts with neither '>' nor 'F' needs no quoting: it is
    // decided at its first byte.
    if (deciding_ && quotes_ == 0 && prefix_.empty() && in[i] != '>' && in[i] != 'F') deciding_ = false;
    if (!deciding_) {
      // Whole lines up to the next one that may need quoting (or the end of
      // the input) go out in one append.
      const std::size_t start = i;
      static const bool avx2 = __builtin_cpu_supports("avx2");
      if (avx2) i = next_quotable_line_avx2(in, i);
      for (;;) {
        const void* nl = std::memchr(in.data() + i, '\n', in.size() - i);
        if (!nl) {
          i = in.size();
          break;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) + 1;
        if (i == in.size() || in[i] == '>' || in[i] == 'F') {
          deciding_ = true;
          break;
        }
      }
      out.append(in.substr(start, i - start));
      continue;
    }
    const char c = in[i++];
    if (c == '>' && prefix_.empty()) {
      ++quotes_;
      continue;
    }
    prefix_ += c;
    if (kFrom.starts_with(prefix_)) {
      if (prefix_.size() < kFrom.size()) continue;
      out += '>';
    }
    out.append(quotes_, '>');
    out += prefix_;
    quotes_ = 0;
    prefix_.clear();
    deciding_ = c == '\n';
  }
}

bool MboxrdQuoter::take_unquoted(std::string_view in) {
  static constexpr std::string_view kFrom = "From ";
  if (in.empty()) return true;
  if (deciding_ && (quotes_ > 0 || !prefix_.empty())) return false;
  // A line starting at `p` may need a quote: ">" at its start, or "From "
  // there or a start of it that `in` ends in.
  const auto may_need = [&](std::size_t p) {
    return in[p] == '>' || (in[p] == 'F' && kFrom.starts_with(in.substr(p, kFrom.size())));
  };
  if (deciding_ && may_need(0)) return false;
  static const bool avx2 = __builtin_cpu_supports("avx2");
  std::size_t i = 0;
  for (;;) {
    if (avx2) i = next_quotable_line_avx2(in, i);
    const void* nl = std::memchr(in.data() + i, '\n', in.size() - i);
    if (!nl) break;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - in.data()) + 1;
    if (i < in.size() && may_need(i)) return false;
  }
  deciding_ = in.back() == '\n';
  return true;
}

void MboxrdQuoter::finish(std::string& out) {
  out.append(quotes_, '>');
  out += prefix_;
  quotes_ = 0;
  prefix_.clear();
  deciding_ = true;
}

void mboxrd_quote(std::string& out, std::string_view bytes) {
  MboxrdQuoter q;
  q.feed(bytes, out);
  q.finish(out);
}

ListedRow listed_row(const evidence::SourceRow& r) {
  return ListedRow{r.subject, r.sender, r.display_to, r.received, r.has_attachment};
}

ExportList export_list_of(const std::vector<ExportRow>& rows) {
  auto at = std::make_shared<std::size_t>(0);
  return ExportList{rows.size(), [&rows, at]() -> std::expected<std::optional<ExportRow>, std::string> {
                      if (*at >= rows.size()) return std::optional<ExportRow>();
                      return std::optional<ExportRow>(rows[(*at)++]);
                    }};
}

std::string row_sender_address(const evidence::SourceRow& r) {
  if (r.smtp_address && r.smtp_address->find('@') != std::string::npos) return *r.smtp_address;
  if (r.sender_email_address.find('@') != std::string::npos) return r.sender_email_address;
  return {};
}

std::string stub_text(const evidence::SourceRow& r) {
  std::string o;
  o += fmt::format("From: {}\r\n", r.sender.empty() ? "(unknown)" : line_breaks_to_spaces(r.sender));
  o += fmt::format("To: {}\r\n", r.display_to.empty() ? "(unknown)" : line_breaks_to_spaces(r.display_to));
  o += fmt::format("Subject: {}\r\n", line_breaks_to_spaces(r.subject));
  o += fmt::format("Date: {}\r\n", uicore::filetime_text(r.received));
  o += fmt::format(
      "X-Halvoren-Stub: original message object (source node 0x{:08X}) could not be read from the source PST\r\n",
      static_cast<std::uint32_t>(r.id));
  o += "Content-Type: text/plain; charset=utf-8\r\n";
  o += "\r\n";
  o += "[Halvoren PST Viewer] The original message object could not be read from the source PST.\r\n";
  o += "This stub preserves the contents-table metadata so the message is not silently dropped.\r\n";
  return o;
}

std::expected<ExportSummary, WriteFailure> write_mbox_export(evidence::EvidenceSource& source,
                                                             const ExportList& list,
                                                             const ExportReportDetails& details,
                                                             const fs::path& output,
                                                             const platform::CancelFlag& cancel,
                                                             const ExportProgressFn& progress,
                                                             const MboxHelpers& helpers) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(output, ec)))
    return std::unexpected(WriteFailure{fmt::format("write mbox: {} already exists", output.string())});
  auto opened = platform::AtomicFileWriter::open(output);
  if (!opened) return std::unexpected(WriteFailure{"write mbox: " + opened.error()});
  auto side = ExportSideFiles::create(ReportVariant::Mbox, details, output);
  if (!side) return std::unexpected(WriteFailure{"write report: " + side.error()});

  // The file's hash runs over exactly the bytes written: each piece is
  // hashed as it leaves the buffer; a member taken back restores the hash
  // kept at its start.
  platform::AtomicFileWriter w = std::move(*opened);
  integrity::Sha256 file_hash, at_member;
  std::string buf;
  std::size_t hashed = 0;  // the bytes at the front of `buf` the hash has taken already
  std::uint64_t member_start = 0;
  const auto flush = [&]() -> std::expected<void, std::string> {
    file_hash.update(std::string_view(buf).substr(hashed));
    auto r = w.write(buf);
    buf.clear();
    hashed = 0;
    return r;
  };
  const auto put = [&](std::string_view bytes) -> std::expected<void, std::string> {
    // A large piece is hashed and written where it lies, not copied into
    // the buffer first.
    if (bytes.size() >= kWriteChunk / 4) {
      if (!buf.empty())
        if (auto r = flush(); !r) return r;
      file_hash.update(bytes);
      return w.write(bytes);
    }
    buf += bytes;
    if (buf.size() >= kWriteChunk) return flush();
    return {};
  };
  // A member starts where the bytes so far end (written or still in the
  // buffer), with the hash taken over all of them.
  const auto start_member = [&] {
    file_hash.update(std::string_view(buf).substr(hashed));
    hashed = buf.size();
    member_start = w.bytes_written() + buf.size();
    at_member.copy_state_from(file_hash);
  };
  const auto take_back = [&]() -> std::expected<void, std::string> {
    file_hash.copy_state_from(at_member);
    if (w.bytes_written() <= member_start) {  // none of it written yet
      buf.resize(static_cast<std::size_t>(member_start - w.bytes_written()));
      hashed = buf.size();
      return {};
    }
    buf.clear();
    hashed = 0;
    return w.truncate(member_start);
  };

  std::uint64_t index = 0;
  MemberHelpers ahead(helpers);
  std::deque<evidence::SourceRow> handed;  // the rows the helpers have, in list order
  bool list_done = false;
  for (;;) {
    if (cancel.cancelled()) return std::unexpected(WriteFailure{std::string(kCancelledNoFile), true});
    auto next = next_row_in_order(list, ahead, handed, list_done);
    if (!next) return std::unexpected(WriteFailure{"read the export list: " + next.error()});
    if (!*next) break;
    evidence::SourceRow row = std::move(**next);
    ++index;
    start_member();

    std::optional<std::string> stub_reason;
    bool redo = false;
    if (ahead.active()) {
      // The member a helper makes, piece by piece.
      for (;;) {
        auto piece = ahead.next_piece();
        if (auto* bytes = std::get_if<std::string>(&piece)) {
          if (auto r = put(*bytes); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
          ahead.give_back(std::move(*bytes));
          continue;
        }
        MemberEnd& end = std::get<MemberEnd>(piece);
        if (!end.tail.empty())
          if (auto r = put(end.tail); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
        if (end.redo) {
          redo = true;
          if (auto r = take_back(); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
        } else if (end.stub) {
          stub_reason = std::move(end.stub_reason);
          if (auto r = take_back(); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
        } else if (auto r = side->add(IntegrityRow{std::move(end.eml_sha256), std::move(end.date_utc),
                                                   std::move(end.from_address), index, std::move(end.subject)});
                   !r) {
          return std::unexpected(WriteFailure{"write report: " + r.error()});
        }
        break;
      }
    }
    if (ahead.active() && !redo) {
      // made by a helper
    } else if (auto msg = open_streamed_message(source, row.id); !msg) {
      stub_reason = msg.error().reason;
    } else {
      const std::string date_utc = bodies::utc_date_text(msg->message.delivery_time);
      integrity::Sha256 eml_hash;
      MboxrdQuoter quoter;
      std::string quoted;
      std::optional<std::string> write_error;
      auto sep = put(fmt::format("From {} {}\n", separator_address(msg->message.from_address), mbox_date_text(date_utc)));
      if (!sep) return std::unexpected(WriteFailure{"write mbox: " + sep.error()});
      const bodies::MessageFields fields = bodies::message_fields(msg->message, {});
      auto streamed = bodies::write_eml_streamed(fields, msg->attachments, [&](std::string_view piece) {
        eml_hash.update(piece);
        quoted.clear();
        quoter.feed(piece, quoted);
        auto r = put(quoted);
        if (!r) write_error = r.error();
        return r;
      });
      if (write_error) return std::unexpected(WriteFailure{"write mbox: " + *write_error});
      if (!streamed) {
        stub_reason = attachments_not_read(streamed.error());
        if (auto r = take_back(); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
      } else {
        quoted.clear();
        quoter.finish(quoted);
        quoted += '\n';
        if (auto r = put(quoted); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
        if (auto r = side->add(IntegrityRow{eml_hash.finish_hex(), date_utc, msg->message.from_address, index,
                                            msg->message.subject});
            !r)
          return std::unexpected(WriteFailure{"write report: " + r.error()});
      }
    }
    if (stub_reason) {
      std::string member =
          fmt::format("From {} {}\n", separator_address(row_sender_address(row)), mbox_date_of_filetime(row.received));
      mboxrd_quote(member, stub_text(row));
      member += '\n';
      if (auto r = put(member); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
      if (auto r = add_stub_rows(*side, row, index, *stub_reason); !r)
        return std::unexpected(WriteFailure{"write report: " + r.error()});
    }
    if (progress) progress(index, list.total);
  }
  if (cancel.cancelled()) return std::unexpected(WriteFailure{std::string(kCancelledNoFile), true});
  if (auto r = flush(); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error()});
  const std::uint64_t size = w.bytes_written();
  const std::string sha = file_hash.finish_hex();
  if (auto r = w.commit_no_replace(); !r) return std::unexpected(WriteFailure{"write mbox: " + r.error().text});

  auto done = side->finish(size, sha);
  if (!done) return std::unexpected(WriteFailure{done.error()});
  return *done;
}

std::expected<void, std::string> add_stub_rows(ExportSideFiles& side, const evidence::SourceRow& row,
                                               std::uint64_t index, const std::string& reason) {
  if (auto r = side.add_stub(UnexportedRow{row.subject, index, static_cast<std::uint32_t>(row.id), reason},
                             listed_row(row));
      !r)
    return r;
  return side.add(IntegrityRow{std::string(kStubHash), uicore::filetime_text(row.received), row.sender, index,
                               row.subject});
}

}  // namespace halvoren::exports
