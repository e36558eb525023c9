/*
 * Takes folders and messages one at a time, encodes each message into property and table contexts,
 * and writes its blocks to the image stream before the next is accepted. write_message is the
 * common path: it checks the folder, charges the row to the folder's heap budget, opens the stream
 * on first use, encodes, writes the node and adds the contents row, rolling back if one of these
 * steps fails. encode_message and encode_attachment call each other for attached messages and
 * share one sub-node counter. A folder must be added before its messages, and take_writer_parts
 * hands the state on for finishing.
 */
#include "pst/writer/pst_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/platform/log.hpp"
#include "lib/platform/quote.hpp"
#include "lib/uicore/translate.hpp"
#include "pst/writer/image.hpp"
#include "pst/writer/templates.hpp"

namespace halvoren::writer {

namespace {
// Type codes passed with each property tag. PT_LONG and PT_BOOLEAN values go inline into the
// property record; the other types go to the heap or, when too large for it, to a sub-node.
constexpr std::uint16_t PT_LONG = 0x0003;
constexpr std::uint16_t PT_BOOLEAN = 0x000B;
constexpr std::uint16_t PT_UNICODE = 0x001F;
constexpr std::uint16_t PT_SYSTIME = 0x0040;
constexpr std::uint16_t PT_BINARY = 0x0102;
constexpr std::uint16_t PT_OBJECT = 0x000D;

Bytes u64_bytes(std::uint64_t v) {
  Bytes b;
  put_u64(b, v);
  return b;
}

}  // namespace

// Reserves n consecutive row versions and returns the first. A counter of 0 means none were taken
// yet: asking for 3 then returns 0x10000 and leaves 0x10003, so tables sharing the counter get
// distinct versions.
std::uint32_t take_row_versions(std::uint32_t& counter, std::uint32_t n) {
  std::uint32_t base = counter == 0 ? 0x10000 : counter;
  counter = base + n;
  return base;
}

// Layout: four zero bytes, the 16-byte identifier, two 16-bit fields, then name, "SMTP" and
// address as null-terminated UTF-16LE. The fixed part is 24 bytes; an empty name still takes its
// 2-byte terminator, so the strings after it keep their order.
Bytes one_off_entry_id(std::string_view name, std::string_view address) {
  static constexpr std::uint8_t kOneOff[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                               0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
  Bytes b;
  put_u32(b, 0);
  b.insert(b.end(), std::begin(kOneOff), std::end(kOneOff));
  put_u16(b, 0);
  put_u16(b, 0x8000);
  for (std::string_view part : {name, std::string_view("SMTP"), address}) {
    Bytes u = encode_utf16le(part);
    b.insert(b.end(), u.begin(), u.end());
    put_u16(b, 0);
  }
  return b;
}

// Makes 22 bytes: 6 fixed, 13 of ASCII text and the low three bytes of nid, lowest first. The
// length does not depend on the id.
Bytes conversation_index(std::uint32_t nid) {
  Bytes b = {0x01, 0xDA, 0x83, 0x41, 0x6D, 0xDA};
  for (char c : std::string_view("HLVRCONVINDEX")) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(static_cast<std::uint8_t>(nid));
  b.push_back(static_cast<std::uint8_t>(nid >> 8));
  b.push_back(static_cast<std::uint8_t>(nid >> 16));
  return b;
}

// Makes 16 bytes: 8 of text, the nid and a zero word. The same nid gives the same key, so a
// context built ahead carries the key the writer would have made.
Bytes message_search_key(std::uint32_t nid) {
  Bytes b;
  for (char c : std::string_view("HLVRMSGK")) b.push_back(static_cast<std::uint8_t>(c));
  put_u32(b, nid);
  put_u32(b, 0);
  return b;
}

std::string unicode_upper(std::string_view utf8) {
  // Plain ASCII (most subjects and every address) changes a to z only.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // The root locale keeps the result independent of the user's language; under Turkish rules, for
  // example, i would become a dotted capital. The result can be longer than the input.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Cuts after n code points, not bytes, by reading each sequence's length from its lead byte. For
// "aé€" and n = 2 it steps 1 and then 2 bytes and returns "aé". A sequence cut short at the end is
// clamped to the string's size.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Counts bytes as they are stored, with the padding that fills each leaf but the last, so the
// result can exceed the plain data length.
std::uint64_t sub_node_stored_size(const SubNodeData& data) {
  auto pages_size = [](const std::vector<Bytes>& pages) -> std::uint64_t {
    if (pages.empty()) return 0;
    return (pages.size() - 1) * kPageCapacity + pages.back().size();
  };
  if (auto* b = std::get_if<Bytes>(&data)) return b->size();
  if (auto* t = std::get_if<StoredTree>(&data)) return t->size;
  if (auto* h = std::get_if<HeapPagesData>(&data)) return pages_size(h->pages);
  const auto& m = std::get<RowMatrixData>(data);
  if (m.bytes.empty() || m.row_size == 0) return m.bytes.size();
  // Each chunk holds whole rows, and all chunks but the last fill a page. With a capacity of 100
  // and 30-byte rows, 200 bytes give k = 3, chunks of 90, three chunks with 20 bytes in the last,
  // and a stored size of 2 * 100 + 20 = 220.
  std::uint64_t k = kPageCapacity / m.row_size;
  // A row wider than a page would make k zero and lead to a division by zero below; it counts as
  // one row a chunk.
  if (k == 0) k = 1;
  std::uint64_t chunk = k * m.row_size;
  std::uint64_t chunks = (m.bytes.size() + chunk - 1) / chunk;
  std::uint64_t last = m.bytes.size() - (chunks - 1) * chunk;
  return (chunks - 1) * kPageCapacity + last;
}

// Only registers the folder; its nodes are written when the file is finished. A parent must
// already be registered, so parents come before their children in folders_ and no cycle can arise.
IoResult<FolderId> PstWriter::add_folder(const FolderSpec& spec) {
  if (spec.display_name.empty()) return std::unexpected(invalid_input("folder display_name must not be empty"));
  std::uint32_t parent = kIpmSubtree;
  if (spec.parent && *spec.parent != kIpmSubtree) {
    bool found = false;
    for (const auto& f : folders_) found = found || f.nid == *spec.parent;
    if (!found) {
      return std::unexpected(invalid_input("parent FolderId was not returned by add_folder on this writer"));
    }
    parent = *spec.parent;
  }
  // Names are compared byte for byte under one parent, so "Inbox" and "inbox" can both exist, as
  // can equal names under different parents.
  for (const auto& f : folders_) {
    if (f.parent == parent && f.display_name == spec.display_name) {
      return std::unexpected(invalid_input(fmt::format("a sibling folder named {} already exists under this parent",
                                                       platform::quoted_for_message(spec.display_name))));
    }
  }
  std::uint32_t nid;
  if (parent == kIpmSubtree && spec.display_name == "Deleted Items") {
    // Directly under the IPM subtree this name takes the fixed id 0x8062 and uses up no index. The
    // sibling check above ensures that it is given out once.
    nid = 0x8062;
  } else {
    if (next_folder_index_ >= kNidIndexLimit) return std::unexpected(invalid_nid_index(next_folder_index_));
    // The low five bits of an id hold its type, here 2, and the index sits above them: an index of
    // 1025 would give 1025 * 32 + 2 = 0x8022.
    nid = next_folder_index_ * 32 + 2;
    ++next_folder_index_;
  }
  folders_.push_back({spec.display_name, nid, parent});
  return nid;
}

namespace {

// Collects the message's properties in a draft and builds the context from it. Each value passed
// through var may take a sub-node id from counter when it is too large for the heap, so the order
// of the var calls decides which value gets which id.
IoResult<BuiltContext> build_message_pc(const MessageSpec& m, const std::string& message_class,
                                        std::uint32_t nid, bool has_attachments, std::uint32_t size,
                                        std::uint32_t& counter) {
  PcDraft d;
  auto var = [&](std::uint16_t id, std::uint16_t type, Bytes b) {
    return push_variable_property(d, id, type, std::move(b), counter);
  };
  // A time of 0 counts as not given and becomes kDefaultTime, so the time properties are present
  // in each message.
  auto t = [](std::uint64_t v) { return v ? v : kDefaultTime; };
  d.push_heap(0x300B, PT_BINARY, message_search_key(nid));
  d.push_heap(0x001A, PT_UNICODE, encode_utf16le(message_class));
  if (auto r = var(0x0037, PT_UNICODE, encode_utf16le(m.subject)); !r) return std::unexpected(r.error());
  if (auto r = var(0x1000, PT_UNICODE, encode_utf16le(m.body_text)); !r) return std::unexpected(r.error());
  if (!m.body_text.empty()) d.push_heap(0x6619, PT_UNICODE, encode_utf16le(first_chars(m.body_text, 512)));
  if (m.body_html) {
    if (auto r = var(0x1013, PT_BINARY, *m.body_html); !r) return std::unexpected(r.error());
  }
  if (m.transport_headers) {
    if (auto r = var(0x007D, PT_UNICODE, encode_utf16le(*m.transport_headers)); !r) return std::unexpected(r.error());
  }
  // Flags of 0 become 1 before the attachment bit is added, so 0 with attachments gives 0x11.
  // Flags given by the caller are kept and gain only 0x10.
  d.push_inline(0x0E07, PT_LONG, (m.message_flags ? m.message_flags : 1) | (has_attachments ? 0x10 : 0));
  d.push_inline(0x0017, PT_LONG, m.importance ? m.importance : 1);
  if (has_attachments) d.push_inline(0x0E1B, PT_BOOLEAN, 1);
  // The size is stored inline, so its value does not change the length of the context.
  // encode_message depends on this when it builds with 0, measures, and then sets the real number.
  d.push_inline(0x0E08, PT_LONG, size);
  d.push_heap(0x0E06, PT_SYSTIME, u64_bytes(t(m.delivery_time)));
  d.push_heap(0x3007, PT_SYSTIME, u64_bytes(t(m.creation_time)));
  d.push_heap(0x3008, PT_SYSTIME, u64_bytes(t(m.modification_time)));
  d.push_inline(0x0036, PT_LONG, 0);
  d.push_inline(0x0E17, PT_LONG, 0);
  d.push_inline(0x0057, PT_BOOLEAN, 0);
  d.push_inline(0x0058, PT_BOOLEAN, 0);
  d.push_heap(0x0039, PT_SYSTIME, u64_bytes(t(m.delivery_time)));
  d.push_heap(0x0071, PT_BINARY, conversation_index(nid));
  if (!m.sender_name.empty()) {
    d.push_heap(0x0C1A, PT_UNICODE, encode_utf16le(m.sender_name));
    d.push_heap(0x0042, PT_UNICODE, encode_utf16le(m.sender_name));
  }
  if (!m.sender_email.empty()) {
    Bytes entry = one_off_entry_id(m.sender_name, m.sender_email);
    d.push_heap(0x0C1E, PT_UNICODE, encode_utf16le("SMTP"));
    d.push_heap(0x0C1F, PT_UNICODE, encode_utf16le(m.sender_email));
    d.push_heap(0x0064, PT_UNICODE, encode_utf16le("SMTP"));
    d.push_heap(0x0065, PT_UNICODE, encode_utf16le(m.sender_email));
    d.push_heap(0x0C19, PT_BINARY, entry);
    d.push_heap(0x0041, PT_BINARY, entry);
  }
  if (!m.display_to.empty()) {
    if (auto r = var(0x0E04, PT_UNICODE, encode_utf16le(m.display_to)); !r) return std::unexpected(r.error());
  }
  if (!m.display_cc.empty()) {
    if (auto r = var(0x0E03, PT_UNICODE, encode_utf16le(m.display_cc)); !r) return std::unexpected(r.error());
  }
  if (auto r = var(0x0070, PT_UNICODE, encode_utf16le(m.subject)); !r) return std::unexpected(r.error());
  return build_property_context(std::move(d), 0xBC);
}

// The dot is part of the result: "a.tar.gz" gives ".gz", ".profile" gives the whole name, and a
// name without a dot gives an empty string.
std::string extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// A character outside the Basic Multilingual Plane counts as two units.
std::size_t utf16_units(std::string_view s) { return encode_utf16le(s).size() / 2; }

}  // namespace

// The nodes of one message before they are written: its property
// context pages and its sub-node tree.
struct PstWriter::Encoded {
  std::vector<Bytes> pc_pages;
  std::vector<SubNodeRecord> sub_nodes;
  std::string message_class;
  // Stored bytes of the context and the whole sub-node tree. It ends up in the message's own size
  // property, in its contents row and, for an attached message, in the attachment's object value.
  std::uint32_t size = 0;
  bool has_attachments = false;
};

namespace {

// Recurses through the children, so the row matrices of tables and whole attached messages are
// counted with their padding. Block trailers and the blocks that index the tree are not included.
std::uint64_t tree_stored_size(const std::vector<SubNodeRecord>& subs) {
  std::uint64_t size = 0;
  for (const auto& s : subs) size += sub_node_stored_size(s.data) + tree_stored_size(s.children);
  return size;
}

// The 12 is three inline 4-byte values; at 2 bytes a unit the extension is counted once and the
// name twice. "a.txt" with 100 bytes of content gives 12 + 2 * 4 + 4 * 5 + 100 = 140.
std::uint32_t attach_size(const std::string& name, const std::string& ext, std::uint64_t content) {
  return static_cast<std::uint32_t>(12 + 2 * utf16_units(ext) + 4 * utf16_units(name) + content);
}

}  // namespace

// Builds the sub-node record for one attachment and reports its size through `size`, which the
// caller repeats in the attachment table. counter belongs to the whole top message and is passed
// on by reference into nested ones.
IoResult<SubNodeRecord> PstWriter::encode_attachment(const AttachmentSpec& a, std::uint32_t aid,
                                                     std::uint32_t& counter, int depth, std::uint32_t& size) {
  std::string ext = extension_of(a.file_name);
  PcDraft d;
  SubNodeRecord rec{aid, HeapPagesData{}, {}};
  if (a.message) {
    // Tested before an id is taken or the inner message is encoded; this bounds the mutual
    // recursion with encode_message.
    if (depth >= kMaxEmbeddedDepth) {
      return std::unexpected(invalid_data(std::string(uicore::translatable("attached message nested deeper than 8 levels"))));
    }
    // The inner message's id is taken first because its search key and conversation index are made
    // from it; the ids of its own sub-nodes follow.
    auto enid = next_sub_node_id(counter);
    if (!enid) return std::unexpected(enid.error());
    auto inner = encode_message(*a.message, *enid, counter, depth + 1);
    if (!inner) return std::unexpected(inner.error());
    const std::string& shown = a.file_name.empty() ? a.message->subject : a.file_name;
    size = attach_size(a.file_name, ext, inner->size);
    d.push_inline(0x3705, PT_LONG, 5);
    d.push_inline(0x370B, PT_LONG, 0xFFFFFFFF);
    d.push_inline(0x0E20, PT_LONG, size);
    if (!a.file_name.empty()) {
      d.push_heap(0x3707, PT_UNICODE, encode_utf16le(a.file_name));
      d.push_heap(0x3704, PT_UNICODE, encode_utf16le(ext));
    }
    d.push_heap(0x3001, PT_UNICODE, encode_utf16le(shown));
    // The object value is 8 bytes: the id of the sub-node that holds the message, then its stored
    // size. The id must be the one of the child pushed below.
    Bytes object;
    put_u32(object, *enid);
    put_u32(object, inner->size);
    d.push_heap(0x3701, PT_OBJECT, std::move(object));
    rec.children.push_back({*enid, HeapPagesData{std::move(inner->pc_pages)}, std::move(inner->sub_nodes)});
  } else {
    // A streamed attachment is read ahead until it outgrows the heap; a
    // short one is then stored exactly like the same bytes given whole.
    const Bytes* data = &a.data;
    Bytes head;
    bool streamed = false;
    if (a.source) {
      // Ends with either the whole attachment or a head just over the limit. Data of exactly the
      // limit causes one more read, and an empty chunk then shows that it was complete.
      while (head.size() <= kVariableHeapLimit) {
        auto chunk = a.source();
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->empty()) break;
        if (head.empty())
          head = std::move(*chunk);  // the first chunk as it came, not copied
        else
          head.insert(head.end(), chunk->begin(), chunk->end());
      }
      streamed = head.size() > kVariableHeapLimit;
      data = &head;
    }
    std::optional<StoredTree> stored;
    if (streamed) {
      // These blocks reach the file before the message's node exists. write_message takes its
      // snapshot before it starts encoding, so a later failure still removes them.
      auto s = open_image_stream(stream_, target_);
      if (!s) return std::unexpected(s.error());
      std::uint64_t total = 0;
      auto bid = (*s)->blocks.add_streamed_data_tree(std::move(head), a.source, total);
      if (!bid) return std::unexpected(bid.error());
      stored = StoredTree{*bid, total};
    }
    size = attach_size(a.file_name, ext, stored ? stored->size : data->size());
    d.push_inline(0x3705, PT_LONG, 1);
    d.push_inline(0x370B, PT_LONG, 0xFFFFFFFF);
    d.push_inline(0x0E20, PT_LONG, size);
    d.push_heap(0x3707, PT_UNICODE, encode_utf16le(a.file_name));
    d.push_heap(0x3704, PT_UNICODE, encode_utf16le(ext));
    d.push_heap(0x3001, PT_UNICODE, encode_utf16le(a.file_name));
    // The content is in the file already, so the property only names a new sub-node id, and the
    // child under that id carries the tree's block id and size.
    if (stored) {
      auto nid = next_sub_node_id(counter);
      if (!nid) return std::unexpected(nid.error());
      d.properties.push_back({PcProperty::Kind::SubNode, 0x3701, PT_BINARY, *nid, {}});
      rec.children.push_back({*nid, *stored, {}});
    } else if (auto r = push_variable_property(d, 0x3701, PT_BINARY, *data, counter); !r) {
      return std::unexpected(r.error());
    }
  }
  auto built = build_property_context(std::move(d), 0xBC);
  if (!built) return std::unexpected(built.error());
  rec.data = HeapPagesData{std::move(built->pages)};
  // Values that outgrew the heap come back with the ids the context already refers to; they must
  // be attached here or those ids would lead nowhere.
  for (auto& p : built->promoted) rec.children.push_back({p.nid, std::move(p.bytes), {}});
  return rec;
}

// Works in a fixed order: recipient table, attachments, attachment table, then the property
// context, whose size covers all the others. prebuild_message_context predicts sub-node ids from
// this order, so a change here has to be made there too.
IoResult<PstWriter::Encoded> PstWriter::encode_message(const MessageSpec& m, std::uint32_t nid,
                                                       std::uint32_t& counter, int depth,
                                                       PrebuiltContext* prebuilt) {
  Encoded q;
  if (!m.recipients.empty()) {
    std::uint32_t n = static_cast<std::uint32_t>(m.recipients.size());
    std::uint32_t base = take_row_versions(next_row_version_, n);
    std::uint32_t matrix_id = 0xE21F;
    if (depth == 0) {
      // 0xE21F equals 1808 * 32 + 31, so the counter's first value, 1808, is already spent on it.
      counter = 1809;  // 0xE21F is the recipient matrix's, used or not
    } else {
      // An attached message shares its top message's counter, so every id
      // of the whole sub-node tree is distinct.
      auto id = next_sub_node_id(counter);
      if (!id) return std::unexpected(id.error());
      matrix_id = *id;
    }
    TableRows rows;
    rows.row_size = 52;
    rows.row_matrix_id = matrix_id;
    rows.row_matrix.assign(std::size_t(n) * 52, 0);
    rows.cells.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto& r = m.recipients[i];
      // Each index entry pairs a row id with the row's position in the matrix. Recipient ids start
      // at 1, so the first row is listed as (1, 0).
      put_u32(rows.row_index, i + 1);
      put_u32(rows.row_index, i);
      std::size_t o = std::size_t(i) * 52;
      set_u32(rows.row_matrix, o + 0, i + 1);
      set_u32(rows.row_matrix, o + 4, base + i);
      set_u32(rows.row_matrix, o + 24, r.recipient_type);
      set_u32(rows.row_matrix, o + 36, 6);
      set_u32(rows.row_matrix, o + 40, 0);
      rows.row_matrix[o + 50] = 0xDF;
      rows.row_matrix[o + 51] = 0xB0;
      // The address is upper-cased so that spellings differing only in case give the same key; a
      // zero byte ends it.
      std::string key = "SMTP:" + unicode_upper(r.email_address);
      Bytes search(key.begin(), key.end());
      search.push_back(0);
      rows.cells[i] = {{one_off_entry_id(r.display_name, r.email_address), 16},
                       {encode_utf16le(r.display_name), 20},
                       {encode_utf16le("SMTP"), 8},
                       {encode_utf16le(r.email_address), 12},
                       {std::move(search), 28}};
    }
    TableTemplate recipients = templates::recipient_table();
    // A width recorded for a column's tag replaces the template's; columns without an entry keep
    // their own.
    for (auto& c : recipients.columns)
      if (auto w = recipient_widths_.find(c.tag); w != recipient_widths_.end()) c.cb_data = w->second;
    auto built = build_table_context(recipients, rows);
    if (!built) return std::unexpected(built.error());
    SubNodeRecord rec{0x692, HeapPagesData{std::move(built->pages)}, {}};
    // When the builder returns the matrix apart from the heap pages, it has to hang under the
    // table's own sub-node, with the id the table refers to.
    if (built->row_matrix) {
      rec.children.push_back({built->row_matrix->nid, RowMatrixData{std::move(built->row_matrix->bytes), 52}, {}});
    }
    q.sub_nodes.push_back(std::move(rec));
  }

  std::vector<std::uint32_t> attach_ids;
  std::vector<std::uint32_t> attach_sizes;
  for (const auto& a : m.attachments) {
    // This index runs across the whole writer, attached messages included, and is not given back
    // when a message fails, so an attachment id is not handed out twice.
    if (next_attachment_index_ >= kNidIndexLimit) return std::unexpected(invalid_nid_index(next_attachment_index_));
    std::uint32_t aid = next_attachment_index_ * 32 + 5;
    ++next_attachment_index_;
    std::uint32_t size = 0;
    auto rec = encode_attachment(a, aid, counter, depth, size);
    if (!rec) return std::unexpected(rec.error());
    q.sub_nodes.push_back(std::move(*rec));
    attach_ids.push_back(aid);
    attach_sizes.push_back(size);
  }

  if (!m.attachments.empty()) {
    std::uint32_t n = static_cast<std::uint32_t>(m.attachments.size());
    std::uint32_t base = take_row_versions(next_row_version_, n);
    // Taken whether or not the matrix ends up in a sub-node of its own; prebuild_message_context
    // adds one for it in the same way.
    auto matrix_id = next_sub_node_id(counter);
    if (!matrix_id) return std::unexpected(matrix_id.error());
    TableRows rows;
    rows.row_size = 29;
    rows.row_matrix_id = *matrix_id;
    rows.row_matrix.assign(std::size_t(n) * 29, 0);
    rows.cells.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const AttachmentSpec& a = m.attachments[i];
      put_u32(rows.row_index, attach_ids[i]);
      put_u32(rows.row_index, i);
      std::size_t o = std::size_t(i) * 29;
      set_u32(rows.row_matrix, o + 0, attach_ids[i]);
      set_u32(rows.row_matrix, o + 4, base + i);
      set_u32(rows.row_matrix, o + 8, 0xFFFFFFFF);
      set_u32(rows.row_matrix, o + 12, attach_sizes[i]);
      // Must agree with property 0x3705 in the attachment's own context, just as the size at
      // offset 12 repeats its 0x0E20.
      set_u32(rows.row_matrix, o + 16, a.message ? 5 : 1);
      rows.row_matrix[o + 28] = 0xFE;
      rows.cells[i] = {{encode_utf16le(extension_of(a.file_name)), 20}, {encode_utf16le(a.file_name), 24}};
    }
    auto built = build_table_context(templates::attachment_table(), rows);
    if (!built) return std::unexpected(built.error());
    SubNodeRecord rec{0x671, HeapPagesData{std::move(built->pages)}, {}};
    if (built->row_matrix) {
      rec.children.push_back({built->row_matrix->nid, RowMatrixData{std::move(built->row_matrix->bytes), 29}, {}});
    }
    q.sub_nodes.push_back(std::move(rec));
  }

