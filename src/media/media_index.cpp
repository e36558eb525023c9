/*
 * Gathers the audio, image and video attachments of the open evidence into one index and sends it
 * out as events. build_media_index first tries the index saved under the evidence's fingerprint;
 * failing that, it walks the folders for message references and then opens the messages one by
 * one, naming or sniffing each attachment's kind while hashing its blocks. Items go out in batches
 * as they are found and again, complete, in the closing MediaIndexDone. What cannot be read
 * becomes a line of `unreadable`, which summarize_media_counts turns into a warning that the list
 * may be incomplete.
 */
#include "src/media/media_index.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/uicore/english_count.hpp"
#include "src/media/media_index_file.hpp"

namespace halvoren::media {

namespace {

using Clock = std::chrono::steady_clock;

// How a store holds an attachment: these have no bytes of their own (a
// link to a file elsewhere) or are a message (never a media item).
constexpr std::int32_t kByReference = 2, kByReferenceResolve = 3, kByReferenceOnly = 4, kEmbeddedMessage = 5;

// A method that is not recorded gives false, so such an attachment is still opened. The test runs
// twice in build_media_index: on the listing's method, before a stream is opened, and on the
// method the opened stream reports.
bool no_content_of_its_own(const std::optional<std::int32_t>& method) {
  return method && (*method == kByReference || *method == kByReferenceResolve || *method == kByReferenceOnly ||
                    *method == kEmbeddedMessage);
}

// One message found by the first pass. `folder` is a position in source.folders(), and the row_
// values stand in for the message's own sender and time when the second pass does not find them in
// a source that is not a PST store.
struct MessageRef {
  std::size_t folder = 0;
  std::uint64_t id = 0;
  std::string label;
  std::string row_sender;
  std::int64_t row_received = 0;
};

// The walk's notes, with each folder whose message list was not read
// named the way the index names it.
std::vector<std::string> first_pass_lines(const evidence::EvidenceSource& source, const evidence::WalkSummary& w) {
  std::vector<std::string> notes = w.notes;
  const auto& folders = source.folders();
  for (std::size_t i : w.contents_not_read) {
    // This must match the start of the note the walk wrote for the folder. When no note matches,
    // the folder's line is appended instead, so the folder is reported either way.
    const std::string prefix = fmt::format("{}: messages not read: ", evidence::folder_path_in(folders, i));
    auto it = std::find_if(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(prefix); });
    const std::string line = folder_unreadable_line(folders[i].name);
    if (it != notes.end()) *it = line;
    else notes.push_back(line);
  }
  // Lines from folder_unreadable_line already end in "were NOT examined)" and stay as they are;
  // other notes get the suffix. A change to that ending must be made in both places, or folder
  // lines would carry two suffixes.
  for (std::string& n : notes)
    if (!n.ends_with("were NOT examined)")) n += " (what it holds was NOT examined)";
  return notes;
}

std::string folder_display_name(const std::string& name) { return name.empty() ? "(unnamed)" : name; }

}  // namespace

std::string folder_unreadable_line(const std::string& folder_name) {
  return folder_display_name(folder_name) + " (message list unreadable - its attachments were NOT examined)";
}

