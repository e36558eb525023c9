/*
 * Builds the shared parts of reading evidence on top of the few calls a source must supply:
 * default answers about one message, bounded loading of attachment bytes, and walks over folders
 * and rows. The defaults chain through virtual calls, so message_row_fields goes through
 * message_summary and attachment_names to the message openers, and overriding one changes what is
 * built on it. Single reads return an EvidenceError, while the walks count a failure in a
 * WalkSummary, add a note and go on. A folder index means something only within the list of the
 * WalkFrom it came from, so rows, paths and visitors must use the same one.
 */
#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/context/walk_open.hpp"
#include "src/evidence/context/message_summary_fields.hpp"
#include "src/modern_ost/modern_ost.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/mapi/property_tags.hpp"
#include "pst/messaging/store.hpp"

namespace halvoren::evidence {

std::expected<std::vector<reading_pane::SourceAttachment>, EvidenceError> EvidenceSource::attachments(
    std::uint64_t id) {
  auto m = open_message(id);
  if (!m) return std::unexpected(m.error());
  return std::move(m->attachments);
}

// Pulls blocks until an empty one marks the end. There are three outcomes: an error if the open or
// a block fails, no value if the cap is passed or an attached message yields nothing, and
// otherwise the bytes, which may be an empty vector for an ordinary empty attachment.
std::expected<std::optional<std::vector<std::uint8_t>>, EvidenceError> read_attachment_bytes(
    EvidenceSource& source, std::uint64_t id, std::size_t index, std::uint64_t cap) {
  auto stream = source.open_attachment(id, index);
  if (!stream) return std::unexpected(stream.error());
  // Only an attached message is turned away on its declared size alone; for other attachments the
  // cap is applied to the bytes that arrive.
  if (stream->declared_size && stream->is_message && *stream->declared_size > cap) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    auto block = stream->next();
    if (!block) return std::unexpected(block.error());
    if (block->empty()) break;
    // Tested before the append, so the buffer never grows past the cap; a total exactly equal to
    // it is still accepted.
    if (bytes.size() + block->size() > cap) return std::nullopt;
    bytes.insert(bytes.end(), block->begin(), block->end());
  }
  if (bytes.empty() && stream->is_message) return std::nullopt;
  return bytes;
}

// The position in message.attachments is passed on as open_attachment's index, so the list must
// still be in the order the source gave it.
void load_attachment_bytes(EvidenceSource& source, std::uint64_t id, reading_pane::MessageSource& message) {
  std::uint64_t kept = 0;
  // Bytes the message already holds use up part of the total budget.
  for (const auto& a : message.attachments)
    if (a.data) kept += a.data->size();
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    reading_pane::SourceAttachment& a = message.attachments[i];
    if (a.data || a.not_read) continue;
    // Skips rather than stops, so a smaller attachment further on can still fit. With 200 MiB
    // kept, a 50 MiB attachment passes and is read with a cap of min(64, 56) = 56 MiB; with 250
    // MiB kept, a 10 MiB one is skipped but a 5 MiB one is loaded. The test also guarantees that
    // kept is at most the total limit, so the subtraction in the cap below cannot wrap.
    if (a.size > kAttachmentBytesInMemory || kept + a.size > kMessageAttachmentBytesInMemory) continue;
    auto bytes = read_attachment_bytes(source, id, i, std::min(kAttachmentBytesInMemory,
                                                               kMessageAttachmentBytesInMemory - kept));
    if (!bytes) {
      a.not_read = evidence_error_text(bytes.error());
      a.size = 0;
      continue;
    }
    // No value means over the cap or an attached message without bytes: the entry keeps its listed
    // size and gets no not_read mark.
    if (!*bytes) continue;
    kept += (*bytes)->size();
    // The real length replaces the listed size, and has to be taken before the bytes are moved out
    // on the next line.
    a.size = (*bytes)->size();
    a.data = std::move(**bytes);
  }
}

std::expected<ltp::PropertyMap, EvidenceError> EvidenceSource::message_properties(std::uint64_t) {
  return std::unexpected(evidence_error(EvidenceErrorKind::ReaderFailed,
                                        {{"text", "Only a PST or OST store keeps MAPI properties of its messages."}}));
}

// The header only forward-declares ModernOstCounts, so this body sits here, where the type's own
// header is included.
std::expected<modern_ost::ModernOstCounts, EvidenceError> EvidenceSource::node_counts() {
  return std::unexpected(
      evidence_error(EvidenceErrorKind::ReaderFailed, {{"text", "Only a PST or OST store has a node B-tree to count."}}));
}

