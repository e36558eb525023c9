#pragma once
// Encoders of the lists-and-tables layer for the PST writer: heap-on-node
// pages, property contexts and table contexts. Pure functions of their
// inputs; they produce byte blocks and touch no file.
//
// Layout is a function of the allocation sizes alone, so the context
// encoders build a heap once to learn the HIDs, write the HIDs into their
// own structures, and build again with the final bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/uicore/translate.hpp"
#include "pst/ndb/error.hpp"

namespace halvoren::writer {

using Bytes = std::vector<std::uint8_t>;
using ndb::IoError;
using ndb::IoErrorKind;
template <class T>
using IoResult = ndb::IoResult<T>;

IoError invalid_data(std::string message);
IoError invalid_input(std::string message);
IoError invalid_nid_index(std::uint64_t index);

inline constexpr std::size_t kPageCapacity = 8176;
inline constexpr std::size_t kVariableHeapLimit = 7000;
inline constexpr std::uint32_t kNidIndexLimit = 1u << 27;
// A heap's pages are numbered by the 16-bit block index of its HIDs.
inline constexpr std::size_t kHeapPageLimit = 65536;
// The error of a message its folder's contents table cannot take.
inline constexpr std::string_view kTableFullText =
    uicore::translatable("the PST folder cannot hold this message: its contents table is full");
// What one node's sub-node tree holds: one level of SIBLOCKs (510 entries)
// over full SLBLOCKs (340 entries).
inline constexpr std::size_t kSubNodeTreeCapacity = 340 * 510;

// Little-endian helpers for building records.
void put_u16(Bytes& b, std::uint16_t v);
void put_u32(Bytes& b, std::uint32_t v);
void put_u64(Bytes& b, std::uint64_t v);
void set_u16(Bytes& b, std::size_t at, std::uint16_t v);
void set_u32(Bytes& b, std::size_t at, std::uint32_t v);
void set_u64(Bytes& b, std::size_t at, std::uint64_t v);

// UTF-8 text to UTF-16LE bytes without terminator.
Bytes encode_utf16le(std::string_view text);

// ---- Heap-on-node -------------------------------------------------------

struct HeapBuild {
  std::vector<Bytes> pages;
  std::vector<std::uint32_t> hids;  // one per input allocation, in order
};

// Builds heap pages one allocation at a time and hands each page out when
// the next one starts (the last one on finish). place() alone runs the same
// page assignment without bytes, to learn HIDs before the bytes exist.
class HeapPager {
 public:
  using PageSink = std::function<IoResult<void>(Bytes)>;
  HeapPager(std::uint8_t client_signature, std::uint32_t hid_user_root);
  IoResult<std::uint32_t> place(std::size_t size);
  // The page the next place(size) would put it on.
  std::size_t page_for(std::size_t size) const;
  IoResult<std::uint32_t> add(std::span<const std::uint8_t> bytes, const PageSink& out);
  IoResult<void> finish(const PageSink& out);

 private:
  void start_page();
  IoResult<void> close_page(const PageSink& out);
  std::uint8_t client_signature_;
  std::uint32_t hid_user_root_;
  std::size_t page_ = 0;
  std::size_t count_ = 0;
  std::size_t used_;
  bool started_ = false;
  Bytes bytes_;
  std::vector<std::size_t> offsets_;
  std::uint16_t zero_length_ = 0;
};

IoResult<HeapBuild> build_heap_on_node(const std::vector<Bytes>& allocations,
                                       std::uint8_t client_signature, std::uint32_t hid_user_root);
// Client signature 0x7C, hidUserRoot 0x40; exactly one page or an error.
IoResult<Bytes> build_single_page_heap(const std::vector<Bytes>& allocations);

// ---- Property context ---------------------------------------------------

struct PcProperty {
  enum class Kind { Inline, Heap, SubNode };
  Kind kind = Kind::Inline;
  std::uint16_t id = 0;
  std::uint16_t type = 0;
  std::uint32_t value = 0;  // Inline: the value; SubNode: the sub-node id
  Bytes bytes;              // Heap: the value bytes
};

struct PromotedValue {
  std::uint32_t nid = 0;
  Bytes bytes;
};

struct PcDraft {
  std::vector<PcProperty> properties;
  std::vector<PromotedValue> promoted;

