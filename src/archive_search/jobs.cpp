/*
 * Bodies of the search window's background jobs: running an export, loading one hit's preview and
 * rebuilding a range of result rows. Each job does its work, sends the outcome on its event
 * channel and then calls the window's repaint function if there is one. Messages come either from
 * an archive opened for the job or from loose messages already in memory, which LoadedHitReader
 * puts behind the same interface that HitList reads through.
 */
#include "src/archive_search/jobs.hpp"

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "src/archive_search/hit_export.hpp"
#include "src/archive_search/loaded_search.hpp"

namespace halvoren::archive_search {

ExportDone hashed_export_done(const std::filesystem::path& destination, std::uint64_t exported) {
  ExportDone done{destination, exported};
  // A missing file or a failed hash gives an empty string, which export_done_detail leaves out of
  // its text.
  const auto hash = [](const std::filesystem::path& p) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) return std::string();
    return integrity::sha256_file_hex(p).value_or(std::string());
  };
  std::error_code ec;
  // A directory means the numbered-files form, which has no single output file to hash, so sha256
  // stays empty and the manifest inside stands for the export. Otherwise the destination is the
  // PST, with its manifest beside it.
  if (std::filesystem::is_directory(destination, ec)) {
    done.manifest_sha256 = hash(destination / "manifest.csv");
  } else {
    done.sha256 = hash(destination);
    done.manifest_sha256 = hash(with_name_suffix(destination, ".manifest.csv"));
  }
  return done;
}

std::string export_done_detail(const ExportDone& done, bool as_pst, std::uint64_t not_exported) {
  std::string out = fmt::format("exported={} not_exported={} format={}", done.exported, not_exported,
                                as_pst ? "pst" : "eml");
  if (!done.sha256.empty()) out += " output_sha256=" + done.sha256;
  if (!done.manifest_sha256.empty()) out += " manifest_sha256=" + done.manifest_sha256;
  return out;
}

void run_export_job(ExportJob job) {
  auto repaint = [&] {
    if (job.window) job.window();
  };
  job.events.send(ExportStarted{job.total});
  repaint();
  std::expected<std::uint64_t, std::string> result;
  // An exception from the routine becomes an error result, so it ends in ExportFailed like a
  // returned error. job.progress must not be null when a routine is set.
  try {
    result = job.routine ? job.routine(ExportContext{job.cancel, *job.progress, job.events})
                         : std::unexpected(std::string("no export routine"));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (result) {
    job.events.send(hashed_export_done(job.destination, *result));
  } else {
    job.events.send(ExportFailed{fmt::format("{} ({})", result.error(), job.destination.string())});
  }
  repaint();
}

std::optional<HitPreview> load_hit_preview(const PreviewJob& job) {
  // Loaded messages take precedence: an id not found among them gives no preview, and the archive
  // is not tried.
  if (job.loaded) {
    auto it = job.loaded->find(job.node_id);
    if (it == job.loaded->end()) return std::nullopt;
    const LooseSearchItem& m = it->second;
    HitPreview p;
    p.sender = m.from;
    p.to_line = m.cc.empty() ? m.to : m.to + "; cc: " + m.cc;
    p.subject = m.subject;
    // Control characters are replaced by code point because those from 0x80 to 0x9F take two bytes
    // in UTF-8, and their second byte value also occurs inside other characters. Each becomes one
    // space, so a CR LF pair leaves two.
    std::u32string body = platform::utf8_to_utf32(loose_body_text(m));
    for (char32_t& c : body)
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) c = U' ';
    p.body_text = platform::utf32_to_utf8(body);
    p.html_body = m.html_body;
    p.received = m.time;
    p.node_id = m.loose_id;
    return p;
  }
  if (!job.archive) return std::nullopt;
  auto reader = job.archive->open();
  if (!reader) return std::nullopt;
  return (*reader)->preview(job.node_id);
}

void load_hit_preview_job(PreviewJob job) {
  std::optional<HitPreview> p;
  try {
    p = load_hit_preview(job);
  } catch (const std::exception&) {
  }
  // Sent even when loading failed or threw; the empty optional then tells the receiver that there
  // is no preview.
  job.events.send(std::move(p));
  if (job.window) job.window();
}

namespace {
class LoadedHitReader final : public HitReader {
 public:
  explicit LoadedHitReader(LoadedItems items) : items_(std::move(items)) {}
  std::expected<std::unique_ptr<SearchMessage>, std::string> open_hit(const CompactHit& hit, std::string_view,
                                                                      std::uint64_t) override {
    if (!items_) return std::unexpected(std::string("no messages"));
    // The hit's node id is the key of the loaded map, so the folder label and reference are not
    // needed.
    auto it = items_->find(hit.node_id);
    if (it == items_->end()) return std::unexpected(std::string("no such message"));
    return loose_search_message(it->second);
  }

 private:
  LoadedItems items_;
};
}  // namespace

std::unique_ptr<HitReader> loaded_hit_reader(LoadedItems items) {
  return std::make_unique<LoadedHitReader>(std::move(items));
}

void load_hit_rows_job(HitRowsJob job) {
  HitRows rows;
  // The requested start goes back with the rows so the receiver can place them. With no list or no
  // reader, the event still goes out with no hits.
  rows.begin = job.begin;
  if (job.list && job.open_reader) {
    if (auto reader = job.open_reader(); reader && *reader) rows.hits = job.list->hits(job.begin, job.end, **reader);
  }
  job.events.send(std::move(rows));
  if (job.window) job.window();
}

}  // namespace halvoren::archive_search
