#include "pst/writer/encoders.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "lib/platform/utf.hpp"

namespace halvoren::writer {

IoError invalid_data(std::string message) {
  return ndb::io_error_from_text(IoErrorKind::InvalidData, std::move(message));
}
IoError invalid_input(std::string message) {
  return ndb::io_error_from_text(IoErrorKind::InvalidInput, std::move(message));
}
IoError invalid_nid_index(std::uint64_t index) {
  return ndb::io_error_from_ndb(IoErrorKind::InvalidData,
                                ndb::NdbError::make(ndb::NdbErrorKind::InvalidNodeIndex, index));
}

void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void set_u16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void set_u32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void set_u64(Bytes& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Bytes encode_utf16le(std::string_view text) {
  std::string s = platform::utf8_to_utf16le(text);
  return Bytes(s.begin(), s.end());
}

// ---- Heap-on-node -------------------------------------------------------

namespace {
constexpr std::size_t kFitLimit = 8168;
constexpr std::size_t kMaxHidIndex = 2047;

std::size_t page_header_size(std::size_t page) {
  if (page == 0) return 12;
  if (page % 128 == 8) return 66;
  return 2;
}
}  // namespace

HeapPager::HeapPager(std::uint8_t client_signature, std::uint32_t hid_user_root)
    : client_signature_(client_signature), hid_user_root_(hid_user_root), used_(page_header_size(0)) {}

// Greedy page assignment in allocation order: a new page starts when this
// allocation and one more map entry would not fit.
IoResult<std::uint32_t> HeapPager::place(std::size_t v) {
  if (count_ > 0 && used_ + 2 * count_ + v >= kFitLimit) {
    ++page_;
    used_ = page_header_size(page_);
    count_ = 0;
    if (page_ > 65535) return std::unexpected(invalid_data("HN allocation offset overflow"));
  }
  if (count_ == 0 && page_header_size(page_) + v > kFitLimit - 1) {
    return std::unexpected(
        invalid_data("single HN allocation exceeds one page; large values must use a subnode data tree"));
  }
  if (count_ + 1 > kMaxHidIndex) {
    return std::unexpected(invalid_data(fmt::format("Invalid HID hidIndex: 0x{:X}", count_ + 1)));
  }
  ++count_;
  used_ += v;
  return static_cast<std::uint32_t>(page_ * 65536 + count_ * 32);
}

std::size_t HeapPager::page_for(std::size_t v) const {
  return count_ > 0 && used_ + 2 * count_ + v >= kFitLimit ? page_ + 1 : page_;
}

void HeapPager::start_page() {
  bytes_.assign(page_header_size(page_), 0);
  if (page_ == 0) {
    bytes_[2] = 0xEC;
    bytes_[3] = client_signature_;
    set_u32(bytes_, 4, hid_user_root_);
  }
  offsets_.clear();
  zero_length_ = 0;
}

IoResult<void> HeapPager::close_page(const PageSink& out) {
  offsets_.push_back(bytes_.size());
  if (bytes_.size() % 2) bytes_.push_back(0);
  std::size_t ib_hnpm = bytes_.size();
  if (ib_hnpm > 65535) return std::unexpected(invalid_data("HN allocation offset overflow"));
  set_u16(bytes_, 0, static_cast<std::uint16_t>(ib_hnpm));
  put_u16(bytes_, static_cast<std::uint16_t>(offsets_.size() - 1));
  put_u16(bytes_, zero_length_);
  for (std::size_t off : offsets_) put_u16(bytes_, static_cast<std::uint16_t>(off));
  return out(std::move(bytes_));
}

IoResult<std::uint32_t> HeapPager::add(std::span<const std::uint8_t> a, const PageSink& out) {
  std::size_t before = page_;
  bool first = !started_;
  auto hid = place(a.size());
  if (!hid) return hid;
  if (first) {
    started_ = true;
    start_page();
  } else if (page_ != before) {
    if (auto r = close_page(out); !r) return std::unexpected(r.error());
    start_page();
  }
  offsets_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), a.begin(), a.end());
  if (a.empty()) ++zero_length_;
  return hid;
}

IoResult<void> HeapPager::finish(const PageSink& out) {
  if (!started_) {
    started_ = true;
    start_page();
  }
  return close_page(out);
}

