/*
 * Builds cleaned PST copies, either one per source or one combined file holding several sources.
 * Each source is opened and walked from its root, its folders are sorted into planned and skipped
 * ones, and the planned messages are then streamed into a PstWriter. Attachments are hashed,
 * scanned and judged against the policy on the way; a removed one is replaced by a text notice and
 * a ledger row. Anything that cannot be read or reproduced in full ends the build with an error
 * text instead of a partial result. A CleanedSourceSummary per source collects the counts and
 * removals that write_sanitize_report receives at the end.
 */
#include "src/cleaned_copy/builder.hpp"

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/platform/utf.hpp"
#include "src/bodies/eml.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/export/pst_export.hpp"

namespace halvoren::cleaned_copy {

namespace fs = std::filesystem;

// A file that fails to open does not fail here: the error text is kept and returned when open() is
// called, so a list of sources can be built first and the failure reported for the one source it
// concerns.
CleanedSource open_cleaned_source(const fs::path& path) {
  auto file = evidence::EvidenceFile::open(path);
  if (!file) {
    const std::string text = evidence::evidence_error_text(file.error());
    return {path, [text]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
              return std::unexpected(
                  evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", text}}));
            }};
  }
  // Shared because the store is opened later, from inside the returned callback; the captured
  // pointer keeps the file alive for as long as the CleanedSource or a copy of it exists.
  std::shared_ptr<const evidence::EvidenceFile> shared = *file;
  return {path, [shared] { return evidence::open_store_source([shared] { return browser::open_pst_store(*shared); }); }};
}

// Counts planned folders only, so the progress total leaves out the messages of skipped folders.
std::uint64_t FolderPlan::message_total() const {
  std::uint64_t n = 0;
  for (const auto& f : folders) n += f.messages.size();
  return n;
}

namespace {

// Compared with the low five bits of a folder id, which hold the node type in a PST: 0x8023 & 0x1F
// is 0x03 and matches, 0x8022 gives 0x02 and does not.
constexpr std::uint32_t kSearchFolderType = 0x03;
constexpr std::int32_t kMsgFlagHasAttach = 0x10;
// Attachments up to this size are held for the writer once read; larger
// ones (and any past the per-message budget) are read again as it writes.
constexpr std::uint64_t kHoldWhole = 4ull << 20;
// With both limits, eight attachments of 4 MiB fill the 32 MiB of one message exactly; a ninth is
// read again while writing.
constexpr std::uint64_t kHoldPerMessage = 32ull << 20;

// What became of a walked folder. Children look at their parent's place: Skipped passes its reason
// down, Repeat passes itself down without being listed, and Top or Planned lets the child be
// planned.
enum class Place : std::uint8_t { Top, Planned, Skipped, Repeat };
// `plan` is an index into FolderPlan::folders and has meaning only for Planned; `reason` is filled
// only for Skipped.
struct Placement {
  Place place = Place::Skipped;
  std::size_t plan = 0;
  std::string reason;
};

}  // namespace

// Needs `folders` in walk order, parents before children, with rows[i] belonging to folders[i].
// One pass is enough because a folder's fate depends only on itself and on its parent, which is
// already placed. The resulting plan keeps that order, so a planned parent has a lower index than
// its children.
std::expected<FolderPlan, std::string> plan_cleaned_folders(const evidence::SourceTop& top,
                                                            const std::vector<evidence::SourceFolder>& folders,
                                                            std::vector<std::vector<PlannedRow>> rows) {
  // Without a real top folder there is nothing to tell the user's folders from the store's own, so
  // the plan is refused rather than falling back to the root.
  if (top.from_root || top.id == 0)
    return std::unexpected(fmt::format("Locate the top of the data file: {}. No cleaned copy produced.",
                                       top.not_read.value_or("the store names no top folder that opens")));
  FolderPlan plan;
  std::vector<Placement> placed(folders.size());
  // Planned folders are named from below the top of the data file.
  std::string top_prefix;
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders[i].id == top.id) {
      top_prefix = evidence::folder_path_in(folders, i) + "/";
      break;
    }
  std::vector<std::size_t> parent_stack;  // walk indices by depth
  bool found = false;
  rows.resize(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    const auto& f = folders[i];
    // Cuts the stack back to the ancestors of this depth. For depths 0, 1, 2, 1 the fourth folder
    // leaves one entry, index 0, which is its parent.
    parent_stack.resize(std::min(parent_stack.size(), f.depth));
    // No parent for a folder at depth 0, nor when the stack is shorter than the depth, which means
    // a level is missing from the walk.
    const std::optional<std::size_t> parent =
        f.depth > 0 && parent_stack.size() == f.depth ? std::optional(parent_stack.back()) : std::nullopt;
    parent_stack.push_back(i);
    Placement& p = placed[i];
    // Tested before the parent's place: the folders above the top are themselves Skipped, and the
    // top would otherwise inherit their reason and nothing below it would be planned.
    if (f.id == top.id && !found) {
      p.place = Place::Top;
      found = true;
      continue;
    }
    // A folder already listed elsewhere, and everything under it, is left out of both lists, so
    // its messages are neither copied twice nor counted as skipped.
    if (f.first_listing || (parent && placed[*parent].place == Place::Repeat)) {
      p.place = Place::Repeat;
      continue;
    }
    // The order decides the reason given: an inherited one wins over the search folder test, so a
    // search folder inside a skipped branch reports why the branch was skipped.
    if (!parent) {
      p.reason = kOutsideTopReason;
    } else if (placed[*parent].place == Place::Skipped) {
      p.reason = placed[*parent].reason;
    } else if ((f.id & 0x1F) == kSearchFolderType) {
      p.reason = kSearchFolderReason;
    } else {
      p.place = Place::Planned;
      p.plan = plan.folders.size();
      PlannedFolder pf;
      // Left empty for direct children of the top; SourceCopy::run puts those under the folder its
      // caller passes in, or at the writer's own top level.
      if (placed[*parent].place == Place::Planned) pf.parent = placed[*parent].plan;
      pf.display_name = f.name;
      pf.path = evidence::folder_path_in(folders, i);
      // Makes the path relative to the top: with the prefix "Root/Top/", "Root/Top/Inbox" becomes
      // "Inbox". This path appears in labels and error texts.
      if (pf.path.starts_with(top_prefix)) pf.path.erase(0, top_prefix.size());
      pf.node_id = f.id;
      pf.messages = std::move(rows[i]);
      plan.folders.push_back(std::move(pf));
      continue;
    }
    // Reached only by the three branches that set a reason; the row count tells the reader how
    // many messages stay behind.
    plan.skipped.push_back({evidence::folder_path_in(folders, i), p.reason, rows[i].size()});
  }
  if (!found)
    return std::unexpected(std::string(
        "The top of the data file is not reachable from the store root; the source's folder hierarchy cannot be "
        "reproduced. No cleaned copy produced."));
  return plan;
}

