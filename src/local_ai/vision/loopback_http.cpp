#include "src/local_ai/vision/loopback_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/platform/quote.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"

namespace halvoren::local_ai {

namespace {

std::string os_text(int e) { return std::strerror(e); }

timeval to_timeval(std::chrono::milliseconds ms) {
  // The part below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us. Zero gives
  // an all-zero timeval, which the socket options take as no timeout at all.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// Changes ASCII letters only and does not depend on the locale, which suits header names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Words separated by runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t cp = uicore::decode_utf8_at(s, i, len);
    // A step of at least one byte keeps the loop moving whatever the decoder reports.
    if (len == 0) len = 1;
    const bool space = uicore::is_unicode_white_space(cp);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // The last word has no white space after it to close it. The words are views into `s`, which
  // must outlive them.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Decimal (or hexadecimal) digits with an optional leading "+"; none on
// anything else or an overflow.
std::optional<std::uint64_t> unsigned_number(std::string_view s, unsigned base) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Tested before multiplying, as the product itself could wrap. In base 10, with v at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers
    // the quotient to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::expected<LoopbackStream, std::string> LoopbackStream::connect(std::uint16_t port,
                                                                   std::chrono::milliseconds connect_timeout) {
  // Non-blocking for now, so that poll can put a limit on the connect. SOCK_CLOEXEC keeps the
  // descriptor from programs this process starts.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(os_text(errno));
  // The stream owns the descriptor from here on, so the early returns below close it.
  LoopbackStream s(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r;
  do r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on and poll
    // waits for its outcome.
    if (errno != EINPROGRESS) return std::unexpected(os_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do ready = ::poll(&p, 1, static_cast<int>(connect_timeout.count()));
    while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(os_text(errno));
    if (ready == 0) return std::unexpected(os_text(ETIMEDOUT));
    // A socket turns writable when the connect fails as well as when it succeeds; the pending
    // SO_ERROR tells the two apart, a refused connection for one.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return std::unexpected(os_text(err));
  }
  // Blocking mode must come back, because the timeouts set later act on blocking calls. Left
  // non-blocking, recv would return EAGAIN at once and read_reply_bytes would report a timeout.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return s;
}

LoopbackStream::~LoopbackStream() {
  if (fd_ >= 0) ::close(fd_);
}

// Each limit holds for a single recv or send, not for the exchange as a whole: a peer that keeps
// sending a little can take longer in total.
std::expected<void, std::string> LoopbackStream::set_timeouts(std::chrono::milliseconds read,
                                                              std::chrono::milliseconds write) {
  const timeval r = to_timeval(read), w = to_timeval(write);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0) return std::unexpected(os_text(errno));
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0) return std::unexpected(os_text(errno));
  return {};
}

std::expected<void, std::string> LoopbackStream::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One send may take only part of the bytes, so the next starts at `done`. MSG_NOSIGNAL turns a
    // connection closed by the peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_text(errno));
    // Without this, a send that takes nothing would repeat forever.
    if (n == 0) return std::unexpected(std::string("the connection took no bytes"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> LoopbackStream::write_all(std::string_view text) {
  return write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Gathers head and body alike up to the peer's close, without looking at any declared length.
// `read_timeout_s` only fills in the message; the wait itself is the one given to set_timeouts, so
// callers should pass the same figure.
std::expected<std::vector<std::uint8_t>, VisionError> read_reply_bytes(LoopbackStream& stream,
                                                                       std::uint64_t read_timeout_s) {
  std::vector<std::uint8_t> out;
  std::uint8_t scratch[16384];
  for (;;) {
    const ssize_t n = ::recv(stream.fd(), scratch, sizeof scratch, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket EAGAIN means that the receive timeout ran out, so it gets its own
      // error kind.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
        return std::unexpected(
            VisionError{VisionErrorKind::TimedOut, fmt::format("no reply after {}s", read_timeout_s), {}});
      return std::unexpected(
          VisionError{VisionErrorKind::FailedToAnswer, "reading the reply failed: " + os_text(errno), {}});
    }
    out.insert(out.end(), scratch, scratch + n);
    // Tested after appending, so the buffer can pass the limit by at most one read of 16384 bytes
    // before it is refused; a reply of exactly the limit is accepted.
    if (out.size() > kReplyLimit)
      return std::unexpected(VisionError{
          VisionErrorKind::FailedToAnswer,
          fmt::format("the engine's reply was larger than the {} byte limit this build will buffer", kReplyLimit),
          {}});
  }
}

std::expected<HttpReply, std::string> read_http_reply(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kReplyLimit) return std::unexpected(fmt::format("the reply exceeded the {} byte limit", kReplyLimit));
  const std::string_view all = as_text(bytes);
  const std::size_t end = all.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::unexpected(std::string("the reply was truncated before the end of its headers"));
  // The head is cleaned into a copy for text handling, which may change its length, so the body is
  // cut from the raw bytes by the raw offset. The 4 skips the blank line's "\r\n\r\n". `head` must
  // outlive the line and word views taken from it.
  const std::string head = platform::sanitize_utf8(all.substr(0, end));
  const std::span<const std::uint8_t> body = bytes.subspan(end + 4);
  std::vector<std::string_view> lines;
  // Puts in at least one line even when the head is empty, which makes lines.front() below valid.
  for (std::size_t at = 0;;) {
    const std::size_t lf = head.find('\n', at);
    std::string_view line = std::string_view(head).substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  // "HTTP/1.1 200 OK" splits into three words and the second is the status. The first word is not
  // checked, and the 65535 bound makes the later cast to 16 bits exact.
  const auto words = words_of(lines.front());
  std::optional<std::uint64_t> status;
  if (words.size() >= 2) status = unsigned_number(words[1], 10);
  if (!status || *status > 65535)
    return std::unexpected("the reply did not start with a status line: " + platform::quoted_for_message(lines.front()));
  bool chunked = false;
  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    // Header names do not depend on case, so they are compared in lower case.
    const std::string name = lowered(uicore::trim_unicode(lines[i].substr(0, colon)));
    const std::string_view value = uicore::trim_unicode(lines[i].substr(colon + 1));
    if (name == "transfer-encoding" && lowered(value).find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") length = unsigned_number(value, 10);
  }
  HttpReply reply;
  reply.status = static_cast<std::uint16_t>(*status);
  // Chunked coding takes precedence over a Content-Length, as HTTP has it. With neither, the body
  // is all that came before the close; with a length, fewer bytes are an error and any beyond it
  // are dropped.
  if (chunked) {
    auto decoded = read_chunked_body(body, kReplyLimit);
    if (!decoded) return std::unexpected(decoded.error());
    reply.body = std::move(*decoded);
  } else if (!length) {
    reply.body.assign(body.begin(), body.end());
  } else if (*length > kReplyLimit) {
    return std::unexpected(fmt::format("the reply declared {} bytes, over the {} byte limit", *length, kReplyLimit));
  } else if (body.size() < *length) {
    return std::unexpected(fmt::format("the reply was truncated: {} of {} declared bytes arrived", body.size(), *length));
  } else {
    reply.body.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*length));
  }
  return reply;
}

// Each round reads a size line, copies that many bytes and steps over the CRLF behind them. For
// "4\r\nWiki\r\n0\r\n\r\n" the size line ends at 1, the data spans 3 to 6, and the next round
// starts at 9, where size 0 ends the body. Whatever follows the zero size, such as trailers, is
// not looked at.
std::expected<std::vector<std::uint8_t>, std::string> read_chunked_body(std::span<const std::uint8_t> data,
                                                                        std::size_t limit) {
  const std::string_view all = as_text(data);
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  for (;;) {
    // `pos` never passes the end, because the CRLF check below comes before each advance, so the
    // subtraction cannot wrap.
    const std::size_t crlf = all.size() - pos < 2 ? std::string_view::npos : all.find("\r\n", pos);
    if (crlf == std::string_view::npos) return std::unexpected(std::string("the chunked reply ended mid-header"));
    std::string line = platform::sanitize_utf8(all.substr(pos, crlf - pos));
    // A chunk extension is cut off before the size is read: "1a;x=y" leaves "1a", which is 26
    // bytes.
    if (const auto semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    const std::string_view size_text = uicore::trim_unicode(line);
    const auto size = unsigned_number(size_text, 16);
    if (!size) return std::unexpected("a chunk size was not hexadecimal: " + platform::quoted_for_message(size_text));
    if (*size == 0) return out;
    const std::size_t start = crlf + 2, remaining = all.size() - start;
    // Compared with what is left before being added to `start`, so that a huge declared size
    // cannot wrap the sum and pass as a small one.
    if (*size > remaining)
      return std::unexpected(fmt::format("the chunked reply was truncated: a {} byte chunk had only {} bytes", *size, remaining));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(start),
               data.begin() + static_cast<std::ptrdiff_t>(start + *size));
    if (out.size() > limit) return std::unexpected(fmt::format("the chunked reply exceeded the {} byte limit", limit));
    const std::size_t after = start + *size;
    if (all.size() - after < 2 || all.substr(after, 2) != "\r\n")
      return std::unexpected(std::string("the chunked reply was truncated after a chunk"));
    pos = after + 2;
  }
}

}  // namespace halvoren::local_ai
