#include "src/evidence/model/open_evidence.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/generation.hpp"
#include "src/evidence/model/layout_custody.hpp"
#include "lib/platform/log.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/content_route.hpp"
#include "pst/ndb/header.hpp"
#include "src/salvage/raw_file.hpp"

namespace halvoren::browser {
namespace {

// One read of up to `n` bytes from offset 0, through a worker's own handle
// of the file; empty on failure.
std::vector<std::uint8_t> read_prefix(const EvidenceFile& file, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto dup = file.duplicate();
  if (!dup) return {};
  const int fd = *dup;
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

void record_custody(OpenEvidence& ev, evidence::CustodySink* custody, std::string_view action,
                    std::string_view target, std::string_view detail) {
  if (custody) custody->record(ev.generation, action, target, detail);
}

CustodyRecorder custody_recorder(OpenEvidence& ev, evidence::CustodySink* custody) {
  if (!custody) return {};
  return [&ev, custody](std::string_view a, std::string_view t, std::string_view d) {
    record_custody(ev, custody, a, t, d);
  };
}

std::string detected_as_line(std::uint16_t magic_client, std::uint16_t wver) {
  std::string label;
  std::string kind;
  if (magic_client == 0x4D53) {
    label = "'SM'";
    if (wver == 14 || wver == 15) {
      kind = " (ANSI PST, Outlook 97-2002)";
    } else if (wver == 23) {
      kind = " (Unicode PST, Outlook 2003+)";
    } else {
      kind = " (unrecognized PST/OST variant)";
    }
  } else if (magic_client == 0x4F53) {
    label = "'SO'";
    kind = " (64-bit Unicode 4K-page OST, Outlook 2013+ / M365)";
  } else {
    label = "unknown";
    kind = " (unrecognized PST/OST variant)";
  }
  return fmt::format("0x{:04X} {} wVer={}{}", magic_client, label, wver, kind);
}

// What another kind of file was detected as, for the report's "Detected
// as" row (the format's own name, as the PST layout lines are given).
static std::string other_kind_name(std::span<const std::uint8_t> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with("From ")) return "mbox (text that begins \"From \")";
  if (text.starts_with("PK\x03\x04") || text.starts_with("PK\x05\x06")) return "ZIP archive";
  switch (loose::content_kind_of_head(head)) {
    case loose::ContentKind::Msg: return "MSG message (OLE compound file)";
    case loose::ContentKind::Eml: return "EML message (Internet message headers)";
    default: return {};
  }
}

std::optional<std::string> other_kind_text(std::span<const std::uint8_t> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  if (text.starts_with("From ")) return std::string(uicore::translate("This is an mbox file, not a PST."));
  if (text.starts_with("PK\x03\x04") || text.starts_with("PK\x05\x06"))
    return std::string(uicore::translate("This is a ZIP archive (an OLM archive is one), not a PST."));
  switch (loose::content_kind_of_head(head)) {
    case loose::ContentKind::Msg: return std::string(uicore::translate("This is an MSG message, not a PST."));
    case loose::ContentKind::Eml: return std::string(uicore::translate("This is an EML message, not a PST."));
    default: return std::nullopt;
  }
}

std::optional<std::size_t> OpenEvidence::folder_of_message(std::uint32_t node_id) const {
  for (std::size_t i = 0; i < view.folder_node_ids.size(); ++i)
    if (view.folder_node_ids[i].contains(node_id)) return i;
  return std::nullopt;
}

void close_evidence(OpenEvidence& ev) {
  // Lines held for a file whose hash never arrived are the sink's: the next
  // evidence's generation ends this one, and they are counted there.
  const auto follow_ups = ev.follow_ups;  // what the program has, not what the file was
  auto message_hasher = std::move(ev.message_hasher);
  shell::JobBoard* jobs = ev.jobs;
  const std::uint64_t generation = ev.generation;
  // Every job still reading this evidence stops; its late results are
  // dropped with the receivers.
  if (jobs && generation != 0) jobs->cancel_generation(generation);
  if (ev.view.loading) ev.view.loading->cancel.cancel();
  ev = OpenEvidence{};
  ev.follow_ups = follow_ups;
  ev.message_hasher = std::move(message_hasher);
  ev.jobs = jobs;
  ev.generation = evidence::next_generation();
  ev.view.jobs = ev.job_place();
}

EvidenceRoute open_evidence_path(OpenEvidence& ev, const std::filesystem::path& path,
                                 evidence::CustodySink* custody, std::function<void()> redraw) {
  const EvidenceRoute route = route_evidence_path(path);
  open_routed_evidence_path(ev, path, route, custody, std::move(redraw));
  return route;
}

void open_routed_evidence_path(OpenEvidence& ev, const std::filesystem::path& path, const EvidenceRoute& route,
                               evidence::CustodySink* custody, std::function<void()> redraw) {
  close_evidence(ev);
  ev.path = path;
  // A new generation of evidence: the previous one's log is sealed after its
  // last line, and nothing of this open goes to it.
  if (custody) {
    ev.seal_error_before = custody->last_seal_error();
    custody->begin(ev.generation);
  }
  switch (route.kind) {
    case EvidenceKind::EmailFolder:
      ev.pending_email_scan = path;
      break;
    case EvidenceKind::PstOrOst:
      if (route.by_content) ev.content_route_extension = route.extension;
      open_pst_file(ev, path, custody, std::move(redraw));
      break;
    case EvidenceKind::EmptyFile:
      ev.error = evidence_error(EvidenceErrorKind::EmptyFile);
      ev.view.folder_status = evidence_error_text(*ev.error);
      break;
    case EvidenceKind::UnsupportedType:
      ev.error = evidence_error(EvidenceErrorKind::UnsupportedType, {{"ext", route.extension}});
      ev.view.folder_status = unsupported_type_status();
      break;
    case EvidenceKind::OlmArchive:
    case EvidenceKind::MsgMessage:
    case EvidenceKind::EmlMessage:
      break;
  }
}

PstOpenOutcome read_pst_open(const std::shared_ptr<const EvidenceFile>& file) {
  PstOpenOutcome o;
  o.size = file->identity().size;
  auto opened = open_pst_store(*file);
  if (opened) {
    StoreTree tree = read_store_tree(*opened, worker_store_opener(file, opened->kind));
    o.store_label = std::move(tree.label);
    if (tree.top_error) {
      o.folder_error = evidence_error(EvidenceErrorKind::FolderEnumFailed, {{"reason", *tree.top_error}});
    } else {
      o.shown_from_root = tree.from_root;
      o.top_not_read = std::move(tree.top_not_read);
      o.folders = std::move(tree.folders);
    }
    o.header_warnings = opened->store->file()->header_warnings();
    if (const auto* walk = opened->store->file()->opening_walk()) o.pages_skipped = walk->warnings;
    o.store = std::move(*opened);
    return o;
  }
  o.pst_error = opened.error();
  // Every reader below reads a duplicate of the opened file's descriptor,
  // never the path again.
  auto modern = modern_ost::open_modern_ost(*file);
  if (modern) {
    o.modern = std::make_shared<modern_ost::ModernOst>(std::move(*modern));
    o.modern_folder_count = modern_ost::modern_ost_folder_nodes(*o.modern).size();
    o.modern_message_count = modern_ost::modern_ost_message_nodes(*o.modern).size();
    o.modern_folders = modern_ost::modern_ost_folder_tree(*o.modern);
    return o;
  }
  o.modern_error = modern.error();
  o.head = read_prefix(*file, 564);
  if (auto raw = salvage::open_raw_file(*file)) o.diagnosis = salvage::diagnose_pst_header(*raw);
  return o;
}

namespace {

// A header the node database refused for its checksum or a field's value:
// the cause, and the field and value out of the reader's text ("Invalid
// HEADER dwCRCPartial: 0x424C6DB2").
std::optional<EvidenceError> damaged_header_error(const std::filesystem::path& path, const StoreOpenError& e) {
  if (!e.ndb_kind) return std::nullopt;
  using K = ndb::NdbErrorKind;
  std::string cause;
  switch (*e.ndb_kind) {
    case K::InvalidNdbHeaderPartialCrc:
    case K::InvalidNdbHeaderFullCrc: cause = "checksum"; break;
    case K::InvalidNdbHeaderMagicClientValue:
    case K::InvalidNdbHeaderClientVersion:
    case K::InvalidNdbHeaderPlatformCreate:
    case K::InvalidNdbHeaderPlatformAccess:
    case K::InvalidNdbHeaderAlignValue:
    case K::InvalidNdbHeaderSentinelValue:
    case K::InvalidNdbHeaderReservedValue: cause = "field"; break;
    default: return std::nullopt;
  }
  constexpr std::string_view kPrefix = "Invalid HEADER ";
  const std::string_view text = e.text;
  const std::size_t colon = text.find(": ");
  if (!text.starts_with(kPrefix) || colon == std::string_view::npos) return std::nullopt;
  return evidence_error(EvidenceErrorKind::DamagedHeader,
                        {{"path", path.string()},
                         {"cause", cause},
                         {"field", std::string(text.substr(kPrefix.size(), colon - kPrefix.size()))},
                         {"value", std::string(text.substr(colon + 2))}});
}

}  // namespace

EvidenceError pst_open_error(const std::filesystem::path& path, const StoreOpenError& e, std::uint64_t size) {
  if (e.not_a_pst) return evidence_error(EvidenceErrorKind::NotAPstFile, {{"path", path.string()}});
  if (auto damaged = damaged_header_error(path, e)) return *damaged;
  if (e.end_of_data && e.location)
    return evidence_error(EvidenceErrorKind::PstFileEnds,
                          {{"path", path.string()},
                           {"n", std::to_string(size)},
                           {"structure", std::string(ndb::ndb_structure_name(e.location->structure))},
                           {"offset", fmt::format("0x{:X}", e.location->offset)}});
  return evidence_error(EvidenceErrorKind::CannotOpen, {{"path", path.string()}, {"reason", e.text}});
}

std::string header_warning_detail(const ndb::HeaderWarning& w) {
  if (w.kind == ndb::HeaderWarningKind::FileShorterThanHeader)
    return fmt::format("file_shorter_than_header disk_size={} header_eof={}", w.disk_size, w.file_eof);
  return fmt::format("index_references_inconsistent tree={} header_bid=0x{:X} page_bid=0x{:X}",
                     w.tree == ndb::BTreeKind::Node ? "node" : "block", w.header_bid, w.page_bid);
}

std::vector<std::string> header_warning_texts(const std::vector<ndb::HeaderWarning>& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) {
    std::string text =
        w.kind == ndb::HeaderWarningKind::FileShorterThanHeader
            ? uicore::translate_fill("The file is shorter than its header says ({disk} of {eof} bytes): parts may be missing.",
                                     {{"disk", std::to_string(w.disk_size)}, {"eof", std::to_string(w.file_eof)}})
            : std::string(uicore::translate(
                  "The header's index references are inconsistent; the index was found by its pages."));
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

void apply_pst_open(OpenEvidence& ev, PstOpenOutcome o, evidence::CustodySink* custody, std::function<void()> redraw) {
  const std::filesystem::path path = ev.path.value_or(std::filesystem::path());
  ev.size = o.size;
  const std::string target = custody_path_text(path);
  if (o.store) {
    ev.modern_ost.reset();
    ev.state = PstOpenState::StoreOpen;
    // A store whose own node was not read has no name to show, and says so.
    const bool store_not_read = o.store->store && o.store->store->store_not_read();
    ev.store_label = !o.store_label.empty() ? o.store_label
                     : store_not_read       ? std::string(uicore::translate("(store name not read)"))
                                            : std::string(uicore::translate("(unnamed store)"));
    ev.folders = std::move(o.folders);
    ev.shown_from_root = o.shown_from_root;
    ev.header_warnings = std::move(o.header_warnings);
    for (const auto& w : ev.header_warnings)
      record_custody(ev, custody, integrity::kActionHeaderWarning, target, header_warning_detail(w));
    ev.top_not_read = std::move(o.top_not_read);
    ev.pages_skipped = std::move(o.pages_skipped);
    if (o.folder_error)
      ev.error = o.folder_error;
    else if (!ev.pages_skipped.empty())
      ev.error = evidence_error(EvidenceErrorKind::IndexPagesSkipped,
                                {{"skipped", std::to_string(ev.pages_skipped.size())}});
    ev.view.folder_node_ids.assign(ev.folders.size(), {});
    ev.expanded_folders = initial_expanded_folders(ev.folders);
    ev.store = std::move(*o.store);
    ev.view.folder_status = uicore::LocalText::key(uicore::translatable("Opened · {p0} · {p1} folders"),
                                                   {{"p0", ev.store_label}, {"p1", std::to_string(ev.folders.size())}});
    if (ev.content_route_extension)
      ev.view.folder_status =
          uicore::LocalText(loose::opened_by_content_text(*ev.content_route_extension)).then(" · ", ev.view.folder_status);
    if (ev.file) {
      auto opener = worker_store_opener(ev.file, ev.store->kind);
      ev.index_rx = start_message_id_index(
                        [opener]() -> std::expected<std::shared_ptr<FolderHandle>, std::string> {
                          auto opened = opener();
                          if (!opened) return std::unexpected(opened.error().text);
                          auto top = top_folder(opened->store);
                          if (!top) return std::unexpected(top.error());
                          return top->folder;
                        },
                        redraw, ev.job_place())
                        .events;
    }
    return;
  }
  const StoreOpenError& pst_error = o.pst_error;

  if (o.modern) {
    ev.modern_ost = std::move(o.modern);
    const auto folders = o.modern_folder_count;
    const auto messages = o.modern_message_count;
    const auto skipped = ev.modern_ost->warnings.size();
    ev.modern_ost_folders = std::move(o.modern_folders);
    ev.state = PstOpenState::ModernOstOpen;
    // The store reader (every other file of this layout opens there)
    // refused it: its reason stays on screen, and the panes of this
    // reader show the file.
    ev.error = pst_open_error(path, pst_error, ev.size.value_or(0));
    std::string note;
    if (skipped > 0) {
      // The note begins with a space; translations are stored trimmed.
      note = " " + uicore::translate_fill(
          "WARNING: {skipped} B-tree page(s) were unreadable and skipped - enumeration is PARTIAL; see the "
          "diagnostics pane.",
          {{"skipped", std::to_string(skipped)}});
    }
    const uicore::Placeholders fill = {
        {"folder_count", std::to_string(folders)}, {"message_count", std::to_string(messages)}, {"skipped_note", note}};
    // The panes read it through this reader; the store reader's reason
    // stays in the error strip.
    ev.view.folder_status =
        uicore::translate_fill("Modern OST opened (native parser) - {folder_count} folder(s), {message_count} "
                               "message(s). The store reader could not read it; the panes show what the newer "
                               "layout's own reader reads.{skipped_note}",
                               fill);
    record_custody(ev, custody, integrity::kActionOpenModernOst, target,
              fmt::format("folders={} messages={} pages_skipped={}", folders, messages, skipped));
    return;
  }

  // A file another process holds locked (on this platform the lock errors
  // of a read-only open are EAGAIN/EWOULDBLOCK).
  if (pst_error.os_code == EAGAIN || pst_error.os_code == EWOULDBLOCK) {
    ev.state = PstOpenState::Locked;
    ev.error = evidence_error(EvidenceErrorKind::Locked, {{"path", path.string()}});
    ev.view.folder_status = std::string(uicore::translate("File locked by another process"));
    record_custody(ev, custody, integrity::kActionOpenLocked, target, pst_error.text);
    return;
  }

  const auto& head = o.head;
  const ndb::FileSignature sig =
      head.size() >= ndb::kFileSignatureSize ? ndb::read_file_signature(head.data()) : ndb::FileSignature{};
  const bool bdn = sig.has_magic;
  const std::uint16_t magic_client = bdn ? sig.client_magic : 0;
  const std::uint16_t wver = bdn ? sig.version : 0;

  // The one reading of the header besides the node database: a Unicode
  // header (every version but the ANSI ones) makes the file a salvage
  // candidate; a root lies in the file only when its whole page does.
  if (salvage::is_salvage_candidate(o.diagnosis)) {
    const salvage::HeaderDiagnosis& h = *o.diagnosis;
    SalvageCandidateData d;
    d.path = path;
    d.header_file_eof = h.ib_file_eof;
    d.disk_size = h.disk_size;
    d.truncated = h.truncated;
    d.nbt_in_file = h.nbt_in_file;
    d.bbt_in_file = h.bbt_in_file;
    d.crypt_method = h.crypt_method;
    d.checksum_matches = h.checksum_matches();
    record_custody(ev, custody, integrity::kActionSalvageCandidate, target, salvage::salvage_candidate_detail(h));
    ev.salvage_candidate = std::move(d);
    ev.state = PstOpenState::SalvageCandidate;
    if (ev.follow_ups.salvage) {
      ev.error.reset();
      ev.view.folder_status =
          std::string(uicore::translate("Damaged PST - salvage available. See the recovery panel."));
    } else {
      ev.error = pst_open_error(path, pst_error, ev.size.value_or(0));
      ev.view.folder_status = std::string(
          uicore::translate("Damaged PST - it could not be opened, and salvage is not available in this build."));
    }
    return;
  }

  UnsupportedFileReportData r;
  r.path = path;
  const std::string fname = path.filename().native();
  r.file_name = (fname.empty() || custody_path_text(fname).empty()) ? std::string("(unnamed)") : fname;
  const std::size_t shown = std::min<std::size_t>(head.size(), 512);
  for (std::size_t i = 0; i < shown; ++i) r.first_bytes_hex += fmt::format("{:02X}", head[i]);
  // The newer layout's reader is named only for a file that begins as a
  // PST or OST does; any other file is simply not one.
  if (!bdn || !o.modern_error || o.modern_error->kind == modern_ost::ModernOstErrorKind::NotModernOst) {
    r.parser_error = pst_error.text;
  } else {
    // The store reader reads the 4 KB-page layout too: it refused the
    // client magic only when its error says so; else it failed on the
    // same damage, and the report says that instead.
    const bool magic_refused = pst_error.ndb_kind == ndb::NdbErrorKind::InvalidNdbHeaderMagicClientValue;
    r.parser_error = "modern-OST native parser failed past header: " + modern_ost::modern_ost_error_text(*o.modern_error) +
                     (magic_refused ? " | (the PST reader rejected the 'SO' client magic as expected: "
                                    : " | (the PST reader failed as well: ") +
                     pst_error.text + ")";
  }
  if (bdn) r.detected_as = detected_as_line(magic_client, wver);
  else if (auto other = other_kind_text(head)) {
    r.diagnosis = *other;
    r.detected_as = other_kind_name(head);
  }
  r.file_size = ev.size.value_or(0);
  ev.unsupported_report = std::move(r);
  ev.state = PstOpenState::Unreadable;
  if (ev.follow_ups.unsupported_report) {
    ev.error = evidence_error(EvidenceErrorKind::CannotOpenSeeReport, {{"path", path.string()}});
  } else {
    // Where the file ends, or that it is no PST, when the reader says so.
    ev.error = pst_open_error(path, pst_error, ev.size.value_or(0));
    if (ev.error->kind == EvidenceErrorKind::CannotOpen)
      ev.error = evidence_error(EvidenceErrorKind::CannotOpen,
                                {{"path", path.string()}, {"reason", ev.unsupported_report->parser_error}});
  }
  // Recovery from the raw bytes starts only on a file whose header claims a
  // PST or OST layout: a text file or another kind of message holds no
  // deleted items to carve.
  ev.recovery_requested = bdn;
  if (!bdn && !ev.unsupported_report->diagnosis.empty())
    ev.view.folder_status = ev.unsupported_report->diagnosis;
  else
    ev.view.folder_status =
        ev.follow_ups.recovery && bdn
            ? std::string(uicore::translate(
                  "This file's structure could not be read. Recovering its messages from the raw bytes."))
            : std::string(uicore::translate("This file's structure could not be read."));
}

void hold_damaged_file(OpenEvidence& ev, const std::filesystem::path& path,
                       std::shared_ptr<EvidenceFile> file, EvidenceError error, std::function<void()> redraw) {
  ev.path = path;
  if (!file) {
    if (auto opened = EvidenceFile::open(path)) file = std::move(*opened);
  }
  ev.state = PstOpenState::Unreadable;
  ev.error = std::move(error);
  if (!file) {
    ev.view.folder_status = std::string(uicore::translate("This file's structure could not be read."));
    return;
  }
  ev.file = std::move(file);
  ev.size = ev.file->identity().size;
  ev.view.jobs = ev.job_place();
  ev.hash_rx = start_source_hash(std::shared_ptr<const EvidenceFile>(ev.file), redraw, ev.job_place()).events;
  ev.open_redraw = std::move(redraw);
  ev.recovery_requested = ev.follow_ups.recovery;
  ev.view.folder_status =
      ev.follow_ups.recovery
          ? std::string(uicore::translate(
                "This file's structure could not be read. Recovering its messages from the raw bytes."))
          : std::string(uicore::translate("This file's structure could not be read."));
}

void open_pst_file(OpenEvidence& ev, const std::filesystem::path& path, evidence::CustodySink* custody,
                   std::function<void()> redraw) {
  (void)custody;
  ev.path = path;
  auto file = EvidenceFile::open(path);
  if (!file) {
    // Not even a read-only open: nothing to hash, nothing to read.
    ev.state = PstOpenState::Unreadable;
    ev.error = file.error();
    ev.view.folder_status = std::string(uicore::translate("This file's structure could not be read."));
    return;
  }
  ev.file = *file;
  ev.size = ev.file->identity().size;
  ev.view.jobs = ev.job_place();
  ev.hash_rx = start_source_hash(std::shared_ptr<const EvidenceFile>(ev.file), redraw, ev.job_place()).events;
  // The store, its folder walk and the newer layout's B-tree walk are read
  // on a worker; the panes show "Loading…" until the result arrives.
  ev.state = PstOpenState::Opening;
  ev.view.folder_status = std::string(uicore::translate("Loading…"));
  auto job = start_evidence_job<PstOpenOutcome>(
      ev.job_place(), kJobStoreOpen, [file = std::shared_ptr<const EvidenceFile>(ev.file), redraw](const auto& tx, const auto&) {
        tx.send(read_pst_open(file));
        if (redraw) redraw();
      });
  ev.open_rx = std::move(job.events);
  ev.open_redraw = std::move(redraw);
}

bool wait_for_open(OpenEvidence& ev, evidence::CustodySink* custody) {
  while (ev.open_rx) {
    update_open_evidence(ev, custody);
    if (ev.open_rx) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ev.state != PstOpenState::None;
}

void wait_for_rows(OpenEvidence& ev, evidence::CustodySink* custody) {
  while (ev.view.loading) {
    update_open_evidence(ev, custody);
    if (ev.view.loading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool update_open_evidence(OpenEvidence& ev, evidence::CustodySink* custody) {
  if (ev.open_rx) {
    auto r = ev.open_rx->try_recv();
    if (r.has_value()) {
      ev.open_rx.reset();
      if (auto* outcome = std::get_if<PstOpenOutcome>(&*r.value)) {
        apply_pst_open(ev, std::move(*outcome), custody, ev.open_redraw);
      } else {
        const auto& failed = std::get<platform::JobFailed>(*r.value);
        ev.state = PstOpenState::Unreadable;
        ev.error = evidence_error(EvidenceErrorKind::CannotOpen,
                                  {{"path", ev.path.value_or(std::filesystem::path()).string()}, {"reason", failed.text}});
        ev.view.folder_status = std::string(uicore::translate("This file's structure could not be read."));
      }
    } else if (r.closed()) {
      ev.open_rx.reset();
    }
  }
  if (ev.hash_rx) {
    const auto out = poll_source_hash(*ev.hash_rx, ev.path.value_or(std::filesystem::path()), custody, ev.generation);
    if (out.sha256) ev.source_sha256 = out.sha256;
    if (out.error) ev.error = out.error;
    if (out.finished) ev.hash_rx.reset();
  }
  // Sealing the previous file's log (on the sink's writer) failed: said once.
  if (custody && !ev.custody_error) {
    if (auto e = custody->last_seal_error(); e && e != ev.seal_error_before) {
      platform::logger()->warn("custody: the previous evidence file's log could not be sealed: {}", *e);
      ev.custody_error =
          uicore::translate_fill("The previous evidence file's custody log could not be sealed: {e}", {{"e", *e}});
    }
  }
  if (ev.index_rx) {
    if (drain_folder_index(*ev.index_rx, ev.folders, ev.view.folder_node_ids)) ev.index_rx.reset();
  }
  const bool sorting = poll_sort(ev.view);
  return top_up_folder_rows(ev.view, ev.folders) || sorting;
}

uicore::LocalText evidence_status_line(const OpenEvidence& ev, uicore::LocalText status) {
  if (!ev.custody_error) return status;
  if (status.empty()) return *ev.custody_error;
  return status.then(" · ", *ev.custody_error);
}

namespace {
// The recorder of a folder's open: VIEW_FOLDER, except for a store of the
// 4 KB layout, whose folder is logged as OPEN_FOLDER_MODERN_OST once its
// rows are read (the store view writes it).
CustodyRecorder folder_recorder(OpenEvidence& ev, evidence::CustodySink* custody) {
  if (shows_4k_layout(ev)) return {};
  return custody_recorder(ev, custody);
}
}  // namespace

void open_evidence_folder(OpenEvidence& ev, std::optional<std::size_t> index, evidence::CustodySink* custody) {
  ev.recovery_window_open = false;  // going to a folder returns to the live tree
  open_folder(ev.view, ev.folders, index, folder_recorder(ev, custody), ev.open_redraw);
}

void jump_to_result_message(OpenEvidence& ev, std::uint32_t node_id, const std::optional<std::string>& rule_name,
                            evidence::CustodySink* custody, std::optional<std::size_t> folder_hint) {
  if (folder_hint && *folder_hint >= ev.folders.size()) folder_hint.reset();
  ev.recovery_window_open = false;  // going to a message returns to the live tree
  std::optional<std::size_t> folder;
  if (ev.view.selected_folder && find_row(ev.view, node_id)) {
    folder = ev.view.selected_folder;
  } else if (auto f = folder_hint ? folder_hint : ev.folder_of_message(node_id)) {
    folder = f;
    if (ev.view.selected_folder != f) open_folder(ev.view, ev.folders, f, folder_recorder(ev, custody), ev.open_redraw);
  }
  if (folder) {
    if (auto at = find_row(ev.view, node_id)) {
      ev.view.selected_message = at;
      ev.view.open_request = at;
    } else if (ev.view.loading) {
      // The row lies beyond the rows read so far: it opens when its batch arrives.
      ev.view.pending_message = node_id;
    } else {
      folder.reset();
    }
  }
  if (!folder) {
    ev.view.folder_status = uicore::translate_fill(
        "Could not locate message (node {node_id}) in any folder. It may have been deleted since the scan.",
        {{"node_id", std::to_string(node_id)}});
    return;
  }
  const std::string detail = fmt::format("node_id={} folder_idx={}", node_id, *folder);
  if (rule_name) {
    record_custody(ev, custody, integrity::kActionNavFromYaraResult, *rule_name, detail);
  } else {
    record_custody(ev, custody, integrity::kActionNavToMessage, "", detail);
  }
}

bool shows_4k_layout(const OpenEvidence& ev) { return ev.store && ev.store->kind == StoreKind::Unicode4k; }

std::string modern_node_target(std::uint32_t node_id) { return fmt::format("nid=0x{:08X}", node_id); }

}  // namespace halvoren::browser