  void push_inline(std::uint16_t id, std::uint16_t type, std::uint32_t value);
  void push_heap(std::uint16_t id, std::uint16_t type, Bytes bytes);
};

// counter * 32 + 31 (nidType 0x1F), then the counter advances; at 2^27 the
// node-database's nidIndex error and the counter is left as it was.
IoResult<std::uint32_t> next_sub_node_id(std::uint32_t& counter);

// A value of at most 7,000 bytes goes to the heap; a longer one to a
// sub-node with the next id of `counter`.
IoResult<void> push_variable_property(PcDraft& draft, std::uint16_t id, std::uint16_t type,
                                      Bytes bytes, std::uint32_t& counter);

struct BuiltContext {
  std::vector<Bytes> pages;
  std::vector<PromotedValue> promoted;
  std::uint32_t records_hid = 0;  // the heap id of the property records (0: none)
};

// Sets the value of the inline property `id` of a built property context
// whose records lie at `records_hid`; false (nothing changed) when the
// pages do not hold it there.
bool set_inline_value(std::vector<Bytes>& pages, std::uint32_t records_hid, std::uint16_t id, std::uint32_t value);

IoResult<BuiltContext> build_property_context(PcDraft draft, std::uint8_t client_signature);
IoResult<Bytes> build_single_page_property_context(PcDraft draft, std::uint8_t client_signature);

// ---- Table context ------------------------------------------------------

struct ColumnSpec {
  std::uint32_t tag = 0;  // property id << 16 | property type
  std::uint16_t ib_data = 0;
  std::uint8_t cb_data = 0;
  std::uint8_t i_bit = 0;
};

struct TableTemplate {
  std::vector<ColumnSpec> columns;
  std::array<std::uint16_t, 4> rgib{};  // TCI_4b, TCI_2b, TCI_1b, TCI_bm
  std::uint32_t nid = 0;
};

struct TableCell {
  Bytes bytes;
  std::uint16_t ib_data = 0;
};

struct TableRows {
  Bytes row_index;   // TCROWIDs (row id, row index), ascending row id
  Bytes row_matrix;  // rows with their bitmaps set; variable cells left 0
  std::vector<std::vector<TableCell>> cells;  // per row
  bool promote_large_cells = false;  // see TableRowSource
  std::size_t heap_page_limit = kHeapPageLimit;
  std::uint32_t next_sub_node_index = 0;
  std::uint64_t row_size = 0;
  std::uint32_t row_matrix_id = 0;
};

struct BuiltTable {
  std::vector<Bytes> pages;
  std::vector<PromotedValue> promoted;
  std::optional<PromotedValue> row_matrix;  // present when stored as a sub-node
  std::uint64_t row_size = 0;
};

struct PresetRows {
  Bytes row_index;
  Bytes row_matrix;
  std::vector<Bytes> further;  // HIDs 0xA0, 0xC0, ... in list order
};

IoResult<BuiltTable> build_table_context(const TableTemplate& tmpl, const std::optional<TableRows>& rows);

// The same table context for rows that are not all in memory: each row is
// asked for twice (once for the HIDs, once for the bytes), and the heap
// pages, the rows of a row matrix kept out of the heap and the cells moved
// to sub-nodes go to the sinks as they are made.
struct TableRowSource {
  std::size_t count = 0;
  std::uint64_t row_size = 0;
  std::uint32_t row_matrix_id = 0;
  // The contents-table layout: cells of more than 3,580 bytes go to
  // sub-nodes, the cells come before the row index in the heap, and once a
  // cell would pass the heap's last page it and every cell after it go to
  // sub-nodes too (the pages the row index needs stay free for it).
  bool promote_large_cells = false;
  std::size_t heap_page_limit = kHeapPageLimit;
  std::uint32_t next_sub_node_index = 0;
  const Bytes* row_index = nullptr;  // TCROWIDs, ascending row id
  // Row i: its row-matrix bytes (bitmaps set, variable cells 0) and its cells.
  std::function<IoResult<void>(std::size_t, Bytes&, std::vector<TableCell>&)> row;
};
struct TableSinks {
  HeapPager::PageSink page;
  std::function<IoResult<void>(const Bytes&)> matrix_row;
  std::function<IoResult<void>(std::uint32_t, Bytes)> promoted;
};
IoResult<void> stream_table_context(const TableTemplate& tmpl, const TableRowSource& src, const TableSinks& out);

// How many heap allocations the row index of `rows` rows takes (leaves and
// the levels above them), with the row matrix when it is kept in the heap.
std::size_t row_index_allocations(std::size_t rows, std::uint64_t row_size);

// Counts a contents table as its rows are added, exactly as
// stream_table_context will lay it out: which cells stay in the heap and
// how many become sub-nodes. admit() refuses a row the table could not
// hold (the row index past the heap's last page, or more sub-nodes than one
// sub-node tree holds) and counts nothing then; undo() takes back the row
// admitted last.
class TableHeapBudget {
 public:
  TableHeapBudget(const TableTemplate& tmpl, std::uint64_t row_size, std::size_t page_limit = kHeapPageLimit,
                  std::size_t sub_node_capacity = kSubNodeTreeCapacity);
  bool admit(const std::vector<TableCell>& cells);
  void undo();
  std::size_t rows() const { return now_.rows; }
  std::size_t sub_nodes() const;

 private:
  struct State {
    HeapPager pager;
    std::size_t rows = 0, large = 0, small = 0, below_cap = 0, cap = 0;
    bool past_end = false;
  };
  bool fits(const State& s) const;
  void lower_cap(State& s, std::size_t cap);
  std::uint64_t row_size_;
  std::size_t page_limit_, sub_node_capacity_;
  State now_, before_;
  std::vector<std::size_t> added_pages_;  // pages the last admitted row's cells went to
  bool can_undo_ = false;
  std::vector<std::uint32_t> per_page_;   // heap cells per page
};
// The most rows of `min_cells` each (the smallest cells a row always has)
// that a table of `tmpl` can hold: what no folder can pass. The count
// stops at `up_to` when the table holds that many.
std::size_t table_row_limit(const TableTemplate& tmpl, std::uint64_t row_size, const std::vector<TableCell>& min_cells,
                            std::size_t page_limit = kHeapPageLimit,
                            std::size_t sub_node_capacity = kSubNodeTreeCapacity,
                            std::size_t up_to = static_cast<std::size_t>(-1));
IoResult<Bytes> build_single_page_table_context(const TableTemplate& tmpl,
                                                const std::optional<PresetRows>& rows);

}  // namespace halvoren::writer
