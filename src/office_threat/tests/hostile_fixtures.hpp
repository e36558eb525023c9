#pragma once
// Small writers of hostile attachments for tests: ZIP (stored or deflated
// members, encrypted flags, forged counts), gzip, zstd, tar (forged sizes),
// compound files (libgsf's writer) and 7-Zip (libarchive's writer). All in
// memory; nothing is written to disk.
#include <archive.h>
#include <archive_entry.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::office_threat::fixtures {

using Blob = std::vector<std::uint8_t>;

inline Blob blob(std::string_view s) { return Blob(s.begin(), s.end()); }
inline Blob operator+(Blob a, const Blob& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void put16(Blob& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Blob& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// Deflate with zlib's window bits: -15 raw (as a ZIP member carries it),
// 31 gzip.
inline Blob deflate_of(const Blob& data, int window_bits, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  Blob out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
inline Blob raw_deflate(const Blob& data, int level = 9) { return deflate_of(data, -MAX_WBITS, level); }
inline Blob gzip_of(const Blob& data, int level = 9) { return deflate_of(data, 16 + MAX_WBITS, level); }

// `prefix` and then `zeros` zero bytes, gzipped without holding them all
// at once.
inline Blob gzip_of_zeros(std::uint64_t zeros, const Blob& prefix = {}) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  Blob chunk(1 << 20, 0), out, buf(1 << 16);
  if (!prefix.empty()) {
    z.next_in = const_cast<Bytef*>(prefix.data());
    z.avail_in = static_cast<uInt>(prefix.size());
  }
  while (zeros > 0 || z.avail_in > 0) {
    if (z.avail_in == 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros, chunk.size()));
      z.next_in = chunk.data();
      z.avail_in = static_cast<uInt>(n);
      zeros -= n;
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    deflate(&z, zeros == 0 ? Z_FINISH : Z_NO_FLUSH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    if (zeros == 0 && z.avail_in == 0) break;
  }
  for (int rc = Z_OK; rc != Z_STREAM_END;) {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&z, Z_FINISH);
    out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
  }
  deflateEnd(&z);
  return out;
}

inline Blob zstd_of(const Blob& data, int level = 19) {
  Blob out(ZSTD_compressBound(data.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level));
  return out;
}

struct ZipMember {
  std::string name;
  Blob data;
  std::uint16_t method = 0;  // 0 stored, 8 deflated (compressed here), any other: data as given
  bool encrypted = false;
  // Stored as given with `method`, declaring `declared_size` unpacked bytes
  // (a member compressed once and repeated).
  std::optional<Blob> compressed;
  std::uint64_t declared_size = 0;
};

struct ZipOptions {
  std::optional<std::uint64_t> declared_count;  // in the end record, instead of the real count
  Blob prefix;                                   // bytes in front (offsets stay relative to the archive)
};

inline Blob zip_of(const std::vector<ZipMember>& members, const ZipOptions& opt = {}) {
  Blob out = opt.prefix, cd;
  for (const auto& m : members) {
    const Blob stored = m.compressed ? *m.compressed : m.method == 8 ? raw_deflate(m.data) : m.data;
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())));
    const std::uint32_t usize = static_cast<std::uint32_t>(m.compressed ? m.declared_size : m.data.size());
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size() - opt.prefix.size());
    const std::uint16_t flags = static_cast<std::uint16_t>((m.encrypted ? 1 : 0) | 0x0800);
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, flags);
    put16(out, m.method);
    put32(out, 0);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, usize);
    put16(out, static_cast<std::uint32_t>(m.name.size()));
    put16(out, 0);
    out.insert(out.end(), m.name.begin(), m.name.end());
    out.insert(out.end(), stored.begin(), stored.end());
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, flags);
    put16(cd, m.method);
    put32(cd, 0);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(stored.size()));
    put32(cd, usize);
    put16(cd, static_cast<std::uint32_t>(m.name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, offset);
    cd.insert(cd.end(), m.name.begin(), m.name.end());
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size() - opt.prefix.size());
  out.insert(out.end(), cd.begin(), cd.end());
  const std::uint64_t count = opt.declared_count.value_or(members.size());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put16(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFF)));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

struct TarMember {
  std::string name;
  Blob data;
  std::optional<std::string> size_field;  // written instead of the real octal size
  std::string magic = "ustar";
};

