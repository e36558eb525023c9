// Heap-on-node, BTH, property and table contexts and text, read through the
// shared list and table layer (pst/ltp) and the one code-page table
// (lib/codepage).
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "pst/ltp/heap.hpp"
#include "pst/ltp/prop_context.hpp"
#include "pst/ltp/table_context.hpp"
#include "src/modern_ost/bytes.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost {

namespace prop = mapi::prop;

namespace {

// A failure of the list and table layer inside a node's data: its position
// there, not a file offset.
ModernOstError in_node(std::uint64_t position, const ndb::IoError& error) {
  return ModernOstError::bad_node_data(position, error.message());
}

// The allocation offsets (cAlloc + 1) of one heap page, from the layer's page map.
std::optional<std::vector<std::uint16_t>> page_offsets(std::span<const std::uint8_t> page, std::size_t hnpm,
                                                       ModernOstError* error, std::size_t base) {
  // Checked before subspan, which may not start beyond the end of the page. The error pointer may
  // be null when the caller needs to know just that the page failed.
  if (hnpm > page.size()) {
    if (error) *error = ModernOstError::bad_node_data(base + hnpm, "page map beyond block bytes");
    return std::nullopt;
  }
  ltp::SpanReader r(page.subspan(hnpm));
  auto map = ltp::read_heap_page_map(r);
  if (!map) {
    if (error) *error = in_node(base + hnpm, map.error());
    return std::nullopt;
  }
  std::vector<std::uint16_t> offs;
  // One slot more than there are allocations: the last holds the end of the final one. Allocations
  // at 12 (20 bytes) and 32 (8 bytes) give 12, 32, 40, so item i spans entries i to i + 1.
  offs.reserve(map->allocations.size() + 1);
  for (const auto& a : map->allocations) offs.push_back(a.offset);
  // A page without allocations gets a single offset, the start of its map, and so no item.
  offs.push_back(map->allocations.empty() ? static_cast<std::uint16_t>(hnpm)
                                          : static_cast<std::uint16_t>(map->allocations.back().offset +
                                                                       map->allocations.back().size));
  return offs;
}

// A 32-bit integer property of the node, none when it has no such value.
std::optional<std::int64_t> long_property(const std::vector<ModernOstProperty>& props, std::uint16_t id) {
  for (const auto& q : props)
    if (q.id == id && q.type == mapi::type::kLong) return static_cast<std::int32_t>(q.raw);
  return std::nullopt;
}

}  // namespace

// Gives the two code page properties to the shared rule, which picks between them. Contents-table
// rows use the same rule, so a message and its row are decoded alike when they declare the same
// values.
std::optional<std::uint32_t> modern_ost_declared_code_page(const std::vector<ModernOstProperty>& props) {
  return codepage::declared_codepage(long_property(props, mapi::prop::kMessageCodepage),
                                     long_property(props, mapi::prop::kInternetCodepage));
}

// The blocks must come in node order, since a heap id names a page by its position. The first
// block carries the heap header and has to be readable; a bad later block just ends the heap
// there, and the pages before it stay usable.
ModernOstResult<ModernOstHeap> modern_ost_open_heap_pages(std::vector<std::vector<std::uint8_t>> segments) {
  ModernOstHeap heap;
  heap.node.format = ltp::FileFormat::Unicode;
  heap.node.blocks = std::move(segments);
  if (heap.node.blocks.empty()) return std::unexpected(ModernOstError::bad_node_data(0, "no heap bytes"));
  auto header = ltp::heap_node_header(heap.node);
  if (!header) return std::unexpected(in_node(0, header.error()));
  heap.client_sig = static_cast<std::uint8_t>(header->client_signature);
  heap.hid_user_root = header->user_root;
  ModernOstError error;
  // Read before the loop because a failure on the first page fails the whole heap and needs its
  // error text, while later pages pass a null error pointer.
  auto map0 = page_offsets(heap.node.blocks[0], header->page_map_offset, &error, 0);
  if (!map0) return std::unexpected(error);
  std::size_t base = 0;
  for (std::size_t k = 0; k < heap.node.blocks.size(); ++k) {
    const auto& seg = heap.node.blocks[k];
    if (k == 0) {
      heap.pages.push_back({seg, std::move(*map0)});
    } else {
      // Each later block of the node is one heap page with its own map.
      const std::size_t ib = le16(seg, 0);
      // Stops instead of skipping the block: going on would give the following pages the wrong
      // position, and heap ids would then lead to other data.
      if (seg.size() < 4 || ib == 0) break;
      auto map = page_offsets(seg, ib, nullptr, base);
      if (!map) break;
      heap.pages.push_back({seg, std::move(*map)});
    }
    base += seg.size();
  }
  // Cuts off the blocks whose page map was not read, so that node.blocks and pages have the same
  // length and the same index means the same page in both.
  heap.node.blocks.resize(heap.pages.size());
  return heap;
}

