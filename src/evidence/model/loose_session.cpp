/*
 * Opens loose messages, as one file, a scanned folder or an OLM archive, and keeps the session in
 * step with the workers that read them. Starting something launches a job on the board and returns
 * at once; pump() later collects the results without blocking, so nothing arrives unless it is
 * called repeatedly. The job lambdas work on captured values and do not touch the session. Results
 * can come late, so they are matched against the current row or source key before they are used.
 */
#include "src/evidence/model/loose_session.hpp"

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/platform/job.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/content_route.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/salvage/olm_salvage_worker.hpp"
#include "src/loose/loose_notes.hpp"
#include "src/loose/scan_status.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::loose {

namespace {

// On the program's board (feature "loose", the evidence generation).
template <class T, class F>
platform::Job<T> start_loose_job(const LooseSession& s, std::string_view name, F work) {
  return shell::JobPlace{s.jobs, s.job_generation, kLooseFeature}.start<T>(name, std::move(work));
}

void set_status(LooseSession& s, uicore::LocalText text) {
  s.status = std::move(text);
  s.status_changed = true;
}

void set_error(LooseSession& s, std::string text) {
  s.error = std::move(text);
  s.error_changed = true;
}

// The timestamp is taken when the event happens, even if the line is held. While
// olm_open_timestamp is set, lines wait in olm_held_custody, because the lines of the open itself
// are only known when the listing ends and have to come first.
void log(LooseSession& s, std::string_view action, std::string_view target, std::string_view detail) {
  integrity::CustodyEntry line{integrity::custody_timestamp(), std::string(action), std::string(target),
                               std::string(detail)};
  if (s.olm_open_timestamp) {
    s.olm_held_custody.push_back(std::move(line));
    return;
  }
  if (s.custody) s.custody(line);
}

// Hands the lines held during an OLM listing to the sink: the open's own
// lines first, then the held ones in the order recorded.
void release_olm_custody(LooseSession& s) {
  // The timestamp doubles as the switch for holding, so a second call does nothing. The folder
  // must still be in place here, since the open's lines are built from its state.
  if (!s.olm_open_timestamp) return;
  std::vector<integrity::CustodyEntry> lines;
  if (s.folder) lines = olm_open_custody_lines(*s.folder, *s.olm_open_timestamp);
  for (auto& l : s.olm_held_custody) lines.push_back(std::move(l));
  s.olm_held_custody.clear();
  s.olm_open_timestamp.reset();
  if (s.custody)
    for (const auto& l : lines) s.custody(l);
}

// The path as text for custody targets; empty when it is not valid UTF-8.
std::string custody_path(const std::filesystem::path& p) {
  const std::string& native = p.native();
  return platform::is_valid_utf8(native) ? native : std::string();
}

// Needs an open folder. Row k of the texts has to describe entry k, because select_email() and the
// filter use one index for both; the whole list is therefore made again after a sort.
void rebuild_rows(LooseSession& s) {
  s.rows = loose_filter_texts(s.folder->entries, s.date_text);
  s.filter.clear_body_cache();
  s.filter.mark_stale();
}

// Polls a job without waiting. There are three outcomes: a value is returned, `failure` is filled,
// or neither happens and the job is still running or there is none. The job is cleared as soon as
// it has delivered or its channel has closed, so a result is taken only once. Callers must test
// `failure` as well as the return value.
template <class T>
std::optional<T> take_job_result(std::optional<platform::Job<T>>& job, std::string& failure) {
  if (!job) return std::nullopt;
  auto r = job->events.try_recv();
  if (r.has_value()) {
    platform::JobEvent<T> ev = std::move(*r.value);
    job.reset();
    if (auto* v = std::get_if<T>(&ev)) return std::move(*v);
    failure = std::get<platform::JobFailed>(ev).text;
    return std::nullopt;
  }
  if (r.closed()) {
    job.reset();
    failure = "worker ended without a result";
  }
  return std::nullopt;
}

void apply_single_open(LooseSession& s, SingleMessageOpen r, const std::filesystem::path& path, LooseMessageKind kind) {
  if (!r.message) {
    set_error(s, uicore::translate_fill("Parse failed: {e}", {{"e", loose_error_text(r.message.error())}}));
    set_status(s, std::string(uicore::translate("Failed to parse message")));
    if (r.message.error().kind == LooseErrorKind::DamagedMsg)
      s.damaged_single = LooseSession::DamagedMessage{path, r.message.error()};
    return;
  }
  // The former source is dropped only now that the new message has parsed; after a failed parse
  // the examiner keeps what was open. The reset also releases held OLM lines, so the custody line
  // logged below follows them.
  reset_loose_source(s);
  SingleMessageSource src;
  src.path = path;
  src.message = std::move(*r.message);
  src.kind = kind;
  src.file_name = r.file_name;
  src.sha256 = r.sha256;
  src.file = r.file;
  s.single = std::move(src);
  // A new generation tells bodies chosen for the former source apart from this one, even where a
  // message happens to lie at the same address.
  ++s.generation;
  set_error(s, "");
  uicore::LocalText status =
      uicore::LocalText::key(uicore::translatable("Opened · {p0} · {p1}"), {{"p0", r.kind_label}, {"p1", r.file_name}});
  if (s.content_route_extension) status = uicore::LocalText(opened_by_content_text(*s.content_route_extension)).then(" · ", status);
  set_status(s, std::move(status));
  log(s, r.custody_action, r.custody_target, "");
}

void apply_scan_events(LooseSession& s) {
  if (!s.scan_rx) return;
  std::vector<EmailScanEvent> events;
  bool open = true;
  for (;;) {
    auto r = s.scan_rx->try_recv();
    if (r.has_value()) {
      events.push_back(std::move(*r.value));
      // The salvage's status stands for a frame before its entries come.
      if (std::holds_alternative<scan_event::Salvaging>(events.back())) break;
      continue;
    }
    // An empty channel and a closed one both end the loop, but only the closed one ends the scan.
    // After the early break for a salvage `open` stays true, so the receiver is kept and the
    // remaining events are taken by the next pump.
    open = !r.closed();
    break;
  }
  if (!s.folder) {  // something else was opened: drop unapplied
    s.scan_rx.reset();
    return;
  }
  bool finished = false;
  for (auto& ev : events) {
    // The kind of event is noted first, because the event is moved into the apply call below.
    const bool is_total = std::holds_alternative<scan_event::Total>(ev);
    const bool is_salvage = std::holds_alternative<scan_event::Salvaging>(ev);
    ApplyOutcome out = apply_email_scan_event(*s.folder, std::move(ev));
    if (out.rows_reordered) {
      rebuild_rows(s);
      // Indexes name other entries after the sort: a message opened, or
      // still being read, for an index is dropped with its late result.
      s.opened.reset();
      s.opened_job.reset();
      s.source_key.reset();
      s.source_view.reset();
      s.source_job.reset();
      s.body.reset();
      finished = true;
      set_status(s, email_scan_status(*s.folder));
      // Comes before the manifest line: releasing ends the holding, so the manifest goes straight
      // to the sink, behind the open's own lines.
      release_olm_custody(s);
      const auto& m = s.folder->manifest_sha256;
      if (m) {
        log(s, integrity::kActionFolderManifest, custody_path(s.folder->root),
            fmt::format("files={} manifest_sha256={}", s.folder->entries.size(), *m));
      }
    } else if (out.entries_changed) {
      // Relies on the event having added its entry at the back. Appending one text keeps rows and
      // entries parallel without building the whole list again for each message found.
      s.rows.push_back(loose_message_search_text(s.folder->entries.back(), s.date_text));
      s.filter.mark_stale();
      set_status(s, email_scan_status(*s.folder));
    } else if (is_total) {
      set_status(s, email_scan_status(*s.folder));
    } else if (is_salvage && s.folder->salvage_of) {
      set_status(s, uicore::translate_fill("{e} - attempting salvage", {{"e", *s.folder->salvage_of}}));
    }
  }
  if (finished || !open) s.scan_rx.reset();
}

// Keeps the opened message in step with the selected row of a folder.
void follow_selection(LooseSession& s) {
  if (!s.folder) {
    s.opened.reset();
    s.opened_job.reset();
    return;
  }
  auto sel = s.folder->selected_email;
  if (!sel) {
    s.opened.reset();
    return;
  }
  // A finished read for the row still selected becomes the opened message.
  std::string failure;
  if (auto r = take_job_result(s.opened_job, failure)) {
    // The selection may have moved while the worker was reading. If row 4 was requested and row 7
    // is selected now, the result for row 4 is thrown away and row 7 is requested further down.
    if (s.opened_job_row == *sel) {
      OpenedLoose o;
      o.row = *sel;
      if (*r) o.message = std::make_shared<const ParsedEmail>(std::move(**r));
      else o.error = r->error();
      s.opened = std::move(o);
    }
  } else if (!failure.empty() && s.opened_job_row == *sel) {
    s.opened = OpenedLoose{*sel, nullptr, loose_evidence_error(loose_reader_failed(failure))};
  }
  if (s.opened && s.opened->row == *sel) return;
  if (s.opened_job && s.opened_job_row == *sel) return;  // still reading
  s.opened.reset();
  // An entry that already carries an error is not read again; nor is an index past the end of the
  // entries.
  if (*sel >= s.folder->entries.size() || s.folder->entries[*sel].error) return;
  const EmailEntry& e = s.folder->entries[*sel];
  if (e.kind == LooseMessageKind::Olm && !e.olm_member && !e.salvaged) {
    // A message that names neither a member nor where it was found: the
    // record listed is the message. A salvaged one is read again from its
    // place, as every other reader of the evidence reads it.
    s.opened = OpenedLoose{*sel, std::make_shared<const ParsedEmail>(e.parsed), std::nullopt};
    return;
  }
  RowReader read = s.row_reader ? s.row_reader() : RowReader{};
  if (!read) {
    // The failure is stored under this row, so the check above finds the row handled and later
    // pumps do not ask for a reader again.
    s.opened = OpenedLoose{*sel, nullptr,
                           evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed,
                                                    {{"text", "the evidence's source is not available"}})};
    return;
  }
  s.opened_job_row = *sel;
  // The reader and the row number are captured by value, so the worker needs nothing from the
  // session while the selection changes. opened_job_row is what later ties the result to its row.
  s.opened_job = start_loose_job<std::expected<ParsedEmail, evidence::EvidenceError>>(
      s, kJobReadMessage, [read = std::move(read), row = *sel, rp = s.repaint](auto& tx, auto&) {
        tx.send(read(row));
        if (rp) rp();
      });
}

}  // namespace

