/*
 * Walks an archive's folders, picks those whose names mark them as holding deleted mail, and turns
 * each of their messages into a High confidence item. Both walks share the name test, the item
 * builder and the count step, and differ in how folders and rows are read. The first also carries
 * a class down a sub-tree, which relies on folders being listed parent before children. A
 * cancelled walk returns what it has gathered so far, with counts that match.
 */
#include "src/recovery/intact.hpp"

#include <string>
#include <vector>

#include "lib/uicore/translate.hpp"

namespace halvoren::recovery {

namespace {

std::string lower_trimmed(std::string_view name) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!name.empty() && blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && blank(name.back())) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One intact message as an item.
RecoveredItem intact_item(FolderClass cls, const std::string& folder, const std::string& subject,
                          const std::string& sender, const std::string& to, std::int64_t received) {
  RecoveredItem item;
  item.method =
      cls == FolderClass::Dumpster ? RecoveryMethod::RecoverableItemsDumpster : RecoveryMethod::DeletedItemsFolder;
  item.kind = RecoveredKind::Email;
  item.confidence = Confidence::High;
  item.fields.subject = subject;
  if (!sender.empty()) item.fields.from_display = sender;
  if (!to.empty()) item.fields.to_display = to;
  // A time of zero or below counts as unknown and leaves the field unset.
  if (received > 0) item.fields.received_filetime = received;
  item.note = "Intact message recovered from the \"" + folder + "\" folder.";
  return item;
}

// A class without messages gets no entry at all, rather than a zero.
void add_counts(IntactItems& out, std::uint64_t deleted, std::uint64_t dumpster) {
  if (deleted > 0) out.counts.push_back({RecoveryMethod::DeletedItemsFolder, deleted});
  if (dumpster > 0) out.counts.push_back({RecoveryMethod::RecoverableItemsDumpster, dumpster});
}

}  // namespace

// The whole name must match: " PURGES " is a dumpster folder, "Purges 2" is not.
FolderClass folder_class(std::string_view name) {
  const std::string n = lower_trimmed(name);
  if (n == "deleted items") return FolderClass::DeletedItems;
  for (std::string_view d : {"recoverable items", "purges", "versions", "deletions", "audits", "discoveryholds"})
    if (n == d) return FolderClass::Dumpster;
  return FolderClass::Other;
}

IntactItems collect_intact_items(evidence::EvidenceSource& source, bool inherit_dumpster,
                                 const platform::CancelFlag* cancel) {
  IntactItems out;
  std::uint64_t deleted = 0, dumpster = 0;
  const std::vector<evidence::SourceFolder>& folders = source.folders();
  // The depth of the dumpster folder whose sub-tree the walk is in.
  std::optional<std::size_t> dumpster_depth;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (cancel && cancel->cancelled()) break;
    const evidence::SourceFolder& f = folders[i];
    // A folder at the same depth or higher has left the sub-tree. With a dumpster at depth 2,
    // folders at depth 3 and below inherit, and the next one at depth 2 ends it.
    if (dumpster_depth && f.depth <= *dumpster_depth) dumpster_depth.reset();
    FolderClass cls = folder_class(f.name);
    if (inherit_dumpster && dumpster_depth) cls = FolderClass::Dumpster;
    // Only the topmost dumpster folder sets the depth. If "Purges" at depth 2 replaced
    // "Recoverable Items" at depth 1, the next folder at depth 2 would end the sub-tree too early.
    if (cls == FolderClass::Dumpster && !dumpster_depth) dumpster_depth = f.depth;
    if (!inherit_dumpster) dumpster_depth.reset();
    // The skip comes after the depth is tracked, so a repeated dumpster folder still passes its
    // class to the folders below it.
    if (cls == FolderClass::Other || f.first_listing) continue;
    auto rows = source.rows(i);
    if (!rows) continue;
    for (;;) {
      if (cancel && cancel->cancelled()) break;
      evidence::SourceRowBatch batch = rows->next(1500);
      for (const evidence::SourceRow& r : batch.rows) {
        const std::string subject =
            r.subject.empty() || r.subject == "(no subject)" ? std::string(uicore::translate("(no subject)")) : r.subject;
        out.items.push_back(intact_item(cls, f.name, subject, r.sender, r.display_to, r.received));
        ++(cls == FolderClass::Dumpster ? dumpster : deleted);
      }
      // Checked after the rows are taken, so rows that arrive with a final or failed batch are
      // kept. An empty batch also ends the loop, which could otherwise spin forever.
      if (batch.done || batch.not_read || batch.rows.empty()) break;
    }
  }
  add_counts(out, deleted, dumpster);
  return out;
}

IntactItems collect_intact_items(const modern_ost::ModernOst& ost, const platform::CancelFlag* cancel) {
  IntactItems out;
  std::uint64_t deleted = 0, dumpster = 0;
  for (const modern_ost::ModernOstFolder& f : modern_ost::modern_ost_folder_tree(ost)) {
    // Cancel is looked at between folders only; the rows of a folder already begun are all added.
    if (cancel && cancel->cancelled()) break;
    const FolderClass cls = folder_class(f.name);
    if (cls == FolderClass::Other) continue;
    auto rows = modern_ost::modern_ost_folder_rows(ost, f.node_id);
    if (!rows) continue;
    for (const modern_ost::ModernOstRow& r : *rows) {
      out.items.push_back(intact_item(cls, f.name, r.subject, r.sender_name, r.display_to,
                                      static_cast<std::int64_t>(r.delivery_time)));
      ++(cls == FolderClass::Dumpster ? dumpster : deleted);
    }
  }
  add_counts(out, deleted, dumpster);
  return out;
}

}  // namespace halvoren::recovery
