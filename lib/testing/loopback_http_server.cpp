/*
 * A small HTTP server on the loopback address that serves registered bodies, honours the start of
 * a range and can cut a body short or stall in the middle of it. One thread accepts connections
 * and gives each its own thread, which reads a request, records it, answers and closes. The
 * registered bodies, the recorded requests and the release flag are shared between these threads
 * and the caller under mu_. A stalled answer sleeps on cv_ until release_stalls or the destructor
 * wakes it.
 */
#include "lib/testing/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvoren::testing {

namespace {

// send may take only part of the buffer, so the rest is offered again until all is gone or the
// connection fails.
bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // Without MSG_NOSIGNAL a client that hangs up early would raise SIGPIPE, which by default ends
    // the whole process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> LoopbackHttpServer::bytes(std::uint64_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::uint64_t i = 0; i < size; ++i) out[i] = byte_at(i);
  return out;
}

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below reads back which.
  a.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    return;
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // The order matters: the flag ends the accept loop and the waits, and the acceptor is joined
  // before connections_ is walked, because it appends to that list without a lock. The listening
  // socket is closed once no thread uses it.
  stopping_ = true;
  release_stalls();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : connections_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void LoopbackHttpServer::serve(const std::string& path, Served s) {
  std::lock_guard lk(mu_);
  served_[path] = s;
}

void LoopbackHttpServer::serve_bytes(const std::string& path, std::vector<std::uint8_t> body) {
  Served s;
  s.size = body.size();
  // Held by shared pointer, so the copy of the entry each request takes does not copy the body.
  s.body = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
  serve(path, std::move(s));
}

void LoopbackHttpServer::release_stalls() {
  {
    // Setting the flag under the mutex keeps a waiter from testing it just before the change and
    // then missing the wake-up.
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit is what lets the loop notice stopping_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void LoopbackHttpServer::handle(int fd) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers; the size bound ends the loop for a client
  // that never sends one.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) {
      if (stopping_) break;
      continue;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  Request req;
  // The path lies between the first two spaces: in "GET /a.bin HTTP/1.1" they are at 3 and 10,
  // giving six characters from 4.
  if (auto sp = head.find(' '); sp != std::string::npos) req.path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    if (line.size() > 6 && strncasecmp(line.c_str(), "range:", 6) == 0) {
      req.range = line.substr(6);
      while (!req.range.empty() && req.range.front() == ' ') req.range.erase(0, 1);
    }
    at = end;
  }
  Served s;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    // Copied under the lock, so the entry can be replaced by serve while this answer is still
    // being sent.
    if (auto it = served_.find(req.path); it != served_.end()) s = it->second, found = true;
  }
  if (!found) {
    const std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, r.data(), r.size());
    ::close(fd);
    return;
  }
  std::uint64_t from = 0;
  // Only the start of the range counts; an end given after the dash is ignored and the answer runs
  // to the end of the body.
  if (req.range.starts_with("bytes=")) from = std::strtoull(req.range.c_str() + 6, nullptr, 10);
  // The shortened size also goes into the headers: a body of 1000 bytes is announced as 999, so
  // the answer is consistent in itself.
  const std::uint64_t body_end = s.mode == Mode::OneByteShort && s.size > 0 ? s.size - 1 : s.size;
  // The test for from > 0 lets an empty body be answered with 200 and length 0.
  if (from >= body_end && from > 0) {
    const std::string r = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(body_end) +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, r.data(), r.size());
    ::close(fd);
    return;
  }
  std::string r = from > 0 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  r += "Content-Length: " + std::to_string(body_end - from) + "\r\n";
  if (from > 0) r += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body_end - 1) + "/" +
                     std::to_string(body_end) + "\r\n";
  r += "Connection: close\r\n\r\n";
  bool ok = send_all(fd, r.data(), r.size());
  std::vector<char> chunk(65536);
  for (std::uint64_t at = from; ok && at < body_end;) {
    if (s.mode == Mode::StallAfter && at - from >= s.stall_after) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return released_ || stopping_; });
      // Once released, the connection is closed with fewer bytes sent than Content-Length
      // promised.
      break;
    }
    std::uint64_t n = std::min<std::uint64_t>(chunk.size(), body_end - at);
    // Makes the stall fall on the exact byte: with stall_after 100000 the chunks are 65536 and
    // 34464.
    if (s.mode == Mode::StallAfter) n = std::min<std::uint64_t>(n, from + s.stall_after - at);
    for (std::uint64_t k = 0; k < n; ++k)
      chunk[k] = static_cast<char>(s.body ? (*s.body)[at + k] : byte_at(at + k));
    ok = send_all(fd, chunk.data(), n);
    at += n;
  }
  ::close(fd);
}

}  // namespace halvoren::testing