IoResult<HeapBuild> build_heap_on_node(const std::vector<Bytes>& allocations,
                                       std::uint8_t client_signature, std::uint32_t hid_user_root) {
  HeapBuild out;
  HeapPager pager(client_signature, hid_user_root);
  auto keep = [&](Bytes page) -> IoResult<void> {
    out.pages.push_back(std::move(page));
    return {};
  };
  for (const Bytes& a : allocations) {
    auto hid = pager.add(a, keep);
    if (!hid) return std::unexpected(hid.error());
    out.hids.push_back(*hid);
  }
  if (auto r = pager.finish(keep); !r) return std::unexpected(r.error());
  return out;
}

IoResult<Bytes> build_single_page_heap(const std::vector<Bytes>& allocations) {
  auto heap = build_heap_on_node(allocations, 0x7C, 0x40);
  if (!heap) return std::unexpected(heap.error());
  if (heap->pages.size() != 1) {
    return std::unexpected(invalid_data("HN payload overflowed a single page in a single-page-only caller"));
  }
  return std::move(heap->pages[0]);
}

// ---- Property context ---------------------------------------------------

void PcDraft::push_inline(std::uint16_t id, std::uint16_t type, std::uint32_t value) {
  properties.push_back({PcProperty::Kind::Inline, id, type, value, {}});
}

void PcDraft::push_heap(std::uint16_t id, std::uint16_t type, Bytes bytes) {
  properties.push_back({PcProperty::Kind::Heap, id, type, 0, std::move(bytes)});
}

IoResult<std::uint32_t> next_sub_node_id(std::uint32_t& counter) {
  if (counter >= kNidIndexLimit) return std::unexpected(invalid_nid_index(counter));
  std::uint32_t id = counter * 32 + 31;
  ++counter;
  return id;
}

IoResult<void> push_variable_property(PcDraft& draft, std::uint16_t id, std::uint16_t type, Bytes bytes,
                                      std::uint32_t& counter) {
  if (bytes.size() <= kVariableHeapLimit) {
    draft.push_heap(id, type, std::move(bytes));
    return {};
  }
  auto nid = next_sub_node_id(counter);
  if (!nid) return std::unexpected(nid.error());
  draft.properties.push_back({PcProperty::Kind::SubNode, id, type, *nid, {}});
  draft.promoted.push_back({*nid, std::move(bytes)});
  return {};
}

IoResult<BuiltContext> build_property_context(PcDraft draft, std::uint8_t client_signature) {
  std::stable_sort(draft.properties.begin(), draft.properties.end(),
                   [](const PcProperty& a, const PcProperty& b) { return a.id < b.id; });
  const auto& props = draft.properties;
  std::vector<Bytes> allocs;
  Bytes header = {0xB5, 2, 6, 0, 0, 0, 0, 0};
  allocs.push_back(header);
  allocs.emplace_back(props.size() * 8, 0);
  std::vector<std::size_t> value_alloc(props.size(), 0);
  for (std::size_t i = 0; i < props.size(); ++i) {
    if (props[i].kind == PcProperty::Kind::Heap && !props[i].bytes.empty()) {
      value_alloc[i] = allocs.size();
      allocs.push_back(props[i].bytes);
    }
  }
  auto first = build_heap_on_node(allocs, client_signature, 0x20);
  if (!first) return std::unexpected(first.error());
  if (!props.empty()) set_u32(allocs[0], 4, first->hids[1]);
  Bytes& records = allocs[1];
  for (std::size_t i = 0; i < props.size(); ++i) {
    std::uint32_t hnid = 0;
    switch (props[i].kind) {
      case PcProperty::Kind::Inline: hnid = props[i].value; break;
      case PcProperty::Kind::SubNode: hnid = props[i].value; break;
      case PcProperty::Kind::Heap: hnid = value_alloc[i] ? first->hids[value_alloc[i]] : 0; break;
    }
    set_u16(records, i * 8, props[i].id);
    set_u16(records, i * 8 + 2, props[i].type);
    set_u32(records, i * 8 + 4, hnid);
  }
  auto second = build_heap_on_node(allocs, client_signature, 0x20);
  if (!second) return std::unexpected(second.error());
  return BuiltContext{std::move(second->pages), std::move(draft.promoted), props.empty() ? 0u : second->hids[1]};
}

