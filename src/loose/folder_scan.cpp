/*
 * Turns a folder of message files or an OLM archive into a stream of scan events, and folds those
 * events into the state of the view. The folder route lists all files first, then reads, hashes
 * and parses them one at a time; the archive route does the same with the members of one opened
 * archive. In both, Total comes before the entries and Done comes last, carrying a hash over the
 * sorted paths and hashes. A cancelled run stops without sending Done. One unreadable item becomes
 * an entry with an error or a skipped note and does not end the scan.
 */
#include "src/loose/folder_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/utf.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/loose/content_route.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/msg.hpp"
#include "src/loose/olm.hpp"
#include "src/loose/open_loose.hpp"

namespace fs = std::filesystem;

namespace halvoren::loose {
namespace {

// Stands in for a message that could not be parsed, so the file still has a row with its path and
// kind.
ParsedEmail parse_failed_record(const fs::path& source, LooseMessageKind kind) {
  ParsedEmail m;
  m.subject = "(parse failed)";
  m.source_path = source;
  m.source_format = kind;
  return m;
}

// The size is taken from the data before the data is released, so a listing can still show it. A
// size that is already set is kept.
void drop_attachment_bytes(ParsedEmail& m) {
  for (auto& a : m.attachments) {
    if (a.size == 0 && a.data) a.size = a.data->size();
    a.data.reset();
  }
}

// Limits repaints during a long loop: maybe() fires only when 50 ms have passed since the last
// one, while now() fires at once and restarts the interval. Entries finished 10, 30 and 60 ms
// after a repaint cause one repaint, at 60. An empty function is allowed.
class RepaintThrottle {
 public:
  explicit RepaintThrottle(RepaintFn fn) : fn_(std::move(fn)) {}
  void now() {
    if (fn_) fn_();
    last_ = std::chrono::steady_clock::now();
  }
  void maybe() {
    if (std::chrono::steady_clock::now() - last_ >= std::chrono::milliseconds(50)) now();
  }

