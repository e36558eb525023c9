/*
 * Rebuilds message nodes from the blocks a sweep found. A node's data tree is flattened to its
 * leaf blocks, the leaves are read and decoded, and the result is read as a heap that holds a
 * B-tree of properties. A lost leaf or a malformed heap page keeps an empty slot throughout,
 * because heap ids address pages by position. Values kept outside the heap are noted as deferred
 * and fetched later through the node's sub-node map. Tree walks are bounded by depth and visited
 * ids, since damaged blocks may point anywhere.
 */
#include "src/salvage/salvage_ltp.hpp"

#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/platform/utf.hpp"
#include "pst/ndb/crc.hpp"
#include "pst/ndb/layout.hpp"

namespace halvoren::salvage {

namespace {

using ndb::le16;
using ndb::le32;
using ndb::le64;

// Bit 1 of a block id marks a block that holds tree structure instead of node data: 0x16 is
// internal, 0x14 is not.
constexpr bool is_internal(std::uint64_t bid) { return (bid & 0x2) != 0; }

struct TreeWalk {
  std::unordered_set<std::uint64_t> visited;  // internal blocks entered
  bool capped = false;
};

// The list holds at most kMaxTreePieces + 1 entries: the one past the cap is the lost marker, and
// setting capped stops the whole walk.
void append_piece(std::vector<TreePiece>& out, TreePiece piece, TreeWalk& walk) {
  if (walk.capped) return;
  if (out.size() >= kMaxTreePieces) {
    // What lies beyond the cap is kept as one lost piece.
    out.push_back(TreePiece{0, true});
    walk.capped = true;
    return;
  }
  out.push_back(piece);
}

// Flattens a data tree in file order. A branch that cannot be followed adds exactly one lost
// piece, since the number of leaves under it is unknown; piece counts are therefore a lower bound
// once something is lost.
void tree_pieces(const SalvageScan& scan, std::uint64_t bid, std::vector<TreePiece>& out, int depth, TreeWalk& walk) {
  if (walk.capped) return;
  if (!is_internal(bid)) {
    append_piece(out, TreePiece{bid, false}, walk);
    return;
  }
  // An internal block is expanded once per walk. A second reference to it, as in a cycle, becomes
  // a lost piece.
  if (depth <= 0 || !walk.visited.insert(bid).second) {
    append_piece(out, TreePiece{0, true}, walk);
    return;
  }
  auto read = read_salvaged_block(scan, bid);
  auto* b = std::get_if<Bytes>(&read);
  if (!b || b->size() < 8 || (*b)[0] != 0x01) {
    append_piece(out, TreePiece{0, true}, walk);
    return;
  }
  const std::size_t c_ent = le16(b->data() + 2);
  // The 8-byte header is followed by 8-byte child ids, so 3 entries need 32 bytes. A block too
  // short for its own count is given up whole.
  if (b->size() < 8 + 8 * c_ent) {
    append_piece(out, TreePiece{0, true}, walk);
    return;
  }
  const std::uint8_t level = (*b)[1];
  for (std::size_t i = 0; i < c_ent && !walk.capped; ++i) {
    const std::uint64_t child = le64(b->data() + 8 + 8 * i);
    // Children of a level 1 block are leaves and are listed unread; whether they survive is found
    // out by the caller. Only higher levels recurse.
    if (level < 2)
      append_piece(out, TreePiece{child, false}, walk);
    else
      tree_pieces(scan, child, out, depth - 1, walk);
  }
}

// Fills the map from a sub-node tree and returns false when part of the tree was unreadable,
// malformed, too deep or already visited. Entries found elsewhere in the tree stay in the map, so
// false means incomplete, not empty.
bool subnode_refs(const SalvageScan& scan, std::uint64_t bid, std::map<std::uint32_t, SubnodeRef>& map, int depth,
                  std::unordered_set<std::uint64_t>& visited) {
  if (depth <= 0 || !visited.insert(bid).second) return false;
  auto read = read_salvaged_block(scan, bid);
  auto* b = std::get_if<Bytes>(&read);
  if (!b || b->size() < 8 || (*b)[0] != 0x02) return false;
  const std::size_t c_ent = le16(b->data() + 2);
  const std::uint8_t level = (*b)[1];
  // Index entries are a key and a child block id; leaf entries are a node id, a data block id and
  // a sub-node block id, each 8 bytes wide.
  const std::size_t entry = level != 0 ? 16 : 24;
  if (b->size() < 8 + c_ent * entry) return false;
  if (level != 0) {
    // A failed child does not end the loop, so its siblings are still collected.
    bool complete = true;
    for (std::size_t i = 0; i < c_ent; ++i)
      if (!subnode_refs(scan, le64(b->data() + 8 + 16 * i + 8), map, depth - 1, visited)) complete = false;
    return complete;
  }
  for (std::size_t i = 0; i < c_ent; ++i) {
    const std::uint8_t* e = b->data() + 8 + 24 * i;
    // The node id is the low 32 bits of its 8-byte field. When an id occurs twice, the later entry
    // replaces the earlier one.
    map[static_cast<std::uint32_t>(le64(e))] = SubnodeRef{le64(e + 8), le64(e + 16)};
  }
  return true;
}

// Judged by the data pieces first: a node without any surviving piece is ContentLost even if its
// sub-nodes were found. An incomplete sub-node tree lowers a node with all its pieces to Partial.
ItemSurvival survival_of(const SalvagedNodeData& node) {
  bool any = false, all = true;
  for (const auto& p : node.pieces) {
    if (p)
      any = true;
    else
      all = false;
  }
  if (!any) return ItemSurvival::ContentLost;
  if (!all || node.subnode_tree_incomplete) return ItemSurvival::Partial;
  return ItemSurvival::Complete;
}

// Shared by one whole B-tree walk: the budget counts leaf records over all branches, not per
// allocation.
struct BthWalk {
  std::unordered_set<std::uint32_t> visited;
  std::size_t budget = kMaxBthRecords;
};

// Appends the leaf records below hid as key and data pairs. An allocation that does not resolve
// drops its branch without a sign to the caller, so the records may be fewer than were stored.
void bth_records(const SalvageHeap& heap, std::uint32_t hid, unsigned levels, std::size_t key_size,
                 std::size_t data_size, std::vector<std::pair<Bytes, Bytes>>& out, int depth, BthWalk& walk) {
  if (depth <= 0 || walk.budget == 0 || !walk.visited.insert(hid).second) return;
  const auto alloc = resolve_hid(heap, hid);
  if (!alloc) return;
  const auto [p, n] = *alloc;
  if (levels > 0) {
    // An index record is a key followed by the 4-byte heap id of the next level down.
    const std::size_t rec = key_size + 4;
    for (std::size_t off = 0; off + rec <= n && walk.budget > 0; off += rec)
      bth_records(heap, le32(p + off + key_size), levels - 1, key_size, data_size, out, depth - 1, walk);
    return;
  }
  const std::size_t rec = key_size + data_size;
  // Bytes that do not fill a record are ignored: with 2-byte keys and 6-byte data, an allocation
  // of 20 bytes gives two records and leaves 4 bytes unread.
  for (std::size_t off = 0; off + rec <= n && walk.budget > 0; off += rec) {
    out.emplace_back(Bytes(p + off, p + off + key_size), Bytes(p + off + key_size, p + off + rec));
    --walk.budget;
  }
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trimmed(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_space(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && is_space(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Accepts only values stored as Int; a Bool, Int64 or Time under the same id counts as absent.
std::optional<std::uint32_t> int_value(const std::map<std::uint16_t, SalvageValue>& values, std::uint16_t id) {
  auto it = values.find(id);
  if (it == values.end() || it->second.kind != SalvageValue::Kind::Int) return std::nullopt;
  return static_cast<std::uint32_t>(it->second.number);
}

// UTF-16LE text; an odd last byte is dropped.
std::string utf16_text(std::span<const std::uint8_t> bytes) {
  return platform::utf16le_to_utf8(bytes.first(bytes.size() & ~std::size_t{1}));
}

}  // namespace

// Decodes in place. The cyclic method is keyed by the low 32 bits of the block id with its lowest
// bit cleared, so the id must be that of this very block. Other crypt values leave the data as it
// is.
void decode_salvaged_block(std::span<std::uint8_t> data, std::uint64_t bid, std::uint8_t crypt) {
  if (crypt == 1)
    ndb::permute_decode(data);
  else if (crypt == 2)
    ndb::cyclic_decode(data, static_cast<std::uint32_t>(bid & ~std::uint64_t{1}));
}

std::string decode_string8(const Bytes& bytes, std::optional<std::uint32_t> codepage) {
  return codepage::decode_8bit(std::span<const std::uint8_t>(bytes), codepage);
}

void collect_tree_pieces(const SalvageScan& scan, std::uint64_t bid, std::vector<TreePiece>& out, int depth) {
  // A fresh walk for each call, so the piece cap and the visited ids apply to one tree.
  TreeWalk walk;
  tree_pieces(scan, bid, out, depth, walk);
}

// Reads a node's leaves into one slot each, in tree order. A leaf that is lost, or whose block
// cannot be read, keeps an empty slot: closing the gap would shift the page numbers that heap ids
// use.
SalvagedNodeData read_salvaged_node(const SalvageScan& scan, std::uint64_t bid_data, std::uint64_t bid_sub) {
  SalvagedNodeData node;
  if (bid_data != 0) {
    std::vector<TreePiece> pieces;
    collect_tree_pieces(scan, bid_data, pieces, kTreeDepth);
    node.pieces.reserve(pieces.size());
    for (const TreePiece& p : pieces) {
      if (p.lost) {
        node.pieces.emplace_back();
        continue;
      }
      auto read = read_salvaged_block(scan, p.bid);
      if (auto* b = std::get_if<Bytes>(&read)) {
        // Internal blocks are stored unencoded, so decoding one would garble it.
        if (!is_internal(p.bid)) decode_salvaged_block(*b, p.bid, scan.diagnosis.crypt_method);
        node.pieces.emplace_back(std::move(*b));
      } else {
        node.pieces.emplace_back();
      }
    }
  }
  // A node without a sub-node tree is not counted as incomplete.
  if (bid_sub != 0) node.subnode_tree_incomplete = !collect_subnode_refs(scan, bid_sub, node.subnodes, kTreeDepth);
  node.survival = survival_of(node);
  return node;
}

bool collect_subnode_refs(const SalvageScan& scan, std::uint64_t bid, std::map<std::uint32_t, SubnodeRef>& map,
                          int depth) {
  std::unordered_set<std::uint64_t> visited;
  return subnode_refs(scan, bid, map, depth, visited);
}

// Adds every block id reached from bid to the set, which may already hold ids from earlier calls;
// those are not walked again. An id is added before its block is read, so a referenced block
// counts as reachable even when it is lost.
void mark_reachable_blocks(const SalvageScan& scan, std::uint64_t bid, std::unordered_set<std::uint64_t>& set,
                           int depth) {
  if (bid == 0 || depth <= 0) return;
  if (!set.insert(bid).second || !is_internal(bid)) return;
  auto read = read_salvaged_block(scan, bid);
  auto* b = std::get_if<Bytes>(&read);
  if (!b || b->size() < 8) return;
  const std::uint8_t btype = (*b)[0];
  const std::uint8_t level = (*b)[1];
  const std::size_t c_ent = le16(b->data() + 2);
  const std::size_t size = b->size();
  if (btype == 0x02 && level != 0) {
    // Unlike the readers above, a block too short for its count is not rejected: the entries that
    // fit are still followed.
    for (std::size_t i = 0; i < c_ent && 8 + 16 * (i + 1) <= size; ++i)
      mark_reachable_blocks(scan, le64(b->data() + 8 + 16 * i + 8), set, depth - 1);
  } else if (btype == 0x02) {
    for (std::size_t i = 0; i < c_ent && 8 + 24 * (i + 1) <= size; ++i) {
      const std::uint8_t* e = b->data() + 8 + 24 * i;
      // Both trees of a sub-node are followed, its data and its own sub-nodes; an id of 0 ends at
      // the first test.
      mark_reachable_blocks(scan, le64(e + 8), set, depth - 1);
      mark_reachable_blocks(scan, le64(e + 16), set, depth - 1);
    }
  } else if (btype == 0x01) {
    for (std::size_t i = 0; i < c_ent && 8 + 8 * (i + 1) <= size; ++i)
      mark_reachable_blocks(scan, le64(b->data() + 8 + 8 * i), set, depth - 1);
  }
}

// Counts how many leaves of a sub-node's data can still be had, without joining them. With 3 of 4
// leaves present the result is Partial, 3 of 4; a sub-node with no data block has a total of 0 and
// is Lost.
SubnodeSurvival subnode_survival(const SalvageScan& scan, const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                 std::uint32_t nid) {
  SubnodeSurvival s;
  const auto it = subnodes.find(nid);
  if (it == subnodes.end()) return s;
  std::vector<TreePiece> pieces;
  if (it->second.bid_data != 0) collect_tree_pieces(scan, it->second.bid_data, pieces, kTreeDepth);
  for (const TreePiece& p : pieces) {
    ++s.total;
    if (p.lost) continue;
    const auto b = scan.blocks.find(p.bid);
    if (b == scan.blocks.end()) continue;
    bool present;
    // A verified block needs no second read: it is present when its extent ends within the scanned
    // length. Others have to be read to find out.
    if (b->second.verified) {
      const auto end = block_extent_end(b->second);
      present = end && *end <= scan.len();
    } else {
      present = std::holds_alternative<Bytes>(read_salvaged_block(scan, p.bid));
    }
    if (present) ++s.present;
  }
  if (s.present == 0)
    s.kind = SubnodeSurvival::Kind::Lost;
  else if (s.present == s.total)
    s.kind = SubnodeSurvival::Kind::Complete;
  else
    s.kind = SubnodeSurvival::Kind::Partial;
  return s;
}

// Joins the surviving leaves of a sub-node's data; the flag tells whether none was missing. Lost
// leaves leave no gap, so after one of them offsets in the result no longer match the original
// data. None is returned when no leaf survives, which differs from surviving data of no bytes.
std::optional<std::pair<Bytes, bool>> read_subnode_bytes(const SalvageScan& scan,
                                                         const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                         std::uint32_t nid) {
  const auto it = subnodes.find(nid);
  if (it == subnodes.end()) return std::nullopt;
  const SalvagedNodeData node = read_salvaged_node(scan, it->second.bid_data, 0);
  Bytes joined;
  bool any = false, complete = true;
  for (const auto& p : node.pieces) {
    if (!p) {
      complete = false;
      continue;
    }
    any = true;
    joined.insert(joined.end(), p->begin(), p->end());
  }
  if (!any) return std::nullopt;
  return std::pair{std::move(joined), complete};
}

// Makes one heap page per node piece, in the same positions. A page starts with the offset of its
// page map, which holds a count, a second 16-bit field and then count + 1 offsets.
SalvageHeap build_salvage_heap(const SalvagedNodeData& node) {
  SalvageHeap heap;
  heap.reserve(node.pieces.size());
  for (const auto& p : node.pieces) {
    if (!p || p->size() < 2) {
      heap.emplace_back();
      continue;
    }
    const std::size_t ib_hnpm = le16(p->data());
    if (ib_hnpm == 0 || p->size() < ib_hnpm + 4) {
      heap.emplace_back();
      continue;
    }
    const std::size_t c_alloc = le16(p->data() + ib_hnpm);
    // 4 bytes of map header and 2 * (count + 1) bytes of offsets: a count of 3 needs 12 bytes from
    // the start of the map.
    if (p->size() < ib_hnpm + 6 + 2 * c_alloc) {
      heap.emplace_back();
      continue;
    }
    HeapPage page;
    page.bytes = *p;
    page.alloc.reserve(c_alloc + 1);
    // One offset more than there are allocations, since each allocation ends where the next one
    // begins.
    for (std::size_t i = 0; i <= c_alloc; ++i) page.alloc.push_back(le16(p->data() + ib_hnpm + 4 + 2 * i));
    heap.emplace_back(std::move(page));
  }
  return heap;
}

// Finds the bytes of a heap id: five low bits that must be 0, an 11-bit index counted from 1, and
// the page number in the upper half. 0x00010040 is index 2 on page 1, the bytes from alloc[1] to
// alloc[2]. The pointer returned leads into the heap's own page, so the heap must outlive it.
std::optional<std::pair<const std::uint8_t*, std::size_t>> resolve_hid(const SalvageHeap& heap, std::uint32_t hid) {
  if (hid == 0 || (hid & 0x1F) != 0) return std::nullopt;
  const std::size_t index = (hid >> 5) & 0x7FF;
  const std::size_t block = hid >> 16;
  if (index == 0 || block >= heap.size() || !heap[block]) return std::nullopt;
  const HeapPage& page = *heap[block];
  if (index >= page.alloc.size()) return std::nullopt;
  const std::size_t from = page.alloc[index - 1], to = page.alloc[index];
  // The offsets come from the file and are checked here, not when the page is built.
  if (to < from || to > page.bytes.size()) return std::nullopt;
  return std::pair{page.bytes.data() + from, to - from};
}

void collect_bth_records(const SalvageHeap& heap, std::uint32_t hid, unsigned levels, std::size_t key_size,
                         std::size_t data_size, std::vector<std::pair<Bytes, Bytes>>& out, int depth) {
  BthWalk walk;
  bth_records(heap, hid, levels, key_size, data_size, out, depth, walk);
}

// Reads a node's property context. None means the first piece is missing or is not a property
// heap; an empty result means the heap was recognised but its B-tree header is lost or unusable.
// Single properties whose value cannot be resolved are left out.
std::optional<SalvagedProperties> read_salvaged_properties(const SalvagedNodeData& node) {
  if (node.pieces.empty() || !node.pieces[0]) return std::nullopt;
  const Bytes& first = *node.pieces[0];
  // The 12-byte heap header comes first: the page map offset, the heap signature at byte 2, the
  // client signature at byte 3 and the root heap id at byte 4.
  if (first.size() < 12 || first[2] != 0xEC) return std::nullopt;
  const std::uint8_t client_sig = first[3];
  const std::uint32_t user_root = le32(first.data() + 4);
  if (client_sig != 0xBC) return std::nullopt;
  const SalvageHeap heap = build_salvage_heap(node);

  SalvagedProperties props;
  const auto header = resolve_hid(heap, user_root);
  if (!header || header->second < 8) return props;
  // The B-tree header gives the key size, the data size and the number of index levels in bytes 1
  // to 3, and the heap id of the root in bytes 4 to 7.
  const std::uint8_t* h = header->first;
  const std::size_t cb_key = h[1], cb_ent = h[2];
  const unsigned levels = h[3];
  if (cb_key == 0 || cb_ent == 0) return props;
  std::vector<std::pair<Bytes, Bytes>> records;
  collect_bth_records(heap, le32(h + 4), levels, cb_key, cb_ent, records, kBthDepth);

  struct Raw {
    std::uint16_t type;
    std::uint32_t hnid;
  };
  // Keyed by property id; a later record with the same id replaces the earlier one.
  std::map<std::uint16_t, Raw> raw;
  for (const auto& [k, d] : records)
    if (k.size() == 2 && d.size() == 6) raw[le16(k.data())] = Raw{le16(d.data()), le32(d.data() + 2)};

  auto blob = [&](std::uint32_t hnid) -> std::optional<Bytes> {
    // An HNID of 0 is a value of no bytes, not a lost one.
    if (hnid == 0) return Bytes{};
    // The caller drops the property when this fails, so a lost value is not mistaken for an empty
    // one.
    const auto a = resolve_hid(heap, hnid);
    if (!a) return std::nullopt;
    return Bytes(a->first, a->first + a->second);
  };
  std::vector<std::pair<std::uint16_t, Bytes>> string8;  // decoded once the code page is known
  for (const auto& [id, r] : raw) {
    // Non-zero low five bits name a sub-node instead of a heap allocation: 0x8025 is deferred,
    // 0x40 is looked up in the heap. This holds only for the variable-size types tested below; for
    // a number or a Boolean the same four bytes are the value itself.
    const bool nid_ref = (r.hnid & 0x1F) != 0;
    if (nid_ref && (r.type == mapi::type::kObject || r.type == mapi::type::kString8 ||
                    r.type == mapi::type::kUnicode || r.type == mapi::type::kBinary)) {
      props.deferred[id] = DeferredValue{r.type, r.hnid};
      continue;
    }
    SalvageValue v;
    switch (r.type) {
      case mapi::type::kShort:
        // Sign-extended from the low 16 bits: 0xFFFF becomes -1.
        v.kind = SalvageValue::Kind::Int;
        v.number = static_cast<std::int16_t>(r.hnid & 0xFFFF);
        break;
      case mapi::type::kLong:
        v.kind = SalvageValue::Kind::Int;
        v.number = static_cast<std::int32_t>(r.hnid);
        break;
      case mapi::type::kBoolean:
        v.kind = SalvageValue::Kind::Bool;
        v.number = (r.hnid & 0xFF) != 0;
        break;
      case mapi::type::kInteger64:
      case mapi::type::kSystime: {
        const auto a = resolve_hid(heap, r.hnid);
        // Here and in the cases below, continue goes on to the next property, so nothing is stored
        // for this id.
        if (!a || a->second < 8) continue;
        v.kind = r.type == mapi::type::kInteger64 ? SalvageValue::Kind::Int64 : SalvageValue::Kind::Time;
        v.number = static_cast<std::int64_t>(le64(a->first));
        break;
      }
      case mapi::type::kString8: {
        auto b = blob(r.hnid);
        if (!b) continue;
        string8.emplace_back(id, std::move(*b));
        continue;
      }
      case mapi::type::kUnicode: {
        auto b = blob(r.hnid);
        if (!b) continue;
        v.kind = SalvageValue::Kind::Text;
        v.text = utf16_text(*b);
        break;
      }
      case mapi::type::kBinary: {
        auto b = blob(r.hnid);
        if (!b) continue;
        v.kind = SalvageValue::Kind::Binary;
        v.binary = std::move(*b);
        break;
      }
      default: continue;
    }
    props.values[id] = std::move(v);
  }
  // Both code page properties are numbers and have been stored by now, whatever their place in the
  // id order; this is why the 8-bit strings had to wait.
  props.codepage = codepage::declared_codepage(int_value(props.values, mapi::prop::kMessageCodepage),
                                               int_value(props.values, mapi::prop::kInternetCodepage));
  for (auto& [id, bytes] : string8) {
    SalvageValue v;
    v.kind = SalvageValue::Kind::Text;
    v.text = decode_string8(bytes, props.codepage);
    props.values[id] = std::move(v);
  }
  return props;
}

// For short header fields: the text is trimmed, and a blank one counts as absent. A deferred value
// is not fetched here; salvaged_text_value does that.
std::optional<std::string> salvaged_text(const SalvagedProperties& props, std::uint16_t id) {
  const auto it = props.values.find(id);
  if (it == props.values.end() || it->second.kind != SalvageValue::Kind::Text) return std::nullopt;
  std::string t = trimmed(it->second.text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::pair<Bytes, bool>> salvaged_binary(const SalvageScan& scan,
                                                      const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                      const SalvagedProperties& props, std::uint16_t id) {
  const auto it = props.values.find(id);
  // An inline value comes whole from its heap page, so it is complete even when other pieces of
  // the node are lost.
  if (it != props.values.end() && it->second.kind == SalvageValue::Kind::Binary)
    return std::pair{it->second.binary, true};
  const auto d = props.deferred.find(id);
  if (d == props.deferred.end() || d->second.prop_type != mapi::type::kBinary) return std::nullopt;
  return read_subnode_bytes(scan, subnodes, d->second.nid);
}

// Text from the heap or, when deferred, from its sub-node, untrimmed and with a flag for
// completeness. Deferred binary data is taken as UTF-8 and sanitised.
std::optional<std::pair<std::string, bool>> salvaged_text_value(const SalvageScan& scan,
                                                                const std::map<std::uint32_t, SubnodeRef>& subnodes,
                                                                const SalvagedProperties& props, std::uint16_t id) {
  const auto it = props.values.find(id);
  if (it != props.values.end() && it->second.kind == SalvageValue::Kind::Text) return std::pair{it->second.text, true};
  const auto d = props.deferred.find(id);
  if (d == props.deferred.end()) return std::nullopt;
  const std::uint16_t type = d->second.prop_type;
  if (type != mapi::type::kString8 && type != mapi::type::kUnicode && type != mapi::type::kBinary) return std::nullopt;
  auto bytes = read_subnode_bytes(scan, subnodes, d->second.nid);
  if (!bytes) return std::nullopt;
  std::string text;
  // Decoded after the leaves are joined, so a character split across two surviving neighbouring
  // blocks is still read whole.
  if (type == mapi::type::kUnicode)
    text = utf16_text(bytes->first);
  else if (type == mapi::type::kString8)
    text = decode_string8(bytes->first, props.codepage);
  else
    text = platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(bytes->first.data()), bytes->first.size()));
  return std::pair{std::move(text), bytes->second};
}

}  // namespace halvoren::salvage
