/*
 * Takes the built-in method table and swaps in a run function for four recovery methods, leaving
 * the order and other fields of its entries alone.
 */
#include "src/recovery_methods/methods.hpp"

#include "src/recovery_methods/btree_zombies.hpp"
#include "src/recovery_methods/compressed_rtf_carve.hpp"
#include "src/recovery_methods/heap_on_node.hpp"
#include "src/recovery_methods/unallocated_scrape.hpp"

namespace halvoren::recovery_methods {

recovery::MethodTable carving_methods() {
  recovery::MethodTable t = recovery::built_in_methods();
  // Entries are matched by method id, not by index, so reordering the table cannot attach a carver
  // to the wrong entry.
  for (auto& entry : t) {
    if (entry.method == recovery::RecoveryMethod::UnallocatedSpaceScrape) entry.run = scrape_unallocated_space;
    if (entry.method == recovery::RecoveryMethod::CompressedRtfCarving) entry.run = carve_compressed_rtf;
    // The third parameter's default does not carry over to a stored callable, so this wrapper
    // makes the two-argument call and parallelism stays 0.
    if (entry.method == recovery::RecoveryMethod::HeapOnNodeCarving)
      entry.run = [](const recovery::CarveLimits& limits,
                     recovery::MethodContext& ctx) -> std::expected<recovery::MethodRun, std::string> {
        return carve_heap_on_node(limits, ctx);
      };
    // The hunt takes only the context, so the limits are dropped here.
    if (entry.method == recovery::RecoveryMethod::BTreeZombieHunt)
      entry.run = [](const recovery::CarveLimits&,
                     recovery::MethodContext& ctx) -> std::expected<recovery::MethodRun, std::string> {
        return hunt_btree_zombies(ctx);
      };
  }
  return t;
}

}  // namespace halvoren::recovery_methods
