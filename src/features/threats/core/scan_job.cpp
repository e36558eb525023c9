/*
 * Scans the messages of an evidence source for threats and sends progress, restored results and
 * the final result as events. A run first looks for a saved result, then lists the messages with
 * their labels, and only then opens them one by one to check headers, HTML body and attachments.
 * Findings, counts and skips gather in one result object, and what could not be examined is
 * recorded there with its reason. For a whole archive that object and the set of finished messages
 * are saved at intervals and on cancelling, so a later run can go on from them.
 */
#include "src/features/threats/core/scan_job.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/threat_checkpoint.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/html_threat/html_threat.hpp"
#include "src/features/threats/core/resume_marker.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/office_threat/analysis.hpp"
#include "src/office_threat/helpers.hpp"
#include "src/office_threat/office_checks.hpp"
#include "src/office_threat/other_kinds.hpp"
#include "src/office_threat/triage.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::threats {

namespace prop = mapi::prop;
using Clock = std::chrono::steady_clock;
using uicore::translatable;

namespace {

// Why an item was not examined (English; the window translates them).
constexpr std::string_view kMessageNotRead = translatable("message could not be re-read from disk");
constexpr std::string_view kAttachmentTooLarge =
    translatable("not scanned: the attachment is {n} bytes, above the 64 MiB scan limit");
constexpr std::string_view kAttachmentNotRead = translatable("not scanned: the attachment could not be read ({error})");
constexpr std::string_view kStoppedBefore = translatable("not scanned: the previous scan stopped while reading it");
constexpr std::string_view kNoPdfChecks = translatable("not scanned: this program has no PDF checks");
constexpr std::string_view kNoCheckForKind = translatable("no check for this kind");
// The same reason can come from here or from the attachment checks; the build stops if the two
// wordings drift apart.
static_assert(kNoCheckForKind == office_threat::kNoCheckForKind);
constexpr std::string_view kNoBytes = translatable("attachment carried no readable bytes");
constexpr std::string_view kEmbeddedMessage = translatable("embedded message - not descended into");
constexpr std::string_view kAttachmentTableNotRead =
    translatable("the attachment table could not be read ({error}) - NO attachment of this message was examined");
constexpr std::string_view kContentsNotRead =
    translatable("folder contents table would not open ({error}) - NO attachment in this folder was examined");
constexpr std::string_view kFolderNotRead =
    translatable("folder not fully read ({error}) - what was not read in it was NOT examined");
constexpr std::string_view kSubfoldersNotRead =
    translatable("sub-folders not read ({error}) - NO attachment below this folder was examined");
constexpr std::string_view kRowsNotRead =
    translatable("{n} message row(s) could not be read - NO attachment of those messages was examined");

// Fills a single placeholder: fill(kRowsNotRead, "n", "3") replaces {n} with 3.
std::string fill(std::string_view templ, std::string_view name, std::string value) {
  return uicore::fill_placeholders(templ, {{std::string(name), std::move(value)}});
}

// One message queued for pass 2.
struct Entry {
  // The source's own 64-bit id, used to open the message. Results, the done set and the resume
  // marker hold it as 32 bits.
  std::uint64_t id = 0;
  std::string label;
};

std::string text_of(const bodies::MessagePropertySource& p, std::uint16_t id) {
  const std::string* t = p.text(id);
  return t ? *t : std::string();
}

// The sender address: PR_SENDER_SMTP_ADDRESS when it holds text, else
// PR_SENT_REPRESENTING_SMTP_ADDRESS.
std::string sender_address(const bodies::MessagePropertySource& p) {
  std::string a = text_of(p, prop::kSenderSmtpAddress);
  return a.empty() ? text_of(p, prop::kSentRepresentingSmtpAddress) : a;
}

// The header checks report in the form used for stored items; here the kind becomes the title and
// the flags become the explanation.
ThreatFindingItem from_stored(const checkpoints::StoredItem& s) {
  ThreatFindingItem f;
  f.title = s.kind;
  f.severity = threat_findings::severity_from_number(s.severity);
  f.location = s.location;
  f.detail = s.detail;
  f.explanation = s.flags;
  return f;
}

}  // namespace

