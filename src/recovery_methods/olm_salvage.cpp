/*
 * Salvages mail messages from a damaged archive by searching its raw bytes, first for ZIP local
 * headers and then for bare XML elements. The first pass fills a name-to-offset map and a list of
 * message members; those members are parsed only once the map is complete. The spans of members
 * that parsed then tell the second pass which elements to leave alone. Both passes store messages
 * through one helper, and a failed read is thrown from any depth and becomes the error result at
 * the end.
 */
#include "src/recovery_methods/olm_salvage.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "pst/ndb/layout.hpp"
#include "src/loose/olm.hpp"
#include "src/loose/olm_salvaged.hpp"
#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods {

namespace {

constexpr std::uint64_t kWindow = 4ull * 1024 * 1024;
constexpr std::string_view kLocalHeader("PK\x03\x04", 4);
constexpr std::string_view kOpen = "<emails";
constexpr std::string_view kClose = "</emails>";

// Thrown by the finder and the lambdas below and caught in salvage_olm_members, so it does not
// leave this file.
struct ReadError {
  std::string text;
};

// Windowed search of `fd` for `needle` at or after `from`; the offset, or
// none. Windows overlap by the needle's length less one.
class Finder {
 public:
  // The path is held as a view, so its text must outlive the finder.
  Finder(int fd, std::uint64_t size, std::string_view path) : fd_(fd), size_(size), path_(path) {}
  std::optional<std::uint64_t> find(std::string_view needle, std::uint64_t from) {
    while (from + needle.size() <= size_) {
      // The loaded window is reused while the whole needle fits in it at `from`; a search that
      // starts before the window loads again.
      if (!(from >= base_ && from + needle.size() <= base_ + buf_.size())) load(from);
      const std::string_view view(reinterpret_cast<const char*>(buf_.data()), buf_.size());
      const auto at = view.find(needle, static_cast<std::size_t>(from - base_));
      if (at != std::string_view::npos) return base_ + at;
      if (base_ + buf_.size() >= size_) return std::nullopt;
      // The overlap catches a needle that straddles two windows: with 4 bytes sought and a window
      // of 4194304 bytes at 0, the next starts at 4194301.
      from = base_ + buf_.size() - (needle.size() - 1);
      load(from);
    }
    return std::nullopt;
  }

 private:
  void load(std::uint64_t at) {
    buf_.resize(static_cast<std::size_t>(std::min(kWindow, size_ - at)));
    const auto got = read_at(fd_, at, buf_.data(), buf_.size());
    if (!got) throw ReadError{"read " + std::string(path_) + ": " + got.error()};
    // A read may return fewer bytes than asked, so the window shrinks to what arrived and stale
    // bytes are not searched.
    buf_.resize(*got);
    base_ = at;
    if (buf_.empty()) size_ = at;  // the file ends here (cut since it was opened)
  }
  int fd_;
  std::uint64_t size_;
  std::string_view path_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t base_ = 0;
};


}  // namespace

bool is_olm_message_name(std::string_view name) {
  // Only the part after the last slash is tested: "a/message_1.xml" passes, while a name ending in
  // a slash leaves an empty part and fails.
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.size() >= 8 && last.starts_with("message_") && last.ends_with(".xml");
}

std::optional<loose::ParsedEmail> parse_carved_olm_message(std::span<const std::uint8_t> bytes) {
  const std::string text =
      platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto parsed = loose::olm_parse_recovered_message(text);
  // A failed parse and a parse that yields no message both give none.
  if (!parsed || parsed->empty()) return std::nullopt;
  return std::move(parsed->front());
}