ModernOstResult<ModernOstHeap> modern_ost_open_heap(std::vector<std::uint8_t> bytes) {
  std::vector<std::vector<std::uint8_t>> segs;
  segs.push_back(std::move(bytes));
  return modern_ost_open_heap_pages(std::move(segs));
}

// A usable heap id has zero in its low five bits and a 1-based item number in the next eleven.
// 0x20 is item 1, 0x3F is refused for its low bits, and 0x10000 is refused because its item number
// is 0. The result is a view, so callers that keep the bytes copy them.
std::optional<std::span<const std::uint8_t>> modern_ost_resolve_hid(const ModernOstHeap& heap, std::uint32_t hid) {
  if (hid == 0 || (hid & 0x1F) != 0 || ((hid >> 5) & 0x7FF) == 0) return std::nullopt;
  auto item = ltp::resolve_heap_id(heap.node, hid);
  if (!item) return std::nullopt;
  return *item;
}

void modern_ost_walk_bth(const ModernOstHeap& heap, std::size_t cb_key, std::size_t cb_ent, std::uint32_t hid,
                         unsigned levels,
                         std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>& out) {
  // Depth is bounded by the level count; the visited set stops a hostile
  // tree from naming the same allocation over and over.
  std::unordered_set<std::uint32_t> visited;
  // An explicit stack replaces recursion; each entry carries the number of index levels still
  // below it, and 0 marks a leaf.
  std::vector<std::pair<std::uint32_t, unsigned>> stack{{hid, levels}};
  std::vector<std::pair<std::uint32_t, unsigned>> children;
  while (!stack.empty()) {
    auto [h, lv] = stack.back();
    stack.pop_back();
    // Visited holds allocation ids without their level, so an allocation named twice contributes
    // its records once.
    if (!visited.insert(h).second) continue;
    auto bytes = modern_ost_resolve_hid(heap, h);
    // An allocation that does not resolve is skipped without an error, so the output lacks that
    // branch and the rest of the tree is still read.
    if (!bytes) continue;
    if (lv > 0) {
      // Index records are a key followed by a 4-byte heap id of the child; the key is not needed,
      // as the whole tree is read.
      const std::size_t rec = cb_key + 4;
      children.clear();
      for (std::size_t i = 0; (i + 1) * rec <= bytes->size(); ++i)
        children.push_back({le32(*bytes, i * rec + cb_key), lv - 1});
      // Keep key order: the first child is walked first.
      stack.insert(stack.end(), children.rbegin(), children.rend());
      continue;
    }
    const std::size_t rec = cb_key + cb_ent;
    // A record size of 0 would make the loop condition below true for ever, so it must be ruled
    // out here.
    if (rec == 0 || rec > bytes->size()) continue;
    // Bytes that do not fill a whole record are ignored. With a 2-byte key and a 6-byte entry, a
    // 20-byte leaf gives two records and leaves 4 bytes over.
    for (std::size_t i = 0; (i + 1) * rec <= bytes->size(); ++i) {
      auto at = bytes->begin() + static_cast<std::ptrdiff_t>(i * rec);
      out.emplace_back(std::vector<std::uint8_t>(at, at + static_cast<std::ptrdiff_t>(cb_key)),
                       std::vector<std::uint8_t>(at + static_cast<std::ptrdiff_t>(cb_key),
                                                 at + static_cast<std::ptrdiff_t>(rec)));
    }
  }
}

// For callers that have no use for the number of skipped records; the count is dropped.
ModernOstResult<std::vector<ModernOstProperty>> modern_ost_read_properties(const ModernOstHeap& heap) {
  std::size_t not_read = 0;
  return modern_ost_read_properties(heap, not_read);
}

