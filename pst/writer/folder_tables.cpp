// The store skeleton and the nodes that make queued folders and messages
// visible: message nodes, each folder's contents, hierarchy and associated
// contents tables and property context, and the IPM subtree's hierarchy.
#include <algorithm>
#include <map>
#include <utility>
#include <openssl/evp.h>

#include "pst/writer/image.hpp"
#include "pst/writer/templates.hpp"

namespace halvoren::writer {

namespace {
constexpr std::uint16_t PT_LONG = 0x0003;
constexpr std::uint16_t PT_BOOLEAN = 0x000B;
constexpr std::uint16_t PT_UNICODE = 0x001F;

// MD5 fetched from the library once, not at every row.
Bytes md5(const Bytes& data) {
  // The static is set on the first call and kept for the life of the process. If the fetch gives
  // null, the digest call below falls back to EVP_md5().
  static EVP_MD* const kMd5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, kMd5 ? kMd5 : EVP_md5(), nullptr);
  return Bytes(out, out + len);
}

// Swaps the low five bits of the folder's id for the table kind, so a folder's tables share its
// index: 0x80A2 with kind 0x0E gives 0x80AE, with 0x0D 0x80AD.
std::uint32_t table_nid(std::uint32_t folder, std::uint32_t kind) { return (folder & ~0x1Fu) | kind; }

// One folder as a hierarchy row shows it. count and has_children are filled in once the whole
// folder list is known; container_class false leaves out the "IPF.Note" cell and its bitmap bit.
struct FolderEntry {
  std::string name;
  std::uint32_t nid = 0;
  std::uint32_t parent = 0;
  std::uint32_t count = 0;
  bool has_children = false;
  bool container_class = true;
};

// Bits count from the high end of each byte: bit 11 is mask 0x10 in the second bitmap byte. The
// bit is only ever set, so the row must start out zeroed.
void set_bit(Bytes& matrix, std::size_t row_off, std::size_t bitmap_at, std::uint8_t bit) {
  matrix[row_off + bitmap_at + bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
}

// Builds the rows for the direct children given, one 106-byte row each. Row i of the index, the
// matrix and the cells must all describe the same child, which is why everything is filled from
// the one sorted list.
IoResult<BuiltTable> build_hierarchy_table(const std::vector<FolderEntry>& children, std::uint32_t& row_version,
                                           std::uint32_t nid) {
  std::vector<const FolderEntry*> sorted;
  for (const auto& c : children) sorted.push_back(&c);
  // The row index has to ascend by row id, and the children arrive in the order they were queued.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->nid < b->nid; });
  // Reserves one version per row from the shared counter; row i then takes base + i.
  std::uint32_t base = take_row_versions(row_version, static_cast<std::uint32_t>(sorted.size()));
  TableRows rows;
  rows.row_size = 106;
  rows.row_matrix_id = 0xE25F;
  rows.row_matrix.assign(sorted.size() * 106, 0);
  rows.cells.resize(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const FolderEntry& f = *sorted[i];
    std::size_t o = i * 106;
    put_u32(rows.row_index, f.nid);
    put_u32(rows.row_index, static_cast<std::uint32_t>(i));
    set_u32(rows.row_matrix, o, f.nid);
    set_u32(rows.row_matrix, o + 4, base + static_cast<std::uint32_t>(i));
    set_u32(rows.row_matrix, o + 12, f.count);
    rows.row_matrix[o + 100] = f.has_children ? 1 : 0;
    // 0xFC marks columns 0 to 5 as present; the bitmap starts at byte 102 of the row.
    rows.row_matrix[o + 102] = 0xFC;
    rows.cells[i].push_back({encode_utf16le(f.name), 8});
    if (f.container_class) {
      // This is bit 10 of the bitmap (byte 1, mask 0x20). It goes together with the cell at offset
      // 40, so a row without the class has neither.
      rows.row_matrix[o + 103] |= 0x20;
      rows.cells[i].push_back({encode_utf16le("IPF.Note"), 40});
    }
  }
  return build_table_context(templates::hierarchy_table(nid), rows);
}

// Takes the built table apart: the heap pages become the node's data, and a row matrix kept out of
// the heap and any promoted cells become sub-nodes, matrix first. A given row_size overrides the
// table's own; with nothing to hang below, sub_nodes stays unset.
NodeRecord table_node(std::uint32_t nid, BuiltTable t, std::optional<std::uint64_t> row_size) {
  NodeRecord r;
  r.nid = nid;
  r.payload = HeapPagesData{std::move(t.pages)};
  std::vector<SubNodeRecord> subs;
  if (t.row_matrix) subs.push_back({t.row_matrix->nid, RowMatrixData{std::move(t.row_matrix->bytes), row_size.value_or(t.row_size)}, {}});
  for (auto& p : t.promoted) subs.push_back({p.nid, std::move(p.bytes), {}});
  if (!subs.empty()) r.sub_nodes = std::move(subs);
  return r;
}

// A folder's contents table, encoded from the row file a row at a time and
// written as it is made: heap pages, row-matrix blocks of 31 rows, and the
// cells too long for the heap as sub-nodes. Only the row index (8 bytes a
// row) is held whole.
IoResult<void> write_contents_table(ImageStream& s, std::uint32_t nid, const std::vector<const WrittenMessage*>& msgs,
                                    std::uint32_t base, std::size_t heap_page_limit) {
  constexpr std::size_t kRowSize = 256;
  // 8176 / 256 gives 31 whole rows, 7,936 bytes, so no row is split between two blocks.
  constexpr std::size_t kRowsPerBlock = kPageCapacity / kRowSize;
  Bytes row_index;
  // The ids must already ascend in msgs, since nothing here sorts them.
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    put_u32(row_index, msgs[i]->nid);
    put_u32(row_index, static_cast<std::uint32_t>(i));
  }
  TableRowSource src;
  src.count = msgs.size();
  src.row_size = kRowSize;
  src.row_matrix_id = 0xE21F;
  src.promote_large_cells = true;
  src.heap_page_limit = heap_page_limit;
  // The first promoted cell gets 0x711 * 32 + 31 = 0xE23F, the next id of that type after the row
  // matrix's 0xE21F, so the two cannot clash.
  src.next_sub_node_index = 0x711;
  src.row_index = &row_index;
  RowWindow record;
  // Called twice for each row, first to learn the HIDs and then for the bytes. The version depends
  // only on base and i, so both passes see the same row.
  src.row = [&](std::size_t i, Bytes& mx, std::vector<TableCell>& cells) -> IoResult<void> {
    auto m = read_contents_row(s.rows, *msgs[i], record);
    if (!m) return std::unexpected(m.error());
    contents_table_row(*m, base + static_cast<std::uint32_t>(i), mx, cells);
    return {};
  };
  LeafWriter heap(s.blocks), matrix(s.blocks);
  Bytes chunk;
  bool matrix_used = false;
  std::vector<SubNodeRecord> subs;
  TableSinks sinks;
  sinks.page = [&](Bytes page) { return heap.push(std::move(page)); };
  // Reached only when the matrix is kept out of the heap; matrix_used remembers that for the end.
  // Rows gather in chunk until 31 are there, then go out as one block and chunk starts again
  // empty.
  sinks.matrix_row = [&](const Bytes& row) -> IoResult<void> {
    matrix_used = true;
    chunk.insert(chunk.end(), row.begin(), row.end());
    if (chunk.size() < kRowsPerBlock * kRowSize) return {};
    return matrix.push(std::exchange(chunk, Bytes{}));
  };
  // The cell's bytes are stored at once, and only its id, block id and size are kept for the
  // sub-node tree.
  sinks.promoted = [&](std::uint32_t id, Bytes bytes) -> IoResult<void> {
    std::uint64_t size = bytes.size();
    auto bid = s.blocks.add_data_tree(bytes);
    if (!bid) return std::unexpected(bid.error());
    subs.push_back({id, StoredTree{*bid, size}, {}});
    return {};
  };
  if (auto r = stream_table_context(templates::contents_table(nid), src, sinks); !r) return r;
  auto data = heap.finish();
  if (!data) return std::unexpected(data.error());
  if (matrix_used) {
    // The last rows seldom fill a block: of 40 rows, 31 have gone out and 9 still wait in chunk.
    // They must be pushed before matrix.finish().
    if (!chunk.empty()) {
      if (auto r = matrix.push(std::move(chunk)); !r) return r;
    }
    auto bid = matrix.finish();
    if (!bid) return std::unexpected(bid.error());
    // The matrix's block id is known only now, after the promoted cells were listed. Inserting it
    // in front keeps the sub-node ids ascending, as 0xE21F is below 0xE23F.
    subs.insert(subs.begin(), {0xE21F, StoredTree{*bid, matrix.stored_size()}, {}});
  }
  WrittenNode node{nid, 0, *data, 0};
  if (!subs.empty()) {
    for (const auto& sub : subs) s.raise(sub.nid);
    auto tree = s.blocks.add_sub_node_tree(subs);
    if (!tree) return std::unexpected(tree.error());
    node.bid_sub = *tree;
  }
  s.emit_written(node);
  return {};
}

}  // namespace