std::string not_available_text() {
  std::string_view all = kSourceNotAvailable;
  std::string out;
  for (;;) {
    // Each paragraph is translated on its own, since the lookup is made per piece between blank
    // lines. "A", blank line, "B" gives two lookups, joined again by the same four characters; for
    // the last piece `cut` is npos and substr takes the rest.
    const auto cut = all.find("\r\n\r\n");
    out += uicore::translate(all.substr(0, cut));
    if (cut == std::string_view::npos) break;
    out += "\r\n\r\n";
    all.remove_prefix(cut + 4);
  }
  return out;
}

namespace {

// Keeps the source view matched to the shown message while source mode is on. The key stands for
// what is wanted: source_key is what is displayed, source_job_key what is being read. A new read
// starts only if neither equals it, which keeps repeated pumps from launching the same job again.
void follow_source_mode(LooseSession& s) {
  if (!s.raw_source_mode || (!s.folder && !s.single)) {
    s.source_view.reset();
    s.source_key.reset();
    s.source_job.reset();
    return;
  }
  SourceViewKey key;
  LooseMessageKind kind = LooseMessageKind::Eml;
  const ParsedEmail* m = shown_message(s);
  if (s.single) {
    key.path = s.single->path;
    kind = s.single->kind;
  } else {
    const EmailEntry* e = selected_entry(s);
    if (!e || !m) {
      s.source_view.reset();
      s.source_key.reset();
      return;
    }
    key.path = e->path;
    key.member = e->olm_member;
    key.row = *s.folder->selected_email;
    kind = e->kind;
  }
  std::string failure;
  if (auto v = take_job_result(s.source_job, failure)) {
    if (s.source_job_key == key) {
      // The text for a message without headers is put in here, after the job, so the translation
      // is looked up outside the worker.
      if (v->origin == LooseSourceView::Origin::NoHeaders) v->text = not_available_text();
      s.source_view = std::move(*v);
      s.source_key = key;
    }
  }
  if (s.source_key == key) return;
  if (s.source_job && s.source_job_key == key) return;
  if (!m) return;
  // The .eml prefix read happens on the worker; a copy of the record goes along.
  s.source_view.reset();
  s.source_key.reset();
  s.source_job_key = key;
  s.source_job = start_loose_job<LooseSourceView>(
      s, kJobReadSource,
      [path = key.path, kind, msg = *m, file = s.single ? s.single->file : nullptr, rp = s.repaint](auto& tx, auto&) {
        // A single message brings its held evidence file along; a row of a folder passes null.
        tx.send(build_loose_source_view(path, kind, msg, file));
        if (rp) rp();
      });
}

}  // namespace

