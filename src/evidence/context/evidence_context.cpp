#include "src/evidence/context/evidence_context.hpp"

#include <unistd.h>

#include "src/evidence/context/message_hash.hpp"
#include "src/evidence/context/newer_ost_source.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/loose/loose_error.hpp"
#include "src/loose/model.hpp"

namespace halvoren::evidence {

EvidenceContext::EvidenceContext() {
  // The loose side's lines go to the run's sink under this open's
  // generation; they wait there for the source's key (bind_loose_custody).
  loose_.custody = [this](const integrity::CustodyEntry& line) {
    if (custody_) custody_->record_at(generation(), line.timestamp, line.action, line.target, line.detail);
  };
  // The selected row is read again through a source of the evidence as it
  // is listed now (an OLM member through the held archive's descriptor).
  loose_.row_reader = [this]() -> loose::RowReader {
    SourceOpener open = source_opener();
    if (!open) return {};
    return [open = std::move(open)](std::size_t row) -> std::expected<loose::ParsedEmail, EvidenceError> {
      auto source = open();
      if (!source) return std::unexpected(source.error());
      return (*source)->loose_message(row);
    };
  };
  // The reading pane's hash is the one message hash, over a source of the
  // store opened again on the hash job (messages by node id, no tree).
  store_.message_hasher = [this](std::uint32_t node_id) -> reading_pane::EmlHasher {
    if (kind() != SourceKind::PstStore || !store_.file || !store_.store) return {};
    return [opener = browser::worker_store_opener(store_.file, store_.store->kind),
            node_id](const reading_pane::MessageSource& message) -> std::expected<std::string, std::string> {
      auto source = open_store_message_source(opener);
      if (!source) return std::unexpected(evidence_error_text(source.error()));
      return message_sha256(**source, node_id, message);
    };
  };
}

void EvidenceContext::set_job_board(shell::JobBoard* jobs) {
  jobs_ = jobs;
  store_.jobs = jobs;
  store_.view.jobs = store_.job_place();
  loose_.jobs = jobs;
}

void EvidenceContext::set_custody(CustodySink* custody) { custody_ = custody; }

void EvidenceContext::set_repaint(std::function<void()> repaint) {
  repaint_ = repaint;
  loose_.repaint = std::move(repaint);
}

void EvidenceContext::set_date_text(loose::DateTextFn date_text) { loose_.date_text = std::move(date_text); }

void EvidenceContext::drop_loose_side() {
  loose::reset_loose_source(loose_);
  loose_.single_job.reset();
  loose_.pending_email_folder.reset();
  loose_file_.reset();
  loose_bound_ = loose_bind_tried_ = loose_checked_ = false;
}

void EvidenceContext::close() {
  // The jobs reading this evidence stop with it: each open one gets its
  // stop line before the jobs are cancelled.
  if (custody_) custody_->stop_open_jobs(generation(), "evidence closed");
  drop_loose_side();
  browser::close_evidence(store_);
  path_.reset();
}

void EvidenceContext::add_open_gate(OpenGate gate) { open_gates_.push_back(std::move(gate)); }

std::optional<uicore::LocalText> EvidenceContext::open_refused() const {
  for (const auto& gate : open_gates_)
    if (auto why = gate()) return why;
  return std::nullopt;
}

browser::EvidenceRoute EvidenceContext::open(const std::filesystem::path& path) {
  if (open_refused()) return {};
  const browser::EvidenceRoute route = browser::route_evidence_path(path);
  open(path, route);
  return route;
}

void EvidenceContext::open(const std::filesystem::path& path, const browser::EvidenceRoute& route) {
  if (open_refused()) return;
  // The loose side's source and jobs go with the previous evidence; the
  // store side closes it and starts the new generation (its custody log is
  // sealed after its last line).
  drop_loose_side();
  browser::open_routed_evidence_path(store_, path, route, custody_, repaint_);
  path_ = path;
  // The loose side's jobs belong to this open too: closing it cancels them.
  loose_.job_generation = generation();
  // A file whose extension did not say what it is was routed by its first
  // bytes; the loose side's status line says so.
  loose_.content_route_extension = route.by_content ? std::optional<std::string>(route.extension) : std::nullopt;
  auto open_file = [&] {
    // Held read-only while the evidence is open: workers read the archive
    // or message through it, never whatever is at the path later.
    if (auto f = EvidenceFile::open(path)) loose_file_ = std::move(*f);
  };
  switch (route.kind) {
    case browser::EvidenceKind::EmailFolder:
      store_.path.reset();
      loose::request_email_folder_scan(loose_, path);
      break;
    case browser::EvidenceKind::MsgMessage:
    case browser::EvidenceKind::EmlMessage:
      store_.path.reset();
      open_file();
      loose::open_single_message(loose_, path,
                                 route.kind == browser::EvidenceKind::MsgMessage ? loose::LooseMessageKind::Msg
                                                                                 : loose::LooseMessageKind::Eml,
                                 loose_file_);
      break;
    case browser::EvidenceKind::OlmArchive:
      store_.path.reset();
      open_file();
      loose::start_olm_open(loose_, path, loose_file_);
      break;
    case browser::EvidenceKind::PstOrOst:
    case browser::EvidenceKind::UnsupportedType:
    case browser::EvidenceKind::EmptyFile:
      break;
  }
}

bool EvidenceContext::update_store() {
  if (!store_.path) return false;
  return browser::update_open_evidence(store_, custody_);
}

bool EvidenceContext::update_loose() {
  const bool busy = loose::pump(loose_);
  // A .msg whose compound file is damaged is held as a damaged file is: its
  // error said, its bytes offered to recovery.
  if (auto damaged = std::move(loose_.damaged_single)) {
    loose_.damaged_single.reset();
    if (path_ == damaged->path) {
      browser::hold_damaged_file(store_, damaged->path, loose_file_, loose::loose_evidence_error(damaged->error),
                                 repaint_);
      loose_.status = store_.view.folder_status;
      loose_.status_changed = true;
    }
  }
  check_loose_file();
  bind_loose_custody();
  return busy;
}

void EvidenceContext::check_loose_file() {
  // The single message and the OLM listing read the held file through
  // duplicates of its descriptor; once they are done, the path must still
  // name that file, or the examiner would be shown a file the path no longer
  // names: the source is dropped, nothing of it is bound, and the examiner
  // is told.
  if (loose_checked_ || !loose_file_) return;
  const bool read = loose_.single || (loose_.folder && loose_.folder_is_olm && loose_.folder->done);
  if (!read) return;
  loose_checked_ = true;
  auto fd = loose_file_->reopen_checked();
  if (fd) {
    ::close(*fd);
    return;
  }
  loose::reset_loose_source(loose_);
  loose_bind_tried_ = true;  // its lines are never bound to a log
  loose_.error = evidence_error_text(fd.error());
  loose_.error_changed = true;
}

void EvidenceContext::bind_loose_custody() {
  if (loose_bind_tried_ || !custody_) return;
  auto key = loose::loose_evidence_key(loose_);
  if (!key || key->empty()) return;
  std::string display;
  if (loose_.single) display = loose_.single->path.string();
  else if (loose_.folder) display = loose_.folder->root.string();
  // A newer evidence in the sink (bind refuses): this one's lines are dropped
  // there, and it is not tried again.
  loose_bound_ = custody_->bind(generation(), *key, display);
  loose_bind_tried_ = true;
}

std::optional<SourceKind> EvidenceContext::kind() const {
  if (store_.state == browser::PstOpenState::StoreOpen && store_.store) return SourceKind::PstStore;
  if (loose_.single) return SourceKind::SingleMessage;
  if (loose_.folder) return loose_.folder_is_olm ? SourceKind::OlmArchive : SourceKind::LooseFolder;
  return std::nullopt;
}

bool EvidenceContext::store_open() const {
  return store_.path && store_.state == browser::PstOpenState::StoreOpen && store_.store && store_.file;
}

bool EvidenceContext::loose_folder_open() const { return loose_.folder.has_value(); }

bool EvidenceContext::archive_open() const {
  return store_.path && (store_.state == browser::PstOpenState::StoreOpen ||
                         store_.state == browser::PstOpenState::ModernOstOpen);
}

std::optional<std::string> EvidenceContext::sha256() const {
  if (store_.source_sha256) return store_.source_sha256;
  return loose::loose_evidence_key(loose_);
}

bool EvidenceContext::custody_bound() const {
  if (!custody_) return false;
  if (store_.path) return store_.source_sha256.has_value();
  return loose_bound_;
}

std::shared_ptr<const EvidenceFile> EvidenceContext::file() const {
  if (store_.file) return store_.file;
  return loose_file_;
}

std::expected<int, EvidenceError> EvidenceContext::worker_handle() const {
  if (auto f = file()) return f->duplicate();
  return std::unexpected(evidence_error(
      EvidenceErrorKind::CannotOpen,
      {{"path", path_.value_or(std::filesystem::path()).string()}, {"reason", "no single evidence file is open"}}));
}

std::expected<int, EvidenceError> EvidenceContext::reopen_checked() const {
  if (auto f = file()) return f->reopen_checked();
  return worker_handle();
}

SourceOpener EvidenceContext::newer_ost_opener() const {
  if (store_.state != browser::PstOpenState::ModernOstOpen || !store_.modern_ost) return {};
  return evidence::newer_ost_opener(store_.modern_ost, store_.modern_ost_folders);
}

SourceOpener EvidenceContext::source_opener() const {
  const std::optional<SourceKind> k = kind();
  if (!k) return {};
  if (*k == SourceKind::PstStore) {
    if (!store_.file) return {};
    // Every call opens the store again over a duplicate of the opened file,
    // with the reader the first open chose.
    return [opener = browser::worker_store_opener(store_.file, store_.store->kind), file = store_.file] {
      return open_store_source(opener, file);
    };
  }
  auto listing = std::make_shared<LooseListing>();
  listing->kind = *k;
  listing->file = loose_file_;
  if (loose_.single) {
    listing->root = loose_.single->path;
    loose::EmailEntry e;
    e.path = loose_.single->path;
    e.rel_path = loose_.single->file_name;
    e.parsed = loose_.single->message;
    e.kind = loose_.single->kind;
    listing->messages.push_back(listed_message(e));
    listing->single = std::move(e.parsed);
  } else {
    listing->root = loose_.folder->root;
    listing->messages.reserve(loose_.folder->entries.size());
    for (const auto& e : loose_.folder->entries) listing->messages.push_back(listed_message(e));
    listing->not_examined = loose_.folder->not_examined;
  }
  return [listing = std::shared_ptr<const LooseListing>(std::move(listing))]()
             -> std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> { return make_loose_source(listing); };
}

}  // namespace halvoren::evidence