// One contents-table row: the fixed cells in the row and the variable ones.
void contents_table_row(const QueuedMessage& m, std::uint32_t version, Bytes& mx, std::vector<TableCell>& cells) {
  // Clears what an earlier row left in the buffer, as the bitmap bits below are only ever added.
  // The bitmap takes the last 8 of the 256 bytes, from 248 on.
  mx.assign(256, 0);
  set_u32(mx, 0, m.nid);
  set_u32(mx, 4, version);
  set_u32(mx, 8, 0);
  set_u32(mx, 16, m.has_attachments ? 0x11 : 0x01);
  set_u32(mx, 20, 1);
  set_u64(mx, 32, m.delivery_time);
  set_u64(mx, 40, m.delivery_time);
  set_u32(mx, 48, m.message_size);
  set_u32(mx, 60, 0);
  set_u64(mx, 84, m.modification_time);
  // iBits of the columns present in every row.
  for (std::uint8_t bit : {0, 1, 4, 5, 15, 2, 13, 14, 8, 9, 21, 10, 3, 7, 17, 18, 19, 40, 58}) set_bit(mx, 0, 248, bit);
  cells.clear();
  cells.push_back({encode_utf16le(m.message_class), 12});
  // An empty sender, To or Cc is an absent column: no cell and no bitmap bit. Cell and bit have to
  // be set together. The subject, by contrast, gets its cells even when empty.
  if (!m.sender_name.empty()) {
    cells.push_back({encode_utf16le(m.sender_name), 24});
    set_bit(mx, 0, 248, 6);
  }
  cells.push_back({encode_utf16le(m.subject), 28});
  if (!m.display_to.empty()) {
    cells.push_back({encode_utf16le(m.display_to), 52});
    set_bit(mx, 0, 248, 11);
  }
  if (!m.display_cc.empty()) {
    cells.push_back({encode_utf16le(m.display_cc), 56});
    set_bit(mx, 0, 248, 12);
  }
  cells.push_back({encode_utf16le(m.subject), 68});
  cells.push_back({conversation_index(m.nid), 72});
  // The hash is taken over the upper-cased UTF-16LE subject, so subjects that differ only in case
  // get the same value.
  cells.push_back({md5(encode_utf16le(unicode_upper(m.subject))), 76});
  cells.push_back({message_search_key(m.nid), 152});
  cells.push_back({encode_utf16le(m.body_preview), 236});
}

