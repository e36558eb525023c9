/*
 * Turns the facts read from a damaged archive's header into the wording and figures of a view, and
 * starts or stops the job that rebuilds the archive. The text functions keep no state: each works
 * from the header, name or progress it is given, and header_rows gathers the size, missing-part
 * and encoding texts into one table. Starting and stopping instead act on a shared SalvageFeature,
 * whose progress feeds the percentage and step texts. A start hands the job to start_salvage, then
 * resets the progress, then writes the custody record.
 */
#include "src/features/salvage/core/damaged_view.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"

namespace halvoren::salvage_feature {

std::string damaged_archive_name(const std::optional<std::filesystem::path>& path) {
  if (path) {
    const std::string name = path->filename().string();
    // A path ending in a separator, such as "/data/", has an empty filename and so takes the
    // fallback too.
    if (!name.empty() && uicore::is_valid_utf8(name)) return name;
  }
  return std::string(uicore::translate("This file"));
}

double share_on_disk(const DamagedHeader& h) {
  // The divisor is at least 1, so a stated end of 0 cannot divide by zero; the cap below then
  // holds 5 bytes on disk against 0 stated at 1.0 rather than 5.0.
  const double share = static_cast<double>(h.disk_size) / static_cast<double>(std::max<std::uint64_t>(h.ib_file_eof, 1));
  return std::min(share, 1.0);
}

std::string on_disk_legend(const DamagedHeader& h) {
  // Rounds to whole percent, while missing_text keeps one decimal: 625 of 1000 bytes reads 63%
  // here and 37.5% missing there.
  return fmt::format("On disk {}%", static_cast<long long>(std::llround(share_on_disk(h) * 100.0)));
}

std::string missing_text(const DamagedHeader& h) {
  // The sizes are unsigned, so a file longer than its stated end would wrap to a huge number
  // without this test; it gives 0 instead.
  const std::uint64_t missing = h.ib_file_eof > h.disk_size ? h.ib_file_eof - h.disk_size : 0;
  const double pct = static_cast<double>(missing) / static_cast<double>(std::max<std::uint64_t>(h.ib_file_eof, 1)) * 100.0;
  return fmt::format("{}  ({:.1f}%)", uicore::format_byte_size(missing), pct);
}

std::string_view encoding_text(std::uint8_t crypt_method) {
  switch (crypt_method) {
    case 0: return "none";
    case 1: return "permute";
    case 2: return "cyclic";
    default: return "unknown";
  }
}

std::vector<HeaderRow> header_rows(const DamagedHeader& h) {
  auto tr = [](std::string_view k) { return std::string(uicore::translate(k)); };
  std::vector<HeaderRow> rows;
  rows.push_back({tr("Header says"), uicore::format_byte_size(h.ib_file_eof), false});
  rows.push_back({tr("On disk"), uicore::format_byte_size(h.disk_size), false});
  // The row depends on the truncated flag alone, not on comparing the two sizes here.
  if (h.truncated) rows.push_back({tr("Missing"), missing_text(h), true});
  // A header that fails its own checksum is the fault named: the index it
  // points at was never read.
  if (!h.checksum_matches) rows.push_back({tr("Header checksum"), tr("does not match"), true});
  // Position is tested before the checksum: if either index root lies outside the file, the row
  // says so even when the checksum fails too. The row is in the danger colour in all three cases.
  rows.push_back({tr("Master index"),
                  !(h.nbt_in_file && h.bbt_in_file) ? tr("in the missing part")
                  : h.checksum_matches              ? tr("present, unreadable")
                                                    : tr("present, not read (the header's checksum does not match)"),
                  true});
  rows.push_back({tr("Encoding"), std::string(encoding_text(h.crypt_method)), false});
  return rows;
}

std::string damaged_subtitle(const DamagedHeader& h, const std::string& name) {
  return h.checksum_matches
             ? uicore::translate_fill("{name} will not open normally, but its Outlook header is intact. Halvoren can "
                                      "rebuild what survives.",
                                      {{"name", name}})
             : uicore::translate_fill("{name} will not open normally: its Outlook header fails its own checksum. "
                                      "Halvoren can rebuild what survives.",
                                      {{"name", name}});
}

std::string damage_note(const DamagedHeader& h) {
  // Truncation wins over a bad checksum, so a header with both gets this note, while
  // damaged_subtitle looks only at the checksum.
  if (h.truncated)
    return std::string(uicore::translate(
        "The file was cut short, usually by an interrupted copy or download. The index Outlook needs to find "
        "anything lived in the missing part. The message data in the part that survives can still be read."));
  if (!h.checksum_matches)
    return std::string(uicore::translate(
        "The header's checksum does not match, so the index it points at was not followed. Reconstruction "
        "rebuilds the index from index fragments across the whole file."));
  return std::string(
      uicore::translate("The master index is damaged. Reconstruction rebuilds it from index fragments across the "
                        "whole file."));
}

std::string salvage_step_text(std::uint8_t step) {
  return std::string(step == 1 ? uicore::translate("Step 2 of 2 · Sweeping data blocks")
                               : uicore::translate("Step 1 of 2 · Sweeping index pages"));
}

float salvage_fraction(const salvage::SalvageProgress& p) {
  // A total of 0 is handled first because 0 / 0 would give NaN, which must not reach llround in
  // salvage_percent_text.
  if (p.total == 0) return 0.0f;
  return static_cast<float>(std::min(1.0, static_cast<double>(p.done) / static_cast<double>(p.total)));
}

std::string salvage_percent_text(const salvage::SalvageProgress& p) {
  return fmt::format("{}%", static_cast<long long>(std::llround(salvage_fraction(p) * 100.0)));
}

std::optional<uicore::LocalText> start_reconstruction(SalvageFeature& f, const ReconstructionStart& in) {
  // Returns the same empty result as a successful start, so the caller cannot tell a skipped start
  // from a real one.
  if (f.rx || !in.file) return std::nullopt;
  auto could_not_start = [](const std::string& e) {
    return uicore::LocalText::key(uicore::translatable("Reconstruction could not start: {e}"), {{"e", e}});
  };
  if (!in.jobs) return could_not_start(std::string(shell::JobPlace::kNoJobBoard));
  try {
    // If this throws, the function returns from the catch, before the progress is reset or custody
    // is written.
    start_salvage(f, in.jobs, salvage::evidence_salvage_source(in.file), in.generation, in.repaint);
  } catch (const std::exception& e) {
    return could_not_start(e.what());
  }
  // Right after the start the view shows step 1 at 0 %.
  f.progress = salvage::SalvageProgress{0, 0, 1};
  // The sink is optional: without one the job still runs, unrecorded.
  if (in.custody) {
    const std::string& p = in.file->path().native();
    in.custody->record(in.generation, integrity::kActionSalvageStart, uicore::is_valid_utf8(p) ? p : std::string(), "");
  }
  return std::nullopt;
}

void stop_sweep(SalvageFeature& f) {
  if (f.stop_sweep) f.stop_sweep->cancel();
}

}  // namespace halvoren::salvage_feature
