#include "src/archive_search/hit_export.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/platform/atomic_file.hpp"
#include "lib/platform/csv.hpp"
#include "lib/platform/utf.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/bodies/eml.hpp"
#include "src/export/pst_export.hpp"
#include "src/evidence/context/message_hash.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/loose/loose_notes.hpp"

namespace halvoren::archive_search {

namespace fs = std::filesystem;

std::string manifest_cell(std::string_view text) { return platform::csv_field(text); }

std::string hit_file_name(std::uint64_t index, std::string_view subject) {
  return fmt::format("{:04} - {}.eml", index, subject_file_stem(subject));
}

namespace {
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}
}  // namespace

std::string unique_folder_name(std::string_view label, std::vector<std::string>& used) {
  const std::string stem = subject_file_stem(label);
  std::string candidate = stem;
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const auto& u : used) taken = taken || same_ignoring_ascii_case(u, candidate);
    if (!taken) break;
    candidate = fmt::format("{} ({})", stem, n);
  }
  used.push_back(candidate);
  return candidate;
}

fs::path with_name_suffix(const fs::path& path, std::string_view suffix) {
  if (!path.has_filename()) return path / std::string(suffix);
  fs::path out = path;
  out.replace_filename(path.filename().string() + std::string(suffix));
  return out;
}

std::string hit_manifest_text(const std::vector<HitManifestRow>& rows, bool several) {
  std::string out = several ? "index,source_pst,folder,subject,from,date,path,sha256,bytes\n"
                            : "index,folder,subject,from,date,filename,sha256,bytes\n";
  for (const auto& r : rows) {
    if (several) {
      const std::string path = r.filename.empty() ? r.subfolder
                               : r.subfolder.empty() ? r.filename
                                                     : r.subfolder + "/" + r.filename;
      out += fmt::format("{},{},{},{},{},{},{},{},{}\n", r.index, manifest_cell(r.source_pst), manifest_cell(r.folder),
                         manifest_cell(r.subject), manifest_cell(r.from), manifest_cell(r.date), manifest_cell(path),
                         r.sha256, r.bytes);
    } else {
      out += fmt::format("{},{},{},{},{},{},{},{}\n", r.index, manifest_cell(r.folder), manifest_cell(r.subject),
                         manifest_cell(r.from), manifest_cell(r.date), manifest_cell(r.filename), r.sha256, r.bytes);
    }
  }
  return out;
}

HitManifestRow not_exported_row(std::uint64_t index, std::string_view label, std::string_view subfolder,
                                std::string_view reason) {
  HitManifestRow r;
  r.index = index;
  r.source_pst = std::string(label);
  r.subfolder = std::string(subfolder);
  r.subject = fmt::format("*** NOT EXPORTED - {} ***", reason);
  return r;
}

namespace {

constexpr std::string_view kNotStoredAsBytes = "[attachment content not stored as bytes]";
constexpr std::int32_t kAttachEmbeddedMessage = 5;

std::expected<void, std::string> write_whole(const fs::path& target, std::string_view bytes) {
  auto w = platform::AtomicFileWriter::open(target);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(bytes); !r) return r;
  return w->commit();
}

std::string_view bytes_of(const std::vector<std::uint8_t>& v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

// One hit's message read for export: its source (attachment bytes held
// where they fit in memory; the others are streamed when written) and the
// fields its manifest row names.
struct ReadHit {
  std::uint64_t id = 0;
  reading_pane::MessageSource source;
  bodies::ExportMessage fields;
};
std::expected<ReadHit, std::string> read_hit(evidence::EvidenceSource& src, const HitExportItem& item) {
  ReadHit r;
  r.id = item.source_id.value_or(item.node_id);
  auto m = src.open_message(r.id);
  if (!m) return std::unexpected(fmt::format("message 0x{:08X} could not be opened: {}", item.node_id,
                                             evidence::evidence_error_text(m.error())));
  evidence::load_attachment_bytes(src, r.id, *m);
  // A part the reader could not read (recipients, attachments, an
  // attachment's data, a loose reader's note) would be missing from the
  // copy without a word: the message is not exported, for the walk's reasons.
  // Text outside the parts leaves no part unread (a part found in it is a
  // recovered attachment).
  std::erase_if(m->reader_notes, loose::is_outside_parts_note);
  if (const auto notes = reading_pane::not_read_notes(*m); !notes.empty())
    return std::unexpected(
        fmt::format("message 0x{:08X}: parts of it could not be read: {}", item.node_id, fmt::join(notes, "; ")));
  try {
    r.fields = bodies::gather_export_message(m->props);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("message 0x{:08X}: {}", item.node_id, e.what()));
  }
  r.source = std::move(*m);
  return r;
}