bool shows_loose_folder(const LooseSession& s) { return s.folder.has_value(); }

std::string_view loose_hash_note(const LooseSession& s) {
  if (!s.single && s.folder && s.folder_is_olm) return uicore::translatable("SHA-256 of the archive member's bytes");
  return uicore::translatable("SHA-256 of the source file on disk. Reproduce with: sha256sum <file>");
}
bool shows_single_message(const LooseSession& s) { return s.single.has_value(); }

// Brings the session back to no source. A single file still being read, the status, the error and
// the generation are left alone, so callers that start something new deal with those themselves.
// The custody release has to stay ahead of the folder reset, because it reads the folder.
void reset_loose_source(LooseSession& s) {
  // An OLM listing that did not end: its worker stops, and its lines go to
  // the sink, which cannot bind them without the archive's hash and counts
  // them as not written.
  s.scan_cancel.cancel();
  release_olm_custody(s);
  s.folder.reset();
  s.folder_is_olm = false;
  s.single.reset();
  s.scan_rx.reset();
  s.rows.clear();
  s.folder_rows.clear();
  // No list has this many rows, so the next refresh rebuilds the folder rows even when the new
  // list is still empty.
  s.folder_rows_built_for = SIZE_MAX;
  s.filter.folder_filter.clear();
  s.filter.visible.clear();
  s.filter.snippets.clear();
  s.filter.clear_body_cache();
  s.filter.mark_stale();
  s.opened.reset();
  s.opened_job.reset();
  s.source_view.reset();
  s.source_key.reset();
  s.source_job.reset();
  s.body.reset();
}