// Checks of an attachment's name, whatever its bytes: characters that
// make it read otherwise than it is, and a decoy extension before the real
// one ("invoice.pdf" and spaces before ".exe").
std::vector<ThreatFindingItem> attachment_name_findings(const std::string& name) {
  std::vector<ThreatFindingItem> out;
  // A direction mark or an invisible character in the name makes it read
  // otherwise than it is ("invoice\u202Efdp.exe" shows as "invoiceexe.pdf").
  if (const std::string shown = uicore::mark_hidden_format_chars(name); shown != name)
    out.push_back(threat_findings::new_finding(
        translatable("Hidden characters in an attachment name"), threat_findings::ThreatSeverity::Critical, name,
        fmt::format("the name holds direction marks or invisible format characters; with each shown as "
                    "\u00B7 it reads \"{}\"",
                    shown),
        {translatable("a right-to-left override makes the end of a name show first, so an .exe can read as a .pdf"),
         translatable("the characters are kept in the evidence and shown here as ·")}));
  // Only the part after the last slash of either kind is judged, so a dot in a folder name does
  // not count as an extension.
  const auto slash = name.find_last_of("/\\");
  const std::string_view base = slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
  if (auto lure = office_threat::double_extension_lure(base)) {
    // The run of spaces (or other white space) that pushes the real
    // extension out of sight in a narrow column.
    const auto last_dot = base.rfind('.');
    // Counts blanks backwards from the last dot. In "invoice.pdf", three spaces and ".exe" the dot
    // is at index 14; indexes 13, 12 and 11 are blank and 10 is "f", so pad is 3. The bound on
    // last_dot keeps the index from going below zero.
    std::size_t pad = 0;
    while (pad < last_dot && (base[last_dot - 1 - pad] == ' ' || base[last_dot - 1 - pad] == '\t')) ++pad;
    std::string detail = fmt::format("name ends .{0}.{1} - it presents as a {0} and runs as a {1}", lure->first,
                                     lure->second);
    if (pad > 0) detail += fmt::format("; {} blank character(s) stand before .{}", pad, lure->second);
    out.push_back(threat_findings::new_finding(
        translatable("Double extension"), threat_findings::ThreatSeverity::Critical, name, std::move(detail),
        {translatable("Windows hides known extensions by default, so the recipient sees only the first one"),
         translatable("there is no benign reason to name a file this way")}));
  }
  return out;
}

