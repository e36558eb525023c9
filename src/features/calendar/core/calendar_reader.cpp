/*
 * Reads calendar entries out of an open evidence source in two walks over the same rows: the first
 * only counts them, so that progress has a total, and the second opens each message and gathers
 * its entries. An OLM archive's calendar members are read between the two walks and share the same
 * counters. A message, member or attachment that fails adds an issue line and reading continues,
 * while cancellation drops the partial result and returns an error. build_calendar runs the
 * collection, then lends the zone, folds the copies of a meeting and sorts.
 */
#include "src/features/calendar/core/calendar_reader.hpp"

#include <unordered_set>

#include "lib/mapi/property_tags.hpp"
#include "lib/uicore/translate.hpp"
#include "src/bodies/text_util.hpp"
#include "src/calendar/appointment.hpp"
#include "src/calendar/ics.hpp"
#include "src/calendar/matching.hpp"
#include "src/calendar/olm_events.hpp"

namespace halvoren::calendar_feature {

namespace prop = mapi::prop;
using calendar::CalendarEntry;
using uicore::translatable;

void CalendarReporter::report(std::string_view stage, std::string detail, std::uint64_t done, std::uint64_t total,
                              std::uint64_t found) {
  const Clock::time_point t = now_();
  // The untranslated key is compared, so a change of language cannot look like a new stage. An
  // update inside the 100 ms is dropped, not queued, so the last count of a stage may never be
  // shown.
  if (stage == last_stage_ && t - last_ < std::chrono::milliseconds(100)) return;
  last_stage_ = std::string(stage);
  last_ = t;
  cell_.set(CalendarProgress{std::move(detail), std::string(uicore::translate(stage)), done, total, found});
  ++published_;
  if (wake_) wake_();
}

namespace {

const std::string* text_prop(const bodies::MessagePropertySource& p, std::uint16_t id) { return p.text(id); }

// The attachment's bytes up to one byte past the parser's limit (the
// parser refuses a longer one on its size alone).
std::expected<std::vector<std::uint8_t>, std::string> read_capped(evidence::AttachmentStream& a) {
  std::vector<std::uint8_t> out;
  for (;;) {
    auto block = a.next();
    if (!block) return std::unexpected(evidence::evidence_error_text(block.error()));
    if (block->empty()) break;
    // The subtraction cannot wrap, because the loop ends as soon as out passes the limit, so room
    // is at least 1 here. With out exactly at the limit and a block of 10 bytes, room is 1: one
    // byte is added and the loop ends.
    const std::size_t room = calendar::kIcsMaxBytes + 1 - out.size();
    out.insert(out.end(), block->begin(), block->begin() + static_cast<std::ptrdiff_t>(std::min(room, block->size())));
    if (out.size() > calendar::kIcsMaxBytes) break;
  }
  return out;
}

}  // namespace

bool has_file_payload(const evidence::AttachmentStream& a) {
  if (a.is_message || !a.next) return false;
  // Stored by reference (2, 3, 4) or marked as no attachment (0): no bytes.
  return !a.method || (*a.method != 0 && *a.method != 2 && *a.method != 3 && *a.method != 4);
}

bool is_calendar_attachment(std::string_view name, std::string_view mime_type) {
  // Either sign is enough. The prefix test also accepts a type with parameters, such as
  // "text/calendar; method=REQUEST".
  return bodies::ascii_lower(name).ends_with(".ics") || bodies::ascii_lower(mime_type).starts_with("text/calendar");
}

std::expected<CalendarReadResult, std::string> collect_calendar_entries(evidence::EvidenceSource& source,
                                                                        const platform::CancelFlag& cancel,
                                                                        CalendarReporter& reporter, Counts* counts) {
  const std::string cancelled = "Cancelled";
  reporter.report(translatable("Opening archive"), {}, 0, 0, 0);
  CalendarReadResult out;
  const bool olm = source.kind() == evidence::SourceKind::OlmArchive;
  calendar::CalendarNamedProperties names;
  // For an OLM archive names stays empty; it is used only for appointment items, which are read
  // from the other kinds of source.
  if (!olm) {
    auto resolved = calendar::resolve_calendar_named_properties(source.named_property_names());
    names = std::move(resolved.names);
    if (resolved.issue) out.issues.push_back(std::move(*resolved.issue));
  }

  reporter.report(translatable("Counting archive messages"), {}, 0, 0, 0);
  const auto from = evidence::WalkFrom::Root;
  std::uint64_t total = 0;
  const evidence::WalkSummary counted =
      evidence::walk_messages(source, [&](std::size_t, const evidence::SourceRow&) { ++total; }, cancel, from);
  if (counted.cancelled || cancel.cancelled()) return std::unexpected(cancelled);
  // Only the counting walk's notes are kept. The second walk covers the same source from the same
  // folder, so adding its notes as well could list them twice.
  out.issues.insert(out.issues.end(), counted.notes.begin(), counted.notes.end());

  const std::vector<evidence::SourceFolder>& folders = source.folders_from(from);
  // Folder paths from the walk's top, joined by " / " (the calendar's
  // name; the sidebar shows its last part).
  std::vector<std::string> paths(folders.size());
  std::vector<std::string> stack;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // Cuts the stack back to the folder's ancestors, which relies on parents being listed before
    // their children. With an unnamed root at depth 0, then Inbox (1), Work (2) and Sent (1), Work
    // becomes "Inbox / Work"; at Sent the stack shrinks to the root alone, giving "Sent".
    stack.resize(std::min(stack.size(), folders[i].depth));
    stack.push_back(folders[i].name);
    for (const std::string& name : stack) {
      if (name.empty()) continue;  // the root folder has no name
      paths[i] += (paths[i].empty() ? "" : " / ") + name;
    }
  }

