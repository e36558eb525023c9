#pragma once
// The local vision engine: the model server `llama-server` with a vision
// model and its projector, found in HALVOREN_VISION_DIR (an absolute
// folder; an empty or relative value is skipped) or in the per-user
// Halvoren/vision folder. No package provides it: on a machine without it
// Describe reports EngineNotFound and offers the model set-up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/child_process.hpp"
#include "lib/platform/job.hpp"

#include "src/local_ai/vision/vision_error.hpp"

namespace halvoren::local_ai {

struct VisionEngineSetup {
  std::filesystem::path engine;
  std::filesystem::path model;
  std::filesystem::path projector;
  bool operator==(const VisionEngineSetup&) const = default;
};

// The folders searched, in order.
std::vector<std::filesystem::path> vision_candidate_dirs();
std::expected<VisionEngineSetup, VisionError> locate_vision_engine();

// The engine's console output as its collector keeps it: whole lines,
// each ended by a line feed, at most 8,192 bytes after any append (cut to
// the last 4,096, at a character boundary, when it grows past that).
class EngineOutput {
 public:
  void append_line(std::string_view line);
  std::string text() const;
  // The last four non-blank lines joined by " | ", or the no-output text.
  std::string tail() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};
// What the tail says when the engine wrote nothing.
inline constexpr std::string_view kNoEngineOutput =
    "it produced no output at all, which usually means a required system library is missing";

// How long a start and a request may take (tests set shorter ones).
struct VisionTimeouts {
  std::chrono::milliseconds health_deadline{std::chrono::seconds(180)};
  std::chrono::milliseconds probe_pause{300};
  std::chrono::milliseconds probe_connect{500};
  std::chrono::milliseconds chat_connect{std::chrono::seconds(5)};
  std::chrono::milliseconds read{std::chrono::seconds(300)};
  std::chrono::milliseconds write{std::chrono::seconds(30)};
};
const VisionTimeouts& vision_timeouts();
void set_vision_timeouts_for_tests(std::optional<VisionTimeouts> timeouts);

// A running `llama-server` on 127.0.0.1:port: a child of its own process
// group (ended with what it started when this handle goes, and when this
// process dies), its standard error read by a collector thread that this
// handle joins.
class VisionEngine {
 public:
  VisionEngine(VisionEngine&&) = delete;
  ~VisionEngine();
  std::uint16_t port() const { return port_; }
  // The group of the engine's processes (its keeper's id).
  pid_t process_group() const { return child_.pid(); }
  const EngineOutput& output() const { return *output_; }

 private:
  friend std::expected<std::unique_ptr<VisionEngine>, VisionError> start_vision_engine(const VisionEngineSetup&,
                                                                                       const platform::CancelFlag*);
  VisionEngine(std::uint16_t port, platform::ChildProcess child, std::shared_ptr<EngineOutput> output, int stderr_fd);
  std::uint16_t port_;
  platform::ChildProcess child_;
  std::shared_ptr<EngineOutput> output_;
  std::thread collector_;
};

// Picks a free loopback port, starts the engine with "-m model --mmproj
// projector --host 127.0.0.1 --port P -c 8192 -ngl 99" and probes GET
// /health every 300 ms until it answers 200 with "status":"ok". DidNotStart
// when the engine exits first (at once, with its output tail), at the
// deadline (180 s, with the tail), on cancel, or when the listening socket
// of the port is not one of the engine's ("another program answers on
// 127.0.0.1:{port}"). Every failure ends the engine first.
std::expected<std::unique_ptr<VisionEngine>, VisionError> start_vision_engine(
    const VisionEngineSetup& setup, const platform::CancelFlag* cancel = nullptr);

// The inode of the socket listening on 127.0.0.1:port (/proc/net/tcp), and
// whether a process of the group holds it.
std::optional<std::uint64_t> listening_socket_inode(std::uint16_t port);
bool group_holds_socket(pid_t group, std::uint64_t inode);

}  // namespace halvoren::local_ai