bool set_inline_value(std::vector<Bytes>& pages, std::uint32_t records_hid, std::uint16_t id, std::uint32_t value) {
  const std::size_t block = records_hid >> 16, index = (records_hid >> 5) & 0x7FF;
  if (records_hid == 0 || (records_hid & 0x1F) != 0 || index == 0 || block >= pages.size()) return false;
  Bytes& page = pages[block];
  const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(page[at] | (page[at + 1] << 8)); };
  if (page.size() < 2) return false;
  const std::size_t map = u16(0);
  if (map + 4 > page.size() || index > u16(map)) return false;
  const std::size_t slot = map + 4 + 2 * (index - 1);
  if (slot + 4 > page.size()) return false;
  const std::size_t begin = u16(slot), end = u16(slot + 2);
  if (end < begin || end > map || (end - begin) % 8 != 0) return false;
  for (std::size_t at = begin; at < end; at += 8) {
    if (u16(at) != id) continue;
    set_u32(page, at + 4, value);
    return true;
  }
  return false;
}

IoResult<Bytes> build_single_page_property_context(PcDraft draft, std::uint8_t client_signature) {
  auto built = build_property_context(std::move(draft), client_signature);
  if (!built) return std::unexpected(built.error());
  if (!built->promoted.empty()) {
    return std::unexpected(invalid_data("PC promoted a value to a subnode in a single-page-only caller"));
  }
  if (built->pages.size() != 1) {
    return std::unexpected(invalid_data("PC overflowed a single HN page in a single-page-only caller"));
  }
  return std::move(built->pages[0]);
}

// ---- Table context ------------------------------------------------------

namespace {
constexpr std::size_t kLeafLimit = 8000;
constexpr std::size_t kMatrixHeapLimit = 8000;
constexpr std::size_t kCellHeapLimit = 3580;

Bytes row_index_header() { return Bytes{0xB5, 4, 4, 0, 0, 0, 0, 0}; }

Bytes tcinfo(const TableTemplate& t) {
  Bytes b;
  b.push_back(0x7C);
  b.push_back(static_cast<std::uint8_t>(t.columns.size()));
  for (auto v : t.rgib) put_u16(b, v);
  put_u32(b, 0x20);  // hidRowIndex
  put_u32(b, 0);     // hnidRows
  put_u32(b, 0);     // hidIndex
  for (const auto& c : t.columns) {
    put_u32(b, c.tag);
    put_u16(b, c.ib_data);
    b.push_back(c.cb_data);
    b.push_back(c.i_bit);
  }
  return b;
}
constexpr std::size_t kHnidRowsOffset = 14;
}  // namespace

namespace {
constexpr std::size_t kIndexFanout = 1000;  // entries of an intermediate row-index node (8,000 bytes)

// The row index's levels above its leaves: for each, its nodes as runs of
// the level below ((first, count) of child positions).
std::vector<std::vector<std::pair<std::size_t, std::size_t>>> index_levels(std::size_t leaves) {
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> levels;
  std::size_t below = leaves;
  while (below > 1) {
    std::vector<std::pair<std::size_t, std::size_t>> level;
    for (std::size_t i = 0; i < below; i += kIndexFanout) level.emplace_back(i, std::min(kIndexFanout, below - i));
    below = level.size();
    levels.push_back(std::move(level));
  }
  return levels;
}

std::size_t leaf_count(std::size_t index_bytes) {
  return std::max<std::size_t>(1, (index_bytes + kLeafLimit - 1) / kLeafLimit);
}

IoError folder_full() { return invalid_data(std::string(kTableFullText)); }
}  // namespace

std::size_t row_index_allocations(std::size_t rows, std::uint64_t row_size) {
  std::size_t n = leaf_count(rows * 8);
  // The nodes of the levels above the leaves, as index_levels lays them
  // out, counted without building them (this is asked for every row a
  // table takes).
  for (std::size_t below = n; below > 1;) {
    below = (below + kIndexFanout - 1) / kIndexFanout;
    n += below;
  }
  return n + (rows * row_size <= kMatrixHeapLimit ? 1 : 0);
}