// Checks the copy and both of its side files before anything is written, so that a leftover ledger
// or report blocks the build as much as a leftover PST does.
std::expected<void, std::string> refuse_existing_outputs(const fs::path& output) {
  for (const fs::path& p : {output, side_file_path(output, kLedgerSuffix), side_file_path(output, kReportSuffix)}) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as existing. A path whose
    // state cannot be determined, for instance for lack of permission, is refused too.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory))
      return std::unexpected(fmt::format("Refusing to replace existing file: {}", platform::sanitize_utf8(p.string())));
  }
  return {};
}

namespace {

// The plan holds only ids, subjects and folder data; messages and attachments are still read
// through `source`, so the two travel together.
struct Walked {
  std::unique_ptr<evidence::EvidenceSource> source;
  FolderPlan plan;
};

// Opens the source, walks it from the root and plans its folders. The
// error texts are the one-to-one copy's; `combined` gives the combined
// copy's wording of a walk that missed something.
std::expected<Walked, std::string> walk_and_plan(const CleanedSource& cs, const platform::CancelFlag& cancel,
                                                 bool combined) {
  const std::string path_text = platform::sanitize_utf8(cs.path.string());
  auto src = cs.open();
  if (!src)
    return std::unexpected((combined ? path_text + ": " : std::string("Open source: ")) +
                           evidence::evidence_error_text(src.error()));
  evidence::EvidenceSource& s = **src;
  const auto& folders = s.folders_from(evidence::WalkFrom::Root);
  // Indexed like `folders`; the walk reports each message with its folder's index, and
  // plan_cleaned_folders relies on the same pairing.
  std::vector<std::vector<PlannedRow>> rows(folders.size());
  const evidence::WalkSummary walk = evidence::walk_messages(
      s,
      [&](std::size_t folder, const evidence::SourceRow& row) {
        if (folder < rows.size()) rows[folder].push_back({row.id, row.subject});
      },
      cancel, evidence::WalkFrom::Root);
  // Checked before completeness, because a cancelled walk would otherwise be reported as an
  // incomplete archive.
  if (walk.cancelled) return std::unexpected(std::string("Cancelled"));
  std::vector<std::string> notes = walk.notes;
  if (auto why = s.root_not_read()) notes.insert(notes.begin(), "root folder: " + *why);
  // One unread item or one note is enough to stop: a copy made from a partial walk would lack
  // messages without saying so. When items were missed without a note, their count serves as the
  // text.
  if (walk.not_read > 0 || !notes.empty()) {
    if (notes.empty()) notes.push_back(fmt::format("{} item(s) not read", walk.not_read));
    std::string joined;
    // Notes "a" and "b" become "a; b" on one line for the combined copy and two separate lines for
    // the single one.
    for (const auto& n : notes) joined += (joined.empty() ? "" : combined ? "; " : "\n") + n;
    if (combined)
      return std::unexpected(fmt::format("{}: enumeration incomplete: {}. No combined copy produced.",
                                         path_text, joined));
    return std::unexpected("Archive enumeration incomplete; no cleaned copy produced:\n" + joined);
  }
  auto plan = plan_cleaned_folders(s.top_folder(), folders, std::move(rows));
  if (!plan) return std::unexpected(combined ? path_text + ": " + plan.error() : plan.error());
  return Walked{std::move(*src), std::move(*plan)};
}

// Returns 0 for a missing property and for one of another type, so callers cannot tell these from
// a stored 0.
std::uint32_t int_prop(const bodies::MessagePropertySource& p, std::uint16_t id) {
  const bodies::MessageProperty* v = p.find(id);
  return v && v->kind == bodies::MessagePropertyKind::Integer32 ? static_cast<std::uint32_t>(v->integer) : 0;
}

// The writer's record of a source message: everything the export writes
// (class, recipients with Bcc, times) and the flags and importance.
writer::MessageSpec copy_record(const reading_pane::MessageSource& m) {
  writer::MessageSpec spec = exports::message_spec_of(bodies::gather_export_message(m.props), m);
  // Emptied because copy_message fills the list itself, with what copy_attachment decides for each
  // one.
  spec.attachments.clear();
  // Flags of 0 or none at all leave the value that message_spec_of set.
  if (const std::uint32_t flags = int_prop(m.props, mapi::prop::kMessageFlags)) spec.message_flags = flags;
  // Looked up directly rather than through int_prop, since 0 is a valid importance (low) and must
  // be carried over, while a missing one must leave the spec untouched.
  if (const auto* imp = m.props.find(mapi::prop::kImportance);
      imp && imp->kind == bodies::MessagePropertyKind::Integer32)
    spec.importance = static_cast<std::uint32_t>(imp->integer);
  return spec;
}

// Copies the planned folders of one source into the writer.
class SourceCopy {
 public:
  // Keeps references to everything but the callback, so the source, policy, cancel flag and writer
  // must outlive this object.
  SourceCopy(evidence::EvidenceSource& source, const CleanedSource& cs, const SanitizePolicy& policy,
             const platform::CancelFlag& cancel, writer::PstWriter& w, std::function<void(std::uint64_t)> after)
      : source_(source), cs_(cs), policy_(policy), cancel_(cancel), w_(w), after_(std::move(after)) {}

