/*
 * Finds the local model server with its two model files, starts it on a loopback port and hands
 * back a handle once it has proved healthy. locate_vision_engine supplies the paths that
 * start_vision_engine turns into a child process, which is then polled until it answers, exits, is
 * cancelled or runs out of time. Meanwhile a collector thread copies the child's standard error
 * into an EngineOutput shared with the starter, so a failed start can quote the last lines.
 * Failures travel as VisionError values and become readable text in vision_error_message.
 */
#include "src/local_ai/vision/vision_engine.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/folders.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/local_ai/vision/loopback_http.hpp"

namespace halvoren::local_ai {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so a search simply moves on to the next candidate.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Paths are sanitized because a Linux file name may hold bytes that are not UTF-8, while the
// result goes into an error text.
std::string joined(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : " or ") + platform::sanitize_utf8(p.string());
  return out;
}

}  // namespace

std::string vision_error_message(const VisionError& e) {
  switch (e.kind) {
    case VisionErrorKind::EngineNotFound:
      return fmt::format(
          "local vision engine not found ({}). No image or video was analysed - this is NOT a finding that the "
          "attachments are empty or harmless.",
          e.text);
    case VisionErrorKind::ModelNotFound:
      return fmt::format(
          "local vision model not found. Searched: {}. Nothing was fetched and nothing was analysed - this is NOT a "
          "finding about what the attachments contain.",
          e.text);
    case VisionErrorKind::DidNotStart:
      return fmt::format(
          "the local vision engine did not start: {}. Nothing was analysed - this is NOT a finding about what the "
          "attachments contain.",
          e.text);
    case VisionErrorKind::FailedToAnswer:
      return fmt::format(
          "the local vision engine failed to answer: {}. This attachment was NOT analysed - that is NOT a finding "
          "about its content.",
          e.text);
    case VisionErrorKind::TimedOut:
      return fmt::format(
          "the local vision engine did not answer in time ({}). This attachment was NOT analysed - that is NOT a "
          "finding about its content.",
          e.text);
    // This kind reads `preparation`, not `text`. No full stop follows the placeholder, so the
    // inserted message has to end its own sentence.
    case VisionErrorKind::CouldNotPrepare:
      return fmt::format(
          "this attachment could not be prepared for the vision model: {} Nothing was analysed, which is NOT a "
          "finding about its content.",
          media::convert_error_message(e.preparation));
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return e.text;
}

// The order is the priority: the environment folder comes before the per-user one. Either may be
// left out, so callers must handle an empty list.
std::vector<fs::path> vision_candidate_dirs() {
  std::vector<fs::path> out;
  if (const char* v = std::getenv("HALVOREN_VISION_DIR"); v && *v && fs::path(v).is_absolute()) out.emplace_back(v);
  if (auto base = platform::local_appdata_dir()) out.push_back(*base / "Halvoren" / "vision");
  return out;
}

// The engine and the models are searched separately, so the server may come from one folder and
// the model files from another.
std::expected<VisionEngineSetup, VisionError> locate_vision_engine() {
  const auto dirs = vision_candidate_dirs();
  if (dirs.empty())
    return std::unexpected(VisionError{VisionErrorKind::EngineNotFound,
                                       "no candidate directory could be determined (HALVOREN_VISION_DIR is unset and "
                                       "LOCALAPPDATA could not be read)",
                                       {}});
  std::vector<fs::path> engines;
  for (const auto& d : dirs) engines.push_back(d / "llama-server");
  // Points into `engines`, which must not grow after this or the pointer would dangle.
  const fs::path* engine = nullptr;
  for (const auto& e : engines)
    if (regular_file(e)) {
      engine = &e;
      break;
    }
  if (!engine) return std::unexpected(VisionError{VisionErrorKind::EngineNotFound, joined(engines), {}});
  std::vector<fs::path> searched;
  // Folder order outranks model order: a "lo" pair in the first folder is chosen before a "hi"
  // pair in the second.
  for (const auto& d : dirs) {
    for (const auto& [model, projector] : {std::pair{"vision-hi-v1.bin", "vision-hi-proj-v1.bin"},
                                           std::pair{"vision-lo-v1.bin", "vision-lo-proj-v1.bin"}}) {
      // Both paths are recorded before the test, so the error lists everything tried: two folders
      // give eight paths.
      searched.push_back(d / model);
      searched.push_back(d / projector);
      // A pair counts only when both files lie in the same folder; a model without its projector
      // is passed over.
      if (regular_file(d / model) && regular_file(d / projector)) return VisionEngineSetup{*engine, d / model, d / projector};
    }
  }
  return std::unexpected(VisionError{VisionErrorKind::ModelNotFound, joined(searched), {}});
}

namespace {

// Empty means the built-in defaults apply.
std::optional<VisionTimeouts> g_timeouts;

VisionError did_not_start(std::string text) { return {VisionErrorKind::DidNotStart, std::move(text), {}}; }

// The first character boundary at or after `at`.
std::size_t boundary_from(std::string_view s, std::size_t at) {
  while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// The collector: lines of standard error until its end, a read error or a
// line that is not UTF-8.
void collect_engine_output(int fd, std::shared_ptr<EngineOutput> output) {
  // Holds the unfinished line between reads, since a read may end in the middle of a line or even
  // of a character.
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe, which comes only when every process holding the write end has
    // closed it or died.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    bool stop = false;
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos;) {
      std::string_view line(pending.data(), lf);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!platform::is_valid_utf8(line)) {
        stop = true;
        break;
      }
      output->append_line(line);
      pending.erase(0, lf + 1);
    }
    if (stop) break;
    // A line longer than the buffer is kept whole until its end, up to a bound.
    if (pending.size() > (1u << 20)) pending.erase(0, pending.size() - 8192);
  }
  // Keeps a last line that had no line feed. After a stop, `pending` still begins with the
  // rejected line, so this check fails too and nothing of it is added.
  if (!pending.empty() && platform::is_valid_utf8(pending)) output->append_line(pending);
  ::close(fd);
}