  q.message_class = m.message_class.empty() ? "IPM.Note" : m.message_class;
  q.has_attachments = !m.attachments.empty();
  // The context is taken only if its id, class and attachment state match and the sub-node ids
  // inside it are the ones due now. If counter_after equals counter_before it used no ids, and the
  // counter's position does not matter.
  if (prebuilt && prebuilt->nid == nid && prebuilt->has_attachments == q.has_attachments &&
      prebuilt->message_class == q.message_class &&
      (prebuilt->counter_before == counter || prebuilt->counter_after == prebuilt->counter_before)) {
    // Built ahead for this id and these sub-node ids: only its size is set.
    HeapPagesData pages{std::move(prebuilt->pages)};
    std::uint64_t size = tree_stored_size(q.sub_nodes) + sub_node_stored_size(pages);
    for (const auto& p : prebuilt->promoted) size += p.bytes.size();
    // If the size cannot be set in place, control falls through to the full build below.
    if (set_inline_value(pages.pages, prebuilt->records_hid, 0x0E08, static_cast<std::uint32_t>(size))) {
      // This can be 0 when the ids were not known ahead. Prebuilt contexts are passed for top
      // messages only, and write_message does not read the counter after encoding.
      counter = prebuilt->counter_after;
      for (auto& p : prebuilt->promoted) q.sub_nodes.push_back({p.nid, std::move(p.bytes), {}});
      q.pc_pages = std::move(pages.pages);
      q.size = static_cast<std::uint32_t>(size);
      return q;
    }
  }
  // The context has to state its own stored size, so it is built twice: once with 0 to measure it,
  // then with the sum. Setting the counter back gives the second build the same ids for promoted
  // values as the first.
  std::uint32_t counter_before_pc = counter;
  auto sizing = build_message_pc(m, q.message_class, nid, q.has_attachments, 0, counter);
  if (!sizing) return std::unexpected(sizing.error());
  std::uint64_t size = tree_stored_size(q.sub_nodes);
  size += sub_node_stored_size(HeapPagesData{sizing->pages});
  for (const auto& p : sizing->promoted) size += p.bytes.size();
  counter = counter_before_pc;
  auto pc = build_message_pc(m, q.message_class, nid, q.has_attachments, static_cast<std::uint32_t>(size), counter);
  if (!pc) return std::unexpected(pc.error());
  for (auto& p : pc->promoted) q.sub_nodes.push_back({p.nid, std::move(p.bytes), {}});
  q.pc_pages = std::move(pc->pages);
  q.size = static_cast<std::uint32_t>(size);
  return q;
}