 private:
  RepaintFn fn_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

std::optional<LooseMessageKind> loose_kind_of_path(const fs::path& path) {
  std::string ext = path.extension().native();
  // The length includes the dot, so ".MSG" passes and ".emlx" does not. A file named just ".eml"
  // has no extension for std::filesystem and gives nothing here.
  if (ext.size() != 4 || ext[0] != '.') return std::nullopt;
  std::string e = ext.substr(1);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (e == "msg") return LooseMessageKind::Msg;
  if (e == "eml") return LooseMessageKind::Eml;
  return std::nullopt;
}

namespace {

// MSG or EML by the first bytes of a file whose extension does not say.
std::optional<LooseMessageKind> loose_kind_of_content(const fs::path& path) {
  std::string ext = path.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Asked before the file is opened, so files whose extension is not routed by content are never
  // sniffed.
  if (!routes_by_content(ext)) return std::nullopt;
  switch (sniff_file_content(path, false)) {
    case ContentKind::Msg: return LooseMessageKind::Msg;
    case ContentKind::Eml: return LooseMessageKind::Eml;
    default: return std::nullopt;
  }
}

}  // namespace

std::string loose_rel_path(const fs::path& folder, const fs::path& path) {
  fs::path rel = path.lexically_relative(folder);
  // The relative path is worked out from the text alone, without touching the disk. It is empty
  // when `path` cannot be expressed relative to `folder`, and then the full path is used.
  std::string text = platform::sanitize_utf8((rel.empty() ? path : rel).generic_string());
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Walks depth first with its own stack of directory iterators instead of recursion. Errors go to
// `not_examined` and the walk carries on with what it can still reach.
FolderWalk walk_email_folder(const fs::path& folder, bool recursive) {
  FolderWalk out;
  // Device and inode identify a directory whatever path leads to it, so one that is reachable
  // twice is walked once and a loop ends.
  std::set<std::pair<dev_t, ino_t>> visited;
  auto mark_visited = [&](const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return true;  // the iterator reports the error
    return visited.insert({st.st_dev, st.st_ino}).second;
  };
  struct Frame {
    fs::directory_iterator it;
    int depth;
  };
  std::vector<Frame> stack;
  auto enter = [&](const fs::path& dir, int depth) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      out.not_examined.push_back({loose_rel_path(folder, dir), ec.message()});
      return;
    }
    // Pushing may move the stack's storage, which invalidates references to its frames.
    stack.push_back({std::move(it), depth});
  };
  // The root is marked too, so a way back to it from below is not entered again.
  mark_visited(folder);
  enter(folder, 1);
  // Only the root has been tried so far, so an empty stack with an error means the root itself
  // could not be opened.
  if (stack.empty() && !out.not_examined.empty()) out.not_examined.back().rel_path = ".";
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == fs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // The entry and the depth are copied and the iterator is advanced before the entry is handled,
    // because `f` may dangle after enter() pushes a frame.
    fs::directory_entry entry = *f.it;
    int depth = f.depth;
    std::error_code ec;
    f.it.increment(ec);
    // The rest of this directory is lost, but the entry copied above is still handled. `f` must
    // not be used once its frame is popped.
    if (ec) {
      out.not_examined.push_back({loose_rel_path(folder, entry.path().parent_path()), ec.message()});
      stack.pop_back();
    }
    std::error_code sec;
    // Looks at the entry itself rather than a link's target, which lets the next test leave
    // symbolic links out.
    fs::file_status st = entry.symlink_status(sec);
    if (sec) {
      out.not_examined.push_back({loose_rel_path(folder, entry.path()), sec.message()});
      continue;
    }
    if (fs::is_symlink(st)) continue;
    if (fs::is_directory(st)) {
      if (!recursive) continue;
      // The root has depth 1. If the limit were 3, files in directories at depth 3 would be
      // listed, and a subdirectory found there would be reported instead of entered.
      if (depth >= kMaxWalkDepth) {
        out.not_examined.push_back({loose_rel_path(folder, entry.path()), "folder depth limit reached"});
        continue;
      }
      if (!mark_visited(entry.path())) continue;
      enter(entry.path(), depth + 1);
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    if (loose_kind_of_path(entry.path())) {
      out.files.push_back(entry.path());
      // `content_kinds` runs parallel to `files`, so each push to one needs a push to the other.
      // An empty value means that the extension decided the kind.
      out.content_kinds.push_back(std::nullopt);
    } else if (auto kind = loose_kind_of_content(entry.path())) {
      out.files.push_back(entry.path());
      out.content_kinds.push_back(kind);
      ++out.by_content;
    }
  }
  return out;
}

// Always returns an entry, with `error` set if reading or parsing failed. The file is read once
// and the same bytes are hashed and parsed, so the hash belongs to exactly the content shown.
EmailEntry read_loose_entry(const fs::path& folder, const fs::path& path, std::optional<LooseMessageKind> content_kind) {
  EmailEntry e;
  e.path = path;
  e.rel_path = loose_rel_path(folder, path);
  e.kind = content_kind ? *content_kind : loose_kind_of_path(path).value_or(LooseMessageKind::Eml);
  e.by_content = content_kind.has_value();
  auto bytes = read_evidence_file(path);
  std::uint64_t read_count = 0;
  if (bytes) {
    read_count = bytes->size();
    // Hashed before parsing, so a file that fails to parse still has its hash and still counts in
    // the manifest.
    e.sha256 = sha256_hex(*bytes);
    auto parsed = parse_loose_bytes(*bytes, path, e.kind);
    if (parsed) e.parsed = std::move(*parsed);
    else e.error = parsed.error();
  } else {
    e.error = loose_reader_failed(bytes.error());
  }
  if (e.error) e.parsed = parse_failed_record(path, e.kind);
  e.parsed.source_path = path;
  // Nothing was read, either because of an error or because the file is empty, so the file system
  // is asked; if that fails too, the size is 0.
  if (read_count > 0) {
    e.parsed.file_size = read_count;
  } else {
    std::error_code ec;
    auto sz = fs::file_size(path, ec);
    e.parsed.file_size = ec ? 0 : sz;
  }
  drop_attachment_bytes(e.parsed);
  return e;
}

std::string manifest_text(std::vector<std::pair<std::string, std::string>> pairs) {
  // Sorting makes the text independent of the order in which the directory was listed, so the same
  // files give the same hash each time.
  std::sort(pairs.begin(), pairs.end());
  std::string text;
  for (const auto& [rel, sha] : pairs) {
    text += rel;
    text += '\t';
    text += sha;
    text += '\n';
  }
  return text;
}

std::optional<std::string> manifest_sha256(std::vector<std::pair<std::string, std::string>> pairs) {
  std::string text = manifest_text(std::move(pairs));
  // With no hashed file there is no manifest, rather than the hash of an empty text.
  if (text.empty()) return std::nullopt;
  return sha256_hex(text);
}

// Unlike the hashed manifest text, this listing also shows files without a hash and the places
// that were not examined, each with its reason in the status column.
std::string folder_manifest_listing(const std::vector<EmailEntry>& entries, const std::vector<NotExamined>& not_examined) {
  struct Line {
    std::string rel, kind, size, sha, status;
  };
  std::vector<Line> lines;
  for (const auto& e : entries) {
    lines.push_back({e.rel_path, std::string(kind_label(e.kind)), std::to_string(e.parsed.file_size), e.sha256.value_or(""),
                     e.error ? "failed: " + loose_error_english(*e.error) : std::string("parsed")});
  }
  for (const auto& n : not_examined) lines.push_back({n.rel_path, "FOLDER", "", "", "not examined: " + n.reason});
  // Paths can be equal, so the hash and then the status settle the order of such lines.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return std::tie(a.rel, a.sha, a.status) < std::tie(b.rel, b.sha, b.status);
  });
  // Evidence text must not break a line or a cell.
  // (The shared guard: TAB a space, a line break its mark.)
  auto cell = [](const std::string& s) { return platform::csv_formula_guard(s); };
  std::string out = "rel_path\tkind\tsize\tsha256\tstatus\n";
  for (const auto& l : lines) out += fmt::format("{}\t{}\t{}\t{}\t{}\n", cell(l.rel), l.kind, l.size, l.sha, cell(l.status));
  return out;
}

