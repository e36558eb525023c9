/*
 * Reads only `rx` and the progress counters: no `rx` or a finished step gives an empty string,
 * step 0 counts index pages, and the other steps count data blocks.
 */
#include "src/features/salvage/view/salvage_status.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::salvage_feature {

std::string salvage_progress_text(const SalvageFeature& f) {
  if (!f.rx || f.progress.step == salvage::kSalvageStageDone) return {};
  const uicore::Placeholders values = {{"done", std::to_string(f.progress.done)},
                                       {"total", std::to_string(f.progress.total)}};
  return f.progress.step == 0 ? uicore::translate_fill("Salvage: index pages {done} of {total}", values)
                              : uicore::translate_fill("Salvage: data blocks {done} of {total}", values);
}

}  // namespace halvoren::salvage_feature
