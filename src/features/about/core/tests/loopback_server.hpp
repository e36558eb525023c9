#pragma once
// The loopback server of the delivery tests (record_server.py beside this
// file): binds 127.0.0.1 on a free port, records every request as a JSON
// line and answers by path; stopped when the object goes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvoren::about::testing {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct LoopbackServer {
  pid_t pid = -1;
  int port = 0;
  std::filesystem::path log;
  // `tls`: the certificate and key files for HTTPS, or nothing for HTTP.
  LoopbackServer(const std::filesystem::path& dir, const std::filesystem::path& script,
                 const std::vector<std::string>& tls = {}) {
    const std::filesystem::path port_file = dir / "port";
    log = dir / "requests.jsonl";
    std::vector<std::string> args = {"/usr/bin/python3", script.string(), port_file.string(), log.string()};
    args.insert(args.end(), tls.begin(), tls.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    for (int i = 0; i < 400 && pid > 0 && !std::filesystem::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (std::filesystem::exists(port_file)) port = std::stoi(read_text(port_file));
  }
  ~LoopbackServer() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  std::string base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }
  std::string requests() const { return read_text(log); }
};

}  // namespace halvoren::about::testing