// Only notes the folder. Nothing is read until start_email_folder_scan() supplies the recursive
// choice, and cancel_email_folder_scan() forgets the folder again.
void request_email_folder_scan(LooseSession& s, std::filesystem::path folder) {
  s.pending_email_folder = std::move(folder);
}

void cancel_email_folder_scan(LooseSession& s) {
  s.pending_email_folder.reset();
  set_status(s, std::string(uicore::translate("Folder scan cancelled")));
}

namespace {
// Shared start of a folder scan and an OLM listing. The caller creates the event channel after
// this, since the reset in here drops scan_rx and cancels the scan before it.
void begin_listing(LooseSession& s, const std::filesystem::path& root, bool recursive, bool olm) {
  // The remembered path survives a new scan; everything else starts over.
  std::optional<std::string> remembered;
  if (s.folder) remembered = s.folder->remembered_email_path;
  reset_loose_source(s);
  s.single_job.reset();  // the examiner's newest choice wins over a single file still being read
  s.folder.emplace();
  s.folder->root = root;
  s.folder->recursive = recursive;
  s.folder->remembered_email_path = remembered;
  s.folder_is_olm = olm;
  set_error(s, "");
  ++s.generation;
}
}  // namespace

void start_email_folder_scan(LooseSession& s, bool recursive) {
  if (!s.pending_email_folder) return;
  std::filesystem::path folder = std::move(*s.pending_email_folder);
  s.pending_email_folder.reset();
  begin_listing(s, folder, recursive, false);
  set_status(s, scan_started_status(folder));
  auto [tx, rx] = platform::make_channel<EmailScanEvent>();
  s.scan_rx = std::move(rx);
  // The scan's events travel on their own channel; the board's job gives
  // it its cancel flag (set when the source goes or the evidence closes).
  auto job = start_loose_job<bool>(s, kJobScanFolder,
                                   [folder, recursive, tx = std::move(tx), rp = s.repaint](
                                       auto&, const platform::CancelFlag& cancel) mutable {
                                     scan_email_folder(folder, recursive, std::move(tx), rp, cancel);
                                   });
  s.scan_cancel = job.cancel;
  // Logged after begin_listing(), whose reset has ended any holding for a former archive: this
  // line goes directly to the sink and follows that archive's lines.
  log(s, integrity::kActionOpenEmailFolder, custody_path(folder),
      recursive ? "recursive=true" : "recursive=false");
}

