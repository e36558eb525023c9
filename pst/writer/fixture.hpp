#pragma once
// Small stores for tests, written by the real PST writer.
//
//   halvoren::writer::FixtureStore store;
//   auto inbox = store.folder("Inbox");
//   auto sub = store.folder("Projects", inbox);
//   store.message(inbox, {.subject = "Hello", .sender_email = "a@b.c", .body_text = "Hi"});
//   store.save(dir / "fixture.pst");          // or store.image() for the bytes
//
// Every call aborts the test binary with the writer's message on an error,
// so fixtures stay one line each.
#include <filesystem>
#include <string>
#include <vector>

#include "pst/writer/pst_writer.hpp"

namespace halvoren::writer {

class FixtureStore {
 public:
  FolderId folder(const std::string& name, FolderId parent = kIpmSubtree);
  std::uint32_t message(FolderId folder, const MessageSpec& spec);
  // A message as a deleted one leaves it: its blocks are in the file, but
  // no B-tree and no contents table names them (the space is free).
  std::uint32_t deleted_message(FolderId folder, const MessageSpec& spec);
  // The folder's node entry is left out of the node B-tree index when the
  // store is saved (its leaf entry names another node), so its messages
  // hang below nothing.
  void leave_out_of_index(FolderId folder) { lost_folders_.push_back(folder); }
  void display_name(const std::string& name) { writer_.set_store_display_name(name); }
  // The writer itself, for its test hooks.
  PstWriter& writer() { return writer_; }
  // Builds the image (once; the store cannot be changed afterwards).
  Bytes image();
  // Writes the image and runs the write pass, like an export does.
  void save(const std::filesystem::path& path);

 private:
  PstWriter writer_;
  std::optional<Bytes> image_;
  std::vector<FolderId> lost_folders_;
};

}  // namespace halvoren::writer
