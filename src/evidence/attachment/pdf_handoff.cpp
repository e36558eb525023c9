#include "src/evidence/attachment/pdf_handoff.hpp"

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/folders.hpp"

namespace halvoren::attachments_feature {

namespace fs = std::filesystem;

ScratchFolder::~ScratchFolder() {
  if (!dir_) return;
  std::error_code ec;
  fs::remove_all(*dir_, ec);
}

std::expected<fs::path, std::string> ScratchFolder::folder() {
  std::lock_guard lock(mutex_);
  if (dir_) {
    // Someone removed it meanwhile: a fresh one.
    std::error_code ec;
    if (fs::is_directory(*dir_, ec)) return *dir_;
    dir_.reset();
  }
  auto made = platform::make_private_temp_dir(prefix_);
  if (!made) return std::unexpected(made.error());
  dir_ = *made;
  return *dir_;
}

std::expected<PdfHandlerCheck, std::string> prepare_pdf_handoff(ScratchFolder& scratch, std::string_view file_name,
                                                                 std::span<const std::uint8_t> bytes,
                                                                 std::string sha256, const fs::path& xdg_mime) {
  auto dir = scratch.folder();
  if (!dir) return std::unexpected(dir.error());
  PdfHandlerCheck check;
  check.file_name = std::string(file_name);
  check.sha256 = std::move(sha256);
  check.pdf_path = *dir / attachments::pdf_copy_name(file_name);
  auto w = platform::AtomicFileWriter::open(check.pdf_path);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(bytes); !r) return std::unexpected(r.error());
  if (auto r = w->commit(); !r) return std::unexpected(r.error());
  check.handler = attachments::find_pdf_handler(xdg_mime);
  return check;
}

}  // namespace halvoren::attachments_feature