  // Stops at the first error and leaves `sum` with the counts so far; both callers then return
  // without using it. `under` is the folder that receives the top's direct children, or empty for
  // the writer's top level.
  std::expected<void, std::string> run(const FolderPlan& plan, std::optional<writer::FolderId> under,
                                       CleanedSourceSummary& sum) {
    // Taken once, so that every removal from this source carries the same time.
    removed_utc_ = utc_millis_now();
    std::vector<writer::FolderId> made;
    made.reserve(plan.folders.size());
    for (const auto& f : plan.folders) {
      if (cancel_.cancelled()) return std::unexpected(std::string("Cancelled"));
      // `made` runs parallel to plan.folders, and a parent is planned before its children, so
      // made[*f.parent] is already filled.
      writer::FolderSpec spec{f.display_name, f.parent ? std::optional(made[*f.parent]) : under};
      auto id = w_.add_folder(spec);
      if (!id) return std::unexpected(fmt::format("Create folder {}: {}", f.path, id.error().message()));
      made.push_back(*id);
      for (const auto& row : f.messages) {
        if (auto r = copy_message(f, row, *id, sum); !r) return r;
        ++sum.messages_written;
        after_(sum.messages_written);
      }
    }
    return {};
  }

 private:
  // Reads everything the message needs before handing it to the writer; recipients or attachments
  // that cannot be listed end the whole copy instead of producing a thinner message.
  std::expected<void, std::string> copy_message(const PlannedFolder& f, const PlannedRow& row,
                                                writer::FolderId folder, CleanedSourceSummary& sum) {
    if (cancel_.cancelled()) return std::unexpected(std::string("Cancelled"));
    const std::string label = f.path + " / " + row.subject;
    auto m = source_.open_message_listing(row.id);
    if (!m)
      return std::unexpected(fmt::format("Cannot preserve {}: {}. No cleaned copy produced.", label,
                                         evidence::evidence_error_text(m.error())));
    if (m->recipients_not_read)
      return std::unexpected(fmt::format("Cannot preserve {}: recipients not read: {}. No cleaned copy produced.",
                                         label, *m->recipients_not_read));
    // The second test catches a table that is lost without an error: the message says it has
    // attachments, yet the list is empty.
    if (m->attachments_not_read ||
        (m->attachments.empty() && (int_prop(m->props, mapi::prop::kMessageFlags) & kMsgFlagHasAttach)))
      return std::unexpected(
          fmt::format("{}: attachment flag set but table unavailable. No cleaned copy produced.", label));
    writer::MessageSpec spec = copy_record(*m);
    // Starts again at 0 for each message, as the hold budget is per message.
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < m->attachments.size(); ++i) {
      if (cancel_.cancelled()) return std::unexpected(std::string("Cancelled"));
      auto a = copy_attachment(label, row, i, m->attachments[i], held, sum);
      if (!a) return std::unexpected(a.error());
      spec.attachments.push_back(std::move(*a));
    }
    if (auto r = w_.add_message(folder, spec); !r)
      return std::unexpected(fmt::format("write message {}: {}", label, r.error().message()));
    return {};
  }