// Binding to port 0 lets the kernel choose, and getsockname reads back the choice. The socket is
// closed again before the engine binds the port, so another program could take it in between;
// start_vision_engine therefore checks who is listening.
std::expected<std::uint16_t, VisionError> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(did_not_start(std::string("could not pick a free local port: ") + std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(did_not_start(std::string("could not pick a free local port: ") + std::strerror(e)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(did_not_start(std::string("could not read the bound port: ") + std::strerror(e)));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

enum class Probe : std::uint8_t { Healthy, Miss };

// One complete health request on a new connection. Every failure, from a refused connection to a
// wrong body, is a plain Miss, because a server that is still starting looks the same and the
// caller will try again.
Probe probe_health(std::uint16_t port, const VisionTimeouts& t) {
  auto stream = LoopbackStream::connect(port, t.probe_connect);
  if (!stream || !stream->set_timeouts(t.read, t.write)) return Probe::Miss;
  if (!stream->write_all(fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port)))
    return Probe::Miss;
  // The limit is passed in whole seconds: 300,000 ms becomes 300, and anything under 1,000 ms
  // becomes 0.
  auto bytes = read_reply_bytes(*stream, static_cast<std::uint64_t>(t.read.count() / 1000));
  if (!bytes) return Probe::Miss;
  auto reply = read_http_reply(*bytes);
  if (!reply || reply->status != 200) return Probe::Miss;
  const std::string body = platform::sanitize_utf8(
      std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  // A match on the raw text, not parsed JSON: the pair must appear exactly like this, without a
  // space after the colon.
  return body.find("\"status\":\"ok\"") != std::string::npos ? Probe::Healthy : Probe::Miss;
}

}  // namespace

void EngineOutput::append_line(std::string_view line) {
  std::lock_guard lk(mu_);
  text_.append(line);
  text_.push_back('\n');
  // Cutting to half the limit keeps the erase from running on every append. At 8,200 bytes the cut
  // starts at 4,104 and moves forward to a character boundary, so at most 4,096 bytes stay and the
  // first line kept may be a partial one.
  if (text_.size() > 8192) text_.erase(0, boundary_from(text_, text_.size() - 4096));
}

// Returns a copy made under the lock, so the caller can work on it while the collector goes on
// appending.
std::string EngineOutput::text() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::string EngineOutput::tail() const {
  // The views gathered below point into this copy, so it has to live until they are joined.
  const std::string all = text();
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < all.size();) {
    // Without a further line feed, find gives npos and min turns it into the end of the text; `at`
    // then passes the end and the loop stops.
    const std::size_t lf = std::min(all.find('\n', at), all.size());
    std::string_view line = std::string_view(all).substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!uicore::trim_unicode(line).empty()) lines.push_back(line);
    at = lf + 1;
  }
  if (lines.empty()) return std::string(kNoEngineOutput);
  std::string out;
  // With six non-blank lines this starts at index 2 and joins the last four; with four or fewer it
  // starts at 0.
  for (std::size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i)
    out += (out.empty() ? "" : " | ") + std::string(lines[i]);
  return out;
}

// While an override is set, the reference points into it and the next set call changes what it
// shows, so start_vision_engine takes a copy.
const VisionTimeouts& vision_timeouts() {
  static const VisionTimeouts defaults;
  return g_timeouts ? *g_timeouts : defaults;
}

void set_vision_timeouts_for_tests(std::optional<VisionTimeouts> timeouts) { g_timeouts = timeouts; }

// Ownership of stderr_fd passes to the collector thread, which closes it. The thread also holds
// its own share of the output, so the text stays valid for it whatever happens to this handle.
VisionEngine::VisionEngine(std::uint16_t port, platform::ChildProcess child, std::shared_ptr<EngineOutput> output,
                           int stderr_fd)
    : port_(port), child_(std::move(child)), output_(std::move(output)) {
  collector_ = std::thread(collect_engine_output, stderr_fd, output_);
}

VisionEngine::~VisionEngine() {
  // The group goes first (the engine and whatever it started), so the
  // collector sees the end of its pipe.
  { platform::ChildProcess gone = std::move(child_); }
  // Destroying a thread that is still joinable would terminate the program.
  if (collector_.joinable()) collector_.join();
}

std::optional<std::uint64_t> listening_socket_inode(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local_addr, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local_addr >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is LISTEN; connections on the same local port have other states and must not match.
    if (local_addr == local && state == "0A") {
      try {
        return std::stoull(inode);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Compares the descriptor links of each process in the group with "socket:[inode]", the form in
// which /proc shows a socket. Descriptors that can't be read count as no match.
bool group_holds_socket(pid_t group, std::uint64_t inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    const std::string pid = e->d_name;
    // Only the all-digit names in /proc are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    const std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one: in "12 (a) b) S 1 12" the rest is "S 1 12", whose third field
    // is the group.
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(fd.path(), ec2).string() == want) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

std::expected<std::unique_ptr<VisionEngine>, VisionError> start_vision_engine(const VisionEngineSetup& setup,
                                                                              const platform::CancelFlag* cancel) {
  // A copy, so one start keeps the same limits throughout.
  const VisionTimeouts t = vision_timeouts();
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  auto child = platform::ChildProcess::start(
      setup.engine, {"-m", platform::sanitize_utf8(setup.model.string()), "--mmproj",
                     platform::sanitize_utf8(setup.projector.string()), "--host", "127.0.0.1", "--port",
                     std::to_string(*port), "-c", "8192", "-ngl", "99"});
  if (!child)
    return std::unexpected(
        did_not_start(fmt::format("could not start {}: {}", platform::sanitize_utf8(setup.engine.string()), child.error().text)));
  // Shared rather than owned by the engine alone, so the tail can still be read after
  // engine.reset() below.
  auto output = std::make_shared<EngineOutput>();
  // Must come before the child is moved into the handle.
  const int fd = child->release_stderr();
  // The constructor is private and this function is its friend, so make_unique could not call it.
  // From here on, each early return destroys the handle and so ends the engine.
  std::unique_ptr<VisionEngine> engine(new VisionEngine(*port, std::move(*child), output, fd));
  const auto deadline = std::chrono::steady_clock::now() + t.health_deadline;
  for (;;) {
    if (probe_health(*port, t) == Probe::Healthy) {
      // Whoever answered must be the engine: the listening socket is one of
      // its group's descriptors.
      const auto inode = listening_socket_inode(*port);
      if (!inode || !group_holds_socket(engine->process_group(), *inode))
        return std::unexpected(did_not_start(fmt::format("another program answers on 127.0.0.1:{}", *port)));
      return engine;
    }
    // Asked only after a missed probe, so an engine that died is reported at once instead of at
    // the deadline.
    if (auto ended = engine->child_.try_wait()) {
      const std::string how = ended->signalled ? fmt::format("killed by signal {}", ended->signal)
                                               : fmt::format("exit code {}", ended->exit_code);
      engine.reset();  // joins the collector: the output is complete
      return std::unexpected(did_not_start(
          fmt::format("the engine on 127.0.0.1:{} exited ({}) before it became healthy - {}", *port, how, output->tail())));
    }
    if ((cancel && cancel->cancelled()) || platform::current_job_cancelled()) return std::unexpected(did_not_start("cancelled"));
    // Tested after the probe, so even a very short deadline allows one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string tail = output->tail();
      return std::unexpected(did_not_start(fmt::format("the engine on 127.0.0.1:{} did not become healthy within {}s - {}",
                                                       *port, t.health_deadline.count() / 1000, tail)));
    }
    std::this_thread::sleep_for(t.probe_pause);
  }
}

}  // namespace halvoren::local_ai
