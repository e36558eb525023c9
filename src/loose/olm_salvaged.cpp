/*
 * Reads one message, and the attachments its XML names, straight from byte offsets in a damaged
 * ZIP container, without its central index. read_salvaged_olm_message gets the XML either as a
 * plain run of bytes or through read_zip_local_header and then read_zip_local_data, and the fetch
 * callback takes attachments down the same two steps. Each step returns its failure as a value:
 * one in the message's own XML ends the read, while one in an attachment goes to the parser as a
 * text reason. The descriptor stays the caller's, and reads go by absolute offset, so its file
 * position is neither used nor moved.
 */
#include "src/loose/olm_salvaged.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/utf.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/olm.hpp"

namespace halvoren::loose {

namespace {

// ZIP fields are little-endian. Reading byte by byte works at any alignment: the bytes 50 4B give
// 0x4B50.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  // Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

LocalMemberError fault(LocalMemberFault f, std::string text) { return LocalMemberError{f, std::move(text)}; }

// `n` bytes at `at`, fewer at the end of the file.
std::expected<std::vector<std::uint8_t>, LocalMemberError> read_bytes(int fd, std::uint64_t at, std::uint64_t n) {
  // The whole buffer is allocated before the first read, so callers must bound `n` first. They
  // must also compare the returned size with `n`, because a short result is not an error here.
  std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t r = ::pread(fd, b.data() + got, b.size() - got, static_cast<off_t>(at + got));
    if (r < 0) {
      // A signal before any byte was read is not a failure; the same range is asked for again.
      if (errno == EINTR) continue;
      return std::unexpected(fault(LocalMemberFault::ReadFailed, std::strerror(errno)));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  b.resize(got);
  return b;
}

std::uint32_t crc_of(const std::vector<std::uint8_t>& b) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t at = 0;
  while (at < b.size()) {
    // zlib takes the length as a uInt, so larger buffers are fed in pieces of at most 1 GiB with
    // the running CRC carried over.
    const std::size_t n = std::min<std::size_t>(b.size() - at, 1u << 30);
    crc = crc32(crc, b.data() + at, static_cast<uInt>(n));
    at += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// Raw deflate of `in` to exactly `size` bytes, or why not.
std::expected<std::vector<std::uint8_t>, LocalMemberError> inflate_to(const std::vector<std::uint8_t>& in,
                                                                     std::uint64_t size) {
  z_stream z{};
  // Negative window bits select raw deflate, the form ZIP members use, with no zlib header or
  // checksum around it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(fault(LocalMemberFault::Damaged, "inflate did not start"));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  z.next_in = const_cast<Bytef*>(in.data());
  // The casts to uInt lose nothing because read_zip_local_data has already refused sizes above
  // kSalvagedMemberCap.
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  std::uint8_t probe = 0;
  // Output beyond the declared size is damage too.
  if (rc == Z_BUF_ERROR && z.avail_out == 0 && z.avail_in > 0) {
    // The buffer is full but input is left, so one spare byte decides. With a declared size of 10
    // and 11 bytes in the stream, the eleventh lands in `probe` and the data are refused; if only
    // the end of the stream remains, nothing is written and the result can still be Z_STREAM_END.
    z.next_out = &probe;
    z.avail_out = 1;
    rc = inflate(&z, Z_FINISH);
    if (z.avail_out == 0) rc = Z_DATA_ERROR;
  }
  // Taken before inflateEnd, while the stream state still stands. It catches a stream that ends
  // early, which zlib itself reports as a success.
  const std::uint64_t produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(fault(LocalMemberFault::Damaged, "its deflated data do not inflate"));
  if (produced != size)
    return std::unexpected(fault(LocalMemberFault::Damaged,
                                 fmt::format("it inflates to {} bytes, its header says {}", produced, size)));
  return out;
}

}  // namespace

std::expected<ZipLocalMember, LocalMemberError> read_zip_local_header(int fd, std::uint64_t size, std::uint64_t at) {
  // The fixed part of a local header is 30 bytes. Testing `at > size` first keeps the unsigned
  // subtraction from wrapping.
  if (at > size || size - at < 30) return std::unexpected(fault(LocalMemberFault::NotAHeader, "no local header"));
  auto head = read_bytes(fd, at, 30);
  if (!head) return std::unexpected(head.error());
  if (head->size() < 30 || std::memcmp(head->data(), "PK\x03\x04", 4) != 0)
    return std::unexpected(fault(LocalMemberFault::NotAHeader, "no local header"));
  const std::uint8_t* h = head->data();
  ZipLocalMember m;
  m.header = at;
  m.flags = le16(h + 6);
  m.method = le16(h + 8);
  m.crc32 = le32(h + 14);
  m.stored = le32(h + 18);
  m.size = le32(h + 22);
  const std::uint16_t name_len = le16(h + 26), extra_len = le16(h + 28);
  // An empty name, one above 4096 bytes, or a name and extra field running past the end means
  // these bytes are not taken as a header. `size - at - 30` cannot wrap after the first check.
  if (name_len == 0 || name_len > 4096 || size - at - 30 < static_cast<std::uint64_t>(name_len) + extra_len)
    return std::unexpected(fault(LocalMemberFault::NotAHeader, "no local header"));
  auto name_extra = read_bytes(fd, at + 30, name_len + extra_len);
  if (!name_extra) return std::unexpected(name_extra.error());
  if (name_extra->size() < static_cast<std::size_t>(name_len + extra_len))
    return std::unexpected(fault(LocalMemberFault::NotAHeader, "no local header"));
  m.name.assign(reinterpret_cast<const char*>(name_extra->data()), name_len);
  if (!platform::is_valid_utf8(m.name)) return std::unexpected(fault(LocalMemberFault::NotAHeader, "no local header"));
  // The data follow the name and extra field directly: a header at 100 with a 20-byte name and 4
  // extra bytes has its data at 154.
  m.data = at + 30 + name_len + extra_len;
  if (m.stored == 0xFFFFFFFFu || m.size == 0xFFFFFFFFu) {
    // The ZIP64 extra field holds the sizes marked 0xFFFFFFFF, uncompressed first.
    const std::uint8_t* ex = name_extra->data() + name_len;
    bool found = false;
    // Walks the extra field's records, each a 2-byte id, a 2-byte length and that many bytes. A
    // record that claims more than is left ends the walk.
    for (std::size_t p = 0; p + 4 <= extra_len;) {
      const std::uint16_t id = le16(ex + p), len = le16(ex + p + 2);
      if (p + 4 + len > extra_len) break;
      if (id == 1) {
        std::size_t q = p + 4;
        const std::size_t end = p + 4 + len;
        // Only marked sizes are taken from the record. With both marked, in a record at the start
        // of the field, the size is at byte 4 and the stored size at byte 12; with only the stored
        // size marked, that one is at byte 4.
        if (m.size == 0xFFFFFFFFu) {
          if (q + 8 > end) break;
          m.size = le64(ex + q);
          q += 8;
        }
        if (m.stored == 0xFFFFFFFFu) {
          if (q + 8 > end) break;
          m.stored = le64(ex + q);
        }
        found = true;
        break;
      }
      p += 4 + len;
    }
    // Without this the marker 0xFFFFFFFF would go on as if it were a real size.
    if (!found) return std::unexpected(fault(LocalMemberFault::NotAHeader, "its ZIP64 sizes are missing"));
  }
  return m;
}

std::expected<std::vector<std::uint8_t>, LocalMemberError> read_zip_local_data(int fd, std::uint64_t size,
                                                                              const ZipLocalMember& m) {
  // Bit 3 says the CRC and sizes follow the data, so the header's own values cannot tell where the
  // data end or check them.
  if ((m.flags & 0x8) != 0)
    return std::unexpected(fault(LocalMemberFault::NotSupported, "its sizes are kept after its data"));
  if (m.method != 0 && m.method != 8)
    return std::unexpected(fault(LocalMemberFault::NotSupported, fmt::format("compression method {} is not read", m.method)));
  // Both sizes are checked before either is used to allocate a buffer; a size of exactly the cap
  // passes.
  if (m.stored > kSalvagedMemberCap || m.size > kSalvagedMemberCap)
    return std::unexpected(fault(LocalMemberFault::NotSupported, fmt::format("more than {} bytes", kSalvagedMemberCap)));
  // In a file of 1000 bytes with data at 900 and 150 stored, the message says the file ends 100
  // bytes into its 150. The order of the two tests prevents a wrapped subtraction.
  if (m.data > size || size - m.data < m.stored)
    return std::unexpected(fault(LocalMemberFault::CutShort,
                                 fmt::format("the file ends {} bytes into its {} bytes of data",
                                             m.data > size ? 0 : size - m.data, m.stored)));
  auto raw = read_bytes(fd, m.data, m.stored);
  if (!raw) return std::unexpected(raw.error());
  // `size` is the caller's figure; the file may give fewer bytes than it promised.
  if (raw->size() < m.stored)
    return std::unexpected(fault(LocalMemberFault::CutShort,
                                 fmt::format("the file ends {} bytes into its {} bytes of data", raw->size(), m.stored)));
  std::vector<std::uint8_t> data;
  if (m.method == 8) {
    auto out = inflate_to(*raw, m.size);
    if (!out) return std::unexpected(out.error());
    data = std::move(*out);
  } else {
    if (m.stored != m.size)
      return std::unexpected(fault(LocalMemberFault::Damaged,
                                   fmt::format("stored with {} bytes, its header says {}", m.stored, m.size)));
    data = std::move(*raw);
  }
  // The CRC covers the uncompressed bytes, so it is taken after inflating and for stored members
  // too.
  if (const std::uint32_t crc = crc_of(data); crc != m.crc32)
    return std::unexpected(
        fault(LocalMemberFault::Damaged, fmt::format("its CRC-32 is {:08x}, its header says {:08x}", crc, m.crc32)));
  return data;
}

std::expected<SalvagedOlmRead, LocalMemberError> read_salvaged_olm_message(int fd, std::uint64_t size,
                                                                          const SalvagedOlmPlace& place,
                                                                          const MemberHeaderLookup& lookup,
                                                                          std::map<std::string, std::uint64_t>* found) {
  std::vector<std::uint8_t> xml;
  if (place.carved) {
    if (place.length > kSalvagedMemberCap)
      return std::unexpected(fault(LocalMemberFault::NotSupported, fmt::format("more than {} bytes", kSalvagedMemberCap)));
    auto b = read_bytes(fd, place.at, place.length);
    if (!b) return std::unexpected(b.error());
    // A carved run has no header and so no CRC; its length is the only check on it here.
    if (b->size() < place.length) return std::unexpected(fault(LocalMemberFault::CutShort, "the file ends inside the text"));
    xml = std::move(*b);
  } else {
    auto head = read_zip_local_header(fd, size, place.at);
    if (!head) return std::unexpected(head.error());
    auto b = read_zip_local_data(fd, size, *head);
    if (!b) return std::unexpected(b.error());
    xml = std::move(*b);
  }
  // Captures by reference, so it must not outlive this call. Its error text is the reason given
  // for an attachment without data.
  const OlmAttachmentFetch fetch = [&](const std::string& url) -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::optional<std::uint64_t> at;
    // The place's own list wins; `lookup` is asked only for a URL missing from it.
    if (auto it = place.attachment_members.find(url); it != place.attachment_members.end()) at = it->second;
    else if (lookup) at = lookup(url);
    if (!at) return std::unexpected(std::string("its member is not in what is left of the archive"));
    // Recorded before the member is read, so an attachment whose member proves damaged still has
    // its offset in the map.
    if (found) (*found)[url] = *at;
    auto head = read_zip_local_header(fd, size, *at);
    if (!head) return std::unexpected("its member's header: " + head.error().text);
    auto data = read_zip_local_data(fd, size, *head);
    if (!data) return std::unexpected("its member: " + data.error().text);
    return std::move(*data);
  };
  // The parser gets a cleaned copy, while `xml` keeps the bytes as read for the hash below.
  const std::string text = platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(xml.data()), xml.size()));
  auto parsed = olm_parse_recovered_message(text, fetch);
  if (!parsed) return std::unexpected(fault(LocalMemberFault::Damaged, parsed.error().display()));
  if (parsed->empty()) return std::unexpected(fault(LocalMemberFault::Damaged, "no <email> element"));
  // Only the first message of the XML is returned, but the hash covers all of the XML.
  SalvagedOlmRead out{std::move(parsed->front()), sha256_hex(xml)};
  out.message.source_format = LooseMessageKind::Olm;
  return out;
}

}  // namespace halvoren::loose
