/*
 * Turns the results of a threat scan into a stored record, writes that record as JSON and rebuilds
 * scan results from it. On the way out, the live results are copied into a ThreatCheckpoint,
 * serialised and written to a path derived from the evidence fingerprint. On the way back, the
 * text is parsed first, and only then are its version and fingerprint compared with the evidence
 * at hand. The parsing helpers report a bad field by throwing, so they belong inside the callback
 * given to json::read_record, whose result carries the error to the caller. The writer and the
 * parser must agree on key names, and the two conversions must mirror each other field by field.
 */
#include "src/checkpoints/threat_checkpoint.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvoren::checkpoints {
namespace fs = std::filesystem;
using json::ok_or_throw;

namespace {

// For required text: a missing field or one of another type ends the whole parse by an exception.
std::string str(const json::Fields& f, std::string_view name) {
  return ok_or_throw(json::to_string(*ok_or_throw(f.need(name))));
}

// The limit is checked before callers narrow the result, so their casts cannot cut a number short.
// A severity of 256, for example, is refused under the limit 255 rather than becoming 0.
std::uint64_t num(const json::Fields& f, std::string_view name, std::uint64_t max = UINT64_MAX) {
  return ok_or_throw(json::to_u64(*ok_or_throw(f.need(name)), max));
}

// Absent and null both mean none. A value that is present but is not a number, or does not fit 32
// bits, still fails the parse.
std::optional<std::uint32_t> optional_u32(const json::Fields& f, std::string_view name) {
  const json::Value* v = f.get(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return static_cast<std::uint32_t>(ok_or_throw(json::to_u64(*v, UINT32_MAX)));
}

// The anchor may be absent or null, but the other five fields are required. One bad item fails the
// whole checkpoint, since the exception is not caught here.
StoredItem read_item(const json::Value& v) {
  auto f = ok_or_throw(
      json::Fields::of(v, {"kind", "severity", "location", "detail", "flags", "anchor"}));
  StoredItem item;
  item.kind = str(f, "kind");
  item.severity = static_cast<std::uint8_t>(num(f, "severity", 255));
  item.location = str(f, "location");
  item.detail = str(f, "detail");
  for (const auto& s : *ok_or_throw(json::to_array(*ok_or_throw(f.need("flags"))))) {
    item.flags.push_back(ok_or_throw(json::to_string(s)));
  }
  const json::Value* a = f.get("anchor");
  if (a != nullptr && !a->is_null()) {
    auto af = ok_or_throw(json::Fields::of(*a, {"page", "rect_pt"}));
    StoredAnchor anchor;
    anchor.page = static_cast<std::uint16_t>(num(af, "page", UINT16_MAX));
    // An anchor without a rectangle is valid and keeps its page number.
    const json::Value* r = af.get("rect_pt");
    if (r != nullptr && !r->is_null()) {
      const auto& values = *ok_or_throw(json::to_array(*r));
      // The size is checked before the fixed loop below indexes the values from 0 to 3.
      if (values.size() != 4) throw json::ReadFailure{{"rect_pt must hold four numbers"}};
      std::array<float, 4> rect{};
      for (std::size_t i = 0; i < 4; ++i) {
        rect[i] = values[i].is_null() ? std::numeric_limits<float>::quiet_NaN()
                                      : ok_or_throw(json::to_f32(values[i]));
      }
      anchor.rect_pt = rect;
    }
    item.anchor = anchor;
  }
  return item;
}

}  // namespace

// Takes a snapshot of a scan without changing it. `complete` stays false and `completed_at_ms`
// stays 0, which describes a scan still under way; checkpoint_threat_scan sets both afterwards.
ThreatCheckpoint threat_checkpoint_from_scan(const fs::path& evidence,
                                             const EvidenceFingerprint& fingerprint,
                                             std::vector<std::uint32_t> done_nodes,
                                             const ThreatScanResults& scan) {
  ThreatCheckpoint c;
  c.format_version = kThreatCheckpointVersion;
  c.fingerprint = fingerprint;
  c.source_path = path_display_text(evidence);
  c.updated_at_ms = now_unix_ms();
  c.done_nodes = std::move(done_nodes);
  c.examined = scan.examined;
  c.headers_examined = scan.headers_examined;
  c.bodies_examined = scan.bodies_examined;
  c.partly_examined = scan.partly_examined;
  c.bodies_partly = scan.bodies_partly;
  for (const auto& f : scan.findings) {
    // Filled by position: the empty braces stand for the item, which is set below, and the
    // attachment id comes last. Reordering the fields of StoredFinding would break this line.
    StoredFinding s{f.message_label, f.node_id, f.filename, {}, f.attachment_id};
    // The stored names differ from the live ones: `title` is kept as `kind` and `explanation` as
    // `flags`. threat_scan_from_checkpoint undoes exactly this mapping, so both sides have to
    // change together.
    s.item.kind = f.item.title;
    s.item.severity = static_cast<std::uint8_t>(f.item.severity);
    s.item.location = f.item.location;
    s.item.detail = f.item.detail;
    s.item.flags = f.item.explanation;
    if (f.item.anchor) s.item.anchor = StoredAnchor{f.item.anchor->page, f.item.anchor->rect_pt};
    c.findings.push_back(std::move(s));
  }
  for (const auto& k : scan.skips) {
    c.skipped.push_back({k.message_label, k.node_id, k.filename, k.reason, k.attachment_id});
  }
  return c;
}

// Keys appear in the order of the calls here. Absent values are written in two ways: an attachment
// id is left out altogether, while a missing anchor or rectangle is written as null. The parser
// accepts either form for these fields.
std::string threat_checkpoint_json(const ThreatCheckpoint& c) {
  json::Writer w;
  w.begin_object();
  w.key("format_version").u64(c.format_version);
  w.key("fingerprint");
  write_fingerprint(w, c.fingerprint);
  w.key("source_path").string(c.source_path);
  // The message-level checks' counts (records written before they were
  // counted have none).
  w.key("headers_examined").u64(c.headers_examined);
  w.key("bodies_examined").u64(c.bodies_examined);
  // Left out when unknown rather than written as 0. A record parsed without this count and saved
  // again therefore still lacks it, and threat_scan_from_checkpoint can still tell that `examined`
  // includes the partly examined ones.
  if (c.partly_examined) w.key("partly_examined").u64(*c.partly_examined);
  w.key("bodies_partly").u64(c.bodies_partly);
  w.key("updated_at_ms").u64(c.updated_at_ms);
  w.key("done_nodes").begin_array();
  for (auto n : c.done_nodes) w.u64(n);
  w.end_array();
  w.key("examined").u64(c.examined);
  w.key("complete").boolean(c.complete);
  w.key("completed_at_ms").u64(c.completed_at_ms);
  w.key("findings").begin_array();
  for (const auto& f : c.findings) {
    w.begin_object();
    w.key("message_label").string(f.message_label);
    w.key("node_id").u64(f.node_id);
    w.key("filename").string(f.filename);
    if (f.attachment_id) w.key("attachment_id").u64(*f.attachment_id);
    w.key("item").begin_object();
    w.key("kind").string(f.item.kind);
    w.key("severity").u64(f.item.severity);
    w.key("location").string(f.item.location);
    w.key("detail").string(f.item.detail);
    w.key("flags").begin_array();
    for (const auto& s : f.item.flags) w.string(s);
    w.end_array();
    // The key is already written, so each branch below has to write exactly one value, an object
    // or null. The same goes for `rect_pt` inside it.
    w.key("anchor");
    if (f.item.anchor) {
      w.begin_object();
      w.key("page").u64(f.item.anchor->page);
      w.key("rect_pt");
      if (f.item.anchor->rect_pt) {
        w.begin_array();
        for (float x : *f.item.anchor->rect_pt) w.f32(x);
        w.end_array();
      } else {
        w.null();
      }
      w.end_object();
    } else {
      w.null();
    }
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.key("skipped").begin_array();
  for (const auto& s : c.skipped) {
    w.begin_object();
    w.key("message_label").string(s.message_label);
    w.key("node_id").u64(s.node_id);
    w.key("filename").string(s.filename);
    w.key("reason").string(s.reason);
    if (s.attachment_id) w.key("attachment_id").u64(*s.attachment_id);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

// Checks shape and number ranges only. A record of another version or of other evidence parses
// successfully if its fields fit; read_threat_checkpoint decides whether it may be used.
std::expected<ThreatCheckpoint, json::Error> parse_threat_checkpoint(std::string_view text) {
  return json::read_record(text, [](const json::Value& v) {
    auto f = ok_or_throw(json::Fields::of(
        v, {"format_version", "fingerprint", "source_path", "updated_at_ms", "done_nodes",
            "examined", "headers_examined", "bodies_examined", "partly_examined", "bodies_partly", "complete", "completed_at_ms", "findings",
            "skipped"}));
    ThreatCheckpoint c;
    const json::Value* ver = f.get("format_version");
    // A missing version becomes 0, which differs from the current 2, so the file is later
    // discarded as outdated instead of being reported as unreadable.
    c.format_version =
        ver == nullptr ? 0 : static_cast<std::uint32_t>(ok_or_throw(json::to_u64(*ver, UINT32_MAX)));
    c.fingerprint =
        ok_or_throw(deserialize_evidence_fingerprint(*ok_or_throw(f.need("fingerprint"))));
    c.source_path = str(f, "source_path");
    c.updated_at_ms = num(f, "updated_at_ms");
    for (const auto& n : *ok_or_throw(json::to_array(*ok_or_throw(f.need("done_nodes"))))) {
      c.done_nodes.push_back(static_cast<std::uint32_t>(ok_or_throw(json::to_u64(n, UINT32_MAX))));
    }
    c.examined = num(f, "examined");
    // These counts may be absent and then keep their defaults: 0, or none for `partly_examined`.
    // Once the key is there its value must be valid, because num throws on a bad one.
    if (f.get("headers_examined")) c.headers_examined = num(f, "headers_examined");
    if (f.get("bodies_examined")) c.bodies_examined = num(f, "bodies_examined");
    if (f.get("partly_examined")) c.partly_examined = num(f, "partly_examined");
    if (f.get("bodies_partly")) c.bodies_partly = num(f, "bodies_partly");
    if (const json::Value* x = f.get("complete")) c.complete = ok_or_throw(json::to_bool(*x));
    if (const json::Value* x = f.get("completed_at_ms")) c.completed_at_ms = ok_or_throw(json::to_u64(*x));
    for (const auto& fv : *ok_or_throw(json::to_array(*ok_or_throw(f.need("findings"))))) {
      auto ff = ok_or_throw(json::Fields::of(fv, {"message_label", "node_id", "filename", "item", "attachment_id"}));
      StoredFinding s;
      s.message_label = str(ff, "message_label");
      s.node_id = static_cast<std::uint32_t>(num(ff, "node_id", UINT32_MAX));
      s.filename = str(ff, "filename");
      s.item = read_item(*ok_or_throw(ff.need("item")));
      s.attachment_id = optional_u32(ff, "attachment_id");
      c.findings.push_back(std::move(s));
    }
    for (const auto& sv : *ok_or_throw(json::to_array(*ok_or_throw(f.need("skipped"))))) {
      auto sf = ok_or_throw(json::Fields::of(sv, {"message_label", "node_id", "filename", "reason", "attachment_id"}));
      StoredSkip s;
      s.message_label = str(sf, "message_label");
      s.node_id = static_cast<std::uint32_t>(num(sf, "node_id", UINT32_MAX));
      s.filename = str(sf, "filename");
      s.reason = str(sf, "reason");
      s.attachment_id = optional_u32(sf, "attachment_id");
      c.skipped.push_back(std::move(s));
    }
    return c;
  });
}

std::expected<void, SaveError> save_threat_checkpoint(const ThreatCheckpoint& checkpoint) {
  // Asked first so that a missing data folder gets its own error kind instead of the general one
  // for a path that cannot be derived.
  if (!threat_checkpoints_dir()) {
    return std::unexpected(SaveError{SaveErrorKind::NoCacheFolder, "LOCALAPPDATA not set"});
  }
  auto path = threat_checkpoint_path(checkpoint.fingerprint);
  if (!path) {
    return std::unexpected(SaveError{SaveErrorKind::NoPath, "cannot derive checkpoint path"});
  }
  return write_record_file(*path, threat_checkpoint_json(checkpoint));
}

std::expected<void, SaveError> checkpoint_threat_scan(const fs::path& evidence,
                                                      const EvidenceFingerprint& fingerprint,
                                                      std::vector<std::uint32_t> done_nodes,
                                                      const ThreatScanResults& scan) {
  auto c = threat_checkpoint_from_scan(evidence, fingerprint, std::move(done_nodes), scan);
  c.complete = true;
  // A second reading of the clock, so it may be slightly later than `updated_at_ms`, which was
  // taken while the snapshot was built.
  c.completed_at_ms = now_unix_ms();
  return save_threat_checkpoint(c);
}

// There are three outcomes: a usable checkpoint, none, or the reason why an existing file could
// not be read or parsed. None covers a path that cannot be derived, a file that does not exist,
// and a file of another version or other evidence, which is removed here.
std::expected<std::optional<ThreatCheckpoint>, std::string> read_threat_checkpoint(const EvidenceFingerprint& fresh) {
  auto path = threat_checkpoint_path(fresh);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(*path, ec)) return std::nullopt;
  auto text = read_state_file(*path);
  if (!text) return std::unexpected(std::string("the file cannot be read"));
  auto c = parse_threat_checkpoint(*text);
  // Unreadable: left for the next save to replace.
  if (!c) return std::unexpected(c.error().text);
  // Reached only by a file that parsed. The error code of the removal is ignored: even if the file
  // cannot be deleted, the caller gets none and does not resume from it.
  if (c->format_version != kThreatCheckpointVersion || !same_evidence(c->fingerprint, fresh)) {
    fs::remove(*path, ec);
    return std::nullopt;
  }
  return std::optional<ThreatCheckpoint>(std::move(*c));
}

// Drops the reason for a failure, so an unreadable file looks the same as no checkpoint. Callers
// that must tell the two apart use read_threat_checkpoint.
std::optional<ThreatCheckpoint> load_threat_checkpoint(const EvidenceFingerprint& fresh) {
  auto c = read_threat_checkpoint(fresh);
  if (!c) return std::nullopt;
  return std::move(*c);
}

std::optional<ThreatCheckpoint> load_threat_checkpoint(
    const fs::path& evidence, const std::optional<std::string>& evidence_sha256) {
  auto fresh = evidence_fingerprint(evidence);
  if (!fresh) return std::nullopt;
  // Overwrites the hash in the new fingerprint even when the argument is none, so the comparison
  // sees exactly what the caller knows.
  fresh->sha256 = evidence_sha256;
  return load_threat_checkpoint(*fresh);
}

// Takes the checkpoint by value so that its strings can be moved out. The node list, the source
// path and the completion state are not part of the result; a caller that needs them must read
// them before handing the checkpoint over.
ThreatScanResults threat_scan_from_checkpoint(ThreatCheckpoint checkpoint) {
  ThreatScanResults r;
  r.examined = checkpoint.examined;
  r.headers_examined = checkpoint.headers_examined;
  r.bodies_examined = checkpoint.bodies_examined;
  for (auto& s : checkpoint.findings) {
    ScanFinding f{std::move(s.message_label), s.node_id, std::move(s.filename), {}};
    f.item.title = std::move(s.item.kind);
    f.attachment_id = s.attachment_id;
    f.item.severity = threat_findings::severity_from_number(s.item.severity);
    f.item.location = std::move(s.item.location);
    f.item.detail = std::move(s.item.detail);
    f.item.explanation = std::move(s.item.flags);
    if (s.item.anchor) f.item.anchor = PdfAnchor{s.item.anchor->page, s.item.anchor->rect_pt};
    r.findings.push_back(std::move(f));
  }
  for (auto& k : checkpoint.skipped) {
    r.skips.push_back({std::move(k.message_label), k.node_id, std::move(k.filename),
                       std::move(k.reason), k.attachment_id});
  }
  r.bodies_partly = checkpoint.bodies_partly;
  if (checkpoint.partly_examined) {
    r.partly_examined = *checkpoint.partly_examined;
  } else {
    // Saved before the partly examined attachments were counted apart:
    // `examined` holds them, and their findings name them.
    r.partly_examined = threat_findings::partly_examined_from_findings(r);
    // Takes the partly examined ones out of the total: 10 examined with 3 of them partly gives 7
    // and 3. The minimum keeps the unsigned count from wrapping: 3 examined and 5 partly gives 0.
    r.examined -= std::min<std::uint64_t>(r.examined, r.partly_examined);
  }
  return r;
}

// Best effort: a file that is not there, or cannot be removed, is passed over without a report.
void discard_threat_checkpoint(const EvidenceFingerprint& fingerprint) {
  auto path = threat_checkpoint_path(fingerprint);
  if (!path) return;
  std::error_code ec;
  fs::remove(*path, ec);
}

void discard_threat_checkpoint(const fs::path& evidence) {
  auto fresh = evidence_fingerprint(evidence);
  // Without a fingerprint there is no path to derive, so evidence that cannot be fingerprinted
  // leaves its checkpoint in place.
  if (fresh) discard_threat_checkpoint(*fresh);
}

}  // namespace halvoren::checkpoints