std::expected<loose::ParsedEmail, EvidenceError> EvidenceSource::loose_message(std::uint64_t) {
  return std::unexpected(
      evidence_error(EvidenceErrorKind::ReaderFailed, {{"text", "A PST or OST store holds no loose messages."}}));
}

// The buffer and the read position are held through shared pointers, so copies of the returned
// function continue one common stream instead of each starting over. The buffer lives until the
// last copy is gone.
ByteBlocks byte_blocks(std::vector<std::uint8_t> bytes) {
  auto held = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  auto at = std::make_shared<std::size_t>(0);
  return [held, at]() -> std::expected<std::vector<std::uint8_t>, EvidenceError> {
    constexpr std::size_t kBlock = std::size_t{1} << 20;
    // Never passes the end: 2.5 MiB comes out as blocks of 1, 1 and 0.5 MiB, and each later call
    // gives the empty block that ends the stream.
    const std::size_t n = std::min(kBlock, held->size() - *at);
    std::vector<std::uint8_t> block(held->begin() + static_cast<std::ptrdiff_t>(*at),
                                    held->begin() + static_cast<std::ptrdiff_t>(*at + n));
    *at += n;
    return block;
  };
}

namespace {

EvidenceError no_such_path(std::string text) {
  return evidence_error(EvidenceErrorKind::ReaderFailed, {{"text", std::move(text)}});
}

}  // namespace

// Everything but the last index names the enclosing message, and the last index picks the
// attachment in it. For {2, 0} the listing is opened with {2} and entry 0 is served from memory.
// The listing call is virtual, so a deeper path works here only if the source overrides it and its
// listing holds the bytes.
std::expected<AttachmentStream, EvidenceError> EvidenceSource::open_nested_attachment(
    std::uint64_t message, std::span<const std::size_t> path) {
  if (path.empty()) return std::unexpected(no_such_path("no attachment path was given"));
  if (path.size() == 1) return open_attachment(message, path[0]);
  auto inner = open_nested_message_listing(message, path.first(path.size() - 1));
  if (!inner) return std::unexpected(inner.error());
  const std::size_t index = path.back();
  if (index >= inner->attachments.size())
    return std::unexpected(no_such_path("the attached message has no attachment " + std::to_string(index)));
  reading_pane::SourceAttachment& a = inner->attachments[index];
  // A listing may name an attachment without its bytes; its own not_read reason is passed on when
  // there is one.
  if (!a.data)
    return std::unexpected(no_such_path(a.not_read.value_or("the attached message's attachment holds no bytes here")));
  // The size is read here because the bytes are moved into the stream two lines below.
  AttachmentStream out{a.name, a.mime_type, a.data->size(), false, {}};
  out.method = a.method;
  out.next = byte_blocks(std::move(*a.data));
  return out;
}

std::expected<reading_pane::MessageSource, EvidenceError> EvidenceSource::open_nested_message_listing(
    std::uint64_t message, std::span<const std::size_t> path) {
  if (path.size() == 1) return open_attached_message(message, path[0]);
  return std::unexpected(no_such_path(path.empty() ? "no attachment path was given"
                                                   : "this source does not read an attached message's own attached message"));
}

std::string person_entry(const std::string& name, const std::string& address) {
  if (name.empty()) return address;
  if (address.empty()) return name;
  return name + " <" + address + ">";
}

// Maps property ids to summary fields through two callbacks, so the mapping does not depend on how
// the caller stores properties. The callbacks must return an empty string or 0 for a missing
// property. to_persons is left for the caller to fill.
MessageSummary message_summary_fields(const std::function<std::string(std::uint16_t)>& text,
                                      const std::function<std::int64_t(std::uint16_t)>& time) {
  namespace bp = bodies::prop;
  MessageSummary s;
  s.subject = text(bp::kSubject);
  s.sender_name = text(bp::kSenderName);
  s.sent_representing_name = text(bp::kSentRepresentingName);
  s.sender_email = text(bp::kSenderEmailAddress);
  s.sender_smtp = text(bp::kSenderSmtpAddress);
  s.sent_representing_email = text(bp::kSentRepresentingEmailAddress);
  s.display_to = text(bp::kDisplayTo);
  s.submit_time = time(bp::kClientSubmitTime);
  s.delivery_time = time(bp::kMessageDeliveryTime);
  return s;
}