// Each check that applies either adds its findings or leaves a reason in failed. If none added,
// the state is NotExamined; if some did but a reason or a partial finding remains, it is Partly;
// otherwise Examined. Findings about the name are reported in all three cases but do not count as
// an examination.
AttachmentOutcome examine_attachment(const std::string& name, std::span<const std::uint8_t> bytes,
                                     const ThreatEngines& engines) {
  const office_threat::Bytes view(bytes.data(), bytes.size());
  const office_threat::AttachmentRoute route = office_threat::route_attachment(name, view);
  // What the checks came to: the findings, whether one read the bytes, and
  // why those that could not run did not.
  std::vector<ThreatFindingItem> findings = attachment_name_findings(name);
  bool ran = false;
  std::vector<std::string> failed;
  // Ties the three locals together by reference, so that findings from a check cannot be added
  // without marking that one ran.
  struct {
    std::vector<ThreatFindingItem>& findings;
    bool& ran;
    std::vector<std::string>& failed;
    void add(std::vector<ThreatFindingItem> items) {
      // Set for an empty list too: a check that found nothing has still read the bytes.
      ran = true;
      for (auto& f : items) findings.push_back(std::move(f));
    }
  } check{findings, ran, failed};
  // This and the content test below are separate, not alternatives. A route that answers yes to
  // both gets both checks, and a failure of one leaves the findings of the other in place.
  if (office_threat::route_has_pdf(route)) {
    if (!engines.pdf) {
      check.failed.emplace_back(kNoPdfChecks);
    } else {
      // The result has two layers: the outer one fails when the guard stopped the parse, the inner
      // one when the engine itself reports an error. Both must hold before the findings are taken
      // out with **r.
      auto r = office_threat::guarded_parse("PDF", [&] { return engines.pdf(view); });
      if (!r) check.failed.push_back(r.error());
      else if (!*r) check.failed.push_back(r->error());
      else check.add(std::move(**r));
    }
  }
  if (office_threat::route_has_content(route)) {
    // A check may finish without having examined anything; then its reason is kept and ran stays
    // as it was.
    auto r = office_threat::guarded_parse("attachment",
                                          [&] { return office_threat::analyse_attachment_bytes(name, view); });
    if (!r) check.failed.push_back(r.error());
    else if (!r->examined) check.failed.push_back(r->reason);
    else check.add(std::move(r->findings));
  }
  // Reached when routing chose neither of the groups above. HTML pages are told apart first, and
  // whatever remains goes to the checks for other kinds.
  if (route == office_threat::AttachmentRoute::None) {
    if (office_threat::is_html_attachment(name, view)) {
      // A page goes through the checks of an HTML body, and the one for a
      // page that carries a file inside itself.
      if (!engines.body) {
        check.failed.emplace_back(kNoCheckForKind);
      } else {
        // No code page is passed, because this function gets only the name and the bytes.
        const std::string html = html_threat::html_body_text(view, std::nullopt);
        // Both page checks share one guard, so the page counts as read only when both have
        // finished.
        auto r = office_threat::guarded_parse("HTML page", [&] {
          std::vector<ThreatFindingItem> items;
          if (auto s = html_threat::html_smuggling_finding(html)) items.push_back(std::move(*s));
          for (auto& f : engines.body(html)) items.push_back(std::move(f));
          return items;
        });
        if (!r) check.failed.push_back(r.error());
        else check.add(std::move(*r));
      }
    } else {
      auto r = office_threat::guarded_parse("attachment",
                                            [&] { return office_threat::analyse_other_attachment(name, view); });
      if (!r) check.failed.push_back(r.error());
      else if (!r->examined) check.failed.push_back(r->reason);
      else check.add(std::move(r->findings));
    }
  }
  AttachmentOutcome o;
  if (!ran) {
    o.state = AttachmentState::NotExamined;
    o.findings = std::move(findings);
    // An attachment that was not examined must carry at least one reason, since record_attachment
    // makes one skip per reason and an empty list would leave no trace of it.
    o.not_examined = failed.empty() ? std::vector<std::string>{std::string(kNoCheckForKind)} : std::move(failed);
    return o;
  }
  // Worked out before the loop below moves the reasons out of failed. A finding that itself says
  // the reading was partial is enough, even if no check failed.
  const bool partial =
      !failed.empty() || std::any_of(findings.begin(), findings.end(), threat_findings::is_partial_finding);
  // Here at least one check did run, so each reason becomes a warning among the findings instead
  // of a skip.
  for (auto& why : failed)
    findings.push_back(threat_findings::new_warning(
        translatable("Attachment PARTLY EXAMINED"), name, std::move(why),
        {threat_findings::kPartlyExaminedLine,
         translatable("one of the checks that apply to this attachment could not run; what it covers was NOT examined")}));
  // The same line on every finding that says the attachment was not read
  // to its end, so the list, the detail and the CSV say it alike.
  for (auto& f : findings)
    if (threat_findings::is_partial_finding(f) &&
        std::find(f.explanation.begin(), f.explanation.end(), threat_findings::kPartlyExaminedLine) ==
            f.explanation.end())
      f.explanation.emplace_back(threat_findings::kPartlyExaminedLine);
  // The state uses the value computed before the warnings were added.
  o.state = partial ? AttachmentState::Partly : AttachmentState::Examined;
  o.findings = std::move(findings);
  return o;
}

namespace {

class Scan {
 public:
  Scan(const ThreatScanRequest& rq, const ScanEventSink& send, const platform::CancelFlag& cancel,
       const ScanProgressText& progress)
      : rq_(rq), send_(send), cancel_(cancel), progress_(progress), checkpoint_interval_(rq.checkpoint_interval) {}