IoResult<void> stream_table_context(const TableTemplate& tmpl, const TableRowSource& src, const TableSinks& out) {
  if (tmpl.columns.size() >= 256) return std::unexpected(invalid_data("HN allocation offset overflow"));
  const Bytes& index = *src.row_index;
  Bytes header = row_index_header();
  Bytes info = tcinfo(tmpl);
  // Allocations: BTHHEADER, TCINFO, the row-index leaves, the levels above
  // them (more than one leaf), the row matrix when it fits the heap, then
  // every cell kept in the heap, row by row. In the contents-table layout
  // the cells come right after TCINFO and the row index after them.
  std::vector<std::pair<std::size_t, std::size_t>> leaves;  // (offset, length) in the row index
  for (std::size_t off = 0; off < index.size(); off += kLeafLimit) {
    leaves.emplace_back(off, std::min(kLeafLimit, index.size() - off));
  }
  if (leaves.empty()) leaves.emplace_back(0, 0);
  const auto levels = index_levels(leaves.size());
  if (!src.promote_large_cells && levels.size() > 1) {
    return std::unexpected(invalid_data(
        "row-index BTH needs more than one intermediate level; not supported - refusing to truncate"));
  }
  std::uint64_t matrix_size = src.count * src.row_size;
  bool matrix_in_heap = matrix_size <= kMatrixHeapLimit;
  const bool cells_first = src.promote_large_cells;
  const std::size_t limit = std::min(src.heap_page_limit, kHeapPageLimit);
  const std::size_t tail = row_index_allocations(src.count, src.row_size);
  if (cells_first && tail + 1 > limit) return std::unexpected(folder_full());
  // Cells stay on pages below `cap`, so that each allocation of the row
  // index can still take a page of its own after them.
  const std::size_t cap = cells_first ? limit - tail : limit;

  // First pass: the HIDs, from the allocation sizes alone.
  HeapPager sizing(0x7C, 0x40);
  std::vector<std::uint32_t> leaf_hids;
  std::vector<std::vector<std::uint32_t>> level_hids(levels.size());
  std::uint32_t matrix_hid = 0;
  for (std::size_t size : {header.size(), info.size()}) {
    if (auto h = sizing.place(size); !h) return std::unexpected(h.error());
  }
  auto place_index = [&]() -> IoResult<void> {
    for (const auto& [off, len] : leaves) {
      auto h = sizing.place(len);
      if (!h) return std::unexpected(h.error());
      leaf_hids.push_back(*h);
    }
    for (std::size_t l = 0; l < levels.size(); ++l) {
      for (const auto& node : levels[l]) {
        auto h = sizing.place(node.second * 8);
        if (!h) return std::unexpected(h.error());
        level_hids[l].push_back(*h);
      }
    }
    if (matrix_in_heap) {
      auto h = sizing.place(matrix_size);
      if (!h) return std::unexpected(h.error());
      matrix_hid = *h;
    }
    return {};
  };
  if (!cells_first) {
    if (auto r = place_index(); !r) return r;
  }
  // A cell goes to a sub-node when it is long, or when it or a cell before
  // it would pass the last page the cells may use.
  auto to_sub_node = [&](const HeapPager& pager, const TableCell& cell, bool& full) {
    if (!src.promote_large_cells) return false;
    if (cell.bytes.size() > kCellHeapLimit) return true;
    if (!full && pager.page_for(cell.bytes.size()) >= cap) full = true;
    return full;
  };
  Bytes heap_matrix;
  Bytes row;
  std::vector<TableCell> cells;
  std::uint32_t sub_index = src.next_sub_node_index;
  bool full = false;
  for (std::size_t i = 0; i < src.count; ++i) {
    if (auto r = src.row(i, row, cells); !r) return r;
    for (const auto& cell : cells) {
      bool fits = cell.ib_data + 4u <= row.size();
      if (cell.bytes.empty()) {
        if (fits) set_u32(row, cell.ib_data, 0);
        continue;
      }
      if (to_sub_node(sizing, cell, full)) {
        if (sub_index >= kNidIndexLimit) return std::unexpected(invalid_nid_index(sub_index));
        if (fits) set_u32(row, cell.ib_data, sub_index * 32 + 31);
        ++sub_index;
        continue;
      }
      auto h = sizing.place(cell.bytes.size());
      if (!h) return std::unexpected(h.error());
      if (fits) set_u32(row, cell.ib_data, *h);
    }
    if (matrix_in_heap) {
      heap_matrix.insert(heap_matrix.end(), row.begin(), row.end());
    } else if (auto r = out.matrix_row(row); !r) {
      return r;
    }
  }
  if (cells_first) {
    if (auto r = place_index(); !r) return r;
  }

  // Second pass: the bytes, page by page.
  header[3] = static_cast<std::uint8_t>(levels.size());
  set_u32(header, 4, levels.empty() ? leaf_hids[0] : level_hids.back()[0]);
  set_u32(info, kHnidRowsOffset, matrix_in_heap ? matrix_hid : src.row_matrix_id);
  HeapPager pager(0x7C, 0x40);
  auto add = [&](std::span<const std::uint8_t> bytes) -> IoResult<void> {
    auto h = pager.add(bytes, out.page);
    if (!h) return std::unexpected(h.error());
    return {};
  };
  auto key_of_leaf = [&](std::size_t i) -> std::uint32_t {
    if (leaves[i].second < 4) return 0;
    const std::uint8_t* first = index.data() + leaves[i].first;
    return std::uint32_t(first[0] | first[1] << 8 | first[2] << 16 | std::uint32_t(first[3]) << 24);
  };
  auto add_index = [&]() -> IoResult<void> {
    for (const auto& [off, len] : leaves) {
      if (auto r = add(std::span(index).subspan(off, len)); !r) return r;
    }
    // The first key below each node, level by level.
    std::vector<std::uint32_t> keys(leaves.size());
    for (std::size_t i = 0; i < leaves.size(); ++i) keys[i] = key_of_leaf(i);
    const std::vector<std::uint32_t>* hids = &leaf_hids;
    for (std::size_t l = 0; l < levels.size(); ++l) {
      std::vector<std::uint32_t> up;
      for (const auto& [first, count] : levels[l]) {
        Bytes node(count * 8, 0);
        for (std::size_t k = 0; k < count; ++k) {
          set_u32(node, k * 8, keys[first + k]);
          set_u32(node, k * 8 + 4, (*hids)[first + k]);
        }
        up.push_back(keys[first]);
        if (auto r = add(node); !r) return r;
      }
      keys = std::move(up);
      hids = &level_hids[l];
    }
    if (matrix_in_heap) {
      if (auto r = add(heap_matrix); !r) return r;
    }
    return {};
  };
  if (auto r = add(header); !r) return r;
  if (auto r = add(info); !r) return r;
  if (!cells_first) {
    if (auto r = add_index(); !r) return r;
  }
  sub_index = src.next_sub_node_index;
  full = false;
  for (std::size_t i = 0; i < src.count; ++i) {
    if (auto r = src.row(i, row, cells); !r) return r;
    for (auto& cell : cells) {
      if (cell.bytes.empty()) continue;
      if (to_sub_node(pager, cell, full)) {
        if (auto r = out.promoted(sub_index++ * 32 + 31, std::move(cell.bytes)); !r) return r;
        continue;
      }
      if (auto r = add(cell.bytes); !r) return r;
    }
  }
  if (cells_first) {
    if (auto r = add_index(); !r) return r;
  }
  return pager.finish(out.page);
}

