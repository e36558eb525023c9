#include "src/evidence/context/evidence_source.hpp"

#include <fmt/format.h>

namespace halvoren::evidence {

std::expected<std::vector<reading_pane::SourceAttachment>, EvidenceError> EvidenceSource::attachments(
    std::uint64_t id) {
  auto m = open_message(id);
  if (!m) return std::unexpected(m.error());
  return std::move(m->attachments);
}

std::string source_folder_path(const EvidenceSource& source, std::size_t folder) {
  const auto& all = source.folders();
  if (folder >= all.size()) return {};
  // Walking back, the nearest folder of each shallower depth is an ancestor.
  std::vector<const std::string*> names{&all[folder].name};
  std::size_t depth = all[folder].depth;
  for (std::size_t i = folder; i-- > 0 && depth > 0;) {
    if (all[i].depth < depth) {
      names.push_back(&all[i].name);
      depth = all[i].depth;
    }
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "/") + **it;
  return path;
}

WalkSummary walk_messages(EvidenceSource& source, const WalkVisitor& visit, const platform::CancelFlag& cancel,
                          WalkProgress* progress, std::size_t batch) {
  WalkSummary out;
  const auto& folders = source.folders();
  if (progress) progress->folders_total.store(folders.size());
  if (source.top_folder().not_read) {
    ++out.not_read;
    out.notes.push_back(fmt::format("{}: {}", source.top_folder().name, *source.top_folder().not_read));
  }
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (cancel.cancelled()) {
      out.cancelled = true;
      return out;
    }
    const SourceFolder& f = folders[i];
    if (f.not_read) {
      ++out.not_read;
      out.notes.push_back(fmt::format("{}: {}", source_folder_path(source, i), *f.not_read));
    }
    if (!f.first_listing) {
      ++out.folders;
      auto rows = source.rows(i);
      for (bool done = false; !done;) {
        if (cancel.cancelled()) {
          out.cancelled = true;
          return out;
        }
        SourceRowBatch b = rows->next(batch);
        done = b.done || (b.rows.empty() && b.unreadable == 0);
        if (b.not_read) {
          ++out.not_read;
          out.notes.push_back(fmt::format("{}: messages not read: {}", source_folder_path(source, i), *b.not_read));
        }
        if (b.unreadable) {
          out.not_read += b.unreadable;
          out.notes.push_back(
              fmt::format("{}: {} messages not read", source_folder_path(source, i), b.unreadable));
        }
        for (const SourceRow& r : b.rows) {
          if (visit) visit(i, r);
          ++out.messages;
        }
        if (progress) progress->messages.store(out.messages);
      }
    }
    if (progress) progress->folders_done.store(i + 1);
  }
  return out;
}

}  // namespace halvoren::evidence
