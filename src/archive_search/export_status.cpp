/*
 * Maps one export event to one translated line by testing its alternatives in turn, keeping
 * nothing between calls, so the counts an event lacks must come in as arguments.
 */
#include "src/archive_search/export_status.hpp"

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::archive_search {

std::string export_status_text(const ExportEvent& ev, std::uint64_t total, bool as_pst, std::uint64_t not_exported,
                               bool per_archive) {
  if (auto* st = std::get_if<ExportStarted>(&ev))
    return uicore::translate_fill("Exporting 0 / {total}...", {{"total", std::to_string(st->total)}});
  // Progress carries only the done count, so the denominator is the caller's `total`; the started
  // event above brings its own.
  if (auto* p = std::get_if<ExportProgress>(&ev))
    return uicore::translate_fill("Exporting {d} / {p0}...",
                                  {{"d", std::to_string(p->done)}, {"p0", std::to_string(total)}});
  if (auto* d = std::get_if<ExportDone>(&ev)) {
    // The path's native bytes need not be valid UTF-8, so they are sanitized before entering the
    // text.
    const uicore::Placeholders fill = {{"exported", std::to_string(d->exported)},
                                       {"p0", platform::sanitize_utf8(d->destination.string())}};
    std::string text;
    if (per_archive)
      text = as_pst ? uicore::translate_fill("Exported {exported} message(s) into {p0} (one folder per PST; "
                                             ".manifest.csv and .sha256 written alongside).",
                                             fill)
                    : uicore::translate_fill(
                          "Exported {exported} message(s) to {p0} (one subfolder per PST, manifest.csv written).", fill);
    else
      text = as_pst ? uicore::translate_fill(
                          "Exported {exported} message(s) into {p0} (.manifest.csv and .sha256 written alongside).", fill)
                    : uicore::translate_fill("Exported {exported} message(s) to {p0} (manifest.csv written).", fill);
    // Appended after the main sentence: with 5 exported and 2 not, the line reads "Exported 5
    // message(s) ... 2 not exported (see the manifest)."
    if (not_exported > 0)
      text += " " + uicore::translate_fill("{k} not exported (see the manifest).", {{"k", std::to_string(not_exported)}});
    // An empty hash drops its whole segment, separator included.
    if (!d->sha256.empty()) text += "  \u00b7  " + uicore::translate_fill("PST SHA-256: {p0}", {{"p0", d->sha256}});
    if (!d->manifest_sha256.empty())
      text += "  \u00b7  " + uicore::translate_fill("Manifest SHA-256: {p0}", {{"p0", d->manifest_sha256}});
    return text;
  }
  // Reached only when no earlier alternative matched; std::get throws std::bad_variant_access for
  // anything but ExportFailed, so a new event type needs its own branch above.
  return uicore::translate_fill("Export failed: {err}", {{"err", std::get<ExportFailed>(ev).error}});
}

}  // namespace halvoren::archive_search
