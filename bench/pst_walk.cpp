// Walks a whole PST/OST of any page layout (ANSI, Unicode, the 4 KB layout of
// newer offline stores): every folder from the root, every message with all
// its properties, recipient and attachment tables, and every attachment's
// bytes. Prints the layout, messages/s, MB/s (attachment and property bytes
// read, and the file's size over the walk time) and the peak resident set
// size.
//
//   pst_walk FILE [--tree]     --tree also prints each folder's name and count
//
// The goal's 2 GB archive: pst_write_bench /work/big/pst-walk-2g.pst 2000 --keep
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "pst/ltp/table_context.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"

namespace msg = halvoren::messaging;
namespace ltp = halvoren::ltp;

namespace {

struct Totals {
  std::uint64_t folders = 0, messages = 0, attachments = 0, bytes = 0, errors = 0;
  bool tree = false;
};

std::uint64_t value_size(const ltp::PropertyValue& v) {
  if (const auto* b = v.get<ltp::Bytes>()) return b->size();
  if (const auto* s = v.get<std::u16string>()) return s->size() * 2;
  return 8;
}

void walk_message(const std::shared_ptr<msg::PstMessage>& m, Totals& t) {
  for (const auto& [id, v] : m->message_properties()) t.bytes += value_size(v);
  for (const auto* e : {m->message_recipient_table_error(), m->message_attachment_table_error()})
    if (e) {
      ++t.errors;
      if (t.tree) fmt::print("  ! message table not read: {}\n", e->message());
    }
  auto table = m->message_attachment_table();
  if (!table) return;
  for (const auto& row : table->rows()) {
    auto a = msg::open_attachment(m, row.id);
    if (!a) {
      ++t.errors;
      if (t.tree) fmt::print("  ! attachment 0x{:X} not read: {}\n", row.id, a.error().message());
      continue;
    }
    ++t.attachments;
    // The content once: a file attachment's bytes are also its 0x3701 value.
    for (const auto& [id, v] : (*a)->attachment_properties())
      if (id != msg::kPidTagAttachDataBinary) t.bytes += value_size(v);
    if (const auto* content = std::get_if<msg::PstAttachment::ByteView>(&(*a)->attachment_data())) t.bytes += content->size();
    if (const auto* sub = std::get_if<std::shared_ptr<msg::PstMessage>>(&(*a)->attachment_data()))
      walk_message(*sub, t);
  }
}

void walk_folder(msg::PstStore& store, const msg::EntryId& id, int depth, bool tree, Totals& t) {
  auto folder = store.store_open_folder(id);
  if (!folder) {
    ++t.errors;
    if (tree) fmt::print("{:{}}! {}\n", "", depth * 2, folder.error().message());
    return;
  }
  ++t.folders;
  auto contents = (*folder)->folder_contents_table();
  if (tree) {
    auto name = msg::folder_display_name((*folder)->folder_properties());
    fmt::print("{:{}}{} ({})\n", "", depth * 2, name ? *name : "?", contents ? contents->rows().size() : 0);
  }
  if (contents)
    for (const auto& row : contents->rows()) {
      auto m = store.store_open_message(msg::EntryId{id.record_key, msg::NodeId{row.id}});
      if (!m) {
        ++t.errors;
        if (tree) fmt::print("{:{}}! message 0x{:X} not read: {}\n", "", depth * 2 + 2, row.id, m.error().message());
        continue;
      }
      ++t.messages;
      walk_message(*m, t);
    }
  if (auto sub = (*folder)->folder_hierarchy_table())
    for (const auto& row : sub->rows()) walk_folder(store, msg::EntryId{id.record_key, msg::NodeId{row.id}}, depth + 1, tree, t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pst_walk FILE [--tree]\n");
    return 2;
  }
  const bool tree = argc > 2 && std::string(argv[2]) == "--tree";
  const auto start = std::chrono::steady_clock::now();
  auto store = msg::open_store_at(argv[1]);
  if (!store) {
    std::fprintf(stderr, "cannot open: %s\n", store.error().message().c_str());
    return 1;
  }
  auto root = msg::make_store_entry_id((*store)->store_properties(), msg::NodeId{0x122});
  if (!root) {
    std::fprintf(stderr, "no root folder: %s\n", root.error().message().c_str());
    return 1;
  }
  fmt::print("layout {}\n", halvoren::ndb::layout_name((*store)->file()->layout()));
  Totals t;
  t.tree = tree;
  walk_folder(**store, *root, 0, tree, t);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("folders {} messages {} attachments {} errors {} bytes {}\n", t.folders, t.messages, t.attachments,
             t.errors, t.bytes);
  std::error_code ec;
  const auto file_size = std::filesystem::file_size(argv[1], ec);
  const double file_mbs = ec ? 0.0 : file_size / 1e6 / secs;
  fmt::print("seconds {:.3f} messages/s {:.0f} MB/s {:.1f} file_MB/s {:.1f} peak_rss_mb {:.1f}\n", secs,
             t.messages / secs, t.bytes / 1e6 / secs, file_mbs, ru.ru_maxrss / 1024.0);
  fmt::print("file rate at {:.2f} of the 1000 MB/s goal; peak RSS {:.0f}% of the 256 MB limit\n", file_mbs / 1000.0,
             ru.ru_maxrss / 1024.0 / 256.0 * 100.0);
  return 0;
}