// The row of a message read: its texts (its hash and size are those of
// the canonical EML as it is written or hashed).
HitManifestRow row_of(const ReadHit& h, const HitExportItem& item, std::uint64_t index) {
  HitManifestRow row;
  row.index = index;
  row.folder = item.folder;
  row.subject = h.fields.subject.empty() ? item.subject : h.fields.subject;
  row.from = h.fields.from;
  row.date = bodies::utc_date_text(h.fields.delivery_time);
  return row;
}

// The message's canonical EML (the one message hash's bytes) handed to
// `sink`; the row takes its hash and size.
std::expected<void, std::string> write_hit_eml(evidence::EvidenceSource& src, const ReadHit& h, HitManifestRow& row,
                                               const bodies::EmlSink& sink) {
  auto written = evidence::write_message_eml(src, h.id, h.source, sink);
  if (!written) return std::unexpected(written.error());
  row.sha256 = std::move(written->sha256);
  row.bytes = written->bytes;
  return {};
}

// Attachment `index` of message `id` streamed from the evidence as the
// writer reads it (one too large to hold); none when it holds no bytes.
writer::ByteSource streamed_attachment(evidence::EvidenceSource& src, std::uint64_t id, std::size_t index) {
  auto stream = src.open_attachment(id, index);
  if (!stream || stream->is_message || !stream->next) return {};
  return [next = std::move(stream->next)]() -> writer::IoResult<writer::Bytes> {
    auto block = next();
    if (!block)
      return std::unexpected(ndb::IoError(ndb::IoErrorKind::InvalidData, evidence::evidence_error_text(block.error())));
    return std::move(*block);
  };
}

// The writer's record of a message: its fields and recipients as stored,
// its attachments as bytes (content not stored as bytes as the fixed text
// the canonical EML carries), an attached message as an embedded one: one
// stored as such, or, from a loose reader that records no attach method,
// one it holds as a message rather than as bytes (an .msg file's).
writer::MessageSpec pst_record(evidence::EvidenceSource& src, std::uint64_t id, const reading_pane::MessageSource& m,
                               int depth = 0) {
  writer::MessageSpec spec = exports::message_spec_of(bodies::gather_export_message(m.props), m);
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const reading_pane::SourceAttachment& a = m.attachments[i];
    writer::AttachmentSpec as;
    as.file_name = a.name;
    if (depth == 0 && (a.method == kAttachEmbeddedMessage || (!a.method && !a.data && !a.not_read))) {
      if (auto inner = src.open_attached_message(id, i)) {
        auto inner_spec = std::make_shared<writer::MessageSpec>(pst_record(src, id, *inner, depth + 1));
        as.message = std::move(inner_spec);
        as.file_name.clear();  // readers take it as an attached message, named by its subject
        spec.attachments.push_back(std::move(as));
        continue;
      }
    }
    if (a.data) {
      as.data = *a.data;
    } else if (auto stream = depth == 0 ? streamed_attachment(src, id, i) : writer::ByteSource{}) {
      as.source = std::move(stream);
    } else {
      as.data.assign(kNotStoredAsBytes.begin(), kNotStoredAsBytes.end());
    }
    spec.attachments.push_back(std::move(as));
  }
  return spec;
}

// The writer's record refused, with the writer's words.
std::string pst_message_error(std::string_view subject, std::string_view error) {
  return fmt::format("write message {} into the PST: {}", subject, error);
}

// Every item of one archive read and handed to `put`, rows appended in
// order. `put` writes the message: nothing when it did, a reason when the
// message is not exported (the export goes on), or an error that ends the
// archive. Stops at the cancel flag, read before each item.
struct FilesOfArchive {
  std::uint64_t written = 0, not_exported = 0;
};
using PutHit = std::function<std::expected<std::optional<std::string>, std::string>(const ReadHit&, HitManifestRow&,
                                                                                    evidence::EvidenceSource&)>;