TableHeapBudget::TableHeapBudget(const TableTemplate& tmpl, std::uint64_t row_size, std::size_t page_limit,
                                 std::size_t sub_node_capacity)
    : row_size_(row_size),
      page_limit_(std::min(page_limit, kHeapPageLimit)),
      sub_node_capacity_(sub_node_capacity),
      now_{HeapPager(0x7C, 0x40)},
      before_{HeapPager(0x7C, 0x40)} {
  (void)now_.pager.place(row_index_header().size());
  (void)now_.pager.place(tcinfo(tmpl).size());
  now_.cap = page_limit_;
  before_ = now_;
}

std::size_t TableHeapBudget::sub_nodes() const {
  return now_.large + (now_.small - now_.below_cap) + (now_.rows * row_size_ > kMatrixHeapLimit ? 1 : 0);
}

void TableHeapBudget::lower_cap(State& s, std::size_t cap) {
  for (std::size_t p = cap; p < s.cap; ++p)
    if (p < per_page_.size()) s.below_cap -= per_page_[p];
  s.cap = cap;
}

bool TableHeapBudget::admit(const std::vector<TableCell>& cells) {
  State next = now_;
  added_pages_.clear();
  can_undo_ = false;
  ++next.rows;
  const std::size_t tail = row_index_allocations(next.rows, row_size_);
  if (tail + 1 > page_limit_) return false;
  for (const TableCell& cell : cells) {
    if (cell.bytes.empty()) continue;
    if (cell.bytes.size() > kCellHeapLimit) {
      ++next.large;
      continue;
    }
    ++next.small;
    if (next.past_end) continue;
    const std::size_t page = next.pager.page_for(cell.bytes.size());
    if (!next.pager.place(cell.bytes.size())) {
      next.past_end = true;  // past every page a heap can have: never in it
      continue;
    }
    if (per_page_.size() <= page) per_page_.resize(page + 1, 0);
    ++per_page_[page];
    added_pages_.push_back(page);
    if (page < next.cap) ++next.below_cap;
  }
  if (page_limit_ - tail < next.cap) lower_cap(next, page_limit_ - tail);
  const std::size_t subs = next.large + (next.small - next.below_cap) + (next.rows * row_size_ > kMatrixHeapLimit ? 1 : 0);
  if (subs > sub_node_capacity_) {
    for (std::size_t p : added_pages_) --per_page_[p];
    added_pages_.clear();
    return false;
  }
  before_ = std::move(now_);
  now_ = std::move(next);
  can_undo_ = true;
  return true;
}

