/*
 * Produces the canonical EML of a message with its SHA-256, and fills the slot that attachment
 * previews are read from. The EML is built either whole in memory by canonical_eml or piece by
 * piece by write_canonical_eml, which hashes each piece before passing it on. start_eml_hash_job
 * moves the hashing to a job and returns the request number with the result. Previews share a
 * PreviewSlot: a request takes a ticket, a job computes the result, and offer stores it only if no
 * newer ticket was issued meanwhile.
 */
#include "src/evidence/message/loading.hpp"

#include "lib/integrity/hashing.hpp"
#include "lib/platform/little_endian.hpp"
#include "lib/uicore/translate.hpp"
#include "src/bodies/digest.hpp"
#include "src/bodies/eml.hpp"

namespace halvoren::reading_pane {

bodies::EmlSerialization canonical_eml(const MessageSource& source) {
  std::vector<bodies::ExportAttachment> attachments;
  for (const auto& a : source.attachments) {
    if (!a.data) {
      attachments.push_back({a.name, std::vector<std::uint8_t>(kNotStoredAsBytes.begin(), kNotStoredAsBytes.end())});
      continue;
    }
    attachments.push_back({a.name, *a.data});
  }
  return bodies::message_to_eml(source.props, attachments);
}

EmlHashResult eml_hash_now(std::uint64_t request, const MessageSource& source) {
  EmlHashResult r;
  r.request = request;
  r.sha256 = bodies::sha256_hex(canonical_eml(source).eml);
  return r;
}

std::expected<std::string, std::string> canonical_eml_sha256(const MessageSource& source, const AttachmentReader& read) {
  // An empty sink means that the pieces are only hashed and counted.
  auto written = write_canonical_eml(source, read, {});
  if (!written) return std::unexpected(written.error());
  return std::move(written->sha256);
}

// The writer has to be called in this order: head, then begin_attachment, bytes and end_attachment
// for each attachment, then finish. Any error ends the work at once, and pieces already given to
// `sink` are not taken back, so the caller must discard partial output.
std::expected<WrittenEml, std::string> write_canonical_eml(const MessageSource& source, const AttachmentReader& read,
                                                           const bodies::EmlSink& sink) {
  integrity::Sha256 hash;
  std::uint64_t length = 0;
  // The writer's callback refers to `hash` and `length`, so both are declared before it and
  // outlive it.
  bodies::EmlStreamWriter w([&](std::string_view piece) -> std::expected<void, std::string> {
    hash.update(piece);
    length += piece.size();
    if (sink) return sink(piece);
    return {};
  });
  const bodies::ExportMessage message = bodies::gather_export_message(source.props);
  if (auto r = w.head(bodies::message_fields(message, {}), !source.attachments.empty()); !r) return std::unexpected(r.error());
  for (std::size_t i = 0; i < source.attachments.size(); ++i) {
    const SourceAttachment& a = source.attachments[i];
    if (auto r = w.begin_attachment(a.name); !r) return std::unexpected(r.error());
    std::optional<AttachmentBlocks> blocks;
    // The reader is asked only for attachments that hold no data themselves; bytes already in
    // `source` take precedence.
    if (!a.data && read) {
      auto opened = read(i);
      if (!opened) return std::unexpected(opened.error());
      blocks = std::move(*opened);
    }
    if (a.data) {
      if (auto r = w.bytes(*a.data); !r) return std::unexpected(r.error());
    } else if (blocks) {
      for (;;) {
        auto block = (*blocks)();
        if (!block) return std::unexpected(block.error());
        // An empty block is the end mark, so a reader must not return one in the middle of an
        // attachment.
        if (block->empty()) break;
        if (auto r = w.bytes(*block); !r) return std::unexpected(r.error());
      }
    } else {
      const auto* p = reinterpret_cast<const std::uint8_t*>(kNotStoredAsBytes.data());
      if (auto r = w.bytes(std::span<const std::uint8_t>(p, kNotStoredAsBytes.size())); !r)
        return std::unexpected(r.error());
    }
    if (auto r = w.end_attachment(); !r) return std::unexpected(r.error());
  }
  if (auto r = w.finish(); !r) return std::unexpected(r.error());
  // The digest is taken only after finish, so that whatever the writer emits at the end is part of
  // both hash and length.
  return WrittenEml{hash.finish_hex(), length};
}

platform::Job<EmlHashResult> start_eml_hash_job(const shell::JobPlace& place, std::uint64_t request,
                                                MessageSource source, EmlHasher hasher) {
  return place.start<EmlHashResult>(
      kJobMessageHash,
      [request, source = std::move(source), hasher = std::move(hasher)](auto& tx, const platform::CancelFlag&) {
        if (!hasher) {
          tx.send(eml_hash_now(request, source));
          return;
        }
        EmlHashResult r;
        r.request = request;
        auto hash = hasher(source);
        if (hash) r.sha256 = std::move(*hash);
        else r.error = std::move(hash.error());
        tx.send(std::move(r));
      });
}

// Clears the stored result together with taking the ticket, so the previous attachment's preview
// is not shown for the new request. Tickets start at 1, as 0 means that nothing was requested yet.
std::uint64_t PreviewSlot::begin_request() {
  std::lock_guard lock(mutex_);
  result_.reset();
  return ++latest_;
}

bool PreviewSlot::offer(std::uint64_t ticket, PreviewResult result) {
  std::lock_guard lock(mutex_);
  // Compared and stored under one lock, so no new request can slip in between. With tickets 1 and
  // 2 issued, the worker holding 1 is refused even if it finishes last.
  if (ticket != latest_) return false;
  result_ = std::move(result);
  return true;
}

std::optional<PreviewResult> PreviewSlot::current() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::uint64_t PreviewSlot::latest_ticket() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

namespace {
// The caller must have checked that i + 3 is inside the buffer. The bytes are widened before the
// shift, because a value of 0x80 or more moved up by 24 bits does not fit a signed int.
std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t i) {
  return (std::uint32_t(b[i]) << 24) | (std::uint32_t(b[i + 1]) << 16) | (std::uint32_t(b[i + 2]) << 8) | b[i + 3];
}
// Widened to 32 bits so that the BMP case can shift the upper half by 16 without overflowing a
// signed int.
std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t i) { return platform::le16(b, i); }
}  // namespace