std::expected<FilesOfArchive, std::string> each_hit(const evidence::SourceOpener& open,
                                                     const std::vector<HitExportItem>& items, std::uint64_t first_index,
                                                     std::string_view label, std::string_view subfolder,
                                                     std::vector<HitManifestRow>& rows, const ExportContext& context,
                                                     const PutHit& put) {
  if (!open) return std::unexpected(std::string("open archive: nothing to read"));
  auto opened = open();
  if (!opened) return std::unexpected("open archive: " + evidence::evidence_error_text(opened.error()));
  FilesOfArchive result;
  for (std::size_t pos = 0; pos < items.size() && !context.cancel.cancelled(); ++pos) {
    const HitExportItem& item = items[pos];
    const std::uint64_t index = first_index + pos;
    auto not_exported = [&](const std::string& reason) {
      HitManifestRow row = not_exported_row(index, label, subfolder, reason);
      row.folder = item.folder;
      rows.push_back(std::move(row));
      ++result.not_exported;
    };
    auto h = read_hit(**opened, item);
    if (!h) {
      not_exported(h.error());
      continue;
    }
    HitManifestRow row = row_of(*h, item, index);
    row.source_pst = std::string(label);
    row.subfolder = std::string(subfolder);
    auto put_result = put(*h, row, **opened);
    if (!put_result) return std::unexpected(put_result.error());
    if (*put_result) {
      not_exported(**put_result);
      continue;
    }
    rows.push_back(std::move(row));
    ++result.written;
    context.events.send(ExportProgress{++context.progress});
  }
  return result;
}

// Files form of one archive's items into `dir`: the EML and its .sha256
// line, each written whole or not at all.
std::expected<FilesOfArchive, std::string> files_of_archive(const evidence::SourceOpener& open,
                                                             const std::vector<HitExportItem>& items,
                                                             const fs::path& dir, std::uint64_t first_index,
                                                             std::string_view label, std::string_view subfolder,
                                                             std::vector<HitManifestRow>& rows,
                                                             const ExportContext& context) {
  return each_hit(open, items, first_index, label, subfolder, rows, context,
                  [&dir](const ReadHit& h, HitManifestRow& row,
                         evidence::EvidenceSource& src) -> std::expected<std::optional<std::string>, std::string> {
                    row.filename = hit_file_name(row.index, row.subject);
                    auto w = platform::AtomicFileWriter::open(dir / row.filename);
                    if (!w) return "write " + row.filename + ": " + w.error();
                    if (auto r = write_hit_eml(src, h, row, [&w](std::string_view piece) { return w->write(piece); });
                        !r)
                      return "write " + row.filename + ": " + r.error();
                    if (auto r = w->commit(); !r) return "write " + row.filename + ": " + r.error();
                    if (auto w = write_whole(dir / (row.filename + ".sha256"), row.sha256 + " *" + row.filename + "\n");
                        !w) {
                      std::error_code ec;
                      fs::remove(dir / row.filename, ec);
                      return "write " + row.filename + ".sha256: " + w.error();
                    }
                    return std::nullopt;
                  });
}

// PST form of one archive's items into the writer; `folder_for` gives an
// item's folder (the archive's top folder, or for a loose folder the one
// its relative path leads to). A message the writer refuses ends it.
using FolderFor = std::function<std::expected<writer::FolderId, std::string>(const HitExportItem&)>;
std::expected<FilesOfArchive, std::string> pst_of_archive(const evidence::SourceOpener& open,
                                                           const std::vector<HitExportItem>& items,
                                                           writer::PstWriter& w, const FolderFor& folder_for,
                                                           std::uint64_t first_index, std::string_view label,
                                                           std::string_view subfolder,
                                                           std::vector<HitManifestRow>& rows,
                                                           const ExportContext& context) {
  return each_hit(open, items, first_index, label, subfolder, rows, context,
                  [&](const ReadHit& h, HitManifestRow& row,
                      evidence::EvidenceSource& src) -> std::expected<std::optional<std::string>, std::string> {
                    const HitExportItem& item = items[row.index - first_index];
                    auto folder = folder_for(item);
                    if (!folder) return std::unexpected(folder.error());
                    if (auto r = write_hit_eml(src, h, row, {}); !r) return r.error();
                    writer::MessageSpec spec = pst_record(src, h.id, h.source);
                    if (auto added = w.add_message(*folder, spec); !added)
                      return std::unexpected(pst_message_error(row.subject, added.error().message()));
                    return std::nullopt;
                  });
}

// A new top folder of the PST named after `requested` (file-safe, unique).
std::expected<std::pair<writer::FolderId, std::string>, std::string> add_unique_pst_folder(
    writer::PstWriter& w, std::string_view requested, std::vector<std::string>& used) {
  const std::string name = unique_folder_name(requested, used);
  auto id = w.add_folder({.display_name = name});
  if (!id) return std::unexpected(fmt::format("create folder {} in the PST: {}", name, id.error().message()));
  return std::pair{*id, name};
}

