#pragma once
// Writing a built image to disk: the bytes go to a temporary file beside the
// target, the node database's write pass completes the allocation maps on
// that file, and only then is it renamed over the target. A failure leaves
// no file behind and any old target untouched.
#include <filesystem>

#include "pst/ndb/write_pass.hpp"
#include "pst/writer/encoders.hpp"

namespace halvoren::writer {

// Completes a write session: `finish_write` on the lock, its failure logged
// as the error event "PstFinishWriteFailed" ("PstFileLock::finish_write
// failed", with the error as `err`) and returned.
IoResult<void> finish_pst_write(ndb::PstFileLock& lock);

IoResult<void> write_pst_file(const std::filesystem::path& target, const Bytes& image);

}  // namespace halvoren::writer