  // The order matters throughout: fingerprint, saved result, opening, listing, merging the saved
  // part, marker, domains, then the messages. Only the whole-archive scope reads or writes
  // checkpoints; any other scope starts from the beginning.
  void run() {
    const bool store = rq_.scope == ScanScope::WholeArchive;
    // The descriptor is closed here whether or not the fingerprint succeeds, so the caller must
    // not use it again. Without a fingerprint the scan still runs, but nothing is restored or
    // saved.
    if (rq_.evidence_fd) {
      auto fp = checkpoints::evidence_fingerprint(*rq_.evidence_fd);
      ::close(*rq_.evidence_fd);
      if (fp) {
        // The hash is taken over from the request, not computed here.
        fp->sha256 = rq_.evidence_sha256;
        fingerprint_ = std::move(*fp);
      }
    }
    std::optional<checkpoints::ThreatCheckpoint> saved;
    if (store && fingerprint_) {
      // There are three outcomes: an error, a read that found nothing saved, and a saved scan,
      // complete or not.
      auto read = checkpoints::read_threat_checkpoint(*fingerprint_);
      if (read) saved = std::move(*read);
      // A fresh scan drops both the file and the copy just read. It is tested before the read
      // error, so an unreadable checkpoint is then discarded without a refusal event.
      if (rq_.fresh) {
        checkpoints::discard_threat_checkpoint(*fingerprint_);
        saved.reset();
      } else if (!read) {
        // Said and recorded: the scan that follows is not the saved one.
        if (rq_.custody)
          rq_.custody->record(rq_.generation, integrity::kActionThreatCheckpointRefused, rq_.custody_target,
                              "reason=" + read.error());
        // The run goes on after this event; saved is still empty, so the scan starts from the
        // first message.
        send_(ScanCheckpointRefused{read.error()});
      } else if (saved && saved->complete) {
        // Shown again as it was saved: nothing of the evidence is read.
        const std::uint64_t at = saved->completed_at_ms;
        // The completion time was copied above because the saved object is moved from here.
        ThreatScanResults shown = checkpoints::threat_scan_from_checkpoint(std::move(*saved));
        if (rq_.custody)
          rq_.custody->record(rq_.generation, integrity::kActionThreatScanReused, rq_.custody_target,
                              fmt::format("completed_at_ms={} {}", at, threat_findings::coverage_custody_detail(shown)));
        // ScanRestored ends the run in place of ScanDone.
        send_(ScanRestored{std::move(shown), at});
        return;
      }
    }
    // Checked only now, so a complete saved result can be shown even when there is no source to
    // open.
    if (!rq_.opener) {
      send_(ScanFailed{"open archive: nothing is open"});
      return;
    }
    auto opened = rq_.opener();
    if (!opened) {
      send_(ScanFailed{"open archive: " + evidence::evidence_error_text(opened.error())});
      return;
    }
    // Borrowed from opened, which lives until run() returns; the methods below use it only during
    // that time.
    source_ = opened->get();
    // The listing is made again on a resumed scan too, because the checkpoint holds the finished
    // ids and not the work still to do.
    list_messages();
    if (saved && !saved->complete) {
      // The ids are copied before the next line moves the checkpoint away. That line replaces
      // results_ as a whole, which is why the listing keeps its skips in folder_skips_ until now.
      done_.insert(saved->done_nodes.begin(), saved->done_nodes.end());
      results_ = checkpoints::threat_scan_from_checkpoint(std::move(*saved));
    }
    // The saved folder skips give way to those of the listing just made; with both kept, each
    // resume would add the same folders once more.
    drop_folder_skips(results_.skips);
    for (auto& s : folder_skips_) results_.skips.push_back(std::move(s));
    folder_skips_.clear();

    if (rq_.custody)
      rq_.custody->record(rq_.generation, integrity::kActionThreatScanBegin, rq_.custody_target,
                          store ? std::string("scope=whole-archive")
                                : "scope=message-folder messages=" + std::to_string(entries_.size()));
    std::optional<std::string> key;
    // The marker file is named after the fingerprint, or after the request's folder key when there
    // is no fingerprint. With neither, the scan runs without a marker.
    if (fingerprint_) key = checkpoints::cache_file_key(*fingerprint_);
    else if (rq_.folder_key) key = rq_.folder_key;
    // Constructed before any attachment is read, so that what the previous run left is picked up
    // first.
    if (key) marker_.emplace(*key);
    // Must come before the first message, because header analysis compares senders with these
    // domains.
    sample_internal_domains();

    const std::uint64_t total = entries_.size();
    // A resumed scan starts its count at what is already done. The minimum keeps it within the
    // total if the saved set holds more ids than the listing.
    send_(ScanProgress{std::min<std::uint64_t>(total, done_.size()), total});
    auto last_progress = Clock::now();
    auto last_checkpoint = Clock::now();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      // Stopping between messages keeps what is finished; stop() saves it where a checkpoint is
      // possible.
      if (cancel_.cancelled()) return stop();
      const Entry& e = entries_[i];
      const auto node = static_cast<std::uint32_t>(e.id);
      if (done_.contains(node)) continue;
      scan_message(e);
      if (cancel_.cancelled()) return stop();  // a message cut short stays to do
      // Entered only after the message was scanned to its end, since a resumed run passes over
      // whatever is in this set.
      done_.insert(node);
      if (marker_) marker_->message_done();
      const auto now = Clock::now();
      // Progress goes out when more than 150 ms have passed since the last event, and after the
      // last entry, so that small messages do not flood the receiver.
      if (now - last_progress > std::chrono::milliseconds(150) || i + 1 == total) {
        send_(ScanProgress{i + 1, total});
        if (progress_)
          progress_(std::to_string(i + 1) + " of " + std::to_string(total) + " messages",
                    total ? std::optional<double>(static_cast<double>(i + 1) / static_cast<double>(total))
                          : std::nullopt);
        // What the scan has done so far, for its stop line should it be cut.
        if (rq_.custody)
          rq_.custody->job_progress(rq_.generation, integrity::kActionThreatScanBegin,
                                    "messages=" + std::to_string(i + 1) + "/" + std::to_string(total));
        last_progress = now;
      }
      if (now - last_checkpoint > checkpoint_interval_) {
        if (store && fingerprint_) {
          const auto t0 = Clock::now();
          save_partial();
          const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
          // Waits at least ten times as long as the save took: a save of 3 seconds puts the next
          // one at least 30 seconds away, and so saving stays a small part of the run. The
          // requested interval remains the lower bound.
          checkpoint_interval_ = std::max(rq_.checkpoint_interval, took * 10);
        }
        // Read again after saving, so the time the save took does not count towards the next
        // interval.
        last_checkpoint = Clock::now();
      }
    }
    if (store && fingerprint_) {
      // Saved before the results are moved into the event below. A failed save is only printed,
      // and the finished result is still sent.
      if (auto ok = checkpoints::checkpoint_threat_scan(rq_.evidence_path, *fingerprint_, done_nodes(), results_); !ok)
        std::fprintf(stderr, "threat result not saved: %s\n", ok.error().text.c_str());
    }
    send_(ScanDone{std::move(results_)});
  }

