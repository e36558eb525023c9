#include "src/recovery/contract.hpp"

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::recovery {

std::string_view method_label(RecoveryMethod m) {
  switch (m) {
    case RecoveryMethod::UnallocatedSpaceScrape: return uicore::translatable("Unallocated-space scrape");
    case RecoveryMethod::HeapOnNodeCarving: return uicore::translatable("Heap-on-Node carving");
    case RecoveryMethod::CompressedRtfCarving: return uicore::translatable("Compressed-RTF carving");
    case RecoveryMethod::BTreeZombieHunt: return uicore::translatable("B-tree zombie hunt");
    case RecoveryMethod::AllocationMapDiff: return uicore::translatable("Allocation-map diff");
    case RecoveryMethod::DeletedItemsFolder: return uicore::translatable("Deleted Items folder enumeration");
    case RecoveryMethod::RecoverableItemsDumpster: return uicore::translatable("Recoverable Items dumpster scan");
  }
  return "";
}

std::string_view method_name(std::size_t index) {
  static constexpr std::string_view kNames[kMethodCount] = {"Unallocated-space scrape", "Heap-on-node carving",
                                                             "Compressed-RTF carving", "B-tree zombie hunt"};
  return index < kMethodCount ? kNames[index] : std::string_view{};
}

std::string_view kind_label(RecoveredKind k) { return checkpoints::recovered_kind_label(k); }

std::string_view confidence_label(Confidence c) {
  switch (c) {
    case Confidence::Low: return uicore::translatable("Low");
    case Confidence::Medium: return uicore::translatable("Medium");
    case Confidence::High: return uicore::translatable("High");
  }
  return "";
}

CarveLimits limits_for(std::size_t index) {
  switch (index) {
    case 0: return {kMaxFileBytes, kMaxItems, 4096, kCheckpointEveryBytes};
    case 1: return {kMaxFileBytes, kMaxItems, 64, 0};
    case 2: return {kMaxFileBytes, kMaxItems, 4194304, kCheckpointEveryBytes};
    default: return {};
  }
}

void RecoveryFeed::push(const RecoveredItem& item) {
  RecoveryDiscovery d{recovered_item_headline(item), item.source_offset, item.confidence, item.kind, item.method};
  total_.fetch_add(1);
  std::lock_guard lk(mu_);
  ring_.push_back(std::move(d));
  while (ring_.size() > capacity_) ring_.pop_front();
}

std::pair<std::vector<RecoveryDiscovery>, std::uint64_t> RecoveryFeed::snapshot() const {
  std::lock_guard lk(mu_);
  return {std::vector<RecoveryDiscovery>(ring_.begin(), ring_.end()), total_.load()};
}

RecoveredItem diagnostic_item(RecoveryMethod method, std::string note) {
  RecoveredItem d;
  d.method = method;
  d.kind = RecoveredKind::Diagnostic;
  d.confidence = Confidence::Low;
  d.note = std::move(note);
  return d;
}

MethodEntry method_not_in_build(std::size_t index) {
  const auto method = static_cast<RecoveryMethod>(index);
  return {method, [method, index](const CarveLimits&, MethodContext& ctx) -> std::expected<MethodRun, std::string> {
            MethodRun run;
            run.file_bytes = ctx.file_size;
            run.items.push_back(
                diagnostic_item(method, fmt::format("{} DID NOT RUN: this method is not in this build.",
                                                    method_name(index))));
            if (ctx.feed) ctx.feed->push(run.items.back());
            run.method_counts.push_back({method, 1});
            run.stopped_early = true;
            return run;
          }};
}

MethodTable built_in_methods() {
  MethodTable t;
  for (std::size_t i = 0; i < kMethodCount; ++i) t.push_back(method_not_in_build(i));
  return t;
}

std::string MethodProgress::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void MethodProgress::set_status(std::string s) {
  std::lock_guard lk(mu_);
  status_ = std::move(s);
}

void RecoveryProgress::set_checkpoint_use(CheckpointUse use) {
  std::lock_guard lk(mu_);
  checkpoint_use_ = std::move(use);
}

std::optional<CheckpointUse> RecoveryProgress::take_checkpoint_use() {
  std::lock_guard lk(mu_);
  return std::exchange(checkpoint_use_, std::nullopt);
}

}  // namespace halvoren::recovery
