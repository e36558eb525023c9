/*
 * Turns writer calls into one-line test steps: a failed result goes to fail(), which prints the
 * error's message and aborts, so callers get plain values. Folders and messages collect in the
 * writer until image() turns them into bytes. save() writes those bytes out and, when folders are
 * to be lost, patches the saved file afterwards, so the bytes from image() still name them.
 */
#include "pst/writer/fixture.hpp"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

#include <cstring>
#include <fstream>
#include <iterator>

#include "pst/ndb/crc.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/save.hpp"

namespace halvoren::writer {

namespace {
[[noreturn]] void fail(const char* what, const IoError& e) {
  std::fprintf(stderr, "fixture store: %s: %s\n", what, e.message().c_str());
  std::abort();
}
}  // namespace

FolderId FixtureStore::folder(const std::string& name, FolderId parent) {
  auto r = writer_.add_folder({name, parent});
  if (!r) fail("add_folder", r.error());
  return *r;
}

std::uint32_t FixtureStore::message(FolderId folder, const MessageSpec& spec) {
  auto r = writer_.add_message(folder, spec);
  if (!r) fail("add_message", r.error());
  return *r;
}

Bytes FixtureStore::image() {
  if (!image_) {
    // This consumes the writer, so everything must be queued before the first image() or save();
    // later calls return the kept bytes.
    auto r = build_pst_image(std::move(writer_).take_writer_parts());
    if (!r) fail("build_pst_image", r.error());
    image_ = std::move(*r);
  }
  return *image_;
}

namespace {
// The node B-tree leaf entries of `folders` name a node no one has, in the
// saved file; each page keeps a sound CRC.
void lose_folders(const std::filesystem::path& path, const std::vector<FolderId>& folders) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  std::size_t patched = 0;
  for (std::size_t page = 0x4400; page + 512 <= bytes.size(); page += 512) {
    // A leaf page of the node B-tree: ptype 0x81 at 496, level 0 at 491.
    if (static_cast<std::uint8_t>(bytes[page + 496]) != 0x81 || bytes[page + 491] != 0) continue;
    // An entry takes 32 bytes and must end by byte 488, so at most 15 are read from a page.
    for (std::size_t i = 0; i < static_cast<std::uint8_t>(bytes[page + 488]) && 32 * (i + 1) <= 488; ++i) {
      std::uint32_t nid = 0;
      std::memcpy(&nid, &bytes[page + 32 * i], 4);
      if (std::find(folders.begin(), folders.end(), nid) == folders.end()) continue;
      // Steps of 32 leave the low five bits alone and give each entry its own id: 0x7FFFFFE2, then
      // 0x7FFFFFC2.
      const std::uint32_t other = 0x7FFFFFE2 - static_cast<std::uint32_t>(32 * patched);
      std::memcpy(&bytes[page + 32 * i], &other, 4);
      // The CRC covers the first 496 bytes, entries included, so it is renewed after each change.
      const std::uint32_t crc =
          ndb::compute_pst_crc(0, {reinterpret_cast<const std::uint8_t*>(bytes.data() + page), 496});
      std::memcpy(&bytes[page + 500], &crc, 4);
      ++patched;
    }
  }
  // A folder listed twice is patched only once, so it ends here too.
  if (patched != folders.size()) {
    std::fprintf(stderr, "fixture store: %zu of %zu folders found in the node B-tree\n", patched, folders.size());
    std::abort();
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

std::uint32_t FixtureStore::deleted_message(FolderId folder, const MessageSpec& spec) {
  auto r = writer_.add_deleted_message(folder, spec);
  if (!r) fail("add_deleted_message", r.error());
  return *r;
}

void FixtureStore::save(const std::filesystem::path& path) {
  auto r = write_pst_file(path, image());
  if (!r) fail("write_pst_file", r.error());
  if (!lost_folders_.empty()) lose_folders(path, lost_folders_);
}

}  // namespace halvoren::writer
