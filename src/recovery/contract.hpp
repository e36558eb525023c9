#pragma once
// What every recovery method shares: what it is given (limits, a context
// with the evidence descriptor, progress cell, feed, resume state and
// checkpoint hook), what it hands back (`MethodRun`), the per-method progress
// record the pages read, and the live discovery feed.
//
// A method reads the evidence only through `MethodContext::fd`, a read-only
// duplicate of the opened evidence descriptor (read it with pread); it never
// opens the file by path. The coordinator (coordinator.hpp) builds one
// context per method and catches what a method throws.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/job.hpp"
#include "src/checkpoints/recovered_item.hpp"

namespace halvoren::recovery {

using checkpoints::Confidence;
using checkpoints::RecoveredFields;
using checkpoints::RecoveredItem;
using checkpoints::RecoveredItemList;
using checkpoints::RecoveredText;
using checkpoints::RecoveredKind;
using checkpoints::RecoveryMethod;

// The number of carving methods a run starts, one thread each.
inline constexpr std::size_t kMethodCount = 4;

// The label of a method everywhere results are written or shown
// ("Heap-on-Node carving"; not translated).
std::string_view method_label(RecoveryMethod m);
// The coordinator's name of method thread `index` (0..3) in diagnostics and
// on the activity page ("Heap-on-node carving").
std::string_view method_name(std::size_t index);
// "Email", "Attachment", "Calendar", "Contact", "Orphan property", "Diagnostic".
std::string_view kind_label(RecoveredKind k);
// "Low", "Medium", "High".
std::string_view confidence_label(Confidence c);

// The limits a method call gets.
struct CarveLimits {
  std::uint64_t max_file_bytes = 0;
  std::uint64_t max_items = 0;
  std::uint64_t method_bound = 0;  // the method's own bound (its Part of the contract)
  std::uint64_t checkpoint_every_bytes = 0;
};
inline constexpr std::uint64_t kMaxFileBytes = 68719476736ull;  // 64 GiB
inline constexpr std::uint64_t kMaxItems = 1000000;
inline constexpr std::uint64_t kCheckpointEveryBytes = 536870912ull;  // 512 MiB
// The fixed limits of method thread `index`: merge distance 4,096 for the
// scrape, minimum heap 64 for heap-on-node, 4 MiB compressed size for the
// compressed-RTF carve; the B-tree zombie hunt takes none (all zero).
CarveLimits limits_for(std::size_t index);

// One entry of the live feed.
struct RecoveryDiscovery {
  std::string headline;
  std::uint64_t source_offset = 0;
  Confidence confidence = Confidence::Low;
  RecoveredKind kind = RecoveredKind::Email;
  RecoveryMethod method = RecoveryMethod::UnallocatedSpaceScrape;
  bool operator==(const RecoveryDiscovery&) const = default;
};

// The latest discoveries of one run: a ring of at most `capacity` entries
// (oldest first) behind a lock, and the count of every post.
class RecoveryFeed {
 public:
  explicit RecoveryFeed(std::size_t capacity = 500) : capacity_(capacity) {}
  void push(const RecoveredItem& item);
  // The ring, oldest first, and the total posted.
  std::pair<std::vector<RecoveryDiscovery>, std::uint64_t> snapshot() const;
  std::uint64_t total() const { return total_.load(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::atomic<std::uint64_t> total_{0};
  mutable std::mutex mu_;
  std::deque<RecoveryDiscovery> ring_;
};
inline void push_recovery_discovery(RecoveryFeed& feed, const RecoveredItem& item) { feed.push(item); }
inline std::pair<std::vector<RecoveryDiscovery>, std::uint64_t> snapshot_recovery_feed(const RecoveryFeed& feed) {
  return feed.snapshot();
}

using checkpoints::recovered_item_headline;

// Called by a method with (cursor, every item so far): every byte before the
// cursor has been examined.
using CheckpointHook = std::function<void(std::uint64_t cursor, const RecoveredItemList& items)>;

// The evidence's bytes read once for every method of a run: a file of at
// most kSharedReadMax bytes is mapped read-only by the first method that
// asks (the page cache's own pages: nothing copied, nothing to zero), and
// the others use that one mapping instead of reading and faulting in
// buffers of their own. Where the file cannot be mapped it is read whole
// into memory instead. Absent (an empty span) for a larger file, or when
// neither worked or the file is already shorter than the run's length: a
// method then reads for itself, as it does for a large file.
//
// A mapped file that shrinks while the run reads it would fault past its
// new end: those pages read as zeros instead (a fault handler of this
// class's own, which passes every other fault on), `cut()` turns true, and
// the coordinator runs each method that saw it again, reading for itself
// (so it meets the shorter file as it does without sharing).
inline constexpr std::uint64_t kSharedReadMax = 32ull * 1024 * 1024;
class SharedFileBytes {
 public:
  // `fd` stays open while the object is used; `size` is the run's length.
  SharedFileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  SharedFileBytes(const SharedFileBytes&) = delete;
  SharedFileBytes& operator=(const SharedFileBytes&) = delete;
  ~SharedFileBytes();
  // The whole file, [0, size), or empty (see above). Thread-safe.
  std::span<const std::uint8_t> bytes();
  // True once the mapped file was found shorter than the run's length.
  bool cut() const;
  // The bytes given back (unmapped or freed) once no method reads them;
  // bytes() is not asked again.
  void release();

 private:
  int fd_;
  std::uint64_t size_;
  std::once_flag once_;
  std::uint8_t* data_ = nullptr;
  std::size_t mapped_ = 0;
  int guard_ = -1;  // the fault handler's slot of a mapped file
  bool whole_ = false;
};

// What a method is given besides its limits.
struct MethodContext {
  int fd = -1;                  // read-only evidence descriptor (pread only; the coordinator closes it)
  std::uint64_t file_size = 0;  // the evidence file's size when the run started
  RecoveredItemList prior_items;     // a resumed method's saved items
  std::atomic<std::uint64_t>* bytes_done = nullptr;  // add the bytes examined
  RecoveryFeed* feed = nullptr;
  std::uint64_t resume_cursor = 0;
  CheckpointHook checkpoint;  // empty for methods without one
  // Set when the evidence closes or the program exits: stop at the next
  // safe point and return what was found with `stopped_early`.
  const platform::CancelFlag* cancel = nullptr;
  bool cancelled() const { return cancel && cancel->cancelled(); }
  // The file's bytes shared by the run's methods (null: none; see above).
  SharedFileBytes* shared = nullptr;
  std::span<const std::uint8_t> shared_bytes() const { return shared ? shared->bytes() : std::span<const std::uint8_t>(); }
};

// What one method hands back, and also the merged result of a run.
struct MethodRun {
  RecoveredItemList items;
  std::string source_path;
  std::vector<std::pair<RecoveryMethod, std::uint64_t>> method_counts;
  std::uint64_t file_bytes = 0;
  std::uint64_t bytes_scanned = 0;  // the merged run: the sum over the methods
  // The merged run: the bytes of the file examined, the most any one method
  // examined (never more than the file); the window and status line say this.
  std::uint64_t file_bytes_examined = 0;
  std::uint64_t elapsed_ms = 0;
  // The run did not cover all of its input (for the merged run: some
  // method stopped early, failed or panicked).
  bool stopped_early = false;
};

// One entry of the method table a run is handed: the method's value and
// its operation. An I/O error is the error's text.
using MethodOperation = std::function<std::expected<MethodRun, std::string>(const CarveLimits&, MethodContext&)>;
struct MethodEntry {
  RecoveryMethod method = RecoveryMethod::UnallocatedSpaceScrape;
  MethodOperation run;
};
using MethodTable = std::vector<MethodEntry>;  // by thread index 0..3

// A table entry for a method this build does not have: it examines nothing
// and says so ("{label} DID NOT RUN: this method is not in this build."),
// with stopped_early set so a later build takes the method up.
MethodEntry method_not_in_build(std::size_t index);
// The four methods as this build has them.
MethodTable built_in_methods();

// A note item of a method: kind Diagnostic, confidence Low, offset and size
// 0, no fields.
RecoveredItem diagnostic_item(RecoveryMethod method, std::string note);

// The run's progress, per method thread (atomics; status behind a lock).
struct MethodProgress {
  std::atomic<bool> started{false}, finished{false};
  std::atomic<std::uint64_t> elapsed_ms{0}, bytes_scanned{0}, item_count{0}, bytes_done{0}, bytes_total{0};
  std::string status() const;
  void set_status(std::string s);

 private:
  mutable std::mutex mu_;
  std::string status_;
};
// What became of the evidence's saved checkpoint at a run's start: used
// (methods reused whole, methods resumed at a saved cursor, the time of its
// latest save) or refused (why, English; the run starts afresh).
struct CheckpointUse {
  std::size_t reused = 0, resumed = 0;
  std::uint64_t saved_at_ms = 0;
  std::optional<std::string> refused;
};

struct RecoveryProgress {
  MethodProgress methods[kMethodCount];
  // Set once by the run before its methods start (nothing when there was
  // no checkpoint, or a full re-scan discarded it); taken once.
  void set_checkpoint_use(CheckpointUse use);
  std::optional<CheckpointUse> take_checkpoint_use();

 private:
  std::mutex mu_;
  std::optional<CheckpointUse> checkpoint_use_;
};

}  // namespace halvoren::recovery
