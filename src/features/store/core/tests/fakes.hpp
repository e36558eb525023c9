/*
 * Builds folder trees and message tables in memory, so a test can choose row counts, unreadable
 * items and early ends. FakeTree::add makes a folder, gives it a FakeRows if it has rows, and
 * links it to its parent. Rows are then read in batches through the folder's contents, each
 * batch's next being where a following read can start.
 */
#pragma once
// Small in-memory folders and contents tables for the browser tests.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/evidence/model/folder_rows.hpp"
#include "src/evidence/model/folder_tree.hpp"

namespace halvoren::browser::testing {

// Rows 0..n-1; the ids in `bad` cannot be read. stop_at: the table ends
// early (its iterator returns nothing from that row on).
class FakeRows : public RowSource {
 public:
  explicit FakeRows(std::uint64_t n, std::set<std::uint64_t> bad = {}, std::uint64_t stop_at = ~0ull)
      : n_(n), bad_(std::move(bad)), stop_at_(stop_at) {}
  // Stays n even when stop_at cuts the table short, so the total can exceed the rows delivered.
  std::uint64_t total_rows() override { return n_; }
  RowBatch read_rows(std::uint64_t start, std::optional<std::uint64_t> limit,
                     std::vector<MessageRow>& out) override {
    RowBatch b;
    std::uint64_t i = start;
    std::uint64_t taken = 0;
    // An unreadable row moves i on but does not use up the limit: with n 10, bad {1}, start 0 and
    // limit 2, rows 0 and 2 come back, unreadable is 1 and next is 3.
    for (; i < n_ && i < stop_at_ && (!limit || taken < *limit); ++i) {
      if (bad_.contains(i)) {
        ++b.unreadable;
        continue;
      }
      MessageRow r;
      r.node_id = static_cast<std::uint32_t>(0x200004 + 32 * i);
      r.subject = "Message " + std::to_string(i);
      r.subject_lower = r.subject;
      // Times repeat every 97 rows, so rows 0 and 97 both get 0 and tie.
      r.received = static_cast<std::int64_t>(i % 97) * 1000;
      out.push_back(std::move(r));
      ++taken;
    }
    b.next = i;
    return b;
  }
  int reads = 0;

 private:
  std::uint64_t n_;
  std::set<std::uint64_t> bad_;
  std::uint64_t stop_at_;
};

class FakeFolder : public FolderHandle {
 public:
  FakeFolder(std::uint32_t nid, std::optional<std::string> name) : nid_(nid), name_(std::move(name)) {}
  std::uint32_t node_id() const override { return nid_; }
  std::optional<std::string> display_name() override { return name_; }
  Children subfolders() override {
    ++subfolder_reads;
    Children c;
    // A child that nothing owns any more locks to null and is still pushed, so keep the tree alive
    // while reading.
    for (auto& w : kids) c.folders.push_back(w.lock());
    c.unreadable = unreadable_kids;
    c.not_read = kids_not_read;
    return c;
  }
  ContentsAccess contents() override { return contents_; }
  std::optional<std::int64_t> content_count() override { return count; }

  std::vector<std::weak_ptr<FakeFolder>> kids;
  std::size_t unreadable_kids = 0;
  std::optional<std::string> kids_not_read;
  ContentsAccess contents_;
  std::optional<std::int64_t> count;
  int subfolder_reads = 0;

 private:
  std::uint32_t nid_;
  std::optional<std::string> name_;
};

// Owns the folders (children are weak so cycles do not leak).
struct FakeTree {
  std::map<std::uint32_t, std::shared_ptr<FakeFolder>> all;
  std::shared_ptr<FakeFolder> add(std::uint32_t nid, std::optional<std::string> name,
                                  std::shared_ptr<FakeFolder> parent = nullptr, std::uint64_t rows = 0) {
    auto f = std::make_shared<FakeFolder>(nid, std::move(name));
    if (rows > 0) f->contents_.rows = std::make_shared<FakeRows>(rows);
    // Reusing a nid drops the map's hold on the earlier folder, which its parent still lists
    // weakly.
    all[nid] = f;
    if (parent) parent->kids.push_back(f);
    return f;
  }
};

}  // namespace halvoren::browser::testing