ModernOstResult<std::vector<ModernOstProperty>> modern_ost_read_properties(const ModernOstHeap& heap,
                                                                           std::size_t& not_read) {
  // The heap reader accepts other client signatures too, so the kind of heap is checked before its
  // root is read as a property tree.
  if (heap.client_sig != 0xBC)
    return std::unexpected(
        ModernOstError::bad_node_data(2, fmt::format("HN client_sig 0x{:02X} != PC 0xBC", heap.client_sig)));
  auto header = ltp::heap_node_header(heap.node);
  if (!header) return std::unexpected(in_node(0, header.error()));
  std::vector<ModernOstProperty> props;
  // Records the layer cannot classify are not read, and counted.
  std::vector<std::pair<std::uint16_t, ltp::PropertyRecord>> records;
  // Done in two passes. The first collects the records with their raw values, the second resolves
  // text and binary values once the code page is known. Failing to read the root or the tree
  // header fails the call, while a single bad record just adds to not_read.
  auto item = ltp::resolve_heap_id(heap.node, header->user_root);
  if (!item) return std::unexpected(in_node(0, item.error()));
  // An empty BTH (no key, no entry) holds no properties.
  if (item->size() >= 3 && (*item)[0] == 0xB5 && (*item)[1] == 0 && (*item)[2] == 0) return props;
  ltp::SpanReader hr(*item);
  auto bth = ltp::read_heap_tree_header(hr);
  if (!bth) return std::unexpected(in_node(0, bth.error()));
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> raw;
  modern_ost_walk_bth(heap, bth->key_size, bth->entry_size, bth->root.value, bth->index_levels, raw);
  for (const auto& [key, data] : raw) {
    // A record of another shape than a property context's is not read.
    if (key.size() != 2 || data.size() != 6) {
      ++not_read;
      continue;
    }
    ltp::SpanReader r(data);
    auto rec = ltp::classify_property_record(r);
    if (!rec) {
      ++not_read;
      continue;
    }
    records.emplace_back(le16(key, 0), *rec);
  }
  for (const auto& [id, rec] : records) {
    ModernOstProperty p;
    p.id = id;
    p.type = ltp::property_type_code(rec.type);
    p.raw = rec.value;
    props.push_back(std::move(p));
  }
  // Has to wait until props holds the whole list: the code page properties may come after the
  // 8-bit strings that depend on them.
  const std::optional<std::uint32_t> code_page = modern_ost_declared_code_page(props);
  for (auto& p : props) {
    if (p.type != mapi::type::kString8 && p.type != mapi::type::kUnicode && p.type != mapi::type::kBinary) continue;
    // Values kept in a sub-node are not heap ids and do not resolve here, so their text or bytes
    // stay unset. modern_ost_text_property follows those references when asked.
    if (auto v = modern_ost_resolve_hid(heap, p.raw)) {
      if (p.type == mapi::type::kString8)
        p.text = codepage::decode_8bit(*v, code_page);
      else if (p.type == mapi::type::kUnicode)
        p.text = utf16le_text(*v);
      else
        p.bytes = std::vector<std::uint8_t>(v->begin(), v->end());
    }
  }
  return props;
}

// The first match wins. The pointer refers into this context's own list, so it must not be used
// after the context is gone.
const ModernOstProperty* ModernOstPropertyContext::find(std::uint16_t id) const {
  for (const auto& p : properties)
    if (p.id == id) return &p;
  return nullptr;
}

// Unreadable data, a broken heap, another kind of heap and an unreadable property tree give the
// same empty result. Records skipped inside a readable tree do not cause it; they are reported
// through the count in the context.
std::optional<ModernOstPropertyContext> modern_ost_block_context(const ModernOst& ost,
                                                                 std::uint64_t bid) {
  auto segs = modern_ost_read_data_segments(ost, bid);
  if (!segs) return std::nullopt;
  auto heap = modern_ost_open_heap_pages(std::move(*segs));
  if (!heap || heap->client_sig != 0xBC) return std::nullopt;
  std::size_t not_read = 0;
  auto props = modern_ost_read_properties(*heap, not_read);
  if (!props) return std::nullopt;
  // The heap is returned with the properties because larger values are fetched later through their
  // raw references. Moving it is fine, since the decoded texts and bytes are copies of their own.
  return ModernOstPropertyContext{std::move(*heap), std::move(*props), not_read};
}

// Keeps the properties and lets the heap go. Decoded text and bytes stay valid, but a raw heap
// reference can no longer be followed, so use modern_ost_block_context when that is needed.
std::optional<std::vector<ModernOstProperty>> modern_ost_block_properties(const ModernOst& ost,
                                                                          std::uint64_t bid) {
  auto pc = modern_ost_block_context(ost, bid);
  if (!pc) return std::nullopt;
  return std::move(pc->properties);
}

// ---------------------------------------------------------------- text