// The PST and its side files: the PST renamed over its target (an earlier
// file there stays until the new one is whole), hashed from disk, then
// "{pst}.sha256" and "{pst}.manifest.csv".
std::expected<void, std::string> finish_hit_pst(writer::PstWriter w, const fs::path& pst_path,
                                                const std::vector<HitManifestRow>& rows, bool several) {
  auto sha = exports::save_and_hash_pst(std::move(w), pst_path, true);
  if (!sha) return std::unexpected((sha.error().in_hash ? "hash pst: " : "write pst: ") + sha.error().text);
  const std::string name = pst_path.has_filename() ? platform::sanitize_utf8(pst_path.filename().string())
                                                   : std::string("export.pst");
  if (auto r = write_whole(with_name_suffix(pst_path, ".sha256"), *sha + " *" + name + "\n"); !r)
    return std::unexpected("write .sha256 sidecar: " + r.error());
  if (auto r = write_whole(with_name_suffix(pst_path, ".manifest.csv"), hit_manifest_text(rows, several)); !r)
    return std::unexpected("write manifest: " + r.error());
  return {};
}

// The folder the PST goes into, made when missing.
std::expected<void, std::string> pst_folder_ready(const fs::path& pst_path) {
  std::error_code ec;
  if (pst_path.has_parent_path()) fs::create_directories(pst_path.parent_path(), ec);
  if (ec) return std::unexpected("create output dir: " + ec.message());
  return {};
}

writer::PstWriter new_hit_pst(const fs::path& pst_path) {
  writer::PstWriter w(pst_path, writer::ReplaceMode::Replace);
  const std::string stem = platform::sanitize_utf8(pst_path.stem().string());
  if (!stem.empty()) w.set_store_display_name(stem);
  return w;
}

// One archive of several taken into the export: its rows, or one NOT
// EXPORTED row naming why it ended (what it wrote before that stays).
void take_archive(const std::expected<FilesOfArchive, std::string>& r, std::vector<HitManifestRow>& own,
                  std::vector<HitManifestRow>& rows, HitFilesResult& result, std::uint64_t first,
                  std::string_view label, std::string_view subfolder) {
  if (r) {
    rows.insert(rows.end(), own.begin(), own.end());
    result.written += r->written;
    result.not_exported += r->not_exported;
  } else {
    rows.push_back(not_exported_row(first, label, subfolder, r.error()));
    ++result.not_exported;
  }
}

FolderFor one_folder(writer::FolderId folder) {
  return [folder](const HitExportItem&) { return std::expected<writer::FolderId, std::string>(folder); };
}

}  // namespace

std::expected<HitFilesResult, std::string> export_hits_as_files(const evidence::SourceOpener& open,
                                                                const std::vector<HitExportItem>& items,
                                                                const fs::path& out_dir,
                                                                const ExportContext& context) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected("create output dir: " + ec.message());
  std::vector<HitManifestRow> rows;
  auto r = files_of_archive(open, items, out_dir, 1, "", "", rows, context);
  if (!r) return std::unexpected(r.error());
  if (auto w = write_whole(out_dir / "manifest.csv", hit_manifest_text(rows)); !w)
    return std::unexpected("write manifest.csv: " + w.error());
  return HitFilesResult{r->written, r->not_exported};
}

std::expected<HitFilesResult, std::string> export_hits_as_pst(const evidence::SourceOpener& open,
                                                              std::string_view archive_name,
                                                              const std::vector<HitExportItem>& items,
                                                              const fs::path& pst_path, const ExportContext& context) {
  if (auto ready = pst_folder_ready(pst_path); !ready) return std::unexpected(ready.error());
  writer::PstWriter w = new_hit_pst(pst_path);
  std::vector<std::string> used;
  const std::string requested = archive_name.empty() ? std::string("findings") : std::string(archive_name);
  auto top = add_unique_pst_folder(w, requested, used);
  if (!top) return std::unexpected(top.error());
  std::vector<HitManifestRow> rows;
  auto r = pst_of_archive(open, items, w, one_folder(top->first), 1, requested, top->second, rows, context);
  if (!r) return std::unexpected(r.error());
  if (auto f = finish_hit_pst(std::move(w), pst_path, rows, false); !f) return std::unexpected(f.error());
  return HitFilesResult{r->written, r->not_exported};
}

