#pragma once
// The messages still intact in an archive's "Deleted Items" folders and in
// its recoverable-items area (the dumpster: "Recoverable Items", "Purges",
// "Versions", "Deletions", "Audits", "DiscoveryHolds"), as recovered items of
// confidence High, read through the evidence source like every other walk.
#include <string_view>

#include "lib/platform/job.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/modern_ost/modern_ost.hpp"
#include "src/recovery/coordinator.hpp"

namespace halvoren::recovery {

enum class FolderClass : std::uint8_t { Other, DeletedItems, Dumpster };
// By the display name, trimmed, ASCII letters compared without case.
FolderClass folder_class(std::string_view name);

// `inherit_dumpster`: a dumpster folder passes its class to every folder
// below it (the PST and older OST layout); the newer OST layout judges each
// folder by its own name only. A folder listed a second time
// (first_listing) is read once. What cannot be read adds nothing.
IntactItems collect_intact_items(evidence::EvidenceSource& source, bool inherit_dumpster,
                                 const platform::CancelFlag* cancel = nullptr);

// The same for the newer OST layout (each folder judged by its own name).
IntactItems collect_intact_items(const modern_ost::ModernOst& ost, const platform::CancelFlag* cancel = nullptr);

}  // namespace halvoren::recovery
