#include "src/archive_search/hit_export.hpp"

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/utf.hpp"
#include "pst/messaging/store.hpp"
#include "src/features/reading_pane/core/loading.hpp"
#include "src/features/reading_pane/core/pst_source.hpp"

namespace halvoren::archive_search {

namespace msg = halvoren::messaging;

std::string manifest_cell(std::string_view text) {
  std::string t(text);
  if (!t.empty() && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' || t[0] == '\r'))
    t.insert(t.begin(), '\'');
  if (t.find_first_of(",\"\r\n") == std::string::npos) return t;
  std::string out = "\"";
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string subject_file_stem(std::string_view subject) {
  std::string s;
  for (unsigned char c : platform::sanitize_utf8(std::string(subject))) {
    const bool bad = c < 0x20 || c == 0x7F || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
                     c == '?' || c == '\\' || c == '|';
    const char ch = bad ? '_' : static_cast<char>(c);
    if (ch == ' ' && !s.empty() && s.back() == ' ') continue;
    s += ch;
  }
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "(no subject)";
  s = s.substr(b, s.find_last_not_of(' ') - b + 1);
  // 80 characters, not bytes.
  std::size_t chars = 0, at = 0;
  while (at < s.size() && chars < 80) {
    const unsigned char c = static_cast<unsigned char>(s[at]);
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  s.resize(std::min(at, s.size()));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s.empty() ? "(no subject)" : s;
}

std::string hit_file_name(std::uint64_t index, std::string_view subject) {
  return fmt::format("{:04} - {}.eml", index, subject_file_stem(subject));
}

std::string hit_manifest_text(const std::vector<HitManifestRow>& rows) {
  std::string out = "index,folder,subject,from,date,filename,sha256,bytes\n";
  for (const auto& r : rows)
    out += fmt::format("{},{},{},{},{},{},{},{}\n", r.index, manifest_cell(r.folder), manifest_cell(r.subject),
                       manifest_cell(r.from), manifest_cell(r.date), manifest_cell(r.filename), r.sha256, r.bytes);
  return out;
}

namespace {

std::expected<void, std::string> write_whole(const std::filesystem::path& target, std::string_view bytes) {
  auto w = platform::AtomicFileWriter::open(target);
  if (!w) return std::unexpected(w.error());
  if (auto r = w->write(bytes); !r) return r;
  return w->commit();
}

}  // namespace

std::expected<HitFilesResult, std::string> export_hits_as_files(const browser::StoreOpener& open_store,
                                                                const std::vector<HitExportItem>& items,
                                                                const std::filesystem::path& out_dir,
                                                                const ExportContext& context) {
  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) return std::unexpected("create output dir: " + ec.message());
  auto opened = open_store();
  if (!opened) return std::unexpected("open archive: " + opened.error().text);
  HitFilesResult result;
  std::vector<HitManifestRow> rows;
  for (std::size_t pos = 0; pos < items.size() && !context.cancel.cancelled(); ++pos) {
    const HitExportItem& item = items[pos];
    HitManifestRow row;
    row.index = pos + 1;
    row.folder = item.folder;
    auto not_exported = [&](const std::string& reason) {
      row.subject = "*** NOT EXPORTED - " + reason + " ***";
      row.filename.clear();
      row.sha256.clear();
      row.bytes = 0;
      rows.push_back(row);
      ++result.not_exported;
    };
    auto id = msg::make_store_entry_id(opened->store->store_properties(), msg::NodeId{item.node_id});
    if (!id) {
      not_exported(fmt::format("message 0x{:08X} has no entry id", item.node_id));
      continue;
    }
    auto m = opened->store->store_open_message(*id);
    if (!m) {
      not_exported(fmt::format("message 0x{:08X} could not be opened", item.node_id));
      continue;
    }
    bodies::EmlSerialization eml;
    try {
      eml = reading_pane::canonical_eml(reading_pane::source_from_pst_message(*m));
    } catch (const std::exception& e) {
      not_exported(fmt::format("message 0x{:08X}: {}", item.node_id, e.what()));
      continue;
    }
    row.subject = eml.subject.empty() ? item.subject : eml.subject;
    row.from = eml.from;
    row.date = eml.date_utc;
    row.filename = hit_file_name(row.index, row.subject);
    const std::string_view bytes(reinterpret_cast<const char*>(eml.eml.data()), eml.eml.size());
    row.sha256 = integrity::sha256_hex(bytes);
    row.bytes = eml.eml.size();
    if (auto w = write_whole(out_dir / row.filename, bytes); !w) {
      not_exported("write " + row.filename + ": " + w.error());
      continue;
    }
    if (auto w = write_whole(out_dir / (row.filename + ".sha256"), row.sha256 + " *" + row.filename + "\n"); !w) {
      std::filesystem::remove(out_dir / row.filename, ec);
      not_exported("write " + row.filename + ".sha256: " + w.error());
      continue;
    }
    rows.push_back(row);
    ++result.written;
    const std::uint64_t done = ++context.progress;
    context.events.send(ExportProgress{done});
  }
  if (auto w = write_whole(out_dir / "manifest.csv", hit_manifest_text(rows)); !w)
    return std::unexpected("write manifest.csv: " + w.error());
  return result;
}

}  // namespace halvoren::archive_search
