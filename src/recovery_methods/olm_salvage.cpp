#include "src/recovery_methods/olm_salvage.hpp"

#include <algorithm>
#include <cstring>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "pst/ndb/layout.hpp"
#include "src/loose/olm.hpp"
#include "src/recovery_methods/raw_read.hpp"

namespace halvoren::recovery_methods {

namespace {

constexpr std::uint64_t kWindow = 4ull * 1024 * 1024;
constexpr std::string_view kLocalHeader("PK\x03\x04", 4);
constexpr std::string_view kOpen = "<emails";
constexpr std::string_view kClose = "</emails>";

struct ReadError {
  std::string text;
};

// Windowed search of `fd` for `needle` at or after `from`; the offset, or
// none. Windows overlap by the needle's length less one.
class Finder {
 public:
  Finder(int fd, std::uint64_t size, std::string_view path) : fd_(fd), size_(size), path_(path) {}
  std::optional<std::uint64_t> find(std::string_view needle, std::uint64_t from) {
    while (from + needle.size() <= size_) {
      if (!(from >= base_ && from + needle.size() <= base_ + buf_.size())) load(from);
      const std::string_view view(reinterpret_cast<const char*>(buf_.data()), buf_.size());
      const auto at = view.find(needle, static_cast<std::size_t>(from - base_));
      if (at != std::string_view::npos) return base_ + at;
      if (base_ + buf_.size() >= size_) return std::nullopt;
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

std::vector<std::uint8_t> read_span(int fd, std::uint64_t at, std::uint64_t n, std::string_view path) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
  const auto got = read_at(fd, at, b.data(), b.size());
  if (!got) throw ReadError{"read " + std::string(path) + ": " + got.error()};
  b.resize(*got);
  return b;
}

}  // namespace

bool is_olm_message_name(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last.size() >= 8 && last.starts_with("message_") && last.ends_with(".xml");
}

std::optional<loose::ParsedEmail> parse_carved_olm_message(std::span<const std::uint8_t> bytes) {
  const std::string text =
      platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto parsed = loose::olm_parse_recovered_message(text);
  if (!parsed || parsed->empty()) return std::nullopt;
  return std::move(parsed->front());
}

std::expected<OlmSalvageResult, std::string> salvage_olm_members(int fd, std::uint64_t size,
                                                                 std::string_view display_path,
                                                                 const platform::CancelFlag* cancel) {
  OlmSalvageResult out;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> located;  // [d, d + c]
  try {
    Finder finder(fd, size, display_path);
    // Pass 1: local file headers.
    std::uint64_t p = 0;
    while (p + 4 <= size) {
      if (cancel && cancel->cancelled()) {
        out.stopped_at = p;
        break;
      }
      const auto h = finder.find(kLocalHeader, p);
      if (!h) break;
      p = *h + 4;
      if (size - *h < 30) continue;
      const auto head = read_span(fd, *h, 30, display_path);
      if (head.size() < 30) continue;
      const std::uint16_t flags = ndb::le16(head.data() + 6), method = ndb::le16(head.data() + 8);
      const std::uint32_t csize = ndb::le32(head.data() + 18), usize = ndb::le32(head.data() + 22);
      const std::uint16_t name_len = ndb::le16(head.data() + 26), extra_len = ndb::le16(head.data() + 28);
      if (name_len == 0 || name_len > 4096 || *h + 30 + name_len + extra_len > size) continue;
      const std::uint64_t d = *h + 30 + name_len + extra_len;
      const auto name_extra = read_span(fd, *h + 30, name_len + extra_len, display_path);
      if (name_extra.size() < static_cast<std::size_t>(name_len + extra_len)) continue;
      const std::string name(reinterpret_cast<const char*>(name_extra.data()), name_len);
      if (!platform::is_valid_utf8(name)) continue;
      std::uint64_t c = csize;
      if (csize == 0xFFFFFFFFu) {
        const std::uint8_t* ex = name_extra.data() + name_len;
        if (extra_len < 4) continue;
        std::optional<std::uint64_t> zip64;
        for (std::size_t at = 0; at + 4 <= extra_len;) {
          const std::uint16_t id = ndb::le16(ex + at), len = ndb::le16(ex + at + 2);
          if (at + 4 + len > extra_len) break;
          const std::size_t need = usize == 0xFFFFFFFFu ? 16 : 8;
          if (id == 1 && len >= need) {
            zip64 = ndb::le64(ex + at + 4 + (usize == 0xFFFFFFFFu ? 8 : 0));
            break;
          }
          at += 4 + len;
        }
        if (!zip64) continue;
        c = *zip64;
      }
      if (c > kOlmMemberCap || (flags & 0x8) != 0) continue;
      if (!is_olm_message_name(name)) {
        ++out.other_members;
        continue;
      }
      if (d > size || size - d < c) {
        ++out.cut_short;
        continue;
      }
      if (method != 0) {
        ++out.unreadable;
        continue;
      }
      const auto data = read_span(fd, d, c, display_path);
      if (data.size() < c) {
        ++out.cut_short;
        continue;
      }
      auto message = parse_carved_olm_message(data);
      if (!message) {
        ++out.unreadable;
        continue;
      }
      located.push_back({d, d + c});
      out.messages.push_back({integrity::sha256_hex(data), std::move(*message), name, d, false});
    }
    // Pass 2: "<emails>" elements outside the members read.
    std::sort(located.begin(), located.end());
    std::vector<std::uint64_t> reach(located.size());  // the furthest end among spans up to i
    for (std::size_t i = 0; i < located.size(); ++i)
      reach[i] = std::max(located[i].second, i ? reach[i - 1] : 0);
    auto inside_member = [&](std::uint64_t s, std::uint64_t e) {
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
      if (!close) break;
      const std::uint64_t e = *close + kClose.size();
      if (inside_member(*s, e)) {
        q = *s + 7;
        continue;
      }
      q = e;
      if (e - *s > kOlmMemberCap) {
        ++out.unreadable;
        continue;
      }
      const auto span = read_span(fd, *s, e - *s, display_path);
      auto message = parse_carved_olm_message(span);
      if (!message) {
        ++out.unreadable;
        continue;
      }
      out.messages.push_back({integrity::sha256_hex(span), std::move(*message), std::nullopt, *s, true});
    }
  } catch (const ReadError& e) {
    return std::unexpected(e.text);
  }
  std::stable_sort(out.messages.begin(), out.messages.end(),
                   [](const SalvagedOlmMessage& a, const SalvagedOlmMessage& b) { return a.offset < b.offset; });
  return out;
}

}  // namespace halvoren::recovery_methods