std::optional<std::string> modern_ost_code_page_label(std::uint32_t cp) {
  auto e = codepage::codepage_encoding(cp);
  if (!e) return std::nullopt;
  return std::string(e->label);
}

std::string modern_ost_decode_with_label(std::span<const std::uint8_t> b, const std::string& label) {
  // Finds the code page by exact comparison of labels, so a label in another case does not match.
  // If several code pages share a label, the first in the list is used; an unknown label falls
  // back to decoding with no declared code page.
  for (std::uint32_t cp : codepage::known_codepages())
    if (codepage::encoding_label_for_codepage(cp) == label) return codepage::encoding_for_codepage(b, cp);
  return codepage::decode_8bit(b, std::nullopt);
}

std::string modern_ost_decode_string8(std::span<const std::uint8_t> b, std::optional<std::uint32_t> code_page) {
  return codepage::decode_8bit(b, code_page);
}

namespace {
const ModernOstProperty* find_prop(const std::vector<ModernOstProperty>& props, std::uint16_t id) {
  for (const auto& q : props)
    if (q.id == id) return &q;
  return nullptr;
}

// The value bytes of a heap or sub-node reference.
std::optional<std::vector<std::uint8_t>> referenced_bytes(const ModernOstProperty& p, const ModernOstHeap& heap,
                                                          const ModernOst& ost, std::uint64_t subnode_bid) {
  // The low five bits tell the two kinds of reference apart. 0x60 has them clear and is heap item
  // 3; 0x3F has them set and is looked up as a sub-node of subnode_bid.
  if ((p.raw & 0x1F) != 0) {
    auto sub = modern_ost_find_subnode(ost, subnode_bid, p.raw);
    // A read failure and a missing sub-node both become "no value" here.
    if (!sub || !*sub) return std::nullopt;
    return std::move(**sub);
  }
  auto v = modern_ost_resolve_hid(heap, p.raw);
  if (!v) return std::nullopt;
  return std::vector<std::uint8_t>(v->begin(), v->end());
}
}  // namespace

// Returns text wherever it is stored: what modern_ost_read_properties already decoded is used
// first, and otherwise the reference is followed into the heap or a sub-node. The heap must be the
// one the properties came from, or the raw references point at other data.
std::optional<std::string> modern_ost_text_property(const std::vector<ModernOstProperty>& props,
                                                    const ModernOstHeap& heap, const ModernOst& ost,
                                                    std::uint64_t subnode_bid, std::uint16_t id) {
  const ModernOstProperty* p = find_prop(props, id);
  if (!p) return std::nullopt;
  if (p->text && !p->text->empty()) return p->text;
  // A zero reference means there is no stored value to follow.
  if (p->raw == 0) return std::nullopt;
  auto bytes = referenced_bytes(*p, heap, ost, subnode_bid);
  if (!bytes) return std::nullopt;
  // Takes the code page from the same property list, so text in a sub-node is decoded just as text
  // in the heap was.
  if (p->type == mapi::type::kString8) return codepage::decode_8bit(*bytes, modern_ost_declared_code_page(props));
  if (p->type == mapi::type::kUnicode) return utf16le_text(*bytes);
  return std::nullopt;
}

std::optional<std::string> modern_ost_html_body(const std::vector<ModernOstProperty>& props,
                                                const ModernOstHeap& heap, const ModernOst& ost,
                                                std::uint64_t subnode_bid) {
  const ModernOstProperty* p = find_prop(props, prop::kHtml);
  if (!p || p->raw == 0) return std::nullopt;
  auto bytes = referenced_bytes(*p, heap, ost, subnode_bid);
  if (!bytes) return std::nullopt;
  // UTF-16 text needs no code page; bodies of other types are treated as 8-bit bytes below.
  if (p->type == mapi::type::kUnicode) return utf16le_text(*bytes);
  // The HTML body is in the message's internet code page (the one its MIME
  // form had), not the code page of its 8-bit properties; UTF-8 where it
  // names none, as the store reader's pane reads it.
  const auto internet = long_property(props, mapi::prop::kInternetCodepage);
  // A message that declares 1252 is decoded with 1252, and one that declares nothing with 65001.
  return codepage::decode_8bit(*bytes, static_cast<std::uint32_t>(internet.value_or(65001)));
}

// ---------------------------------------------------------------- tables

const ModernOstColumn* ModernOstTable::column(std::uint16_t id) const {
  for (const auto& c : columns)
    if (c.id == id) return &c;
  return nullptr;
}