IoResult<std::uint32_t> PstWriter::add_message(FolderId folder, const MessageSpec& m) {
  return write_message(folder, m, false);
}

// A context that does not fit the message costs only a rebuild. Parts of one that fits are moved
// out, so the caller must not expect it whole afterwards.
IoResult<std::uint32_t> PstWriter::add_message(FolderId folder, const MessageSpec& m, PrebuiltContext&& prebuilt) {
  return write_message(folder, m, false, &prebuilt);
}

// The variable cells of the message's contents-table row.
std::vector<TableCell> contents_row_cells(const MessageSpec& m, std::uint32_t nid) {
  // These fields must match the ones write_message puts into the queued row, since the heap budget
  // is charged with the cells made here. The row bytes in mx are thrown away, so version 0 will
  // do.
  QueuedMessage row;
  row.nid = nid;
  row.subject = m.subject;
  row.message_class = m.message_class.empty() ? "IPM.Note" : m.message_class;
  row.sender_name = m.sender_name;
  row.display_to = m.display_to;
  row.display_cc = m.display_cc;
  row.body_preview = first_chars(m.body_text, 512);
  Bytes mx;
  std::vector<TableCell> cells;
  contents_table_row(row, 0, mx, cells);
  return cells;
}

// Uses no writer state, so the caller supplies the id the message is going to get and, at the same
// index as each streamed attachment, its byte count. The size property stays 0 until
// encode_message sets it.
IoResult<PrebuiltContext> prebuild_message_context(const MessageSpec& m, std::uint32_t nid,
                                                   const std::vector<std::uint64_t>& streamed_bytes) {
  PrebuiltContext p;
  p.nid = nid;
  p.message_class = m.message_class.empty() ? "IPM.Note" : m.message_class;
  p.has_attachments = !m.attachments.empty();
  // The sub-node ids the writer will have taken before the context: the
  // recipient matrix's fixed one, one for each attachment stored in a
  // sub-node of its own, and the attachment table's matrix.
  std::uint32_t counter = m.recipients.empty() ? 1808 : 1809;
  bool known = true;
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const AttachmentSpec& a = m.attachments[i];
    // An attached message takes a number of ids that is not worked out here, so the counter for
    // the context cannot be predicted.
    if (a.message) {
      known = false;
      break;
    }
    const std::uint64_t bytes = a.source ? (i < streamed_bytes.size() ? streamed_bytes[i] : ~0ull) : a.data.size();
    // A source with no entry in streamed_bytes, or with ~0 there, may or may not need an id of its
    // own.
    if (bytes == ~0ull) {
      known = false;
      break;
    }
    if (bytes > kVariableHeapLimit) ++counter;
  }
  // With recipients, one attachment over the heap limit and one below it, the count is 1809 + 1 +
  // 1 = 1811.
  if (!m.attachments.empty()) ++counter;
  p.counter_before = known ? counter : 0;
  std::uint32_t used = counter;
  auto built = build_message_pc(m, p.message_class, nid, p.has_attachments, 0, used);
  if (!built) return std::unexpected(built.error());
  // With unknown ids both counters are 0, and a context that took no ids is still usable because
  // they are equal. If it took some, the next line makes them 0 and 1, which neither test in
  // encode_message accepts, as real counters start at 1808.
  p.counter_after = known ? used : 0;
  if (!known && used != counter) p.counter_after = 1;  // promoted with ids not known: never taken
  p.pages = std::move(built->pages);
  p.promoted = std::move(built->promoted);
  p.records_hid = built->records_hid;
  p.row_cells = contents_row_cells(m, nid);
  return p;
}