 private:
  // These references stay valid because run_threat_scan makes the object, runs it and drops it
  // within one call.
  const ThreatScanRequest& rq_;
  const ScanEventSink& send_;
  const platform::CancelFlag& cancel_;
  const ScanProgressText& progress_;
  std::chrono::milliseconds checkpoint_interval_;
  // Empty when no descriptor came with the request or the fingerprint failed; the saving steps
  // test it first.
  std::optional<checkpoints::EvidenceFingerprint> fingerprint_;
  evidence::EvidenceSource* source_ = nullptr;
  std::vector<Entry> entries_;
  // Skips found while listing, held apart until a saved result has been merged.
  std::vector<ScanSkip> folder_skips_;
  std::vector<std::string> sample_addresses_, sample_names_;
  // Ids of finished messages, from the checkpoint and from this run.
  std::unordered_set<std::uint32_t> done_;
  ThreatScanResults results_;
  mail_headers::InternalDomains domains_;
  std::optional<ResumeMarker> marker_;
  std::vector<std::uint8_t> buffer_;

  // Sorted because the set has no order of its own; the same ids then give the same list each
  // time.
  std::vector<std::uint32_t> done_nodes() const {
    std::vector<std::uint32_t> v(done_.begin(), done_.end());
    std::sort(v.begin(), v.end());
    return v;
  }

  // Needs fingerprint_ to hold a value; both callers test that first.
  void save_partial() {
    auto c = checkpoints::threat_checkpoint_from_scan(rq_.evidence_path, *fingerprint_, done_nodes(), results_);
    if (auto ok = checkpoints::save_threat_checkpoint(c); !ok)
      std::fprintf(stderr, "threat checkpoint not saved: %s\n", ok.error().text.c_str());
  }

  // Cancelled: what is done is kept for the next start; no Done is sent.
  void stop() {
    if (rq_.scope == ScanScope::WholeArchive && fingerprint_) save_partial();
  }

  // A folder skip has node id 0 and no attachment id. Its file name is the fixed kEntireFolder,
  // the mark by which drop_folder_skips finds it again.
  void folder_skip(const std::string& folder, std::string reason) {
    folder_skips_.push_back({folder, 0, std::string(kEntireFolder), std::move(reason), std::nullopt});
  }

