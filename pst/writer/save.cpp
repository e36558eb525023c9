#include "pst/writer/save.hpp"

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/log.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/ndb/write_pass.hpp"

namespace halvoren::writer {

IoResult<void> finish_pst_write(ndb::PstFileLock& lock) {
  auto r = lock.finish_write();
  if (!r)
    platform::logger()->error("PstFinishWriteFailed message=\"PstFileLock::finish_write failed\" err=\"{}\" span=flush",
                              r.error().message());
  return r;
}

IoResult<void> write_pst_file(const std::filesystem::path& target, const Bytes& image) {
  auto out = platform::AtomicFileWriter::open(target);
  if (!out) return std::unexpected(ndb::io_error_from_text(IoErrorKind::Other, out.error()));
  if (auto r = out->write(std::span<const std::uint8_t>(image)); !r) {
    return std::unexpected(ndb::io_error_from_text(IoErrorKind::Other, r.error()));
  }
  {
    auto stream = ndb::FileStream::open_for_update(out->temp_path());
    if (!stream) return std::unexpected(stream.error());
    auto file = ndb::open_unicode_pst_file_for_writing(std::move(*stream));
    if (!file) return std::unexpected(file.error());
    auto lock = ndb::begin_pst_write(*file);
    if (!lock) return std::unexpected(lock.error());
    if (auto r = finish_pst_write(*lock); !r) return r;
  }
  if (auto r = out->commit(); !r) return std::unexpected(ndb::io_error_from_text(IoErrorKind::Other, r.error()));
  return {};
}

}  // namespace halvoren::writer