inline Blob tar_of(const std::vector<TarMember>& members, bool end_blocks = true) {
  Blob out;
  for (const auto& m : members) {
    Blob h(512, 0);
    std::memcpy(h.data(), m.name.data(), std::min<std::size_t>(m.name.size(), 100));
    std::memcpy(h.data() + 100, "0000644", 7);
    char size[16];
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(m.data.size()));
    const std::string sz = m.size_field.value_or(size);
    std::memcpy(h.data() + 124, sz.data(), std::min<std::size_t>(sz.size(), 12));
    h[156] = '0';
    std::memcpy(h.data() + 257, m.magic.data(), std::min<std::size_t>(m.magic.size(), 6));
    h[263] = '0';
    h[264] = '0';
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (auto c : h) sum += c;
    std::snprintf(reinterpret_cast<char*>(h.data() + 148), 8, "%06o", sum);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), m.data.begin(), m.data.end());
    out.resize((out.size() + 511) / 512 * 512, 0);
  }
  if (end_blocks) out.resize(out.size() + 1024, 0);
  return out;
}

// A compound file: each path "A/B/name" is a stream inside storages A and B;
// a path ending in '/' is an empty storage.
inline Blob ole_of(const std::vector<std::pair<std::string, Blob>>& streams) {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
  GsfOutput* mem = gsf_output_memory_new();
  GsfOutfile* root = gsf_outfile_msole_new(mem);
  std::map<std::string, GsfOutfile*> dirs;
  auto dir_of = [&](const std::string& path) {
    GsfOutfile* cur = root;
    std::string sofar;
    std::size_t from = 0;
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
      sofar = path.substr(0, slash);
      auto it = dirs.find(sofar);
      if (it == dirs.end()) {
        GsfOutput* d = gsf_outfile_new_child(cur, path.substr(from, slash - from).c_str(), TRUE);
        it = dirs.emplace(sofar, GSF_OUTFILE(d)).first;
      }
      cur = it->second;
    }
    return std::make_pair(cur, path.substr(from));
  };
  for (const auto& [path, data] : streams) {
    auto [dir, leaf] = dir_of(path);
    if (leaf.empty()) continue;
    GsfOutput* s = gsf_outfile_new_child(dir, leaf.c_str(), FALSE);
    if (!data.empty()) gsf_output_write(s, data.size(), data.data());
    gsf_output_close(s);
    g_object_unref(s);
  }
  // Storages close deepest first.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    gsf_output_close(GSF_OUTPUT(it->second));
    g_object_unref(it->second);
  }
  gsf_output_close(GSF_OUTPUT(root));
  g_object_unref(root);
  const guint8* bytes = gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(mem));
  Blob out(bytes, bytes + gsf_output_size(mem));
  if (!gsf_output_is_closed(mem)) gsf_output_close(mem);
  g_object_unref(mem);
  return out;
}

struct SevenZipMember {
  std::string name;
  Blob data;
  bool directory = false;
};

// A 7-Zip archive; `copy` stores members uncompressed.
inline Blob sevenz_of(const std::vector<SevenZipMember>& members, bool copy = false) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_set_format_option(a, "7zip", "compression", copy ? "store" : "deflate");
  std::size_t room = 1 << 20;
  for (const auto& m : members) room += m.data.size() + m.name.size() + 256;
  Blob out(room);
  std::size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.directory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    archive_write_header(a, e);
    if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// The titles of a findings list, and the first finding with a title.
template <class Findings>
std::vector<std::string> titles(const Findings& f) {
  std::vector<std::string> t;
  for (const auto& x : f) t.push_back(x.title);
  return t;
}
template <class Findings>
const typename Findings::value_type* first(const Findings& f, std::string_view title) {
  for (const auto& x : f) {
    if (x.title == title) return &x;
  }
  return nullptr;
}

// A 7-Zip start header (with both checksums) followed by `pack` and then
// `header`, which the start header points at unless `offset` says otherwise.
inline Blob forged_7z(const Blob& pack, const Blob& header, std::optional<std::uint64_t> offset = {}) {
  Blob tail;
  auto put64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) tail.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put64(offset.value_or(pack.size()));
  put64(header.size());
  put32(tail, static_cast<std::uint32_t>(crc32(0, header.data(), static_cast<uInt>(header.size()))));
  Blob b = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4};
  put32(b, static_cast<std::uint32_t>(crc32(0, tail.data(), static_cast<uInt>(tail.size()))));
  return b + tail + pack + header;
}

// An encoded 7-Zip header: one folder of one coder `coder_id` that unpacks
// `unpack` bytes from the first `packed` bytes after the start header.
inline Blob encoded_7z_header(const Blob& coder_id, std::uint32_t unpack, std::uint8_t packed) {
  Blob h = {0x17, 0x06, 0x00, 0x01, 0x09, packed, 0x00, 0x07, 0x0B, 0x01, 0x00, 0x01,
            static_cast<std::uint8_t>(coder_id.size())};
  h = h + coder_id;
  h.push_back(0x0C);
  h.push_back(0xF0);  // a 7-Zip number of four further bytes
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(unpack >> (8 * i)));
  h.push_back(0x00);
  h.push_back(0x00);
  return h;
}

}  // namespace halvoren::office_threat::fixtures