  // Pass 1: only (node id, label) of every message, and a skip for every
  // folder, or part of one, that was not read.
  void list_messages() {
    // The scope decides how labels are built below and whether senders are sampled while listing.
    const bool store = rq_.scope == ScanScope::WholeArchive;
    const evidence::SourceTop& top = source_->top_folder();
    if (top.not_read)
      folder_skip(top.name, fill(kSubfoldersNotRead, "error", *top.not_read));
    const auto& folders = source_->folders();
    for (std::size_t f = 0; f < folders.size(); ++f) {
      if (cancel_.cancelled()) return;
      const evidence::SourceFolder& folder = folders[f];
      if (folder.first_listing) continue;  // listed twice: its messages once
      // A folder that was only partly read gets its skip, and the rows it can still give are
      // listed all the same.
      if (folder.not_read)
        folder_skip(folder.name, fill(kFolderNotRead, "error", *folder.not_read));
      auto rows = source_->rows(f);
      // Summed over all batches, so a folder gets one skip with the total and not one per batch.
      std::uint64_t unreadable = 0;
      for (;;) {
        evidence::SourceRowBatch b = rows->next(1500);
        unreadable += b.unreadable;
        // The skip does not leave the loop; only the batch's done flag does.
        if (b.not_read)
          folder_skip(folder.name, fill(kContentsNotRead, "error", *b.not_read));
        for (auto& r : b.rows) {
          std::string label;
          if (store) {
            label = folder.name + " / " + r.subject;
          } else {
            // A path comes first, with the subject after " - " when there is one; without a path
            // the subject stands alone.
            label = r.rel_path.empty() ? r.subject : r.rel_path;
            if (!r.rel_path.empty() && !r.subject_missing && !r.subject.empty()) label += " - " + r.subject;
          }
          if (store && entries_.size() < kInternalDomainSample) {
            // The owner's domains from the contents table's sender columns,
            // so no message is opened for them (a resumed scan opens none of
            // the messages it already handled).
            std::string address = r.smtp_address.value_or("");
            // The plain e-mail address column is used only when it holds an "@"; otherwise the
            // address stays empty.
            if (address.empty() && r.sender_email_address.find('@') != std::string::npos)
              address = r.sender_email_address;
            // An empty address is pushed too: addresses and names are parallel lists, and leaving
            // one out would pair later names with the wrong address.
            sample_addresses_.push_back(std::move(address));
            sample_names_.push_back(r.sent_representing_name.empty() ? r.sender : r.sent_representing_name);
          }
          entries_.push_back({r.id, std::move(label)});
        }
        // Tested after the rows are taken, so those of the last batch are kept.
        if (b.done) break;
      }
      if (unreadable)
        folder_skip(folder.name, fill(kRowsNotRead, "n", std::to_string(unreadable)));
    }
  }

  // An archive's senders were collected while listing; for the other scope the first messages are
  // opened for their properties.
  void sample_internal_domains() {
    if (rq_.scope == ScanScope::WholeArchive) {
      domains_ = mail_headers::infer_internal_domains(sample_addresses_, sample_names_);
      return;
    }
    std::vector<std::string> addresses, names;
    const std::size_t n = std::min(entries_.size(), kInternalDomainSample);
    for (std::size_t i = 0; i < n; ++i) {
      if (cancel_.cancelled()) return;
      auto m = source_->open_message_listing(entries_[i].id);
      // A message that does not open is merely left out of the sample; scan_message opens it again
      // and records the skip.
      if (!m) continue;
      addresses.push_back(sender_address(m->props));
      names.push_back(text_of(m->props, prop::kSenderName));
    }
    domains_ = mail_headers::infer_internal_domains(addresses, names);
  }

  void add_skip(const Entry& e, std::string filename, std::string reason, std::optional<std::uint32_t> aid) {
    // Without an attachment id the skip concerns the message as a whole or its body.
    results_.skips.push_back({e.label, static_cast<std::uint32_t>(e.id), std::move(filename), std::move(reason), aid});
  }
  void add_findings(const Entry& e, const std::string& filename, std::vector<ThreatFindingItem> items,
                    std::optional<std::uint32_t> aid) {
    for (auto& item : items)
      results_.findings.push_back({e.label, static_cast<std::uint32_t>(e.id), filename, std::move(item), aid});
  }