// This default opens the whole message to read a few fields.
std::expected<MessageSummary, EvidenceError> EvidenceSource::message_summary(std::uint64_t id) {
  auto m = open_message(id);
  if (!m) return std::unexpected(m.error());
  auto text = [&](std::uint16_t p) {
    const std::string* t = m->props.text(p);
    return t ? *t : std::string();
  };
  auto time = [&](std::uint16_t p) -> std::int64_t {
    const bodies::MessageProperty* v = m->props.find(p);
    // A property stored under a time's id but with another type counts as missing, so its integer
    // is never taken for a FILETIME.
    return v && v->kind == bodies::MessagePropertyKind::Time ? v->integer : 0;
  };
  MessageSummary s = message_summary_fields(text, time);
  if (m->recipients)
    for (const auto& r : *m->recipients) {
      // Kind 1 is a To recipient in MAPI; a recipient with no recorded kind is treated as To as
      // well.
      if (r.kind && *r.kind != 1) continue;
      if (!r.name.empty() || !r.address.empty()) s.to_persons.push_back(person_entry(r.name, r.address));
    }
  return s;
}

// Unnamed attachments keep their empty entry, so a name's position matches its attachment's index
// in the listing.
std::expected<std::vector<std::string>, EvidenceError> EvidenceSource::attachment_names(std::uint64_t id) {
  auto m = open_message_listing(id);
  if (!m) return std::unexpected(m.error());
  std::vector<std::string> names;
  for (const auto& a : m->attachments) names.push_back(a.name);
  return names;
}

// Only a failed summary fails the call; if the names cannot be read, the row is still returned
// with an empty name list. The size stays unset here.
std::expected<MessageRowFields, EvidenceError> EvidenceSource::message_row_fields(std::uint64_t id) {
  auto summary = message_summary(id);
  if (!summary) return std::unexpected(summary.error());
  MessageRowFields out{std::move(*summary), std::nullopt, {}};
  if (auto names = attachment_names(id)) out.attachment_names = std::move(*names);
  return out;
}

std::expected<AttachmentTableSizes, EvidenceError> EvidenceSource::attachment_table_sizes(std::uint64_t id) {
  auto m = open_message_listing(id);
  if (!m) return std::unexpected(m.error());
  AttachmentTableSizes out;
  const bodies::MessageProperty* flags = m->props.find(mapi::prop::kMessageFlags);
  // 0x10 is MAPI's has-attachments flag. It is recorded separately from the rows, so a caller can
  // compare what the message claims with what was listed.
  out.attach_flag = flags && flags->kind == bodies::MessagePropertyKind::Integer32 && (flags->integer & 0x10);
  if (m->attachments_not_read) {
    out.not_read = m->attachments_not_read;
    return out;
  }
  out.table = !m->attachments.empty();
  out.size_column = true;
  for (const auto& a : m->attachments)
    out.rows.push_back({a.attachment_id, a.not_read ? std::nullopt : std::optional<std::uint64_t>(a.size)});
  return out;
}

std::optional<std::uint32_t> EvidenceSource::text_codepage(const ltp::PropertyMap& props) {
  return messaging::declared_codepage(props);
}

std::string source_folder_path(const EvidenceSource& source, std::size_t folder) {
  return folder_path_in(source.folders(), folder);
}

// Relies on the list being pre-order. With Inbox (0), A (1), B (1), C (2), asking for C collects
// C, then B, passes over A because its depth is not below 1, then takes Inbox, giving "Inbox/B/C".
// The top folder's name appears only if it is itself in the list, and an index outside the list
// gives an empty path.
std::string folder_path_in(const std::vector<SourceFolder>& all, std::size_t folder) {
  if (folder >= all.size()) return {};
  // Walking back, the nearest folder of each shallower depth is an ancestor.
  std::vector<const std::string*> names{&all[folder].name};
  std::size_t depth = all[folder].depth;
  for (std::size_t i = folder; i-- > 0 && depth > 0;) {
    if (all[i].depth < depth) {
      names.push_back(&all[i].name);
      depth = all[i].depth;
    }
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "/") + **it;
  return path;
}

WalkSummary walk_messages(EvidenceSource& source, const WalkVisitor& visit, const platform::CancelFlag& cancel,
                          WalkProgress* progress, std::size_t batch) {
  return walk_messages(source, visit, cancel, WalkFrom::Top, progress, batch);
}