// The folder must exist and its table must have room, as for a live message, although the charge
// for the row is taken back afterwards.
IoResult<std::uint32_t> PstWriter::add_deleted_message(FolderId folder, const MessageSpec& m) {
  return write_message(folder, m, true);
}

IoResult<std::uint32_t> PstWriter::write_message(FolderId folder, const MessageSpec& m, bool deleted,
                                                 PrebuiltContext* prebuilt) {
  if (folder != kIpmSubtree) {
    bool found = false;
    for (const auto& f : folders_) found = found || f.nid == folder;
    if (!found) return std::unexpected(invalid_input("FolderId was not returned by add_folder on this writer"));
  }
  // Only a warning is logged; the message goes on through the steps below.
  if (folder_counts_[folder] == 65535) {
    platform::logger()->warn(
        "folder contents table passed {} rows: Outlook loads it fine, but Microsoft scanpst reports a "
        "false-positive 'bad row count' on ANY PST folder past this size, including Outlook-created ones",
        65535);
  }
  if (next_message_index_ >= kNidIndexLimit) return std::unexpected(invalid_nid_index(next_message_index_));
  // The id is not taken yet: a message refused for lack of room leaves it to the next one. Once
  // the index is raised below, the id is spent even if writing fails.
  std::uint32_t nid = next_message_index_ * 32 + 4;

  // The folder's contents table is counted as its rows come: a message it
  // could not hold is refused here, before anything of it is written.
  auto budget = folder_budgets_.find(folder);
  if (budget == folder_budgets_.end())
    budget = folder_budgets_.emplace(folder, TableHeapBudget(templates::contents_table(0), kContentsRowSize,
                                                             heap_page_limit_)).first;
  {
    std::vector<TableCell> cells;
    // The cells contain values made from the id, so those built ahead are used only when the ids
    // agree.
    const bool cells_ahead = prebuilt && prebuilt->nid == nid && !prebuilt->row_cells.empty();
    if (cells_ahead)
      cells = std::move(prebuilt->row_cells);
    else
      cells = contents_row_cells(m, nid);
    const bool admitted = budget->second.admit(cells);
    if (cells_ahead) prebuilt->row_cells = std::move(cells);  // freed by the caller
    if (!admitted) return std::unexpected(invalid_data(std::string(kTableFullText)));
  }
  ++next_message_index_;

  auto opened = open_image_stream(stream_, target_);
  if (!opened) {
    // The row was charged to the budget above, so each exit without a row has to take the charge
    // back.
    budget->second.undo();
    return std::unexpected(opened.error());
  }
  ImageStream& s = **opened;
  // A failed message leaves no block behind: the allocator, the block list
  // and the file go back to where they were.
  ImageAllocator alloc_before = s.blocks.alloc;
  // Measured after the stream is open, so a rollback keeps the skeleton nodes written on first
  // use.
  std::size_t blocks_before = s.blocks.bbt.size();
  std::size_t nodes_before = s.nodes.size();
  // The old next_offset is where the failed message's blocks could begin, so cutting there also
  // removes streamed attachments. Message, attachment and row version numbers are not given back.
  auto fail = [&](IoError e) -> IoResult<std::uint32_t> {
    budget->second.undo();
    s.blocks.alloc = alloc_before;
    s.blocks.bbt.resize(blocks_before);
    s.nodes.resize(nodes_before);
    (void)s.file.truncate(alloc_before.next_offset);
    return std::unexpected(std::move(e));
  };

  std::uint32_t counter = 1808;
  const bool had_pages = prebuilt && !prebuilt->pages.empty();
  auto encoded = encode_message(m, nid, counter, 0, prebuilt);
  const bool pages_ahead = had_pages && prebuilt->pages.empty();  // taken as built
  if (!encoded) return fail(encoded.error());
  // A message put straight into the IPM subtree gets 0x80A2 as its node's parent, while the queued
  // row and the folder's count keep the id the caller gave.
  std::uint32_t parent = folder == kIpmSubtree ? 0x80A2u : folder;
  NodeRecord node{nid, HeapPagesData{std::move(encoded->pc_pages)}, std::nullopt, parent};
  if (!encoded->sub_nodes.empty()) node.sub_nodes = std::move(encoded->sub_nodes);
  if (auto r = s.write_node(node); !r) return fail(r.error());
  if (deleted) {
    // Its bytes stay where they were written; nothing indexes them.
    budget->second.undo();
    // The allocator is not set back, so the next message is placed after these bytes. The folder's
    // count and the last message kept in memory stay as they were.
    s.blocks.bbt.resize(blocks_before);
    s.nodes.resize(nodes_before);
    return nid;
  }

  QueuedMessage& q = last_.last_;
  // The pages of the message before, when built ahead too, go back with
  // this one's context.
  if (prebuilt && last_pages_built_ahead_) prebuilt->pages = std::move(q.pc_pages);
  q = QueuedMessage{};
  last_pages_built_ahead_ = pages_ahead;
  // write_node takes the record by const reference, so its pages and sub-nodes are still whole and
  // can be moved into the kept copy.
  q.pc_pages = std::move(std::get<HeapPagesData>(node.payload).pages);
  if (node.sub_nodes) q.sub_nodes = std::move(*node.sub_nodes);
  q.nid = nid;
  q.folder = folder;
  q.subject = m.subject;
  q.message_class = encoded->message_class;
  q.sender_name = m.sender_name;
  q.display_to = m.display_to;
  q.display_cc = m.display_cc;
  q.body_preview = first_chars(m.body_text, 512);
  q.delivery_time = m.delivery_time ? m.delivery_time : kDefaultTime;
  q.modification_time = m.modification_time ? m.modification_time : kDefaultTime;
  q.message_size = encoded->size;
  q.has_attachments = encoded->has_attachments;
  if (auto r = s.add_row(q); !r) return fail(r.error());
  // Spilling waits until the message is complete: no step after this calls fail, which shortens
  // both lists to their lengths from before the message.
  if (s.nodes.in_memory() + s.blocks.bbt.in_memory() > memory_budget_) {
    if (auto r = s.spill_entries(); !r) {
      s.file.fail_with(r.error());  // the message is in the file, but the file cannot be finished
      return std::unexpected(r.error());
    }
  }
  ++last_.count_;
  ++folder_counts_[folder];
  return nid;
}