  // Returns either the attachment or the notice that takes its place. `held` is the message's
  // running total of bytes kept in memory and grows only when an attachment is kept whole.
  std::expected<writer::AttachmentSpec, std::string> copy_attachment(const std::string& label, const PlannedRow& row,
                                                                     std::size_t index,
                                                                     const reading_pane::SourceAttachment& listed,
                                                                     std::uint64_t& held,
                                                                     CleanedSourceSummary& sum) {
    const auto not_faithful = [&] {
      return std::unexpected(fmt::format(
          "{}: embedded-message or reference attachment cannot be preserved faithfully by cleaned-PST export. No "
          "cleaned copy produced.",
          label));
    };
    const auto method = listed.method;
    // Refuses by the listed method before opening anything. The opened stream is tested again
    // below, because it may report a method or an embedded message that the listing did not.
    if (method && *method != 1 && *method != 6 && *method != 0) return not_faithful();
    auto stream = source_.open_attachment(row.id, index);
    if (!stream)
      return std::unexpected(
          fmt::format("{}: read attachment: {}", label, evidence::evidence_error_text(stream.error())));
    if (stream->is_message || !stream->next ||
        (stream->method && *stream->method != 1 && *stream->method != 6 && *stream->method != 0))
      return not_faithful();
    const std::string name = stream->name.empty() ? listed.name : stream->name;
    // One pass: hashed whole, held whole while it fits the scanners' cap.
    integrity::Sha256 hash;
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    bool whole = true;
    for (;;) {
      auto block = stream->next();
      if (!block)
        return std::unexpected(
            fmt::format("{}: read attachment: {}", label, evidence::evidence_error_text(block.error())));
      // An empty block marks the end of the stream, so an attachment without content leaves the
      // loop with size 0 and is scanned as empty bytes.
      if (block->empty()) break;
      hash.update(std::span<const std::uint8_t>(*block));
      size += block->size();
      if (whole && size <= evidence::kAttachmentBytesInMemory) {
        bytes.insert(bytes.end(), block->begin(), block->end());
      } else if (whole) {
        // Past the cap the buffer is given up for good, and swapping with an empty vector releases
        // its memory, which clear() would not. Hashing and counting go on, so the ledger still
        // gets the full size and digest.
        whole = false;
        std::vector<std::uint8_t>().swap(bytes);
      }
    }
    // An attachment over the cap is not scanned; it gets a default verdict, so the removal
    // decision has no findings from its bytes to go on.
    const AttachmentVerdict verdict =
        whole ? scan_attachment_verdict(name, Bytes(bytes.data(), bytes.size())) : AttachmentVerdict{};
    const RemovalDecision decision = decide_removal(name, verdict, policy_);
    ++sum.attachments_seen;
    // Counted whether the attachment is then removed or kept; not_examined_kept below counts only
    // those that end up in the copy.
    if (!verdict.examined) ++sum.not_examined;
    writer::AttachmentSpec out;
    if (decision.remove) {
      RemovalRow r;
      r.source_pst = cs_.path;
      r.message_label = label;
      r.source_node_id = static_cast<std::uint32_t>(row.id);
      r.filename = name;
      r.size_bytes = size;
      r.sha256 = hash.finish_hex();
      r.rule = decision.rule;
      r.severity = highest_severity(verdict.findings);
      r.detail = decision.detail;
      r.removed_utc = removed_utc_;
      const std::string notice = removal_notice_text(r);
      // "invoice.exe" leaves "invoice.exe.REMOVED.txt" in its place, so the message keeps the same
      // number of attachments in the same order.
      out.file_name = std::string(file_name_part(name)) + ".REMOVED.txt";
      out.data.assign(notice.begin(), notice.end());
      sum.removals.push_back(std::move(r));
      ++sum.removed;
      return out;
    }
    if (!verdict.examined) ++sum.not_examined_kept;
    out.file_name = name;
    // All three must hold. A scanned attachment of 5 MiB is over the single limit, so its buffer
    // is dropped on return and the content comes from the callback below.
    if (whole && size <= kHoldWhole && held + size <= kHoldPerMessage) {
      held += size;
      out.data = std::move(bytes);
      return out;
    }
    // Read again, block by block, as the writer takes it.
    auto again = std::make_shared<std::optional<evidence::ByteBlocks>>();
    // Captured as a plain pointer and by value because the callback outlives this call; it may be
    // used only while the source is open, which for a combined copy ends with that source's pass
    // of the loop.
    evidence::EvidenceSource* src = &source_;
    const std::uint64_t id = row.id;
    // Opens the attachment on the first call, then returns one block per call. The position sits
    // behind a shared pointer, so copies of the callback continue the same read rather than
    // starting their own; it cannot be rewound.
    out.source = [again, src, id, index]() -> writer::IoResult<writer::Bytes> {
      if (!*again) {
        auto s = src->open_attachment(id, index);
        if (!s)
          return std::unexpected(ndb::IoError(ndb::IoErrorKind::InvalidData, evidence::evidence_error_text(s.error())));
        *again = std::move(s->next);
      }
      auto b = (**again)();
      if (!b) return std::unexpected(ndb::IoError(ndb::IoErrorKind::InvalidData, evidence::evidence_error_text(b.error())));
      return std::move(*b);
    };
    return out;
  }

