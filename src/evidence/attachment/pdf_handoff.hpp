#pragma once
// A PDF attachment leaves the program only through a checked hand-off: its
// bytes are copied into a private scratch folder of this run (mode 0700,
// removed when the program ends) and the registered PDF program is looked
// up; an untrusted one (here: every one) waits for the examiner's choice
// in the "PDF handler check" window.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "src/attachments/pdf_handler.hpp"

namespace halvoren::attachments_feature {

// The run's private scratch folder, made on first need and removed with
// everything in it when the last holder lets go (the feature's state at
// exit, or a job still writing into it).
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder();
  std::expected<std::filesystem::path, std::string> folder();

 private:
  std::mutex mutex_;
  std::string prefix_;
  std::optional<std::filesystem::path> dir_;
};

// One pending check, while the window shows it (a newer one replaces it).
struct PdfHandlerCheck {
  std::filesystem::path pdf_path;  // the scratch copy that would be opened
  attachments::PdfHandlerInfo handler;
  std::optional<std::string> threat_summary;  // none: no threat scan result exists
  bool threat_is_serious = false;
  std::string file_name;  // the attachment's shown name
  std::string sha256;     // of the copy's bytes
};

enum class PdfCheckChoice : std::uint8_t { Undecided, OpenAnyway, Cancel };

// The copy written (replacing an older copy of the same name) and the
// handler found; on the inspection's job.
std::expected<PdfHandlerCheck, std::string> prepare_pdf_handoff(ScratchFolder& scratch, std::string_view file_name,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::string sha256,
                                                                 const std::filesystem::path& xdg_mime = "/usr/bin/xdg-mime");

}  // namespace halvoren::attachments_feature