  // Works in a fixed order: headers, HTML body, then attachments. A part that fails leaves a skip
  // and the next part still runs; only a message that cannot be opened ends it early.
  void scan_message(const Entry& e) {
    auto m = source_->open_message_listing(e.id);
    if (!m) {
      add_skip(e, "", std::string(kMessageNotRead), std::nullopt);
      return;
    }
    const bodies::MessagePropertySource& p = m->props;
    // Headers, then the HTML body: the message's own findings.
    std::vector<ThreatFindingItem> own;
    const std::string headers = text_of(p, prop::kTransportMessageHeaders);
    const std::string address = sender_address(p);
    // An address alone is enough for the analysis, so a message without transport headers is still
    // checked and counted.
    if (!headers.empty() || !address.empty()) {
      const std::string name = text_of(p, prop::kSenderName);
      for (const auto& s : mail_headers::analyze_message_headers({headers, name, address, "", address}, domains_))
        own.push_back(from_stored(s));
      ++results_.headers_examined;
    }
    if (rq_.engines.body) {
      const std::string html = html_body_text(p);
      if (!html.empty()) {
        // The guard turns a failed body check into an error text, so the message's attachments are
        // still examined.
        auto body = office_threat::guarded_parse("HTML body", [&] { return rq_.engines.body(html); });
        if (body) {
          // Asked before the findings are moved into own, since the answer picks which of the two
          // counters goes up.
          const bool partial = std::any_of(body->begin(), body->end(), threat_findings::is_partial_finding);
          for (auto& f : *body) own.push_back(std::move(f));
          ++(partial ? results_.bodies_partly : results_.bodies_examined);
        } else {
          add_skip(e, std::string(kMessageFile), body.error(), std::nullopt);
        }
      }
    }
    // Added in one go before the attachments, so a message's own findings stand ahead of theirs in
    // the result.
    add_findings(e, std::string(kMessageFile), std::move(own), std::nullopt);
    if (m->attachments_not_read)
      add_skip(e, "", fill(kAttachmentTableNotRead, "error", *m->attachments_not_read), std::nullopt);
    for (std::size_t i = 0; i < m->attachments.size(); ++i) {
      // Returning here leaves the message unfinished; run() tests the flag again and does not mark
      // it done.
      if (cancel_.cancelled()) return;
      scan_attachment(e, i, m->attachments[i]);
    }
  }

  // The attachment's outcome into the results: its findings, and its state
  // counted (a skip per reason when it was not examined).
  void record_attachment(const Entry& e, const std::string& name, AttachmentOutcome o,
                         std::optional<std::uint32_t> aid) {
    switch (o.state) {
      case AttachmentState::Examined: ++results_.examined; break;
      case AttachmentState::Partly: ++results_.partly_examined; break;
      case AttachmentState::NotExamined:
        // An attachment without a check that ran raises no counter; it shows in the skips, once
        // for each reason.
        for (auto& why : o.not_examined) add_skip(e, name, std::move(why), aid);
        break;
    }
    // Done for all three states, because an attachment that was not examined can still have
    // findings about its name.
    add_findings(e, name, std::move(o.findings), aid);
  }
  void not_examined(const Entry& e, const std::string& name, std::string why, std::optional<std::uint32_t> aid) {
    AttachmentOutcome o;
    // The name can be judged without the bytes, so a misleading one is reported even when the
    // content was out of reach.
    o.findings = attachment_name_findings(name);
    o.not_examined.push_back(std::move(why));
    record_attachment(e, name, std::move(o), aid);
  }

