/*
 * Turns marks into JSON bytes and back, and moves those bytes to and from disk. Saving serializes
 * the whole file, writes it under a temporary name and renames it into place; loading reads the
 * whole file, parses it and then compares the identity inside with the one asked for. Both get the
 * file name from marks_file_in, so a load looks where a save wrote. The folder scan uses the same
 * reader and parser but passes over what they refuse.
 */
#include "src/marks/marks_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/json/json.hpp"
#include "lib/platform/folders.hpp"

namespace halvoren::marks {

namespace fs = std::filesystem;

std::string serialize_marks_file(const MarksFile& file) {
  std::string out = "{\n  \"source_sha256\": ";
  json::append_quoted(out, file.source_sha256);
  out += ",\n  \"source_path\": ";
  json::append_quoted(out, file.source_path);
  out += ",\n  \"marked_node_ids\": ";
  // Python's indented output writes an empty list as [] and an empty object as {} with no inner
  // line break, so the empty cases need their own branch to keep the bytes equal.
  if (file.marked_node_ids.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < file.marked_node_ids.size(); ++i) {
      out += "    " + std::to_string(file.marked_node_ids[i]);
      // JSON allows no trailing comma: with two ids, i = 0 gives 1 < 2 and a comma, i = 1 gives
      // just the line break.
      out += i + 1 < file.marked_node_ids.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"marked_at\": ";
  if (file.marked_at.empty()) {
    out += "{}";
  } else {
    out += "{\n";
    for (std::size_t i = 0; i < file.marked_at.size(); ++i) {
      out += "    \"" + std::to_string(file.marked_at[i].first) + "\": " + std::to_string(file.marked_at[i].second);
      out += i + 1 < file.marked_at.size() ? ",\n" : "\n";
    }
    out += "  }";
  }
  out += "\n}";
  return out;
}

namespace {

std::optional<std::uint32_t> decimal_u32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The value is read into 64 bits so that 4294967296 is seen as too large instead of wrapping to
  // 0; longer digit strings that overflow 64 bits fail through ec.
  if (ec != std::errc() || p != s.data() + s.size() || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

std::expected<MarksFile, std::string> parse_marks_file(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error().text);
  if (v->kind != json::Kind::Object) return std::unexpected(std::string("not a JSON object"));
  const json::Value *sha = nullptr, *path = nullptr, *ids = nullptr, *at = nullptr;
  // Unknown members are ignored. The loop does not notice a name given twice, so that refusal has
  // to come from json::parse. The pointers refer into v, which must outlive them.
  for (const auto& [name, value] : v->members) {
    if (name == "source_sha256") sha = &value;
    else if (name == "source_path") path = &value;
    else if (name == "marked_node_ids") ids = &value;
    else if (name == "marked_at") at = &value;
  }
  // marked_at is not required; without it the marks simply have no times.
  if (!sha || !path || !ids) return std::unexpected(std::string("a required member is missing"));
  MarksFile out;
  if (sha->kind != json::Kind::String || path->kind != json::Kind::String)
    return std::unexpected(std::string("source_sha256 and source_path must be strings"));
  out.source_sha256 = sha->text;
  out.source_path = path->text;
  if (ids->kind != json::Kind::Array) return std::unexpected(std::string("marked_node_ids must be an array"));
  for (const json::Value& item : ids->items) {
    auto n = json::to_u64(item, 0xFFFFFFFFull);
    if (!n) return std::unexpected("marked_node_ids: " + n.error().text);
    out.marked_node_ids.push_back(static_cast<std::uint32_t>(*n));
  }
  if (at) {
    if (at->kind != json::Kind::Object) return std::unexpected(std::string("marked_at must be an object"));
    for (const auto& [name, value] : at->members) {
      auto id = decimal_u32(name);
      if (!id) return std::unexpected("marked_at: not a node id: " + name);
      auto t = json::to_i64(value);
      if (!t) return std::unexpected("marked_at: " + t.error().text);
      out.marked_at.emplace_back(*id, *t);
    }
  }
  return out;
}

std::optional<fs::path> default_marks_dir() {
  auto base = platform::roaming_appdata_dir();
  if (!base) return std::nullopt;
  return *base / "Halvoren" / "marks";
}

fs::path marks_file_in(const fs::path& dir, std::string_view identity) {
  return dir / (std::string(identity) + ".json");
}

std::expected<void, std::string> write_marks_file(const fs::path& dir, const MarksFile& file) {
  if (auto made = platform::ensure_private_dir(dir); !made) return std::unexpected(made.error());
  const fs::path target = marks_file_in(dir, file.source_sha256);
  // The temporary file lies in the target's own folder because rename cannot cross file systems,
  // and the process id keeps two running programs from writing into the same one.
  const fs::path temp = dir / (file.source_sha256 + "." + std::to_string(::getpid()) + ".tmp");
  const std::string bytes = serialize_marks_file(file);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(errno));
  // The error number comes in as an argument, read before close and unlink can change errno.
  auto fail = [&](int e) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(e));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than asked: if 60 of 100 go out, the next round starts at offset
    // 60 with 40 left. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a power loss could leave the final name
  // pointing at incomplete contents.
  if (::fsync(fd) != 0) return fail(errno);
  // fail is not used from here on, because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(e));
  }
  // rename replaces the old file in one step, so a reader finds either the old contents or the
  // new, never a mixture.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(e));
  }
  // The rename itself reaches the disk with the folder.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder is best effort: the new file is already in place, so a failure here is not
  // reported as a failed save.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

namespace {

// The whole file, or the errno of opening or reading it.
std::expected<std::string, int> read_whole(const fs::path& p) {
  // With O_NOFOLLOW a symbolic link under this name fails to open, which load_marks_file reports
  // as ReadFailure.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A marks file is small; anything this large is not one.
    if (out.size() > (256u << 20)) {
      ::close(fd);
      return std::unexpected(EFBIG);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

LoadResult load_marks_file(const fs::path& dir, std::string_view identity) {
  LoadResult r;
  auto bytes = read_whole(marks_file_in(dir, identity));
  if (!bytes) {
    // Just a missing file counts as NoFile, the default kind of r. Other errors, such as denied
    // permission, become ReadFailure, which makes a binding store block its writes.
    if (bytes.error() == ENOENT) return r;
    r.kind = LoadKind::ReadFailure;
    r.error = errno_text(bytes.error());
    return r;
  }
  auto parsed = parse_marks_file(*bytes);
  if (!parsed || parsed->source_sha256 != identity) {
    r.kind = LoadKind::Rejected;
    r.error = parsed ? std::string("the file belongs to another identity") : parsed.error();
    return r;
  }
  r.kind = LoadKind::Accepted;
  r.file = std::move(*parsed);
  return r;
}

std::vector<fs::path> scan_marks_folder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto bytes = read_whole(it->path());
    // A sub-folder can be opened but not read (EISDIR), so it is skipped here. File names are not
    // looked at; the contents decide.
    if (!bytes) continue;
    auto parsed = parse_marks_file(*bytes);
    if (!parsed || parsed->marked_node_ids.empty()) continue;
    out.emplace_back(parsed->source_path);
  }
  return out;
}

}  // namespace halvoren::marks