void build_media_index(const MediaIndexInput& input, const std::function<void(MediaIndexEvent)>& send,
                       const platform::CancelFlag& cancel) {
  // The fingerprint first: it keys the saved index, taken instead of a
  // walk when it belongs to this very evidence.
  std::optional<checkpoints::EvidenceFingerprint> fingerprint;
  // A missing or negative descriptor leaves `fingerprint` empty: no saved index is looked for, and
  // the final event carries no key to save under.
  if (input.evidence_fd && *input.evidence_fd >= 0) {
    if (auto fp = checkpoints::evidence_fingerprint(*input.evidence_fd)) {
      fingerprint = std::move(*fp);
      // Set before the lookup, because load_media_index compares the whole fingerprint with the
      // one in the saved file.
      fingerprint->sha256 = input.evidence_sha256;
      if (input.use_saved) {
        if (auto saved = load_media_index(*fingerprint)) {
          // The saved flags tell what was analysed when the file was written, so they are worked
          // out again from the current set. An item without a hash counts as not analysed.
          for (MediaItem& item : saved->items) item.analysed = item.sha256 && input.analysed.contains(*item.sha256);
          // On this path no progress or batch is sent, so a receiver has to take the items from
          // this event.
          send(MediaIndexDone{std::move(*saved), true, fingerprint});
          return;
        }
      }
    }
  }
  if (cancel.cancelled()) return;
  if (!input.opener) {
    send(MediaIndexFailed{"open archive: no evidence is open"});
    return;
  }
  auto opened = input.opener();
  if (!opened) {
    send(MediaIndexFailed{"open archive: " + evidence::evidence_error_text(opened.error())});
    return;
  }
  evidence::EvidenceSource& source = **opened;
  if (input.on_walk_begins) input.on_walk_begins();

  // First pass: the message references.
  std::vector<MessageRef> refs;
  const evidence::WalkSummary walk = evidence::walk_messages(
      source,
      [&](std::size_t folder, const evidence::SourceRow& row) {
        refs.push_back({folder, row.id, row.subject, row.sender, row.received});
      },
      cancel);
  // A walk cut short gives an incomplete list of references, so nothing is built from it.
  if (walk.cancelled || cancel.cancelled()) return;
  MediaIndex index;
  index.unreadable = first_pass_lines(source, walk);
  // Counts the messages the walk found, including those that fail to open in the second pass.
  index.messages_seen = refs.size();
  const std::uint64_t total = refs.size();
  // Sent even when no message was found. The total is then 0, the loop below does not run, and
  // MediaIndexDone follows directly.
  send(MediaIndexProgress{0, total});

  // Second pass: each message opened, its attachments streamed.
  const auto& folders = source.folders();
  std::vector<MediaItem> pending;
  auto last_flush = Clock::now();
  std::vector<std::uint8_t> head;
  for (std::size_t n = 0; n < refs.size(); ++n) {
    if (cancel.cancelled()) return;
    const MessageRef& ref = refs[n];
    const std::string folder_name = folder_display_name(folders[ref.folder].name);
    const std::string where = evidence::folder_path_in(folders, ref.folder);
    auto message = source.open_message_listing(ref.id);
    if (!message) {
      // The failure does not `continue`: the flush at the end of the loop body must still run, or
      // items pending from earlier messages would be lost when this message is the last.
      index.unreadable.push_back(fmt::format("{}: {} (message unreadable: {} - its attachments were NOT examined)",
                                             where, ref.label, evidence::evidence_error_text(message.error())));
    } else {
      if (message->attachments_not_read)
        index.unreadable.push_back(fmt::format("{}: {} (attachment list unreadable: {} - its attachments were NOT examined)",
                                               where, ref.label, *message->attachments_not_read));
      std::int64_t sent = 0;
      std::string sender;
      // The delivery time property wins if it really holds a time. Without it a PST store gives 0
      // (not recorded), while other sources give the time from the message's row; the sender below
      // follows the same rule.
      if (const auto* t = message->props.find(mapi::prop::kMessageDeliveryTime);
          t && t->kind == bodies::MessagePropertyKind::Time)
        sent = t->integer;
      else
        sent = source.kind() == evidence::SourceKind::PstStore ? 0 : ref.row_received;
      if (const std::string* s = message->props.text(mapi::prop::kSenderName)) sender = *s;
      else if (source.kind() != evidence::SourceKind::PstStore) sender = ref.row_sender;
      // `a` counts skipped attachments too, since it is both the position open_attachment takes
      // and the one stored in the item.
      for (std::size_t a = 0; a < message->attachments.size(); ++a) {
        const reading_pane::SourceAttachment& att = message->attachments[a];
        if (no_content_of_its_own(att.method)) continue;
        auto unreadable = [&](const std::string& why) {
          index.unreadable.push_back(fmt::format("{}: {}: {} (attachment unreadable: {} - NOT examined)", where,
                                                 ref.label, att.name, why));
        };
        if (att.not_read) {
          unreadable(*att.not_read);
          continue;
        }
        auto stream = source.open_attachment(ref.id, a);
        if (!stream) {
          unreadable(evidence::evidence_error_text(stream.error()));
          continue;
        }
        if (stream->is_message || no_content_of_its_own(stream->method) || !stream->next) continue;
        const std::string& name = stream->name.empty() ? att.name : stream->name;
        // A name that gives a kind settles it, and the bytes are then hashed without being
        // sniffed. An empty attachment with such a name is still listed, with size 0.
        std::optional<MediaKind> kind = media_kind_of_name(name);
        integrity::Sha256 hash;
        std::uint64_t size = 0;
        head.clear();
        bool failed = false, not_media = false;
        for (;;) {
          auto block = stream->next();
          if (!block) {
            unreadable(evidence::evidence_error_text(block.error()));
            failed = true;
            break;
          }
          if (block->empty()) break;
          // Collects the first 18 bytes across block borders. With blocks of 10 and 4096 bytes,
          // the first gives 10 and the second 18 - 10 = 8, and only then is the kind sniffed.
          if (!kind && head.size() < 18) {
            head.insert(head.end(), block->begin(), block->begin() + std::min<std::size_t>(18 - head.size(), block->size()));
            if (head.size() >= 18) {
              kind = sniff_media_kind(head);
              if (!kind) {
                // Leaving here spares reading and hashing the rest of an attachment that will not
                // be listed.
                not_media = true;
                break;
              }
            }
          }
          hash.update(*block);
          size += block->size();
        }
        // After a failed read the hash covers only part of the bytes, so no item is made; the
        // unreadable line stands for it.
        if (failed || not_media) continue;
        // An attachment shorter than 18 bytes ends before the loop can sniff it, so it is judged
        // here by the bytes it has.
        if (!kind) kind = sniff_media_kind(head);
        if (!kind) continue;
        MediaItem item;
        item.node_id = ref.id;
        item.attach = static_cast<std::uint32_t>(a);
        item.sent_filetime = sent;
        item.sender = sender;
        item.folder_name = folder_name;
        item.message_label = ref.label;
        item.filename = name;
        item.kind = *kind;
        item.bytes = size;
        item.sha256 = hash.finish_hex();
        item.analysed = input.analysed.contains(*item.sha256);
        pending.push_back(std::move(item));
      }
    }
    const bool last = n + 1 == refs.size();
    // The clock is read only between messages, so one with large attachments can delay a flush.
    // The last message forces one, which leaves nothing pending at the end.
    if (last || Clock::now() - last_flush > std::chrono::milliseconds(200)) {
      if (!pending.empty()) {
        // The items are copied into the index before the batch takes them by move; in the other
        // order the index would miss them.
        index.items.insert(index.items.end(), pending.begin(), pending.end());
        send(MediaIndexBatch{std::move(pending)});
        pending.clear();
      }
      send(MediaIndexProgress{n + 1, total});
      last_flush = Clock::now();
    }
  }
  if (cancel.cancelled()) return;
  send(MediaIndexDone{std::move(index), false, fingerprint});
}

// Works from the items and lines alone, so a loaded index and a walked one are summed up the same
// way. Each unreadable line counts as one location, be it a folder, a message or an attachment.
std::string summarize_media_counts(const MediaIndex& index) {
  std::size_t audio = 0, image = 0, video = 0, not_analysed = 0;
  for (const MediaItem& i : index.items) {
    if (is_audio_kind(i.kind)) ++audio;
    if (i.kind == MediaKind::Image) ++image;
    if (i.kind == MediaKind::Video) ++video;
    if (!i.analysed) ++not_analysed;
  }
  using uicore::english_count;
  std::string out = english_count(index.items.size(), "{n} media attachment", "{n} media attachments") + " across " +
                    english_count(index.messages_seen, "{n} message", "{n} messages") +
                    fmt::format(" \u00B7 {} audio, {} image, {} video \u00B7 {} not yet analysed", audio, image, video,
                                not_analysed);
  if (!index.unreadable.empty())
    out += " \u00B7 " +
           english_count(index.unreadable.size(), "{n} location COULD NOT BE READ, so this list may be incomplete",
                         "{n} locations COULD NOT BE READ, so this list may be incomplete");
  return out;
}

}  // namespace halvoren::media