// Gives a view of the cell inside the row matrix, or nothing if the row, its presence bit or the
// cell's bounds do not hold. min_size is the least width the caller will read; a wider cell is
// returned whole. The view must not outlive the table.
std::optional<std::span<const std::uint8_t>> ModernOstTable::cell_in_place(
    std::size_t row, std::uint16_t id, std::size_t min_size) const {
  const ModernOstColumn* c = column(id);
  if (!c || row >= row_starts.size()) return std::nullopt;
  const std::size_t start = row_starts[row];
  // Written as a subtraction after the comparison, so a start near the end cannot overflow a sum.
  if (start > matrix.size() || matrix.size() - start < row_size) return std::nullopt;
  const std::size_t bm = bitmap_offset + c->i_bit / 8;
  if (bm >= row_size) return std::nullopt;
  // Presence bits run from the highest bit of each byte down. Bit 10 lies in bitmap byte 1 under
  // the mask 0x80 >> 2 = 0x20, and a clear bit means the row has no value in this column.
  if (!(matrix[start + bm] & (0x80 >> (c->i_bit % 8)))) return std::nullopt;
  // The column's place comes from the file, so it is checked against the row size; without this a
  // cell could reach into the next row or past the matrix.
  if (c->cb_data < min_size || std::size_t{c->ib_data} + c->cb_data > row_size) return std::nullopt;
  return std::span<const std::uint8_t>(matrix.data() + start + c->ib_data, c->cb_data);
}

// Reads the column layout from the heap's root item and then gathers the row data, which may be in
// the heap or in a sub-node of subnode_bid. Only fixed-width cells are in the matrix; longer
// values are references that modern_ost_cell_bytes follows.
ModernOstResult<ModernOstTable> modern_ost_read_table(const ModernOstHeap& heap, const ModernOst& ost,
                                                      std::uint64_t subnode_bid) {
  if (heap.client_sig != 0x7C)
    return std::unexpected(
        ModernOstError::bad_node_data(2, fmt::format("HN client_sig 0x{:02X} != TC 0x7C", heap.client_sig)));
  auto item = ltp::resolve_heap_id(heap.node, heap.hid_user_root);
  if (!item) return std::unexpected(in_node(0, item.error()));
  ltp::SpanReader r(*item);
  auto info = ltp::read_table_context_info(r);
  if (!info) return std::unexpected(in_node(0, info.error()));
  ModernOstTable table;
  for (const auto& c : info->columns)
    table.columns.push_back({c.prop_id, ltp::property_type_code(c.type), c.offset, c.size, c.bit});
  // The presence bitmap starts where the one-byte cells end, and its own end is the length of a
  // row.
  table.bitmap_offset = info->end_1byte;
  table.row_size = info->end_bitmap;
  std::vector<std::vector<std::uint8_t>> segs;
  // A table may have columns and no row data at all. It is returned with zero rows, as it is when
  // the reference leads to nothing; a sub-node that fails to read is an error.
  if (info->rows_hnid) {
    const std::uint32_t rows = *info->rows_hnid;
    if ((rows & 0x1F) != 0) {
      auto sub = modern_ost_find_subnode_segments(ost, subnode_bid, rows);
      if (!sub) return std::unexpected(sub.error());
      if (*sub) segs = std::move(**sub);
    } else if (auto v = modern_ost_resolve_hid(heap, rows)) {
      segs.emplace_back(v->begin(), v->end());
    }
  }
  // Rows never span data blocks: each block holds whole rows from its start.
  for (auto& s : segs) {
    const std::size_t base = table.matrix.size();
    // A row size of 0 would keep the inner loop running without end. Such a table keeps its bytes
    // but has no rows.
    if (table.row_size > 0)
      for (std::size_t row = 0; (row + 1) * table.row_size <= s.size(); ++row)
        table.row_starts.push_back(base + row * table.row_size);
    table.matrix.insert(table.matrix.end(), s.begin(), s.end());
  }
  return table;
}

// An error is returned only when a sub-node lookup fails. An absent cell, a zero reference and a
// heap id that does not resolve are all an empty value, so callers have to check both levels.
ModernOstResult<std::optional<std::vector<std::uint8_t>>> modern_ost_cell_bytes(
    const ModernOstTable& table, std::size_t row, std::uint16_t id, const ModernOstHeap& heap,
    const ModernOst& ost, std::uint64_t subnode_bid) {
  using R = std::optional<std::vector<std::uint8_t>>;
  // The cell holds a 4-byte reference, not the value, so this must be used only for columns whose
  // values are stored by reference.
  auto cell = table.cell_in_place(row, id, 4);
  if (!cell) return R{};
  const std::uint32_t ref = le32(*cell, 0);
  if (ref == 0) return R{};
  if ((ref & 0x1F) != 0) return modern_ost_find_subnode(ost, subnode_bid, ref);
  auto v = modern_ost_resolve_hid(heap, ref);
  if (!v) return R{};
  return R(std::vector<std::uint8_t>(v->begin(), v->end()));
}

