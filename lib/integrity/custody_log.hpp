#pragma once
// The chain-of-custody log: one line per action on an evidence file,
// appended to a chain of segment files named after the file's SHA-256.
//
// Line: eight TAB-separated fields ended by LF: time, session id, action,
// operator, evidence key, evidence display, target, detail. Every field is
// escaped (backslash, TAB, CR, LF as \\ \t \r \n) so evidence text can
// never split or forge a line.
//
// A segment is appended to until it is sealed (custody_seal.hpp); the next
// action opens segment n+1, whose header carries the previous signature.
// Entries recorded before the log is bound to an evidence file are held
// with their own times and written after the OPEN_FILE line of the binding.
// No entry is dropped silently: every entry that could not be written is
// counted in `refused_count`.
#include <atomic>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::integrity {

struct ChainVerdict;  // custody_seal.hpp

struct CustodyEntry {
  std::string timestamp;
  std::string action;
  std::string target;
  std::string detail;
};

// "%Y-%m-%dT%H:%M:%S.mmmZ" of the current UTC time.
std::string custody_timestamp();
// Lower-case hexadecimal nanoseconds since 1970, at least 16 digits.
std::string make_custody_session_id();
// The login name of the user running the program, or "unknown".
std::string default_operator_name();

std::string escape_custody_field(std::string_view text);
std::string unescape_custody_field(std::string_view text);
// The full line (with LF) from eight raw field values.
std::string custody_line(std::string_view timestamp, std::string_view session_id,
                         std::string_view action, std::string_view operator_name,
                         std::string_view evidence_key, std::string_view evidence_display,
                         std::string_view target, std::string_view detail);

// <roaming data folder>/Halvoren/chain-of-custody; none without a data
// folder. Nothing is created.
std::optional<std::filesystem::path> custody_log_dir();
// Segment 1 (K.log) of the log of key K.
std::optional<std::filesystem::path> custody_log_path(std::string_view key);
// Every existing segment file of the log (K.log, K.2.log, ...) in number
// order, gaps included (a later segment is listed although an earlier one
// is missing); K.log alone when none exists. Empty only without a data
// folder.
std::vector<std::filesystem::path> custody_segment_paths(std::string_view key);
// The newest segment when it may still be written: missing (a new log), or
// not sealed. Only the session that opened a segment appends to it (see
// CustodyLog); this answers for the files alone.
std::optional<std::filesystem::path> current_custody_segment(std::string_view key);

// The seal of a segment is decided by its footer, found through its own
// SIGNED_BYTES: the line "SIGNED_BYTES: S" that starts at byte S, followed
// by the PUBKEY_FP and SIGNATURE lines.
enum class SegmentSealState {
  Missing,           // no such file
  Unreadable,        // it cannot be read
  Unsealed,          // no footer and no line of one
  Sealed,            // the footer, and nothing after it
  ChangedAfterSeal,  // the footer, then more text
  BrokenSeal,        // footer lines, but no footer found through SIGNED_BYTES
  FooterCut,         // the file ends inside the footer the seal wrote
};
struct SegmentScan {
  SegmentSealState state = SegmentSealState::Missing;
  std::uint64_t length = 0;
  std::uint64_t signed_bytes = 0;  // Sealed, ChangedAfterSeal: S
  std::size_t entries = 0;         // entry lines (within the signed bytes when sealed)
  std::string sha256;              // of the whole file (hex)
  std::string signature;           // the footer's signature text, when found
  std::string error;               // Unreadable: "io error: ..."
};
SegmentScan scan_custody_segment_bytes(std::string_view bytes);
// When the bytes end inside a footer as the seal writes it (after the last
// FINALIZE line, a strict beginning of the SIGNED_BYTES, PUBKEY_FP and
// SIGNATURE lines and the two hint lines): the footer line the file ends
// in, "SIGNED_BYTES", "PUBKEY_FP", "SIGNATURE" or "hint" (the signature
// line is whole). None for a whole footer, no footer, or other text.
std::optional<std::string> custody_footer_cut(std::string_view bytes);
SegmentScan scan_custody_segment(const std::filesystem::path& path);
// Sealed or changed after its seal: a segment with its footer.
bool custody_segment_sealed(const std::filesystem::path& path);
// The trimmed text after "SIGNATURE: " on the first such line.
std::optional<std::string> read_segment_signature(const std::filesystem::path& path);
// The segment number encoded in a segment file name (1 for K.log).
std::optional<unsigned> custody_segment_number(const std::filesystem::path& path);
// "K.log" for segment 1, "K.n.log" after.
std::string custody_segment_file_name(std::string_view key, unsigned n);