// Returns the fixed nodes of a store without writing them: property contexts, tables, stored
// images, then nodes with no data. The first two kinds must each fit one heap page, or the error
// is passed on.
IoResult<std::vector<NodeRecord>> build_store_skeleton(const std::optional<std::string>& display_name) {
  std::vector<NodeRecord> nodes;
  nodes.reserve(47);
  auto pcs = templates::skeleton_property_contexts();
  if (!pcs) return std::unexpected(pcs.error());
  auto parent_of = [](std::uint32_t nid) -> std::optional<std::uint32_t> {
    // A parent of 0 means the template names none, and the record then carries no parent.
    std::uint32_t p = templates::special_folder_parent(nid);
    return p ? std::optional(p) : std::nullopt;
  };
  for (auto& pc : *pcs) {
    auto page = build_single_page_property_context(std::move(pc.draft), 0xBC);
    if (!page) return std::unexpected(page.error());
    nodes.push_back({pc.nid, std::move(*page), std::nullopt, parent_of(pc.nid)});
  }
  for (const auto& t : templates::skeleton_tables()) {
    auto page = build_single_page_table_context(t.tmpl, t.rows);
    if (!page) return std::unexpected(page.error());
    nodes.push_back({t.tmpl.nid, std::move(*page), std::nullopt, parent_of(t.tmpl.nid)});
  }
  auto images = templates::stored_images();
  if (!images) return std::unexpected(images.error());
  for (auto& img : *images) {
    // Only node 0x21 holds the display name, and its stored bytes stay as they are when no name is
    // given.
    if (img.nid == 0x21 && display_name) {
      auto rewritten = templates::rewrite_store_display_name(img.bytes, *display_name);
      if (!rewritten) return std::unexpected(rewritten.error());
      img.bytes = std::move(*rewritten);
    }
    nodes.push_back({img.nid, std::move(img.bytes), std::nullopt, std::nullopt});
  }
  for (std::uint32_t nid : {0x1E1u, 0x261u, 0xE41u, 0xEC1u, 0xF21u, 0x2226u}) {
    nodes.push_back({nid, NoData{}, std::nullopt, std::nullopt});
  }
  return nodes;
}