namespace {
// Scripts that are written together (Japanese mixes Han and kana, Korean
// Hangul and Han) count as one family.
int script_family(UScriptCode s) {
  switch (s) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_BOPOMOFO:
    case USCRIPT_HANGUL:
      return USCRIPT_HAN;
    default:
      return s;
  }
}

bool ascii_plausible(char32_t c) {
  // Refused characters still count in the total and so lower the share of good ones. Among them
  // are carriage return, the backslash, braces and the range 0x80 to 0x9F, while 0xA0 to 0x24F is
  // accepted for accented Latin letters.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == 0x09 ||
         c == 0x0A || (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || c == 0x5B ||
         c == 0x5D || c == 0x5F || (c >= 0xA0 && c <= 0x24F);
}
}  // namespace

bool modern_ost_plausible_text(std::string_view utf8) {
  // Empty text is not plausible, and leaving here also keeps the division at the end from having a
  // zero total.
  if (utf8.empty()) return false;
  std::u16string u = platform::utf8_to_utf16(utf8);
  std::size_t total = 0, good = 0;
  std::set<int> families;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char32_t c = u[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair into one code point and skips its second half, so the pair counts
      // once. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone half goes on to the
      // switch and counts as not good.
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    }
    ++total;
    if (c <= 0x24F) {
      if (ascii_plausible(c)) ++good;
      continue;
    }
    // A byte the decoder could not read: the text is not as stored.
    if (c == 0xFFFD) return false;
    const int8_t cat = u_charType(static_cast<UChar32>(c));
    switch (cat) {
      case U_UNASSIGNED:
      case U_CONTROL_CHAR:
      case U_FORMAT_CHAR:
      case U_PRIVATE_USE_CHAR:
      case U_SURROGATE:
      case U_LINE_SEPARATOR:
      case U_PARAGRAPH_SEPARATOR:
        // Continues the loop over the characters, not just the switch, so these categories are
        // counted in total but not in good.
        continue;
      default:
        break;
    }
    ++good;
    // Only letters say something about the script, as digits and punctuation are shared. Latin is
    // left out because it appears beside other scripts in ordinary text.
    if (u_isalpha(static_cast<UChar32>(c))) {
      UErrorCode st = U_ZERO_ERROR;
      UScriptCode s = uscript_getScript(static_cast<UChar32>(c), &st);
      if (U_SUCCESS(st) && s != USCRIPT_COMMON && s != USCRIPT_INHERITED && s != USCRIPT_LATIN)
        families.insert(script_family(s));
    }
  }
  // Noise decoded as text scatters over many scripts; real names and
  // subjects use one or two besides Latin.
  if (families.size() > 2) return false;
  // Three good characters of five are exactly enough, one of two is not.
  return static_cast<float>(good) / static_cast<float>(total) >= 0.6f;
}

ModernOstResult<std::optional<std::string>> modern_ost_cell_text(
    const ModernOstTable& table, std::size_t row, std::uint16_t id, const ModernOstHeap& heap,
    const ModernOst& ost, std::uint64_t subnode_bid, std::optional<std::uint32_t> code_page) {
  using R = std::optional<std::string>;
  const ModernOstColumn* c = table.column(id);
  if (!c) return R{};
  auto bytes = modern_ost_cell_bytes(table, row, id, heap, ost, subnode_bid);
  // A failed sub-node read is passed on, so the caller can tell it from a cell without a value.
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return R{};
  std::string text;
  // The column's declared type decides the decoding, since the bytes do not show it. The code page
  // matters for 8-bit text alone and comes from the caller, because it can differ from row to row.
  if (c->type == mapi::type::kString8)
    text = codepage::decode_8bit(**bytes, code_page);
  else if (c->type == mapi::type::kUnicode)
    text = utf16le_text(**bytes);
  else
    return R{};
  return R(std::move(text));
}

std::string modern_ost_strip_subject_prefix(std::string text) { return codepage::clean_subject(std::move(text)); }

}  // namespace halvoren::modern_ost