// Segments opened by a session of this process. A segment is appended to
// only by the session that opened it, and only until it is sealed: a
// segment left by another run (sealed, or found without its seal) is never
// written again, whatever its files say.
bool is_own_open_segment(const std::filesystem::path& path, std::string_view session_id);
// The segment `session_id` is writing in the log of `key`, if any.
std::optional<std::filesystem::path> own_open_segment(std::string_view key, std::string_view session_id);
// The length of an own segment after this process's last write to it.
std::optional<std::uint64_t> own_segment_length(const std::filesystem::path& path);
// Called by the seal once the footer is on disk.
void mark_own_segment_sealed(const std::filesystem::path& path);

// The RFC 3161 token of a segment's seal: K.{n}.tsr beside the segment.
std::filesystem::path custody_token_path(const std::filesystem::path& segment);
// Keeps why the time stamp of `segment`'s seal failed (K.{n}.tsr.error);
// the next segment's first entry carries it as tsa_error=.
void leave_custody_tsa_failure(const std::filesystem::path& segment, std::string_view text);

struct CustodySeal;
struct CustodyError;

class CustodyLog {
 public:
  explicit CustodyLog(std::string session_id = make_custody_session_id(),
                      std::string operator_name = default_operator_name());

  const std::string& session_id() const { return session_id_; }
  const std::optional<std::string>& evidence_key() const { return evidence_key_; }
  const std::optional<std::string>& evidence_display() const { return evidence_display_; }
  const std::string& operator_name() const { return operator_name_; }
  // Entries that could not be written to any segment (folder, open, write
  // or segment failures).
  std::uint64_t refused_count() const { return refused_.load(); }
  std::size_t pending_count() const;

  // Stamped now.
  void log_event(std::string_view action, std::string_view target, std::string_view detail);
  // With a time the caller took; held until bound.
  void append_entry(std::string timestamp, std::string_view action, std::string_view target,
                    std::string_view detail);
  // Several entries with the caller's times, written in order. Bound: the
  // lines go to the current segment in one locked write, followed by one
  // fdatasync of that segment (an empty list only syncs it); a line that
  // cannot be written is counted in `refused_count`. Unbound: held like
  // append_entry.
  void append_entries(std::vector<CustodyEntry> entries);
  // Binds to an evidence file (key = its SHA-256). When another file was
  // bound before, its newest segment is sealed first; the seal's failure is
  // returned in `previous_seal_error`.
  // `found_chain` is the check of the bound file's log as it was found,
  // before this binding wrote anything to it; none when no segment file
  // and no recorded head existed (a new log).
  struct BindOutcome {
    std::optional<std::string> previous_seal_error;
    std::shared_ptr<const ChainVerdict> found_chain;
  };
  // The OPEN_FILE line carries `opened_at` (the time the open began) when
  // given, else the time of the binding.
  BindOutcome bind_evidence(std::string key, std::string display, std::optional<std::string> opened_at = std::nullopt);
  bool is_sealed() const;

 private:
  friend std::expected<CustodySeal, CustodyError> finalize_custody_log(CustodyLog& log);
  void write_bound(const CustodyEntry& e);

  std::string session_id_;
  std::string operator_name_;
  std::optional<std::string> evidence_key_;
  std::optional<std::string> evidence_display_;
  mutable std::mutex pending_mutex_;
  std::vector<CustodyEntry> pending_;
  std::atomic<std::uint64_t> refused_{0};
};

inline void log_custody_event(CustodyLog& log, std::string_view action, std::string_view target,
                              std::string_view detail) {
  log.log_event(action, target, detail);
}
inline void append_custody_entry(CustodyLog& log, std::string timestamp, std::string_view action,
                                 std::string_view target, std::string_view detail) {
  log.append_entry(std::move(timestamp), action, target, detail);
}
inline CustodyLog::BindOutcome bind_custody_evidence(CustodyLog& log, std::string key,
                                                     std::string display) {
  return log.bind_evidence(std::move(key), std::move(display));
}
inline bool custody_log_is_sealed(const CustodyLog& log) { return log.is_sealed(); }

// One entry into another evidence file's log, stamped now: into its open
// segment, or a new segment after a sealed one (never into a sealed one). Returns whether the line was written, so the caller
// can count what was not; an empty key writes nothing and returns false.
bool append_custody_entry_to(std::string_view key, std::string_view session_id,
                             std::string_view operator_name, std::string_view display,
                             std::string_view action, std::string_view target,
                             std::string_view detail);

// Creates the folder and shows it in the file manager; failures ignored.
void open_custody_log_folder();

}  // namespace halvoren::integrity
