#include "src/evidence/attachment/attachment_content.hpp"

#include <memory>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/uicore/helpers.hpp"
#include "src/attachments/file_sniff.hpp"
#include "src/attachments/save_names.hpp"

namespace halvoren::attachments_feature {

namespace fs = std::filesystem;

SavedFile write_content(AttachmentContent& content, std::string_view target, const fs::path& dst, WriteMode mode,
                        const platform::CancelFlag& cancel) {
  SavedFile out;
  out.target = std::string(target);
  out.dst = dst;
  out.method = content.method;
  out.resolved = content.file_name;
  auto w = platform::AtomicFileWriter::open(dst);
  if (!w) {
    out.error = w.error();
    return out;
  }
  integrity::Sha256 hash;
  for (;;) {
    if (cancel.cancelled()) {
      out.error = "cancelled";
      return out;
    }
    auto block = content.next();
    if (!block) {
      out.error = evidence::evidence_error_text(block.error());
      out.read_failed = true;
      return out;
    }
    if (block->empty()) break;
    hash.update(*block);
    if (auto r = w->write(*block); !r) {
      out.error = r.error();
      return out;
    }
  }
  out.bytes = w->bytes_written();
  if (mode == WriteMode::Replace) {
    if (auto r = w->commit(); !r) {
      out.error = r.error();
      return out;
    }
  } else if (auto r = w->commit_no_replace(); !r) {
    out.error = r.error().text;
    out.exists = r.error().exists;
    return out;
  }
  out.sha256 = hash.finish_hex();
  return out;
}

SavedFile save_attachment(evidence::EvidenceSource& source, std::uint64_t message, std::size_t index,
                          std::string_view display_name, const fs::path& dst, const platform::CancelFlag& cancel) {
  auto content = open_attachment_content(source, message, index, display_name);
  if (!content) {
    SavedFile f;
    f.target = std::string(display_name);
    f.dst = dst;
    f.error = content.error();
    f.read_failed = true;
    return f;
  }
  return write_content(*content, display_name, dst, WriteMode::Replace, cancel);
}

std::vector<SavedFile> save_all_attachments(evidence::EvidenceSource& source, std::uint64_t message,
                                            const std::vector<std::string>& names, const fs::path& folder,
                                            const platform::CancelFlag& cancel) {
  std::vector<SavedFile> out;
  for (std::size_t i = 0; i < names.size() && !cancel.cancelled(); ++i) {
    const std::string name = uicore::fit_file_name(uicore::sanitize_file_name(names[i]), uicore::kMaxFileNameBytes - 8);
    // A name taken between the choice and the commit is tried again under
    // the next free number.
    for (int attempt = 0;; ++attempt) {
      const auto path = attachments::unique_save_path(folder, name);
      if (!path) {
        SavedFile f;
        f.target = names[i];
        f.dst = folder / name;
        f.error = fmt::format("every name from {} to _{} is taken", name, attachments::kMaxNumberedName);
        out.push_back(std::move(f));
        break;
      }
      auto content = open_attachment_content(source, message, i, names[i]);
      if (!content) {
        SavedFile f;
        f.target = names[i];
        f.dst = *path;
        f.error = content.error();
        f.read_failed = true;
        out.push_back(std::move(f));
        break;
      }
      SavedFile f = write_content(*content, names[i], *path, WriteMode::NeverReplace, cancel);
      if (f.exists && attempt < 8) continue;
      out.push_back(std::move(f));
      break;
    }
  }
  return out;
}

std::expected<Inspection, std::string> inspect_attachment(evidence::EvidenceSource& source, std::uint64_t message,
                                                          std::size_t index, std::string_view display_name,
                                                          const platform::CancelFlag& cancel) {
  auto content = open_attachment_content(source, message, index, display_name);
  if (!content) return std::unexpected(content.error());
  const auto too_large = [](std::uint64_t n) {
    return fmt::format("not read: attachment is {} bytes, above the 256 MiB in-memory limit", n);
  };
  if (content->declared_size && *content->declared_size > attachments::kInMemoryLimit)
    return std::unexpected(too_large(*content->declared_size));
  Inspection in;
  in.file_name = content->file_name;
  for (;;) {
    if (cancel.cancelled()) return std::unexpected(std::string("cancelled"));
    auto block = content->next();
    if (!block) return std::unexpected(evidence::evidence_error_text(block.error()));
    if (block->empty()) break;
    if (in.payload.size() + block->size() > attachments::kInMemoryLimit)
      return std::unexpected(too_large(in.payload.size() + block->size()));
    in.payload.insert(in.payload.end(), block->begin(), block->end());
  }
  integrity::Sha256 hash;
  hash.update(in.payload);
  in.sha256 = hash.finish_hex();
  in.is_pdf = attachments::sniff_file_type(in.payload).kind == "PDF";
  if (!in.is_pdf) in.facts = attachments::safe_view_facts(in.payload);
  return in;
}

}  // namespace halvoren::attachments_feature