  evidence::EvidenceSource& source_;
  const CleanedSource& cs_;
  const SanitizePolicy& policy_;
  const platform::CancelFlag& cancel_;
  writer::PstWriter& w_;
  std::function<void(std::uint64_t)> after_;
  std::string removed_utc_;
};

// The status callback is optional, and calling an empty std::function would throw.
void send(const StatusFn& status, const std::string& line) {
  if (status) status(line);
}

}  // namespace

// Source 1, "mail.pst", becomes "0001 - mail.pst". The number keeps two sources with the same file
// name apart and the folders in the chosen order. A path without a file name is used whole.
std::string combined_top_folder_name(std::size_t number, const fs::path& source) {
  const fs::path name = source.filename();
  return fmt::format("{:04} - {}", number, platform::sanitize_utf8(name.empty() ? source.string() : name.string()));
}

// `position` counts from 0 and is shown from 1. The source is walked and planned before the output
// is checked and the writer made, so an unreadable source fails without reaching the output.
std::expected<CleanedCopyResult, std::string> build_sanitized_copy_single(const CleanedSource& source,
                                                                          const SanitizePolicy& policy,
                                                                          const fs::path& output,
                                                                          const platform::CancelFlag& cancel,
                                                                          std::size_t position, std::size_t count,
                                                                          const StatusFn& status) {
  const std::string path_text = platform::sanitize_utf8(source.path.string());
  auto walked = walk_and_plan(source, cancel, false);
  if (!walked) return std::unexpected(walked.error());
  if (auto r = refuse_existing_outputs(output); !r) return std::unexpected(r.error());
  writer::PstWriter w(output, writer::ReplaceMode::NeverReplace);
  CleanedSourceSummary sum;
  sum.source_path = source.path;
  sum.skipped = walked->plan.skipped;
  const std::uint64_t total = walked->plan.message_total();
  SourceCopy copy(*walked->source, source, policy, cancel, w, [&](std::uint64_t done) {
    // Reports every 25th message and the last one: 60 messages give lines at 25, 50 and 60.
    if (done == total || done % 25 == 0)
      send(status, fmt::format("Archive {} / {}: {} - {} / {} messages", position + 1, count, path_text, done, total));
  });
  if (auto r = copy.run(walked->plan, std::nullopt, sum); !r) return std::unexpected(r.error());
  std::vector<CleanedSourceSummary> sums;
  sums.push_back(std::move(sum));
  return write_sanitize_report(std::move(w), std::move(sums), policy, output, cancel);
}