// Indexed like a full list although one message is held: after five messages only [4] is valid,
// and other indexes throw.
const QueuedMessage& LastMessage::operator[](std::size_t i) const {
  if (count_ == 0 || i + 1 != count_) throw std::out_of_range("only the message added last is kept in memory");
  return last_;
}

// Callable only on an rvalue, since the stream, folders and target are moved out and the writer is
// not meant to be used afterwards.
WriterParts PstWriter::take_writer_parts() && {
  WriterParts p;
  p.stream = std::move(stream_);
  p.folders = std::move(folders_);
  p.next_row_version = next_row_version_;
  p.display_name = std::move(display_name_);
  p.target = std::move(target_);
  p.replace = replace_;
  p.heap_page_limit = heap_page_limit_;
  return p;
}

namespace {

// The cells every row has, whatever the message: its class, conversation
// index, subject hash and search key.
const std::vector<TableCell>& least_row_cells() {
  static const std::vector<TableCell> cells = [] {
    QueuedMessage least;
    // The conversation index and search key have the same length for each id, so this one can
    // stand for the others.
    least.nid = 64 * 32 + 4;
    least.message_class = "IPM.Note";
    Bytes mx;
    std::vector<TableCell> c;
    contents_table_row(least, 0, mx, c);
    // Fields left unset give empty cells; they are dropped so that only the cost common to all
    // rows remains.
    std::erase_if(c, [](const TableCell& x) { return x.bytes.empty(); });
    return c;
  }();
  return cells;
}

}  // namespace

// An upper bound, counted with the smallest possible rows; messages with subjects and senders fill
// a folder sooner. The lock is held during the count, so a second thread waits for the result
// instead of repeating the work.
std::size_t max_folder_messages(std::size_t heap_page_limit) {
  static std::mutex lock;
  static std::map<std::size_t, std::size_t> known;
  std::lock_guard guard(lock);
  if (auto k = known.find(heap_page_limit); k != known.end()) return k->second;
  std::size_t n = table_row_limit(templates::contents_table(0), kContentsRowSize, least_row_cells(), heap_page_limit);
  known.emplace(heap_page_limit, n);
  return n;
}

// Answers for the smallest rows, so true does not promise that messages with longer cells will
// fit.
bool folder_holds(std::size_t messages, std::size_t heap_page_limit) {
  // Counted only as far as `messages`: the whole limit takes seconds.
  return table_row_limit(templates::contents_table(0), kContentsRowSize, least_row_cells(), heap_page_limit,
                         kSubNodeTreeCapacity, messages) >= messages;
}

// write_message reports a full table with exactly this text, so the whole message is compared; an
// error whose text has been wrapped or extended is not recognised.
bool is_folder_full(const IoError& error) { return error.message() == kTableFullText; }

}  // namespace halvoren::writer
