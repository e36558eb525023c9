#include "src/recovery/contract.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/platform/cores.hpp"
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

namespace {

// [from, from + n) of `fd` into `out`, interrupted reads retried: true when
// every byte came back.
bool read_whole(int fd, std::uint64_t from, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, out + done, n - done, static_cast<off_t>(from + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// The mapped evidence files the bus-error handler stands for: a fault
// inside one (the file shrank under it, or its pages could not be read)
// maps zeros over the rest of it and marks it cut; any other fault goes to
// the handler that was there before.
struct GuardSlot {
  std::atomic<std::uintptr_t> start{0};
  std::atomic<std::size_t> length{0};
  std::atomic<bool> cut{false};
};
constexpr int kGuardSlots = 16;
GuardSlot g_guards[kGuardSlots];
std::mutex g_guard_lock;  // taken to claim and free slots, never in the handler
struct sigaction g_previous_bus{};
std::uintptr_t g_page = 4096;

void on_bus_error(int sig, siginfo_t* info, void* context) {
  const auto at = reinterpret_cast<std::uintptr_t>(info ? info->si_addr : nullptr);
  for (GuardSlot& g : g_guards) {
    const std::uintptr_t start = g.start.load();
    const std::size_t length = g.length.load();
    if (start == 0 || at < start || at - start >= length) continue;
    const std::uintptr_t page = at & ~(g_page - 1);
    g.cut.store(true);  // before the zeros, so no reader sees them unmarked
    if (::mmap(reinterpret_cast<void*>(page), start + length - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
      return;
    break;
  }
  if (g_previous_bus.sa_flags & SA_SIGINFO) {
    if (g_previous_bus.sa_sigaction) return g_previous_bus.sa_sigaction(sig, info, context);
  } else if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != SIG_IGN) {
    return g_previous_bus.sa_handler(sig);
  }
  // No handler before: the fault happens again with the default action.
  ::signal(SIGBUS, SIG_DFL);
}

// A slot of the handler for [p, p + n), or -1 when none is free.
int guard_mapping(const void* p, std::size_t n) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction sa{};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous_bus);
  });
  const std::lock_guard held(g_guard_lock);
  for (int i = 0; i < kGuardSlots; ++i)
    if (g_guards[i].start.load() == 0) {
      g_guards[i].cut = false;
      g_guards[i].length = n;
      g_guards[i].start = reinterpret_cast<std::uintptr_t>(p);
      return i;
    }
  return -1;
}

void unguard(int slot) {
  const std::lock_guard held(g_guard_lock);
  g_guards[slot].start = 0;
  g_guards[slot].length = 0;
}

}  // namespace

SharedFileBytes::~SharedFileBytes() { release(); }

void SharedFileBytes::release() {
  if (guard_ >= 0) unguard(guard_);
  guard_ = -1;
  if (data_) ::munmap(data_, mapped_);
  data_ = nullptr;
  mapped_ = 0;
}

bool SharedFileBytes::cut() const { return guard_ >= 0 && g_guards[guard_].cut.load(); }

std::span<const std::uint8_t> SharedFileBytes::bytes() {
  std::call_once(once_, [this] {
    if (size_ == 0 || size_ > kSharedReadMax || fd_ < 0) return;
    struct stat st{};
    if (::fstat(fd_, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < size_) return;
    const std::size_t n = static_cast<std::size_t>(size_);
    // The file's own pages, mapped read-only (faulted in by the methods as
    // they read, side by side: filling the page tables at once made every
    // method wait for it). The slot is claimed first: no page is read before
    // the handler stands for the mapping.
    void* reserved = ::mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved != MAP_FAILED) {
      guard_ = guard_mapping(reserved, n);
      void* p = guard_ < 0 ? MAP_FAILED
                           : ::mmap(reserved, n, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd_, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<std::uint8_t*>(p);
        mapped_ = n;
        whole_ = true;
        return;
      }
      if (guard_ >= 0) unguard(guard_);
      guard_ = -1;
      ::munmap(reserved, n);
    }
    // Read whole into anonymous memory as the kernel gives it (the read
    // fills every byte), in slices of at least 2 MiB, one a core the
    // process may use (at most 4).
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(p);
    mapped_ = n;
    constexpr std::size_t kSlice = std::size_t{2} << 20;
    const std::size_t parts = std::min<std::size_t>(std::max(1u, platform::usable_cores()), 4);
    const std::size_t per = std::max(kSlice, (n / parts + kSlice - 1) / kSlice * kSlice);
    std::atomic<bool> whole{true};
    {
      std::vector<std::jthread> others;
      for (std::size_t a = per; a < n; a += per) {
        const auto slice = [&, a] {
          if (!read_whole(fd_, a, data_ + a, std::min(n, a + per) - a)) whole = false;
        };
        try {
          others.emplace_back(slice);
        } catch (const std::system_error&) {
          slice();  // no thread to spare: read here
        }
      }
      if (!read_whole(fd_, 0, data_, std::min(n, per))) whole = false;
    }
    whole_ = whole.load();
    if (!whole_) {
      ::munmap(data_, mapped_);
      data_ = nullptr;
      mapped_ = 0;
    }
  });
  return whole_ ? std::span<const std::uint8_t>(data_, mapped_) : std::span<const std::uint8_t>();
}

}  // namespace halvoren::recovery