void scan_email_folder(fs::path folder, bool recursive, platform::Sender<EmailScanEvent> tx, RepaintFn repaint,
                       platform::CancelFlag cancel) {
  RepaintThrottle rp(std::move(repaint));
  FolderWalk walk = walk_email_folder(folder, recursive);
  if (cancel.cancelled()) return;
  // Sent before Total, so the gaps are known before the first entry arrives.
  for (auto& n : walk.not_examined) tx.send(scan_event::Skipped{n});
  tx.send(scan_event::Total{walk.files.size(), walk.by_content});
  rp.now();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    if (cancel.cancelled()) return;
    const auto& path = walk.files[i];
    auto entry = std::make_unique<EmailEntry>(read_loose_entry(folder, path, walk.content_kinds[i]));
    // A file that could not be read has no hash and stays out of the manifest, though its entry is
    // still sent.
    if (entry->sha256) pairs.emplace_back(entry->rel_path, *entry->sha256);
    tx.send(scan_event::Entry{std::move(entry)});
    rp.maybe();
  }
  tx.send(scan_event::Done{manifest_sha256(std::move(pairs))});
  rp.now();
}

// The log's path is derived from the manifest hash, so a log is found only when the same paths and
// hashes were seen before. Only its file name is returned; an error while checking counts as no
// log.
std::optional<std::string> previous_custody_log(const std::optional<std::string>& manifest_sha256) {
  if (!manifest_sha256 || manifest_sha256->empty()) return std::nullopt;
  auto p = integrity::custody_log_path(*manifest_sha256);
  if (!p) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*p, ec)) return std::nullopt;
  return p->filename().string();
}

namespace {
// The archive file's own hash, from its own streamed read of the held file.
void hash_archive_file(const evidence::EvidenceFile& archive, const platform::CancelFlag& cancel,
                       OlmArchiveFacts& facts) {
  // Sets either the hash with its byte count or `hash_error`. A cancelled hash also lands in
  // `hash_error`, so the callers test the flag straight afterwards and drop the facts.
  if (auto h = sha256_evidence_file(archive, cancel)) {
    facts.sha256 = std::move(h->sha256);
    facts.bytes = h->bytes;
  } else {
    facts.hash_error = std::move(h.error());
  }
}
}  // namespace

void open_olm_archive_worker(fs::path archive, platform::Sender<EmailScanEvent> tx, RepaintFn repaint,
                             platform::CancelFlag cancel) {
  // The null file makes the full version open the archive by its path.
  open_olm_archive_worker(std::move(archive), nullptr, std::move(tx), std::move(repaint), std::move(cancel));
}

