// A stand-in for the vision engine's program, for tests only: a small
// loopback HTTP/1.1 server of our own that takes the engine's command line
// and answers GET /health and POST /v1/chat/completions as the engine
// does, describing only what it was sent: "stand-in: jpeg {w}x{h}, {n}
// bytes, prompt {m} bytes". How it behaves is read from "stand-in.conf"
// beside the program (key=value lines):
//   health=ok | after:N (503 for the first N probes) | never (a body
//          without the exact marker) | exit (five lines of output, three
//          of them blank-free, then exit 3) | silent (exit 1, no output)
//          | foreign (writes its port to "port" and never listens)
//   chat=plain | labelled | fenced | 503 | chunked | oversized | hang:K
//          (the K-th chat request is never answered)
//   grandchild=1: starts "sleep 300" and writes "{own pid} {its pid}" to
//          "pids"
// Every request is logged to "stand-in.log": "health", or "chat {w}x{h}
// bytes={n} prompt={m} max_tokens={k}"; the first line is "args ...".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// The folder of the running program. main sets it first, because the log and the configuration are
// both found through it.
fs::path g_dir;

// Opens, appends and closes on each call, so a line is in the file before the program goes on to
// answer the request it describes.
void log_line(const std::string& line) {
  std::ofstream(g_dir / "stand-in.log", std::ios::app) << line << "\n";
}

// Splits at the first equals sign, skips lines without one, and lets a repeated key's last value
// win. A missing file gives an empty map, which leaves main with its defaults.
std::map<std::string, std::string> read_conf() {
  std::map<std::string, std::string> out;
  std::ifstream in(g_dir / "stand-in.conf");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Collects 6 bits per character and emits a byte once 8 are held. For "TWFu", T (19) and W (22)
// make 1238 in 12 bits; shifting right by 4 gives 77, the letter M, and 4 bits stay for the next
// byte. Padding and other characters are skipped, and leftover bits are dropped.
std::vector<std::uint8_t> base64_decode(const std::string& s) {
  std::vector<std::uint8_t> out;
  unsigned value = 0;
  int bits = 0;
  for (char c : s) {
    int d;
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+') d = 62;
    else if (c == '/') d = 63;
    else continue;
    // Bits already used are shifted out at the top of the unsigned value, which is well defined;
    // the mask below picks out just the byte wanted.
    value = (value << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((value >> bits) & 0xFF));
    }
  }
  return out;
}

// Width and height from a JPEG's start-of-frame marker.
std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& b) {
  // Starts after the two-byte start-of-image marker and hops from segment to segment. The loop's
  // bound keeps the furthest read, at pos + 8, inside the buffer.
  std::size_t pos = 2;
  while (pos + 9 < b.size() && b[pos] == 0xFF) {
    const int marker = b[pos + 1];
    const std::size_t len = static_cast<std::size_t>(b[pos + 2] << 8 | b[pos + 3]);
    // C0 to CF mark frame headers, except C4, C8 and CC, which have other uses. The header stores
    // height before width, so the pair is returned in swapped order.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
      return {b[pos + 7] << 8 | b[pos + 8], b[pos + 5] << 8 | b[pos + 6]};
    // A segment's length counts its own two bytes but not the two of the marker.
    pos += 2 + len;
  }
  // Without a frame header the size is 0x0, which then appears in the log and in the answer.
  return {0, 0};
}

bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return instead of a SIGPIPE that would end the program.
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Each response announces that the connection closes, which matches main: it serves one request
// per connection. A status other than 200 is worded as Service Unavailable.
void reply(int fd, int status, const std::string& body, bool chunked = false) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Service Unavailable") +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    std::string out;
    // Cuts the body into pieces of 100 bytes, each preceded by its size in hexadecimal: 250 bytes
    // go out as 64, 64 and 32. The zero-size chunk sent afterwards marks the end.
    for (std::size_t at = 0; at < body.size(); at += 100) {
      const std::string piece = body.substr(at, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zx", piece.size());
      out += std::string(size) + "\r\n" + piece + "\r\n";
    }
    send_all(fd, head + out + "0\r\n\r\n");
  } else {
    send_all(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

// The request: its first line and its body.
bool read_request(int fd, std::string& line, std::string& body) {
  std::string all;
  char buf[65536];
  std::size_t head_end = std::string::npos, length = 0;
  for (;;) {
    // The end of the headers is looked for after each read until it is found, and the length is
    // then taken once. Header names are case-insensitive, so a lower-cased copy is searched.
    // Without a Content-Length the length stays 0, and a GET is complete at its blank line.
    if (head_end == std::string::npos && (head_end = all.find("\r\n\r\n")) != std::string::npos) {
      std::string head = all.substr(0, head_end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (const auto at = head.find("content-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 15));
    }
    if (head_end != std::string::npos && all.size() >= head_end + 4 + length) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A client that closes before the announced body has arrived gives false, and main drops the
    // connection without logging it.
    if (n <= 0) return false;
    all.append(buf, static_cast<std::size_t>(n));
  }
  line = all.substr(0, all.find("\r\n"));
  body = all.substr(head_end + 4, length);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Resolved from the running binary, not from the working directory or argv[0], so copies placed
  // in separate folders each have their own configuration and log.
  g_dir = fs::read_symlink("/proc/self/exe").parent_path();
  std::string args = "args";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    args += std::string(" ") + argv[i];
    if (std::string(argv[i]) == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
  }
  log_line(args);
  auto conf = read_conf();
  const std::string health = conf.count("health") ? conf["health"] : "ok";
  const std::string chat = conf.count("chat") ? conf["chat"] : "plain";
  // Returns before the first line is written to standard error, so this mode exits with no output
  // at all.
  if (health == "silent") return 1;
  std::fprintf(stderr, "stand-in: starting\n");
  if (conf["grandchild"] == "1") {
    const pid_t g = ::fork();
    if (g == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Written under a temporary name and renamed, so a reader that sees "pids" finds both numbers
    // complete. The stream closes at the end of its statement, before the rename.
    std::ofstream(g_dir / "pids.tmp") << ::getpid() << " " << g;
    fs::rename(g_dir / "pids.tmp", g_dir / "pids");
  }
  if (health == "exit") {
    // Follows the "starting" line already written, and mixes in empty, space-only and CRLF-ended
    // lines for the reader of the output to cope with.
    std::fprintf(stderr, "line one\n\n  \nline two\r\nline three\nline four\n\nline five\n");
    return 3;
  }
  if (health == "foreign") {
    std::ofstream(g_dir / "port.tmp") << port;
    fs::rename(g_dir / "port.tmp", g_dir / "port");
    // pause returns after a handled signal, so it is repeated to keep the process alive.
    for (;;) ::pause();
  }
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A port that is already taken ends the program with exit code 2 and the reason on standard
  // error.
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    std::fprintf(stderr, "stand-in: cannot listen on %d: %s\n", port, std::strerror(errno));
    return 2;
  }
  std::fprintf(stderr, "stand-in: listening on 127.0.0.1:%d\n", port);
  int probes = 0, chats = 0;
  // With "after:2" the first two probes get 503 and the third succeeds. Without the prefix the
  // count is 0, so the first probe already succeeds.
  const int healthy_after = health.starts_with("after:") ? std::atoi(health.c_str() + 6) : 0;
  // 0 means no hang, since the chat counter is at least 1 when the two are compared.
  const int hang_at = chat.starts_with("hang:") ? std::atoi(chat.c_str() + 5) : 0;
  for (;;) {
    // Connections are served one after another in a single thread, so the counters need no lock,
    // and a hanging chat also holds up the health probes behind it.
    const int c = ::accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::string line, body;
    if (!read_request(c, line, body)) {
      ::close(c);
      continue;
    }
    if (line.starts_with("GET /health")) {
      log_line("health");
      ++probes;
      // The space after the colon is the only difference from the healthy body: the same JSON, but
      // not the same bytes.
      if (health == "never") reply(c, 200, "{\"status\": \"ok\"}");
      else if (probes <= healthy_after) reply(c, 503, "{\"error\":{\"message\":\"Loading model\"}}");
      else reply(c, 200, "{\"status\":\"ok\"}");
    } else if (line.starts_with("POST /v1/chat/completions")) {
      ++chats;
      // Parsing without exceptions: a malformed body leaves the fields empty and is logged as 0x0
      // with 0 bytes. A well-formed one must carry the image as the first content part and the
      // text as the second.
      const auto req = nlohmann::json::parse(body, nullptr, false);
      std::string url, prompt;
      std::uint64_t max_tokens = 0;
      if (!req.is_discarded()) {
        const auto& content = req["messages"][0]["content"];
        url = content[0]["image_url"]["url"].get<std::string>();
        prompt = content[1]["text"].get<std::string>();
        max_tokens = req.value("max_tokens", 0u);
      }
      // Drops the data URL's prefix up to the comma. With no comma, npos + 1 wraps to 0 and the
      // whole string is decoded.
      const auto jpeg = base64_decode(url.substr(url.find(',') + 1));
      const auto [w, h] = jpeg_size(jpeg);
      // Logged before the hang check, so a request that is never answered still leaves its line.
      log_line("chat " + std::to_string(w) + "x" + std::to_string(h) + " bytes=" + std::to_string(jpeg.size()) +
               " prompt=" + std::to_string(prompt.size()) + " max_tokens=" + std::to_string(max_tokens));
      if (chats == hang_at) {
        ::sleep(600);
        ::close(c);
        continue;
      }
      const std::string said = "stand-in: jpeg " + std::to_string(w) + "x" + std::to_string(h) + ", " +
                               std::to_string(jpeg.size()) + " bytes, prompt " + std::to_string(prompt.size()) +
                               " bytes";
      std::string content = said;
      if (chat == "labelled") content = "DESCRIPTION: " + said + "\nTEXT: none";
      if (chat == "fenced")
        content = "```json\n" + nlohmann::json({{"description", said}, {"text", "STAND-IN"}}).dump() + "\n```";
      const std::string answer =
          nlohmann::json({{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}).dump();
      // The oversized answer puts 5242880 spaces before the JSON. Leading whitespace is legal
      // there, so only its size sets it apart from a plain answer.
      if (chat == "503") reply(c, 503, std::string(1000, 'b'));
      else if (chat == "chunked") reply(c, 200, answer, true);
      else if (chat == "oversized") reply(c, 200, std::string(5u << 20, ' ') + answer);
      else reply(c, 200, answer);
    } else {
      reply(c, 503, "{}");
    }
    ::close(c);
  }
}