void TableHeapBudget::undo() {
  if (!can_undo_) return;
  can_undo_ = false;
  for (std::size_t p : added_pages_) --per_page_[p];
  added_pages_.clear();
  now_ = before_;
}

std::size_t table_row_limit(const TableTemplate& tmpl, std::uint64_t row_size, const std::vector<TableCell>& min_cells,
                            std::size_t page_limit, std::size_t sub_node_capacity, std::size_t up_to) {
  TableHeapBudget budget(tmpl, row_size, page_limit, sub_node_capacity);
  while (budget.rows() < up_to && budget.admit(min_cells)) {
  }
  return budget.rows();
}

IoResult<BuiltTable> build_table_context(const TableTemplate& tmpl, const std::optional<TableRows>& rows) {
  if (tmpl.columns.size() >= 256) return std::unexpected(invalid_data("HN allocation offset overflow"));
  if (!rows) {
    auto page = build_single_page_heap({row_index_header(), tcinfo(tmpl)});
    if (!page) return std::unexpected(page.error());
    BuiltTable t;
    t.pages.push_back(std::move(*page));
    return t;
  }
  const TableRows& r = *rows;
  BuiltTable out;
  TableRowSource src;
  src.count = r.cells.size();
  src.row_size = r.row_size;
  src.row_matrix_id = r.row_matrix_id;
  src.promote_large_cells = r.promote_large_cells;
  src.heap_page_limit = r.heap_page_limit;
  src.next_sub_node_index = r.next_sub_node_index;
  src.row_index = &r.row_index;
  src.row = [&](std::size_t i, Bytes& row, std::vector<TableCell>& cells) -> IoResult<void> {
    std::size_t from = std::min<std::size_t>(i * r.row_size, r.row_matrix.size());
    std::size_t to = std::min<std::size_t>(from + r.row_size, r.row_matrix.size());
    row.assign(r.row_matrix.begin() + static_cast<std::ptrdiff_t>(from),
               r.row_matrix.begin() + static_cast<std::ptrdiff_t>(to));
    cells = r.cells[i];
    return {};
  };
  Bytes matrix;
  TableSinks sinks;
  sinks.page = [&](Bytes page) -> IoResult<void> {
    out.pages.push_back(std::move(page));
    return {};
  };
  sinks.matrix_row = [&](const Bytes& row) -> IoResult<void> {
    matrix.insert(matrix.end(), row.begin(), row.end());
    return {};
  };
  sinks.promoted = [&](std::uint32_t nid, Bytes bytes) -> IoResult<void> {
    out.promoted.push_back({nid, std::move(bytes)});
    return {};
  };
  if (auto res = stream_table_context(tmpl, src, sinks); !res) return std::unexpected(res.error());
  if (src.count * src.row_size > kMatrixHeapLimit) out.row_matrix = PromotedValue{r.row_matrix_id, std::move(matrix)};
  out.row_size = r.row_size;
  return out;
}

IoResult<Bytes> build_single_page_table_context(const TableTemplate& tmpl, const std::optional<PresetRows>& rows) {
  if (tmpl.columns.size() >= 256) return std::unexpected(invalid_data("HN allocation offset overflow"));
  Bytes header = row_index_header();
  Bytes info = tcinfo(tmpl);
  std::vector<Bytes> allocs;
  if (rows) {
    set_u32(header, 4, 0x60);
    set_u32(info, kHnidRowsOffset, 0x80);
    allocs = {header, info, rows->row_index, rows->row_matrix};
    for (const auto& f : rows->further) allocs.push_back(f);
  } else {
    allocs = {header, info};
  }
  return build_single_page_heap(allocs);
}

}  // namespace halvoren::writer