// Works through the sources one after another into a single writer, with one source open at a
// time. Any source that fails ends the whole combined copy, including the sources already added.
std::expected<CleanedCopyResult, std::string> build_sanitized_copy(const std::vector<CleanedSource>& sources,
                                                                   const SanitizePolicy& policy, const fs::path& output,
                                                                   const platform::CancelFlag& cancel,
                                                                   const StatusFn& status) {
  if (sources.empty()) return std::unexpected(std::string("Choose at least one source archive"));
  if (auto r = refuse_existing_outputs(output); !r) return std::unexpected(r.error());
  writer::PstWriter w(output, writer::ReplaceMode::NeverReplace);
  std::vector<CleanedSourceSummary> sums;
  for (std::size_t k = 0; k < sources.size(); ++k) {
    const CleanedSource& cs = sources[k];
    const std::string path_text = platform::sanitize_utf8(cs.path.string());
    if (cancel.cancelled()) return std::unexpected(std::string("Cancelled"));
    send(status, fmt::format("Combining archive {} / {}: {} / {} messages", k + 1, sources.size(), 0, 0));
    auto walked = walk_and_plan(cs, cancel, true);
    // Returned as it is, since walk_and_plan already puts the path in front for a combined copy;
    // errors from copy.run below do not name the source and get it added there.
    if (!walked) return std::unexpected(walked.error());
    const std::string top_name = combined_top_folder_name(k + 1, cs.path);
    auto top = w.add_folder({top_name, std::nullopt});
    if (!top) return std::unexpected("Create source folder: " + top.error().message());
    CleanedSourceSummary sum;
    sum.source_path = cs.path;
    sum.top_folder_name = top_name;
    sum.skipped = walked->plan.skipped;
    const std::uint64_t total = walked->plan.message_total();
    SourceCopy copy(*walked->source, cs, policy, cancel, w, [&](std::uint64_t done) {
      if (done == total || done % 25 == 0)
        send(status, fmt::format("Combining archive {} / {}: {} / {} messages", k + 1, sources.size(), done, total));
    });
    // Passing *top places this source's folders under its numbered folder, so equal folder names
    // in different sources do not meet.
    if (auto r = copy.run(walked->plan, *top, sum); !r) return std::unexpected(path_text + ": " + r.error());
    sums.push_back(std::move(sum));
  }
  return write_sanitize_report(std::move(w), std::move(sums), policy, output, cancel);
}

}  // namespace halvoren::cleaned_copy