  void scan_attachment(const Entry& e, std::size_t index, const reading_pane::SourceAttachment& listed) {
    // An archive's attachments go by their stored id, others by their place in the list. The
    // second, unnamed attachment of a loose message has id 1 and is shown as "attachment 2".
    const std::uint32_t aid =
        rq_.scope == ScanScope::WholeArchive ? listed.attachment_id : static_cast<std::uint32_t>(index);
    const std::string listed_name = listed.name.empty() ? "attachment " + std::to_string(index + 1) : listed.name;
    // Tested before the content is opened, so nothing of the marked attachment is read. With no
    // marker left behind the comparison is false.
    if (marker_ && marker_->left_behind() == MarkedAttachment{static_cast<std::uint32_t>(e.id), aid})
      return not_examined(e, listed_name, std::string(kStoppedBefore), aid);
    auto content = attachments_feature::open_attachment_content(*source_, e.id, index, listed.name);
    if (!content) return not_examined(e, listed_name, fill(kAttachmentNotRead, "error", content.error()), aid);
    // A reference or a link holds no bytes of its own: nothing could be
    // examined, and it is said.
    if (content->kind == attachments_feature::ContentKind::NoBytes)
      return not_examined(e, listed_name,
                          std::string(listed.method == 5 ? kEmbeddedMessage : kNoBytes),  // 5: an attached message
                          aid);
    // From here on the name is the one the opened content gives, not the listed one.
    const std::string name = content->file_name;
    // One buffer for every attachment of the scan (at most 64 MiB), so
    // large attachments are not copied again and again while it grows.
    std::vector<std::uint8_t>& bytes = buffer_;
    // Clearing keeps the memory already held, so the next attachment can reuse it.
    bytes.clear();
    // The declared size is only a hint from the evidence; capping it keeps a huge number from
    // reserving more than the scan limit.
    if (content->declared_size) bytes.reserve(std::min<std::uint64_t>(*content->declared_size, kAttachmentScanLimit));
    std::uint64_t size = 0;
    bool over = false;
    for (;;) {
      // Nothing is recorded for an attachment cut off here: its message stays undone and is
      // scanned again as a whole.
      if (cancel_.cancelled()) return;
      auto block = content->next();
      // A read that fails midway discards what came before it; no check runs on a shortened
      // attachment.
      if (!block)
        return not_examined(e, name, fill(kAttachmentNotRead, "error", evidence::evidence_error_text(block.error())),
                            aid);
      // An empty block marks the end of the content.
      if (block->empty()) break;
      size += block->size();
      // Once the total passes the limit the size only grows, so no later block is kept. An
      // attachment of exactly the limit is still examined.
      if (size > kAttachmentScanLimit) {
        // Counted to its end, never held.
        over = true;
        bytes.clear();
      } else {
        bytes.insert(bytes.end(), block->begin(), block->end());
      }
    }
    // Decided after the loop so that the reason can state the full size.
    if (over) return not_examined(e, name, fill(kAttachmentTooLarge, "n", std::to_string(size)), aid);
    // Written just before the parsing and after the bytes are in memory, so the marker names the
    // attachment whose checks are running, not one still being read.
    if (marker_) marker_->reading({static_cast<std::uint32_t>(e.id), aid});
    record_attachment(e, name, examine_attachment(name, bytes, rq_.engines), aid);
  }
};

}  // namespace

void drop_folder_skips(std::vector<ScanSkip>& skips) {
  // Matches by the fixed file name alone; skips of messages and attachments stay.
  std::erase_if(skips, [](const ScanSkip& s) { return s.filename == kEntireFolder; });
}

// A body stored as text is returned as it is; one stored as bytes is decoded with the message's
// code page. An empty result stands for a missing or empty body. The message context rows use this
// function too.
std::string html_body_text(const bodies::MessagePropertySource& props) {
  if (const std::string* t = props.text(prop::kHtml)) return *t;
  const std::vector<std::uint8_t>* b = props.bytes(prop::kHtml);
  if (!b || b->empty()) return {};
  std::optional<std::uint32_t> cp;
  // A code page of another type, or one that is zero or negative, is left out and the decoder gets
  // none.
  if (const bodies::MessageProperty* c = props.find(prop::kInternetCodepage);
      c && c->kind == bodies::MessagePropertyKind::Integer32 && c->integer > 0)
    cp = static_cast<std::uint32_t>(c->integer);
  return html_threat::html_body_text(*b, cp);
}

// Runs the whole scan on the calling thread and returns when it has ended; the outcome arrives
// only through send.
void run_threat_scan(const ThreatScanRequest& request, const ScanEventSink& send, const platform::CancelFlag& cancel,
                     const ScanProgressText& progress) {
  Scan(request, send, cancel, progress).run();
}

platform::Job<ThreatScanEvent> start_threat_scan(shell::JobBoard& board, ThreatScanRequest request,
                                                 std::function<void()> repaint) {
  return board.start<ThreatScanEvent>(
      std::string(kFeature), std::string(kScanJobName), request.generation,
      [request = std::move(request), repaint = std::move(repaint)](auto& tx, const platform::CancelFlag& cancel,
                                                                   const shell::JobProgress& jp) {
        // Both callbacks capture by reference, which holds because run_threat_scan returns before
        // tx, jp and repaint go out of scope. The event is sent before the repaint, so the next
        // frame can find it.
        const ScanEventSink send = [&](ThreatScanEvent ev) {
          tx.send(std::move(ev));
          if (repaint) repaint();
        };
        const ScanProgressText progress = [&](std::string text, std::optional<double> fraction) {
          jp.set(std::move(text), fraction);
        };
        run_threat_scan(request, send, cancel, progress);
      });
}

}  // namespace halvoren::threats
