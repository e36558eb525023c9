#pragma once
// What the damaged-archive view says about a Unicode PST that would not
// open, from its header diagnosis, and the start of its reconstruction.
// GUI-free.
//
//   DamagedFacts facts = damaged_facts(*ev.salvage_candidate);
//   ... draw ... facts.rows ...
//   if (reconstruct_clicked) if (auto e = start_reconstruction(f, in)) state.status_text = *e;
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/uicore/local_text.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/features/salvage/core/salvage_feature.hpp"

namespace halvoren::salvage_feature {

// The header fields the view reads.
struct DamagedHeader {
  std::uint64_t ib_file_eof = 0, disk_size = 0;
  std::uint8_t crypt_method = 0;
  bool truncated = false, nbt_in_file = false, bbt_in_file = false;
  bool checksum_matches = true;  // the header's own checksums hold
};

// The subtitle's {name}: the file's last path component, or the
// translated "This file" when there is none or it is not UTF-8.
std::string damaged_archive_name(const std::optional<std::filesystem::path>& path);

// The share of the stated size that is on disk, in [0, 1] (a stated end of
// 0 divides by 1).
double share_on_disk(const DamagedHeader& h);
// "On disk {p}%" (not translated).
std::string on_disk_legend(const DamagedHeader& h);
// "1.50 GB  (37.5%)": what is missing and its share of the stated size.
std::string missing_text(const DamagedHeader& h);
// "none", "permute", "cyclic", else "unknown" (not translated).
std::string_view encoding_text(std::uint8_t crypt_method);
// One row of the header table: label and value (translated where they
// are), and whether the value is in the danger colour.
struct HeaderRow {
  std::string label, value;
  bool danger = false;
};
std::vector<HeaderRow> header_rows(const DamagedHeader& h);
// The subtitle under "Damaged archive" and the note under the header
// table: what the header says of the damage (a header that fails its own
// checksum is not called intact, nor its index damaged).
std::string damaged_subtitle(const DamagedHeader& h, const std::string& name);
std::string damage_note(const DamagedHeader& h);

// "Step 2 of 2 · Sweeping data blocks" for step 1, else "Step 1 of 2 ·
// Sweeping index pages" (translated).
std::string salvage_step_text(std::uint8_t step);
// done / total (0 when total is 0), and its "{p}%" text.
float salvage_fraction(const salvage::SalvageProgress& p);
std::string salvage_percent_text(const salvage::SalvageProgress& p);

// What a start needs of the open evidence.
struct ReconstructionStart {
  shell::JobBoard* jobs = nullptr;
  std::shared_ptr<const evidence::EvidenceFile> file;  // the opened damaged file, read through duplicates
  std::uint64_t generation = 0;
  evidence::CustodySink* custody = nullptr;
  std::function<void()> repaint;
};
// "Reconstruct": one job at a time (nothing happens while one runs or
// without a file). SALVAGE_START (target the path, empty when it is not
// UTF-8) once the job runs; a job that cannot start gives "Reconstruction
// could not start: {e}" and nothing is recorded.
std::optional<uicore::LocalText> start_reconstruction(SalvageFeature& f, const ReconstructionStart& in);
// "Cancel": the sweep ends where it is; the rebuild goes on.
void stop_sweep(SalvageFeature& f);

}  // namespace halvoren::salvage_feature