std::expected<HitFilesResult, std::string> export_groups_as_files(const std::vector<HitExportGroup>& groups,
                                                                 const fs::path& out_dir,
                                                                 const ExportContext& context) {
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return std::unexpected("create output dir: " + ec.message());
  std::vector<std::string> used;
  std::vector<HitManifestRow> rows;
  HitFilesResult result;
  std::uint64_t first = 1;
  for (const HitExportGroup& g : groups) {
    if (context.cancel.cancelled()) break;
    const std::string name = unique_folder_name(g.label, used);
    fs::create_directories(out_dir / name, ec);
    if (ec) {
      rows.push_back(not_exported_row(first, g.label, name, "create subfolder: " + ec.message()));
      ++result.not_exported;
    } else {
      std::vector<HitManifestRow> own;
      take_archive(files_of_archive(g.open, g.items, out_dir / name, first, g.label, name, own, context), own, rows,
                   result, first, g.label, name);
    }
    first += g.items.size();
  }
  if (auto w = write_whole(out_dir / "manifest.csv", hit_manifest_text(rows, true)); !w)
    return std::unexpected("write manifest.csv: " + w.error());
  return result;
}

std::expected<HitFilesResult, std::string> export_groups_as_pst(const std::vector<HitExportGroup>& groups,
                                                               const fs::path& pst_path,
                                                               const ExportContext& context) {
  if (auto ready = pst_folder_ready(pst_path); !ready) return std::unexpected(ready.error());
  writer::PstWriter w = new_hit_pst(pst_path);
  const std::string pst_name =
      pst_path.has_filename() ? platform::sanitize_utf8(pst_path.filename().string()) : std::string("export.pst");
  std::vector<std::string> used;
  std::vector<HitManifestRow> rows;
  HitFilesResult result;
  std::uint64_t first = 1;
  for (const HitExportGroup& g : groups) {
    if (context.cancel.cancelled()) break;
    auto top = add_unique_pst_folder(w, g.label, used);
    if (!top) return std::unexpected(top.error());
    const std::string path_text = pst_name + "/" + top->second;
    // Messages added before a failure stay in the archive's folder; the
    // manifest then names the archive as not exported.
    std::vector<HitManifestRow> own;
    take_archive(pst_of_archive(g.open, g.items, w, one_folder(top->first), first, g.label, path_text, own, context),
                 own, rows, result, first, g.label, path_text);
    first += g.items.size();
  }
  if (auto f = finish_hit_pst(std::move(w), pst_path, rows, true); !f) return std::unexpected(f.error());
  return result;
}

std::expected<HitFilesResult, std::string> export_loose_hits(const evidence::SourceOpener& open, std::string_view label,
                                                             const std::vector<HitExportItem>& items,
                                                             const fs::path& out_path, bool as_pst,
                                                             const ExportContext& context) {
  if (!as_pst) return export_hits_as_files(open, items, out_path, context);
  if (auto ready = pst_folder_ready(out_path); !ready) return std::unexpected(ready.error());
  writer::PstWriter w = new_hit_pst(out_path);
  std::vector<std::string> used;
  const std::string requested = label.empty() ? std::string("messages") : std::string(label);
  auto top = add_unique_pst_folder(w, requested, used);
  if (!top) return std::unexpected(top.error());
  // The folders below the top one, by their path text ("sub/deeper").
  std::map<std::string, writer::FolderId> made;
  const writer::FolderId top_id = top->first;
  FolderFor folder_for = [&](const HitExportItem& item) -> std::expected<writer::FolderId, std::string> {
    const std::string& rel = item.folder;
    const std::size_t cut = rel.find_last_of("\\/");
    writer::FolderId at = top_id;
    if (cut == std::string::npos) return at;
    std::string path_text;
    std::size_t start = 0;
    const std::string dirs = rel.substr(0, cut);
    while (start <= dirs.size()) {
      std::size_t end = dirs.find_first_of("\\/", start);
      if (end == std::string::npos) end = dirs.size();
      const std::string piece = dirs.substr(start, end - start);
      start = end + 1;
      if (piece.empty()) continue;
      path_text = path_text.empty() ? piece : path_text + "/" + piece;
      auto it = made.find(path_text);
      if (it == made.end()) {
        auto id = w.add_folder({.display_name = piece, .parent = at});
        if (!id) return std::unexpected(fmt::format("create folder {} in the PST: {}", piece, id.error().message()));
        it = made.emplace(path_text, *id).first;
      }
      at = it->second;
    }
    return at;
  };
  std::vector<HitManifestRow> rows;
  auto r = pst_of_archive(open, items, w, folder_for, 1, requested, top->second, rows, context);
  if (!r) return std::unexpected(r.error());
  if (auto f = finish_hit_pst(std::move(w), out_path, rows, false); !f) return std::unexpected(f.error());
  return HitFilesResult{r->written, r->not_exported};
}

}  // namespace halvoren::archive_search