std::expected<OlmSalvageResult, std::string> salvage_olm_members(int fd, std::uint64_t size,
                                                                 std::string_view display_path,
                                                                 const platform::CancelFlag* cancel) {
  OlmSalvageResult out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> located;  // [d, d + c]
  // Every member header seen, by name (the first of a name written twice):
  // the attachments a message's XML names are looked up here.
  std::map<std::string, std::uint64_t> headers;
  // Holds the map by reference, so it sees headers added after this point.
  const loose::MemberHeaderLookup lookup = [&headers](const std::string& name) -> std::optional<std::uint64_t> {
    if (auto it = headers.find(name); it != headers.end()) return it->second;
    return std::nullopt;
  };
  auto read_failed = [&](const loose::LocalMemberError& e) { return ReadError{"read " + std::string(display_path) + ": " + e.text}; };
  // The message as every later reader reads it, its attachments' bytes
  // dropped (they are read again when it is opened).
  auto keep = [&](loose::SalvagedOlmPlace place, std::uint64_t offset, std::optional<std::string> name,
                  bool carved) -> std::optional<loose::LocalMemberFault> {
    std::map<std::string, std::uint64_t> found;
    auto r = loose::read_salvaged_olm_message(fd, size, place, lookup, &found);
    if (!r) {
      // A failed read ends the whole salvage; other faults go back to the caller, which counts
      // them and carries on.
      if (r.error().fault == loose::LocalMemberFault::ReadFailed) throw read_failed(r.error());
      return r.error().fault;
    }
    for (auto& a : r->message.attachments) a.data.reset();
    place.attachment_members = std::move(found);
    out.messages.push_back({std::move(r->sha256), std::move(r->message), std::move(name), offset, carved, std::move(place)});
    return std::nullopt;
  };
  try {
    Finder finder(fd, size, display_path);
    // Pass 1: local file headers.
    std::vector<loose::ZipLocalMember> message_members;
    std::uint64_t p = 0;
    while (p + 4 <= size) {
      if (cancel && cancel->cancelled()) {
        out.stopped_at = p;
        break;
      }
      const auto h = finder.find(kLocalHeader, p);
      if (!h) break;
      // Resumes just after the signature, not after the member's data, so a wrong size in a
      // damaged header cannot hide later members.
      p = *h + 4;
      auto head = loose::read_zip_local_header(fd, size, *h);
      if (!head) {
        if (head.error().fault == loose::LocalMemberFault::ReadFailed) throw read_failed(head.error());
        continue;
      }
      // Recorded before the size checks below, so a member passed over there can still be looked
      // up by name as an attachment.
      headers.emplace(head->name, *h);
      // Sizes kept after the data, or beyond the cap: passed over (a
      // message's element may still be carved).
      if ((head->flags & 0x8) != 0 || head->stored > kOlmMemberCap) continue;
      if (!is_olm_message_name(head->name)) {
        ++out.other_members;
        continue;
      }
      message_members.push_back(std::move(*head));
    }
    // Parsing waits until the header search has ended, because an attachment's header may lie
    // after the message that names it. A cancel during that search therefore leaves no messages.
    for (const auto& m : message_members) {
      if (out.stopped_at) break;
      if (cancel && cancel->cancelled()) {
        out.stopped_at = m.header;
        break;
      }
      const auto failed = keep(loose::SalvagedOlmPlace{.at = m.header}, m.data, m.name, false);
      if (!failed) {
        // Only members that parsed are listed, so the text of a failed one stays open to the
        // second pass.
        located.push_back({m.data, m.data + m.stored});
        continue;
      }
      ++(*failed == loose::LocalMemberFault::CutShort ? out.cut_short : out.unreadable);
    }
    // Pass 2: "<emails>" elements outside the members read.
    std::sort(located.begin(), located.end());
    // Spans can overlap, so the last one starting before an element need not be the one holding
    // it. For [10, 100], [20, 30] and [40, 50], reach is 100 throughout, and an element at 60 to
    // 90 is rightly found inside.
    std::vector<std::uint64_t> reach(located.size());  // the furthest end among spans up to i
    for (std::size_t i = 0; i < located.size(); ++i)
      reach[i] = std::max(located[i].second, i ? reach[i - 1] : 0);
    auto inside_member = [&](std::uint64_t s, std::uint64_t e) {
      // The largest possible end in the key makes a span starting exactly at s count as a
      // candidate.
      const auto it = std::upper_bound(located.begin(), located.end(), std::make_pair(s, UINT64_MAX));
      if (it == located.begin()) return false;
      return reach[static_cast<std::size_t>(it - located.begin()) - 1] >= e;
    };
    std::uint64_t q = 0;
    while (!out.stopped_at && q + 7 <= size) {
      if (cancel && cancel->cancelled()) {
        out.stopped_at = q;
        break;
      }
      const auto s = finder.find(kOpen, q);
      if (!s || size - *s < 9) break;
      const auto close = finder.find(kClose, *s + kOpen.size());
      // With no closing tag ahead, no later opening tag can be completed either, so the pass ends.
      if (!close) break;
      const std::uint64_t e = *close + kClose.size();
      if (inside_member(*s, e)) {
        q = *s + 7;
        continue;
      }
      // Moved on before the cap check and the parse, so an element that fails either is not tried
      // again.
      q = e;
      if (e - *s > kOlmMemberCap) {
        ++out.unreadable;
        continue;
      }
      // A returned value is a fault, so it is counted; here a cut-short element also counts as
      // unreadable.
      if (keep(loose::SalvagedOlmPlace{.at = *s, .length = e - *s, .carved = true}, *s, std::nullopt, true))
        ++out.unreadable;
    }
  } catch (const ReadError& e) {
    return std::unexpected(e.text);
  }
  // Both passes append to one list, so carved messages are merged among the located ones here,
  // also after a cancel.
  std::stable_sort(out.messages.begin(), out.messages.end(),
                   [](const SalvagedOlmMessage& a, const SalvagedOlmMessage& b) { return a.offset < b.offset; });
  return out;
}

}  // namespace halvoren::recovery_methods