void open_olm_archive_worker(fs::path archive, std::shared_ptr<const evidence::EvidenceFile> file,
                             platform::Sender<EmailScanEvent> tx, RepaintFn repaint, platform::CancelFlag cancel,
                             OlmSalvageFn salvage) {
  // Copied, not moved, because `repaint` may be passed on to `salvage` below.
  RepaintThrottle rp(repaint);
  OlmArchiveFacts facts;
  auto held = evidence_file_or_open(std::move(file), archive);
  // A file that could not be held and an archive that could not be opened both end up as an error
  // in `idx`, so one branch handles the two.
  auto idx = held ? olm_open_archive(**held)
                  : std::expected<OlmArchiveIndex, OlmError>(std::unexpected(OlmError{OlmErrorKind::Open, held.error()}));
  if (!idx) {
    facts.open_error = idx.error().display();
    // Salvage reads from the held file, so without one only the plain failure report is left.
    if (held && salvage) {
      tx.send(scan_event::Salvaging{facts.open_error});
      rp.now();
      // Hashed before the hand-over so that `salvage` gets the facts filled in. From there
      // `salvage` has the channel, and this function sends nothing more.
      hash_archive_file(**held, cancel, facts);
      if (cancel.cancelled()) return;
      salvage(archive, **held, idx.error().display(), std::move(facts), tx, repaint, cancel);
      return;
    }
    // The failure is sent ahead of the hash, which may take long for a large archive. Done still
    // follows, with the archive facts but no manifest.
    tx.send(scan_event::Failed{idx.error().display()});
    if (held) hash_archive_file(**held, cancel, facts);
    else facts.hash_error = fmt::format("read {}: {}", path_text(archive), held.error());
    if (cancel.cancelled()) return;
    tx.send(scan_event::Done{std::nullopt, std::move(facts)});
    rp.now();
    return;
  }
  facts.folders = idx->folders.size();
  auto pairs_in = join_member_paths(idx->folders);
  tx.send(scan_event::Total{pairs_in.size()});
  rp.now();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [label, member] : pairs_in) {
    if (cancel.cancelled()) return;
    auto e = std::make_unique<EmailEntry>();
    e->path = archive;
    e->kind = LooseMessageKind::Olm;
    e->olm_member = member;
    std::size_t slash = member.rfind('/');
    // With the label "Inbox" and the member "a/b/c.xml" the path becomes "Inbox/c.xml"; a member
    // without a slash is used whole.
    e->rel_path = label + "/" + (slash == std::string::npos ? member : member.substr(slash + 1));
    std::uint64_t size = 0;
    // Hashing and parsing are separate reads of the member, so either can fail alone: an entry may
    // have a hash and an error, or a message and no hash.
    if (auto bytes = olm_read_member(*idx, member)) {
      e->sha256 = sha256_hex(*bytes);
      size = bytes->size();
    }
    if (auto m = olm_parse_first_message(*idx, member)) {
      e->parsed = std::move(*m);
    } else {
      e->error = loose_reader_failed(m.error().display());
      e->parsed = ParsedEmail{};
      e->parsed.subject = "(parse failed)";
      e->parsed.source_path = fs::path(member);
    }
    e->parsed.source_format = LooseMessageKind::Olm;
    e->parsed.file_size = e->error ? 0 : size;
    if (e->sha256) pairs.emplace_back(e->rel_path, *e->sha256);
    tx.send(scan_event::Entry{std::move(e)});
    rp.maybe();
  }
  idx->archive.reset();  // the archive is closed before its file is hashed
  hash_archive_file(**held, cancel, facts);
  if (cancel.cancelled()) return;
  auto manifest = manifest_sha256(std::move(pairs));
  // Looked up here because the manifest is known only after the last member.
  facts.previous_custody_log = previous_custody_log(manifest);
  tx.send(scan_event::Done{std::move(manifest), std::move(facts)});
  rp.now();
}

ApplyOutcome apply_email_scan_event(EmailFolderState& s, EmailScanEvent event) {
  ApplyOutcome out;
  if (auto* t = std::get_if<scan_event::Total>(&event)) {
    s.files_found = t->count;
    s.files_by_content = t->by_content;
  } else if (auto* e = std::get_if<scan_event::Entry>(&event)) {
    // An event without an entry changes nothing.
    if (!e->entry) return out;
    if (e->entry->sha256) ++s.files_hashed;
    std::uint64_t sz = e->entry->parsed.file_size;
    // Adds without wrapping: if 5 more bytes would reach the maximum and `sz` is 8, the total
    // stops at the maximum instead of starting again near zero.
    s.evidence_size = sz > std::numeric_limits<std::uint64_t>::max() - s.evidence_size
                          ? std::numeric_limits<std::uint64_t>::max()
                          : s.evidence_size + sz;
    s.entries.push_back(std::move(*e->entry));
    ++s.files_parsed;
    if (!s.selected_email) s.selected_email = 0;
    out.entries_changed = true;
  } else if (auto* d = std::get_if<scan_event::Done>(&event)) {
    s.done = true;
    s.manifest_sha256 = d->manifest_sha256;
    s.archive = std::move(d->archive);
    // Newest first; messages with equal dates keep the order in which they arrived.
    std::stable_sort(s.entries.begin(), s.entries.end(),
                     [](const EmailEntry& a, const EmailEntry& b) { return a.parsed.date > b.parsed.date; });
    // Sorting moves the entries, so the remembered message is found by its path only now. The
    // first match wins, and without a match the selected index is left alone.
    if (s.remembered_email_path) {
      for (std::size_t i = 0; i < s.entries.size(); ++i)
        if (s.entries[i].rel_path == *s.remembered_email_path) {
          s.selected_email = i;
          break;
        }
    }
    out.entries_changed = out.rows_reordered = out.finished = true;
  } else if (auto* f = std::get_if<scan_event::Failed>(&event)) {
    // Only the text is kept; `done` is set by the Done event that follows.
    s.note = f->text;
  } else if (auto* k = std::get_if<scan_event::Skipped>(&event)) {
    s.not_examined.push_back(k->what);
  } else if (auto* v = std::get_if<scan_event::Salvaging>(&event)) {
    s.salvage_of = v->open_error;
  }
  return out;
}

}  // namespace halvoren::loose