// Cancelling takes effect between batches: a batch already fetched is handed over in full. A
// folder is counted when its rows are started, so a cancelled walk includes the one it was in,
// while folders_done does not.
WalkSummary walk_messages(EvidenceSource& source, const WalkVisitor& visit, const platform::CancelFlag& cancel,
                          WalkFrom from, WalkProgress* progress, std::size_t batch) {
  WalkSummary out;
  const auto& folders = source.folders_from(from);
  if (progress) progress->folders_total.store(folders.size());
  std::optional<std::string> root_not_read;
  if (from == WalkFrom::Root) root_not_read = source.root_not_read();
  if (root_not_read) {
    ++out.not_read;
    out.notes.push_back(fmt::format("root folder: {}", *root_not_read));
  }
  // From the root the top folder is one of the folders walked, its mark
  // with it.
  if (source.top_folder().not_read && (from == WalkFrom::Top || root_not_read)) {
    ++out.not_read;
    out.notes.push_back(fmt::format("{}: {}", source.top_folder().name, *source.top_folder().not_read));
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (cancel.cancelled()) {
      out.cancelled = true;
      return out;
    }
    const SourceFolder& f = folders[i];
    if (f.not_read) {
      ++out.not_read;
      out.notes.push_back(fmt::format("{}: {}", folder_path_in(folders, i), *f.not_read));
    }
    // A repeated listing still has its own mark counted above, but its rows are not visited again.
    if (!f.first_listing) {
      ++out.folders;
      auto rows = source.rows_from(from, i);
      for (bool done = false; !done;) {
        if (cancel.cancelled()) {
          out.cancelled = true;
          return out;
        }
        SourceRowBatch b = rows->next(batch);
        // An empty batch with nothing unreadable also ends the folder, so a source that never sets
        // done cannot loop forever. A batch with no rows but some unreadable ones continues, since
        // readable rows may follow.
        done = b.done || (b.rows.empty() && b.unreadable == 0);
        if (b.not_read) {
          ++out.not_read;
          out.contents_not_read.push_back(i);
          out.notes.push_back(fmt::format("{}: messages not read: {}", folder_path_in(folders, i), *b.not_read));
        }
        if (b.no_delivery_time_column) out.no_delivery_time_column.push_back(i);
        if (b.unreadable) {
          out.not_read += b.unreadable;
          out.notes.push_back(
              fmt::format("{}: {} messages not read", folder_path_in(folders, i), b.unreadable));
        }
        for (const SourceRow& r : b.rows) {
          if (visit) visit(i, r);
          ++out.messages;
        }
        if (progress) progress->messages.store(out.messages);
      }
    }
    if (progress) progress->folders_done.store(i + 1);
  }
  return out;
}

// Adds to the caller's summary only the failures and marks of this one message; the folder and row
// counts remain the walk's. The folder index must come from the list that belongs to `from`.
std::optional<reading_pane::MessageSource> open_walked_message(EvidenceSource& source, WalkFrom from,
                                                               std::size_t folder, const SourceRow& row,
                                                               WalkSummary& summary) {
  auto m = source.open_message(row.id);
  const std::vector<SourceFolder>& folders = source.folders_from(from);
  if (!m) {
    ++summary.messages_not_opened;
    ++summary.not_read;
    summary.notes.push_back(
        fmt::format("{}: {}: {}", folder_path_in(folders, folder), row.subject, evidence_error_text(m.error())));
    return std::nullopt;
  }
  for (std::string& n : reading_pane::not_read_notes(*m)) {
    ++summary.message_marks;
    ++summary.not_read;
    summary.notes.push_back(fmt::format("{}: {}: {}", folder_path_in(folders, folder), row.subject, n));
  }
  return std::move(*m);
}

// Opens one message at a time and drops it after its visit, so the visitor must copy whatever it
// wants to keep.
WalkSummary walk_opened_messages(EvidenceSource& source, const OpenedMessageVisitor& visit,
                                 const platform::CancelFlag& cancel, WalkFrom from, WalkProgress* progress,
                                 std::size_t batch) {
  // The messages' counts and notes follow the walk's own.
  WalkSummary opened;
  WalkSummary out = walk_messages(
      source,
      [&](std::size_t folder, const SourceRow& row) {
        // Failures go to a separate summary because `out` has no value until the walk returns.
        auto m = open_walked_message(source, from, folder, row, opened);
        if (m && visit) visit(folder, row, *m);
      },
      cancel, from, progress, batch);
  // The row count stays as the walk made it: with 10 rows of which 2 do not open, messages is 10,
  // messages_not_opened is 2, and the visitor ran 8 times.
  out.messages_not_opened = opened.messages_not_opened;
  out.message_marks = opened.message_marks;
  out.not_read += opened.not_read;
  out.notes.insert(out.notes.end(), std::make_move_iterator(opened.notes.begin()),
                   std::make_move_iterator(opened.notes.end()));
  return out;
}

}  // namespace halvoren::evidence