PreviewResult probe_picture(const std::vector<std::uint8_t>& b, std::uint32_t a, std::uint32_t c, int) {
  PreviewResult r{a, c, std::nullopt, {}};
  // Each size check covers the last byte its branch reads: the PNG height occupies bytes 20 to 23,
  // hence 24.
  if (b.size() >= 24 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') {
    r.pixels = std::pair<int, int>(static_cast<int>(be32(b, 16)), static_cast<int>(be32(b, 20)));
  } else if (b.size() >= 10 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F') {
    r.pixels = std::pair<int, int>(static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8)));
  } else if (b.size() >= 26 && b[0] == 'B' && b[1] == 'M') {
    r.pixels = std::pair<int, int>(static_cast<int>(le16(b, 18) | (le16(b, 20) << 16)),
                                   static_cast<int>(le16(b, 22) | (le16(b, 24) << 16)));
  } else if (b.size() >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
    // Walk the JPEG segments to the first start-of-frame marker.
    std::size_t i = 2;
    // Leaves room for the frame header fields, the last of which is read at i + 8.
    while (i + 9 < b.size()) {
      if (b[i] != 0xFF) break;
      const std::uint8_t m = b[i + 1];
      const std::size_t len = (std::size_t(b[i + 2]) << 8) | b[i + 3];
      // C4, C8 and CC lie in the range of frame markers but do not start a frame, so they are
      // skipped like other segments.
      if ((m >= 0xC0 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        // The height comes before the width: bytes 01 E0 02 80 from i + 5 on mean 480 high and 640
        // wide.
        r.pixels = std::pair<int, int>((b[i + 7] << 8) | b[i + 8], (b[i + 5] << 8) | b[i + 6]);
        break;
      }
      // The length counts its own two bytes, so a smaller value is malformed and ends the search.
      if (len < 2) break;
      // Steps over the two marker bytes and the segment: from i = 2 with a length of 16 the next
      // marker is at 20.
      i += 2 + len;
    }
  }
  if (!r.pixels) r.message = std::string(uicore::translate("No preview for this file type"));
  return r;
}

void attachment_preview_worker(const shell::JobPlace& place, std::shared_ptr<PreviewSlot> slot,
                               std::vector<std::uint8_t> bytes, std::uint32_t a, std::uint32_t b, PreviewLoader loader,
                               std::function<void()> redraw) {
  // Taken on the calling thread before the job starts, so the tickets follow the order of the
  // requests and not the order in which jobs happen to run.
  const std::uint64_t ticket = slot->begin_request();
  // The slot is the answer; the job's own channel carries only a failure.
  place.start<bool>(kJobAttachmentPreview, [slot = std::move(slot), bytes = std::move(bytes), a, b, ticket,
                                            loader = std::move(loader), redraw = std::move(redraw)](auto&, auto&) {
    slot->offer(ticket, loader(bytes, a, b, kPreviewMaxEdge));
    if (redraw) redraw();
  });
}

}  // namespace halvoren::reading_pane

namespace halvoren::reading_pane {

void attachment_preview_worker(const shell::JobPlace& place, std::shared_ptr<PreviewSlot> slot,
                               std::function<PreviewResult()> decode, std::function<void()> redraw) {
  const std::uint64_t ticket = slot->begin_request();
  place.start<bool>(kJobAttachmentPreview, [slot = std::move(slot), ticket, decode = std::move(decode),
                                            redraw = std::move(redraw)](auto&, const platform::CancelFlag& cancel) {
    // Held until the job ends, so large pictures are not decoded side by side through the same
    // slot.
    std::lock_guard one(slot->decode_mutex());
    // Checked after the lock is gained, because a newer request or a cancellation may have come
    // while this job waited.
    if (!slot->is_latest(ticket) || cancel.cancelled()) return;
    // offer compares the ticket again, since a newer request can still arrive during the decode.
    slot->offer(ticket, decode());
    if (redraw) redraw();
  });
}

}  // namespace halvoren::reading_pane