void start_olm_open(LooseSession& s, std::filesystem::path archive, std::shared_ptr<const evidence::EvidenceFile> file) {
  begin_listing(s, archive, true, true);
  std::string status = uicore::translate_fill("Reading {p0}", {{"p0", path_text(archive)}});
  if (s.content_route_extension) status = opened_by_content_text(*s.content_route_extension) + " · " + status;
  set_status(s, std::move(status));
  auto [tx, rx] = platform::make_channel<EmailScanEvent>();
  s.scan_rx = std::move(rx);
  // Must be set after begin_listing(), which would clear it again. From here on log() holds its
  // lines until the listing ends or the source is reset.
  s.olm_open_timestamp = integrity::custody_timestamp();
  // On the board: listed in the status bar, cancelled when the evidence
  // closes, waited for at exit.
  auto job = start_loose_job<bool>(
      s, kJobListArchive,
      [archive, file, tx = std::move(tx), rp = s.repaint](auto&, const platform::CancelFlag& cancel) mutable {
        open_olm_archive_worker(archive, file, std::move(tx), rp, cancel, salvage_olm_archive);
      });
  s.scan_cancel = job.cancel;
}

// Builds the lines from whatever the folder state holds at the time, so it also serves a listing
// that was cut short. A previous log is named only together with the manifest hash, and its line
// comes first. A salvage has its own line in place of the open line.
std::vector<integrity::CustodyEntry> olm_open_custody_lines(const EmailFolderState& f, std::string_view timestamp) {
  std::vector<integrity::CustodyEntry> lines;
  const std::string ts(timestamp);
  const OlmArchiveFacts facts = f.archive.value_or(OlmArchiveFacts{});
  if (facts.previous_custody_log && f.manifest_sha256) {
    lines.push_back({ts, std::string(integrity::kActionCustodyPreviousLog), *facts.previous_custody_log,
                     fmt::format("manifest_sha256={}", *f.manifest_sha256)});
  }
  if (f.salvage_of) {
    // The index did not open: the messages listed are those salvaged from
    // the raw bytes (the manifest goes with FOLDER_MANIFEST).
    lines.push_back({ts, std::string(integrity::kActionSalvageOlm), custody_path(f.root), "index unreadable"});
    return lines;
  }
  std::string detail;
  // An open error takes precedence over an unfinished listing. A finished listing of 3 folders
  // gives "folders=3"; one reset halfway gives "not read: listing stopped". The manifest hash is
  // added to either when it is known.
  if (!facts.open_error.empty()) detail = "not read: " + facts.open_error;
  else if (!f.done) detail = "not read: listing stopped";
  else detail = fmt::format("folders={}", facts.folders);
  if (f.manifest_sha256) detail += fmt::format(" manifest_sha256={}", *f.manifest_sha256);
  lines.push_back({ts, std::string(integrity::kActionOpenOlm), custody_path(f.root), std::move(detail)});
  return lines;
}

// The hash that identifies the open evidence: of the message file, of the archive, or of the
// folder's manifest. There is none while nothing is open or the hash is not yet known.
std::optional<std::string> loose_evidence_key(const LooseSession& s) {
  if (s.single) return s.single->sha256;
  if (!s.folder) return std::nullopt;
  if (s.folder_is_olm) return s.folder->archive ? s.folder->archive->sha256 : std::nullopt;
  return s.folder->manifest_sha256;
}

// The current source stays open until pump() takes the result. A second call replaces the job
// along with its path and kind, which must go together because the result is applied with them.
// The path is copied into the job before it is moved into the session.
void open_single_message(LooseSession& s, std::filesystem::path path, LooseMessageKind kind,
                         std::shared_ptr<const evidence::EvidenceFile> file) {
  set_status(s, uicore::translate_fill("Opening {p0}", {{"p0", path_text(path.filename())}}));
  s.single_job = start_loose_job<SingleMessageOpen>(
      s, kJobOpenMessage, [path, kind, file = std::move(file), rp = s.repaint](auto& tx, auto&) {
        // One read of the held file: the bytes parsed are the bytes hashed.
        tx.send(open_single_message_file(file, path, kind));
        if (rp) rp();
      });
  s.single_job_path = std::move(path);
  s.single_job_kind = kind;
}

