#pragma once
// What the window shows of a salvage job while it runs: the status line's
// progress text, in the examiner's language. Reads the core's state only.
#include <string>

#include "src/features/salvage/core/salvage_feature.hpp"

namespace halvoren::salvage_feature {

// "Salvage: index pages {done} of {total}" / "Salvage: data blocks {done} of
// {total}" while a job runs; empty when none does.
std::string salvage_progress_text(const SalvageFeature& f);

}  // namespace halvoren::salvage_feature
