#pragma once
// A store image read from memory with its reads logged, for tests that
// check which bytes a reader touched: the image's long runs of one
// non-zero byte value (a body or an attachment written as one repeated
// byte stays a run under the store's byte substitution) and the logged
// reads that start inside them.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pst/messaging/store.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/ndb/stream.hpp"
#include "src/evidence/context/sources.hpp"

namespace halvoren::evidence::testing_support {

struct LoggedStore {
  ndb::MemoryStream* log = nullptr;  // owned by the store's file
  browser::OpenedStore opened;

  // A source over the store (each call a new one, all sharing the file).
  std::expected<std::unique_ptr<EvidenceSource>, std::string> source() const {
    auto s = open_store_source(
        [o = opened]() -> std::expected<browser::OpenedStore, browser::StoreOpenError> { return o; });
    if (!s) return std::unexpected(std::string("the store did not open"));
    return std::move(*s);
  }
};

// None when the image does not open as a Unicode store.
inline std::optional<LoggedStore> logged_store(const std::vector<std::uint8_t>& image) {
  auto stream = std::make_unique<ndb::MemoryStream>(image);
  ndb::MemoryStream* log = stream.get();
  auto file = ndb::open_unicode_pst_file(std::move(stream));
  if (!file) return std::nullopt;
  auto store = messaging::open_store(*file);
  if (!store) return std::nullopt;
  return LoggedStore{log, browser::OpenedStore{browser::StoreKind::Unicode, *store}};
}

// The [begin, end) ranges of `image` holding one non-zero byte value at
// least `min_length` times in a row.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> one_byte_runs(const std::vector<std::uint8_t>& image,
                                                                         std::size_t min_length = 4096) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for (std::size_t i = 0; i < image.size();) {
    std::size_t j = i;
    while (j < image.size() && image[j] == image[i]) ++j;
    if (j - i >= min_length && image[i] != 0) runs.emplace_back(i, j);
    i = j;
  }
  return runs;
}

// How many of the reads start inside one of the runs.
inline std::size_t reads_inside(const std::vector<std::uint64_t>& reads,
                                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& runs) {
  std::size_t n = 0;
  for (std::uint64_t o : reads)
    for (auto [a, b] : runs) n += o >= a && o < b;
  return n;
}

}  // namespace halvoren::evidence::testing_support