void select_email(LooseSession& s, std::size_t k) {
  if (s.single) return;
  if (!s.folder) return;
  // The index is stored unchecked; selected_entry() returns null for one past the end. The path is
  // remembered beside it because it still names the message after a sort or a new scan has given
  // it another index.
  s.folder->selected_email = k;
  if (k < s.rows.size()) s.folder->remembered_email_path = s.rows[k].rel_path;
  if (k < s.folder->entries.size()) {
    const EmailEntry& e = s.folder->entries[k];
    log(s, integrity::kActionViewEmail, e.parsed.subject, e.rel_path);
  }
}

std::optional<std::size_t> selected_email(const LooseSession& s) {
  if (s.single) return 0;
  if (s.folder) return s.folder->selected_email;
  return std::nullopt;
}

const EmailEntry* selected_entry(const LooseSession& s) {
  if (!s.folder || !s.folder->selected_email) return nullptr;
  std::size_t k = *s.folder->selected_email;
  return k < s.folder->entries.size() ? &s.folder->entries[k] : nullptr;
}

// Until the full read of a folder row has arrived, or when it failed, the message parsed during
// listing is shown. The pointer is borrowed from the session, so it should be fetched again after
// each pump rather than kept.
const ParsedEmail* shown_message(const LooseSession& s) {
  if (s.single) return &s.single->message;
  const EmailEntry* e = selected_entry(s);
  if (!e) return nullptr;
  if (s.opened && s.opened->row == *s.folder->selected_email && s.opened->message) return s.opened->message.get();
  return &e->parsed;
}

void refresh_list_state(LooseSession& s) {
  if (!s.folder) return;
  // The number of rows serves as the sign of change, so the folder rows are not built again on
  // each pump. The folder filter is checked against the new rows before the visible list is
  // computed from it.
  if (s.folder_rows_built_for != s.rows.size()) {
    s.folder_rows = build_email_folder_rows(s.rows);
    s.folder_rows_built_for = s.rows.size();
    keep_folder_filter_valid(s.filter.folder_filter, s.folder_rows);
  }
  update_email_visible(s.filter, s.rows, s.folder->entries);
}

namespace {
// The pointer alone is not enough, as another message can later occupy the same address;
// generation and row settle it. SIZE_MAX stands for a single message and SIZE_MAX - 1 for no
// selection, so the two cannot be confused.
bool body_is_of(const ShownBody& b, const LooseSession& s, const ParsedEmail* m) {
  const std::size_t row = s.single ? SIZE_MAX : s.folder && s.folder->selected_email ? *s.folder->selected_email : SIZE_MAX - 1;
  return b.message == m && b.generation == s.generation && b.row == row;
}

// Chooses the body again when the message shown changed.
void follow_shown_body(LooseSession& s) {
  const ParsedEmail* m = shown_message(s);
  if (!m) {
    s.body.reset();
    return;
  }
  if (s.body && body_is_of(*s.body, s, m)) return;
  ShownBody b;
  b.message = m;
  b.generation = s.generation;
  // Without a single message, a non-null `m` came from selected_entry(), so the folder and its
  // selection are both set here.
  b.row = s.single ? SIZE_MAX : *s.folder->selected_email;
  b.body = reading_pane::choose_loose_body(*m);
  s.body = std::move(b);
}
}  // namespace

// Returns null between a change of selection and the next pump, so a caller does not get the
// previous message's body under the new one.
const reading_pane::BodyChoice* shown_body(const LooseSession& s) {
  const ParsedEmail* m = shown_message(s);
  if (!m || !s.body || !body_is_of(*s.body, s, m)) return nullptr;
  return &s.body->body;
}

bool pump(LooseSession& s) {
  if (s.single_job) {
    std::string failure;
    if (auto r = take_job_result(s.single_job, failure)) {
      apply_single_open(s, std::move(*r), s.single_job_path, s.single_job_kind);
    } else if (!failure.empty()) {
      set_error(s, uicore::translate_fill("Parse failed: {e}", {{"e", failure}}));
      set_status(s, std::string(uicore::translate("Failed to parse message")));
    }
  }
  // The order matters: scan events may re-sort the entries, so they come before the selection is
  // followed. The opened message decides what shown_message() returns, which the source view and
  // the body then build on. The result is true while any read is pending, which tells the caller
  // to keep pumping.
  apply_scan_events(s);
  follow_selection(s);
  follow_source_mode(s);
  follow_shown_body(s);
  refresh_list_state(s);
  return s.scan_rx.has_value() || s.single_job.has_value() || s.opened_job.has_value() || s.source_job.has_value();
}

}  // namespace halvoren::loose
