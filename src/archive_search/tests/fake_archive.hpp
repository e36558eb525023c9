/*
 * Serves a fixed set of folders and messages through the archive interfaces, with no file behind
 * them. FakeAccess shares ownership of a FakeArchive and hands out a FakeReader per successful
 * open; the reader lists folders and rows and opens a FakeMessageView by node id. Readers and
 * views keep plain references into the archive, so it must outlive them and its vectors must not
 * change while they are in use. Flags on the data make a folder or message fail, and callbacks
 * watch body reads and refuse opens.
 */
#pragma once
// A small in-memory archive for the coordinator and worker tests.
#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "src/archive_search/archive_access.hpp"

namespace halvoren::archive_search::test {

struct FakeMessage {
  std::uint32_t node_id = 0;
  std::string subject, sender, to, cc, body;
  std::vector<std::string> attachments;
  std::int64_t received = 0;
  // The message is still listed by folder_rows; only open_message fails on it.
  bool unreadable = false;
};
struct FakeFolder {
  std::string name;
  std::vector<FakeMessage> messages;
  bool table_unreadable = false;
};

struct FakeArchive {
  std::vector<FakeFolder> folders;
  // Runs inside body() before the text is returned, so a test can act in the middle of a search.
  std::function<void(std::uint32_t)> on_body;  // called when a body is read
  // Counts failed opens too. The increment is atomic, so opens from several threads each get a
  // number of their own.
  mutable std::atomic<int> opens{0};
  std::function<bool(int)> open_fails;  // by open number (0 first)
};

class FakeMessageView final : public SearchMessage {
 public:
  FakeMessageView(const FakeMessage& m, const FakeArchive& a, std::string folder)
      : m_(m), a_(a), folder_(std::move(folder)) {}
  std::string_view subject() override { return m_.subject; }
  std::string_view sender() override { return m_.sender; }
  std::string_view display_to() override { return m_.to; }
  std::int64_t received() override { return m_.received; }
  std::vector<std::string_view> people() override { return {m_.sender, m_.to, m_.cc}; }
  std::string_view body() override {
    ++body_reads;
    if (a_.on_body) a_.on_body(m_.node_id);
    return m_.body;
  }
  const std::vector<std::string>& attachment_names() override { return m_.attachments; }
  std::vector<std::string> query_texts(QueryField f) override {
    switch (f) {
      case QueryField::Subject: return {m_.subject};
      case QueryField::From: return {m_.sender};
      case QueryField::To: return {m_.to};
      case QueryField::Cc: return {m_.cc};
      // Goes through body() and not to the field, so a Body query counts in body_reads and calls
      // on_body.
      case QueryField::Body: return {std::string(body())};
      case QueryField::Attachment: return m_.attachments;
      case QueryField::Folder: return {folder_};
      case QueryField::Date: return {filetime_to_ymd(m_.received)};
      case QueryField::Has: return {m_.attachments.empty() ? "false" : "true"};
      default: return {};
    }
  }
  int body_reads = 0;

 private:
  const FakeMessage& m_;
  const FakeArchive& a_;
  std::string folder_;
};

class FakeReader final : public ArchiveReader {
 public:
  explicit FakeReader(const FakeArchive& a) : a_(a) {}
  std::vector<SearchFolder> folders() override {
    std::vector<SearchFolder> out;
    // The ordinal is the index folder_rows uses later, without a bounds check. The ids step by 32
    // from 0x8000, so the third folder gets 0x8040.
    for (std::size_t i = 0; i < a_.folders.size(); ++i)
      out.push_back({a_.folders[i].name, i, static_cast<std::uint32_t>(0x8000 + i * 32)});
    return out;
  }
  FolderRows folder_rows(const SearchFolder& f, bool) override {
    FolderRows r;
    const FakeFolder& folder = a_.folders[f.ordinal];
    if (folder.table_unreadable) {
      r.not_read = "table not read";
      return r;
    }
    for (const auto& m : folder.messages) r.rows.push_back({m.node_id, m.subject, m.sender, m.to, m.received});
    return r;
  }
  std::expected<std::unique_ptr<SearchMessage>, std::string> open_message(std::uint32_t node_id,
                                                                          std::string_view folder) override {
    // The first match in any folder wins, so node ids must be unique across the archive. The
    // folder argument takes no part in the search; it only becomes the answer to a Folder query.
    for (const auto& f : a_.folders)
      for (const auto& m : f.messages)
        if (m.node_id == node_id) {
          if (m.unreadable) return std::unexpected(std::string("block damaged"));
          return std::make_unique<FakeMessageView>(m, a_, std::string(folder));
        }
    return std::unexpected(std::string("no such node"));
  }
  std::optional<HitPreview> preview(std::uint32_t node_id) override {
    HitPreview p;
    p.node_id = node_id;
    return p;
  }

 private:
  const FakeArchive& a_;
};

class FakeAccess final : public ArchiveAccess {
 public:
  explicit FakeAccess(std::shared_ptr<FakeArchive> a) : a_(std::move(a)) {}
  std::expected<std::unique_ptr<ArchiveReader>, std::string> open() const override {
    // fetch_add returns the count before the increment: the first open asks open_fails(0), the
    // second open_fails(1).
    const int n = a_->opens.fetch_add(1);
    if (a_->open_fails && a_->open_fails(n)) return std::unexpected(std::string("cannot open"));
    return std::make_unique<FakeReader>(*a_);
  }
  std::string describe() const override { return "fake.pst"; }

 private:
  std::shared_ptr<FakeArchive> a_;
};

// Drains a channel into its events.
template <class T>
std::vector<T> drain(platform::Receiver<T>& rx) {
  std::vector<T> out;
  while (true) {
    // An empty channel ends the loop at once, so events sent after this call stay in the channel.
    auto r = rx.try_recv();
    if (!r.has_value()) break;
    out.push_back(std::move(*r.value));
  }
  return out;
}

}  // namespace halvoren::archive_search::test
