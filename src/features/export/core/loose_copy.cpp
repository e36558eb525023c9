/*
 * Copies a list of files below a destination and hashes each on the way, noting failures and
 * carrying on. copy_target has to accept a path before a folder is created or a byte written for
 * it. Each item handled ends up either in `copied` or in `failures`; after a cancel the two add up
 * to less than `total`.
 */
#include "src/features/export/core/loose_copy.hpp"

#include <fstream>
#include <system_error>

#include "lib/integrity/hashing.hpp"
#include "src/export/folder_export.hpp"

namespace halvoren::export_feature {

namespace fs = std::filesystem;

std::optional<fs::path> copy_target(const fs::path& destination, std::string_view rel_path) {
  if (rel_path.empty()) return std::nullopt;
  const fs::path rel(std::string{rel_path});
  if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return std::nullopt;
  for (const auto& part : rel) {
    const std::string s = part.string();
    // On POSIX a backslash is an ordinary character, so "..\b" is a single part and would slip
    // past the comparison with "..".
    if (s == ".." || s.find('\\') != std::string::npos) return std::nullopt;
  }
  const fs::path target = (destination / rel).lexically_normal();
  const fs::path base = destination.lexically_normal();
  const auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  // A destination with a trailing slash ends in an empty path element, which the target does not
  // share. A mismatch at just that last element still means inside.
  if (b != base.end() && !(b->empty() && std::next(b) == base.end())) return std::nullopt;
  return target;
}

namespace {

// Copies `from` to `to` (replacing it), hashing the bytes written.
std::optional<std::string> copy_hashed(const fs::path& from, const fs::path& to, std::string& sha) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return "could not be opened";
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return "the copy could not be created";
  integrity::Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    // The last read usually falls short and sets the fail state, yet gcount() still gives the
    // bytes to write.
    if (n <= 0) break;
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n)));
    out.write(buf.data(), n);
    if (!out) return "the copy could not be written";
  }
  if (in.bad()) return "could not be read";
  // Closing flushes what is buffered, so a full disk may show up only here. The hash is handed out
  // after this check.
  out.close();
  if (!out) return "the copy could not be written";
  sha = h.finish_hex();
  return std::nullopt;
}

}  // namespace

LooseCopyOutcome copy_loose_messages(const std::vector<LooseCopyItem>& items, const fs::path& destination,
                                     const platform::CancelFlag& cancel,
                                     const std::function<void(std::uint64_t)>& progress) {
  LooseCopyOutcome o;
  o.total = items.size();
  std::uint64_t done = 0;
  for (const LooseCopyItem& item : items) {
    if (cancel.cancelled()) {
      o.cancelled = true;
      break;
    }
    const auto target = copy_target(destination, item.rel_path);
    if (!target) {
      o.failures.push_back(item.rel_path + ": the path leads outside the destination");
    } else {
      std::error_code ec;
      fs::create_directories(target->parent_path(), ec);
      std::string sha;
      if (ec) {
        o.failures.push_back(item.rel_path + ": " + ec.message());
      } else if (auto err = copy_hashed(item.file, *target, sha)) {
        o.failures.push_back(item.rel_path + ": " + *err);
      } else if (item.sha256 && *item.sha256 != sha) {
        o.failures.push_back(item.rel_path + ": the file changed since the folder was read (SHA-256 " + sha + ")");
      } else {
        ++o.copied;
        o.sums += exports::sha256sum_line(sha, fs::path(item.rel_path).lexically_normal().generic_string());
      }
    }
    // Counts failed items too, so progress reaches the total unless cancelled.
    if (progress) progress(++done);
  }
  return o;
}

}  // namespace halvoren::export_feature