// Emits four nodes for each folder, in the order contents table, hierarchy table, associated
// contents table and property context, and the IPM subtree's hierarchy at the end. With no
// messages and no folders queued it emits nothing.
IoResult<void> add_folder_content(WriterParts& parts, ImageStream& s) {
  if (s.messages.empty() && parts.folders.empty()) return {};
  // Messages queued straight into the IPM subtree are shown in a folder of their own, "Exported"
  // (0x80A2), which is added below only when some message lands there.
  auto effective = [](std::uint32_t f) { return f == kIpmSubtree ? 0x80A2u : f; };
  std::vector<FolderEntry> folders;
  std::map<std::uint32_t, std::uint32_t> counts;
  for (const auto& m : s.messages) ++counts[effective(m.folder)];
  if (counts.contains(0x80A2)) folders.push_back({"Exported", 0x80A2, kIpmSubtree});
  for (const auto& f : parts.folders) folders.push_back({f.display_name, f.nid, f.parent});
  // Both values must be final before the next loop, because parents copy these entries into their
  // hierarchy rows.
  for (auto& f : folders) {
    f.count = counts.contains(f.nid) ? counts[f.nid] : 0;
    for (const auto& g : folders) f.has_children = f.has_children || g.parent == f.nid;
  }

  for (const auto& f : folders) {
    // Contents table, from the rows of this folder's messages.
    std::vector<const WrittenMessage*> msgs;
    for (const auto& w : s.messages) {
      if (effective(w.folder) == f.nid) msgs.push_back(&w);
    }
    std::uint32_t contents_nid = table_nid(f.nid, 0x0E);
    // A folder without messages still gets its contents table, as one page with no rows.
    if (msgs.empty()) {
      auto page = build_single_page_table_context(templates::contents_table(contents_nid), std::nullopt);
      if (!page) return std::unexpected(page.error());
      if (auto r = s.emit_node({contents_nid, std::move(*page), std::nullopt, std::nullopt}); !r) {
        return std::unexpected(r.error());
      }
    } else {
      // All tables draw on the one counter in parts, so rows of different tables do not share a
      // version.
      std::uint32_t base = take_row_versions(parts.next_row_version, static_cast<std::uint32_t>(msgs.size()));
      if (auto r = write_contents_table(s, contents_nid, msgs, base, parts.heap_page_limit); !r) return r;
    }
    // Hierarchy table.
    std::uint32_t hierarchy_nid = table_nid(f.nid, 0x0D);
    std::vector<FolderEntry> children;
    for (const auto& g : folders) {
      if (g.parent == f.nid) children.push_back(g);
    }
    if (children.empty()) {
      auto page = build_single_page_table_context(templates::hierarchy_table(hierarchy_nid), std::nullopt);
      if (!page) return std::unexpected(page.error());
      if (auto r = s.emit_node({hierarchy_nid, std::move(*page), std::nullopt, std::nullopt}); !r) return std::unexpected(r.error());
    } else {
      auto built = build_hierarchy_table(children, parts.next_row_version, hierarchy_nid);
      if (!built) return std::unexpected(built.error());
      if (auto r = s.emit_node(table_node(hierarchy_nid, std::move(*built), 106)); !r) return std::unexpected(r.error());
    }
    // Associated contents table.
    std::uint32_t assoc_nid = table_nid(f.nid, 0x0F);
    auto assoc = build_single_page_table_context(templates::associated_contents_table(assoc_nid), std::nullopt);
    if (!assoc) return std::unexpected(assoc.error());
    if (auto r = s.emit_node({assoc_nid, std::move(*assoc), std::nullopt, std::nullopt}); !r) return std::unexpected(r.error());
    // Property context.
    PcDraft d;
    d.push_heap(0x3001, PT_UNICODE, encode_utf16le(f.name));
    // The count and the child flag come from the same entry as the parent's hierarchy row, so the
    // two places agree.
    d.push_inline(0x3602, PT_LONG, f.count);
    d.push_inline(0x3603, PT_LONG, 0);
    d.push_inline(0x360A, PT_BOOLEAN, f.has_children ? 1 : 0);
    d.push_heap(0x3613, PT_UNICODE, encode_utf16le("IPF.Note"));
    auto pc = build_single_page_property_context(std::move(d), 0xBC);
    if (!pc) return std::unexpected(pc.error());
    if (auto r = s.emit_node({f.nid, std::move(*pc), std::nullopt, f.parent}); !r) return std::unexpected(r.error());
  }

  // The IPM subtree's hierarchy.
  std::vector<FolderEntry> top;
  // "Deleted Items" gets a row here unless a queued folder already uses id 0x8062, which would
  // otherwise risk two rows with one id.
  if (std::none_of(folders.begin(), folders.end(), [](const FolderEntry& f) { return f.nid == 0x8062; })) {
    top.push_back({"Deleted Items", 0x8062, kIpmSubtree, 0, false, false});
  }
  for (const auto& f : folders) {
    if (f.parent == kIpmSubtree) top.push_back(f);
  }
  auto built = build_hierarchy_table(top, parts.next_row_version, 0x802D);
  if (!built) return std::unexpected(built.error());
  if (auto r = s.emit_node(table_node(0x802D, std::move(*built), 106)); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace halvoren::writer