  std::uint64_t done = 0;
  // An OLM archive's calendar members first, their series expanded up to
  // today plus 732 days.
  if (olm) {
    auto members = source.calendar_members();
    // Failing to list the members ends the whole reading, unlike a failure in a single member
    // below, which costs only that member.
    if (!members) return std::unexpected(evidence::evidence_error_text(members.error()));
    total += members->size();
    const calendar::Days horizon = calendar::day_of(calendar::now_utc()) + calendar::kOlmHorizonDays;
    for (const auto& m : *members) {
      if (cancel.cancelled()) return std::unexpected(cancelled);
      const std::string label = m.account + " / " + m.folder;
      reporter.report(translatable("Reading calendar entries"), label, done, total, out.entries.size());
      ++done;
      auto text = source.calendar_member_text(m.member);
      if (!text) {
        out.issues.push_back(m.member + ": " + evidence::evidence_error_text(text.error()));
        continue;
      }
      auto events = calendar::read_olm_calendar_events(*text, label);
      if (!events) {
        out.issues.push_back(m.member + ": " + events.error());
        continue;
      }
      calendar::append_olm_calendar_entries(out.entries, std::move(*events), m.member, horizon);
    }
  }
  std::unordered_set<std::uint64_t> visited;
  // The visitor returns nothing and so cannot end the walk itself. Once this is set, the remaining
  // rows return at once and the check after the walk reports the cancellation.
  bool stop = false;
  auto visit = [&](std::size_t folder, const evidence::SourceRow& row) {
    if (stop) return;
    if (cancel.cancelled()) {
      stop = true;
      return;
    }
    // The conditional yields a temporary string, which the const reference keeps alive until the
    // visit ends.
    const std::string& path = folder < paths.size() ? paths[folder] : std::string();
    reporter.report(translatable("Reading calendar entries"), path, done, total, out.entries.size());
    ++done;
    // A row listed twice is read once. It is still counted in done above, because the counting
    // walk counted it twice in total.
    if (!visited.insert(row.id).second) return;
    // The message with its attachments listed, their bytes left where they
    // are: only an attachment that looks like iCalendar is read.
    auto m = source.open_message_listing(row.id);
    if (!m) {
      out.issues.push_back(path + " / " + row.subject + ": " + evidence::evidence_error_text(m.error()));
      return;
    }
    const bodies::MessagePropertySource& p = m->props;
    // A missing class becomes an empty string, which matches neither appointment test below.
    const std::string klass = bodies::ascii_lower(text_prop(p, prop::kMessageClass) ? *text_prop(p, prop::kMessageClass) : "");
    const auto* flags = p.find(prop::kMessageFlags);
    // The kind is checked before the integer is used; a missing property or one of another kind
    // counts as not sent by the owner.
    const bool from_me = flags && flags->kind == bodies::MessagePropertyKind::Integer32 && (flags->integer & 0x20);
    std::string sender;
    if (const auto* s = text_prop(p, prop::kSenderSmtpAddress); s && !s->empty()) sender = *s;
    else if (const auto* s2 = text_prop(p, prop::kSenderEmailAddress)) sender = *s2;
    const std::uint32_t node = olm ? 0u : static_cast<std::uint32_t>(row.id);

    std::vector<std::string> attachment_names;
    for (std::size_t i = 0; i < m->attachments.size(); ++i) {
      if (cancel.cancelled()) {
        stop = true;
        return;
      }
      const reading_pane::SourceAttachment& a = m->attachments[i];
      // The name is kept for the appointment's attachment list, but the reason is reported only
      // when the attachment looks like a calendar, so other unread files do not fill the issues.
      if (a.not_read) {
        attachment_names.push_back(a.name);
        if (is_calendar_attachment(a.name, a.mime_type)) out.issues.push_back(path + " / " + a.name + ": " + *a.not_read);
        continue;
      }
      // The attachment's own name and type (its bytes are not read here).
      auto stream = source.open_attachment(row.id, i);
      // When opening fails, the listing's name and type stand in, so the failure is reported only
      // for what looks like a calendar attachment.
      const std::string name = stream ? stream->name : a.name;
      attachment_names.push_back(name);
      if (!is_calendar_attachment(name, stream ? stream->mime_type : a.mime_type)) continue;
      if (!stream) {
        out.issues.push_back(path + " / " + name + ": " + evidence::evidence_error_text(stream.error()));
        continue;
      }
      if (!has_file_payload(*stream)) {
        out.issues.push_back(uicore::translate_fill("{p0} / {name}: calendar attachment has no file payload",
                                                    {{"p0", path}, {"name", name}}));
        continue;
      }
      auto bytes = read_capped(*stream);
      if (!bytes) {
        out.issues.push_back(path + " / " + name + ": " + bytes.error());
        continue;
      }
      auto parsed = calendar::parse_ics_attachment(*bytes, path, node, sender);
      if (!parsed) {
        out.issues.push_back(path + " / " + name + ": " + parsed.error());
        continue;
      }
      // One attachment can yield several entries; the message's sent flag goes to each of them.
      for (CalendarEntry& e : *parsed) {
        e.sent_by_owner = from_me;
        if (olm) e.source_notes = {uicore::translate_fill("OLM message {p0}", {{"p0", path + " / " + row.subject}})};
        out.entries.push_back(std::move(e));
      }
    }
    // The trailing dot admits subclasses such as "IPM.Appointment.Custom" but not a longer word
    // such as "ipm.appointments". This comes after the attachment loop because the complete name
    // list is moved into the entry.
    if (!olm && (klass == "ipm.appointment" || klass.starts_with("ipm.appointment."))) {
      out.entries.push_back(calendar::read_appointment_entry(p, names, {node, row.subject}, path,
                                                             std::move(attachment_names), from_me));
    }
  };
  const evidence::WalkSummary walked = evidence::walk_messages(source, visit, cancel, from);
  if (stop || walked.cancelled || cancel.cancelled()) return std::unexpected(cancelled);

  // Written only on success; on an error the caller's counts keep their former values.
  if (counts) *counts = Counts{done, total};
  return out;
}

std::expected<CalendarReadResult, std::string> build_calendar(evidence::EvidenceSource& source,
                                                              const platform::CancelFlag& cancel,
                                                              CalendarReporter& reporter) {
  Counts counts;
  auto out = collect_calendar_entries(source, cancel, reporter, &counts);
  if (!out) return out;
  reporter.report(translatable("Matching invitations and responses"), {}, counts.done, counts.total,
                  out->entries.size());
  calendar::lend_store_zone(out->entries);
  out->entries = calendar::match_invitations_and_responses(std::move(out->entries));
  // The sort has to stay last, since matching returns a new list and poll_calendar_reader takes
  // the first dated entry as the earliest.
  calendar::sort_by_start(out->entries);
  return out;
}

}  // namespace halvoren::calendar_feature
