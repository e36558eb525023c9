#pragma once
// Sealing a custody segment with the installation's Ed25519 key
// (custody_key.hpp), and verifying one segment or the whole chain from the
// files alone.
//
// A sealed segment ends with a FINALIZE line and a footer (SIGNED_BYTES,
// PUBKEY_FP, SIGNATURE and two hint lines); the signature covers the bytes
// up to and including the FINALIZE line. Only the session that opened a
// segment seals it, so a segment left by another run is never signed by a
// later one. The chain check names the state of every segment: gaps,
// foreign or re-sealed segments, segments found without a seal and whether
// each seal was made by the expected key; the chain head (the newest seal's
// signature digest and segment number) lets a later check find segments
// deleted or re-sealed since it was recorded.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lib/integrity/crypto.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/tsa.hpp"

namespace halvoren::integrity {

struct CustodySeal {
  std::filesystem::path path;
  std::string signature;    // base64
  std::string fingerprint;  // 32 hexadecimal characters
  std::uint64_t signed_bytes = 0;
  unsigned segment = 0;
};

// The newest seal of a log: its segment number and the SHA-256 of its
// 64 signature bytes. Written "{segment}:{digest}".
struct ChainHead {
  unsigned segment = 0;
  std::string digest;  // 64 hexadecimal digits
  bool operator==(const ChainHead&) const = default;
};
std::string chain_head_text(const ChainHead& head);
std::optional<ChainHead> parse_chain_head(std::string_view text);
// The digest of a signature text (base64); none when it does not decode.
std::optional<std::string> signature_digest(std::string_view signature_base64);
// The head of the log of `key` as its files are now: the highest-numbered
// segment with a footer. None when no segment is sealed.
std::optional<ChainHead> custody_chain_head(std::string_view key);

// What every output about an evidence file carries of its custody log: the
// installation key's fingerprint and the chain head. Never the key itself.
struct CustodyProvenance {
  std::optional<std::string> key_fingerprint;  // none: no key yet, or it cannot be read
  std::optional<ChainHead> chain_head;
};
CustodyProvenance custody_provenance(std::string_view key);

// The chain head this installation recorded when it sealed the highest-
// numbered segment of the log of `key` (kept beside its signing key, in
// chain-heads/), so that a log deleted or cut back since is found; none
// when it never sealed one. The seal records; a seal numbered at or below
// the record (the log was deleted or cut back) leaves it as it is, and a
// failure to record is ignored.
std::optional<ChainHead> installation_chain_head(std::string_view key);
void record_installation_chain_head(std::string_view key, const ChainHead& head);

struct CustodyError {
  enum class Kind { Io, Message } kind = Kind::Message;
  std::string detail;
  // "io error: {detail}" for Io, the detail itself for Message.
  std::string text() const { return kind == Kind::Io ? "io error: " + detail : detail; }
};

struct SegmentVerdict {
  enum class Kind { Verified, NotSealed, Invalid, Unreadable } kind = Kind::NotSealed;
  std::string fingerprint;     // Verified: the footer's fingerprint
  std::uint64_t signed_bytes = 0;
  std::string signature;       // Verified: the footer's signature text
  std::string reason;          // Invalid: why; Unreadable: "io error: ..."
  // Invalid with a signature that matches the signed bytes: only the
  // footer after it is not as the seal wrote it.
  bool signature_holds = false;
};

// SHA-256 of the public key bytes, first 32 hexadecimal characters.
std::string custody_key_fingerprint(const Ed25519PublicKey& key);
// The installation's signing seed (its key file, made when none exists).
std::expected<Ed25519Seed, std::string> custody_signing_seed();

// Seals the newest segment of the bound evidence's log with the
// installation's key. An already sealed segment gives its existing seal and
// is not written. A segment this log's session did not open is never
// sealed by it. A key that cannot be used fails before anything is written:
// "the signing key cannot be used: {reason}". When the key is made now, a
// CUSTODY_KEY_CREATED entry precedes the FINALIZE line.
std::expected<CustodySeal, CustodyError> finalize_custody_log(CustodyLog& log);

SegmentVerdict verify_custody_segment(const std::filesystem::path& path);

// The state of one segment number of a chain.
enum class ChainSegmentState {
  Verified,            // sealed, the signature holds, made by the expected key
  UnknownKey,          // sealed and the signature holds, but by a key that is not known here
  OtherKey,            // sealed by another key than the expected one given (a failure)
  Invalid,             // the seal does not hold (a failure; verdict.reason says why)
  Unreadable,          // a failure
  Missing,             // no file for this number, although a later one exists or the head names it
  OpenThisRun,         // the newest segment, which this run writes and seals at exit
  NotSealed,           // the newest segment, not sealed and not this run's: unprotected
  FoundUnsealed,       // unsealed, and the next segment records it as found so: unprotected
  UndeclaredUnsealed,  // unsealed in the middle, and the next segment does not say so (a failure)
};

struct ChainSegmentResult {
  std::filesystem::path path;  // empty when missing
  unsigned number = 0;
  ChainSegmentState state = ChainSegmentState::Missing;
  SegmentVerdict verdict;
  std::size_t entries = 0;
  // Why the segment fails as a link of the chain, when it does: a header
  // that does not join it to the previous segment, entries of another
  // evidence file, a found segment that changed since, a recorded head it
  // no longer carries.
  std::optional<std::string> chain_problem;
  // The seal's time-stamp token (K.{n}.tsr) is there and answers its head.
  bool time_stamped = false;
  // Missing, and at or below the recorded head past the newest file: the
  // log was cut back (its newest segments deleted).
  bool deleted_after_head = false;
  bool failed() const;
  bool unprotected() const;
};

struct ChainVerdict {
  std::vector<ChainSegmentResult> segments;  // every number from 1 to the newest
  std::size_t failures = 0;
  std::size_t unprotected = 0;
  unsigned verified_through = 0;  // 1..n all verified by the expected key
  std::optional<std::string> expected_fingerprint;  // as given
  std::optional<ChainHead> recorded_head;           // as given, else the installation's when asked for
  bool head_recorded_here = false;                  // recorded_head is the installation's record
  // The installation's record was looked for (no head given) and none was
  // found: a log cut back together with that record cannot be ruled out.
  bool no_head_recorded_here = false;
  std::optional<std::string> known_fingerprint;     // given, else the installation's
  // No segment file was found: none listed, or each one the recorded head
  // names is missing.
  bool no_log() const {
    return std::all_of(segments.begin(), segments.end(),
                       [](const ChainSegmentResult& s) { return s.state == ChainSegmentState::Missing; });
  }
  // Every segment from the first sealed, joined and signed by the expected
  // key (this run's open segment may follow). No log is never verified.
  bool verified() const { return !no_log() && failures == 0 && unprotected == 0; }
};

// Time-stamps a seal just made: only the 32-byte digest of its chain head
// goes to the authority; the token is kept as K.{n}.tsr beside the segment.
// A failure is kept beside it too (the next segment's first entry carries
// it) and returned as text. A seal that has its token already is left.
std::expected<void, std::string> timestamp_custody_seal(const CustodySeal& seal, const std::string& tsa_url,
                                                        const TsaOptions& options);

// For the report of a run that ended abnormally: the newest segment of
// every log that this run left without its seal (its entries carry a
// session id made within two minutes of `session_start_seconds`), as a
// section of English text; empty when there is none.
std::string custody_left_unsealed_report(std::int64_t session_start_seconds);

struct ChainCheckOptions {
  // The session writing now: its open segment is reported as such.
  std::string writing_session;
  // The fingerprint a seal is known by when no expected one is given;
  // none reads the installation's own (public) identity.
  std::optional<std::string> installation_fingerprint;
  // Without a recorded head given: check against the head this
  // installation recorded for the key (installation_chain_head), so that a
  // deleted log, or deleted or re-sealed newest segments, fail.
  bool use_installation_head = false;
};

// Verifies the log of `key` from its files and what the examiner gives:
// an expected key fingerprint (32 hexadecimal digits) and a recorded head.
// Never uses the network; only reads.
ChainVerdict verify_custody_chain(std::string_view key, const std::optional<std::string>& expected_fingerprint,
                                  const std::optional<ChainHead>& recorded_head,
                                  const ChainCheckOptions& options = {});

}  // namespace halvoren::integrity
