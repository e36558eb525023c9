/*
 * Turns a ContainerSpec into the verifiable ZIP. Callers fill the spec with members and, if
 * wanted, custody fields and a key, and all of that must happen before build_verifiable_container,
 * which only reads it. The build goes over the member files twice: first to take sizes and hashes
 * for the manifest, README and guide, then inside zip_close, when libzip pulls the same files
 * through member_callback. MemberSource joins the two passes: the callback leaves its digest and
 * byte count there, and the build compares them with the first pass. The manifest, README and
 * guide builders work from the spec and the ManifestFile list alone and open no file.
 */
#include "lib/integrity/container.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

// The length test must come first: with a longer suffix the subtraction would wrap around and
// substr would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// File names on this platform are plain bytes and need not be UTF-8, while the manifest, the
// README and the error texts need valid text.
std::string path_text(const fs::path& p) { return platform::sanitize_utf8(p.string()); }

// Streams one member into the ZIP through a 64 KiB buffer, hashing exactly
// the bytes handed to the writer.
struct MemberSource {
  fs::path path;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  // -1 while no pass is open, so that CLOSE knows whether there is a descriptor to release.
  int fd = -1;
  Sha256 hash;
  std::string packed_sha256;
  std::uint64_t packed_bytes = 0;
  zip_error_t error{};
};

// libzip calls this with a command and the MemberSource as state, mostly from within zip_close.
// Failures return -1 and leave the cause in m->error, which libzip fetches afterwards with
// ZIP_SOURCE_ERROR.
zip_int64_t member_callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* m = static_cast<MemberSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      m->fd = ::open(m->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (m->fd < 0) {
        zip_error_set(&m->error, ZIP_ER_OPEN, errno);
        return -1;
      }
      m->hash.finish();  // a fresh state for this pass
      // Reset together with the hash, so that digest and count describe the same pass even if
      // libzip opens the source again.
      m->packed_bytes = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // A read may return less than libzip asked for; it keeps calling until it gets 0, the end of
      // the file. That last empty read passes through the hash and the count without changing
      // them.
      std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(len, 65536));
      for (;;) {
        ssize_t n = ::read(m->fd, data, want);
        // A signal that interrupts the read is not an error, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          zip_error_set(&m->error, ZIP_ER_READ, errno);
          return -1;
        }
        m->hash.update(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                                     static_cast<std::size_t>(n)));
        m->packed_bytes += static_cast<std::uint64_t>(n);
        return n;
      }
    }
    case ZIP_SOURCE_CLOSE:
      if (m->fd >= 0) ::close(m->fd);
      m->fd = -1;
      // The digest is stored here because the build reads it only after zip_close has finished
      // with every source.
      m->packed_sha256 = m->hash.finish_hex();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Only the fields flagged as valid are used by libzip. The size is the one from the first
      // pass, the same value that stands in the manifest.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = m->size;
      st->mtime = m->mtime;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&m->error, data, len);
    // Nothing to release: the MemberSource belongs to the vector in build_verifiable_container,
    // not to libzip.
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so libzip has to read front to back, which the running hash
      // depends on. The -1 ends the argument list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&m->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Returns a copy of the text, since the error lives inside the archive handle and goes away with
// it. A name added twice gets its own wording; that includes a member named like one of the three
// generated files, for example README.txt.
std::string zip_error_text(zip_t* za) {
  zip_error_t* e = zip_get_error(za);
  if (zip_error_code_zip(e) == ZIP_ER_EXISTS) return "invalid Zip archive: Duplicate filename";
  return zip_error_strerror(e);
}

}  // namespace

// These names are written into manifest.json as the kind of each file, so changing one changes the
// file format.
std::string_view manifest_kind_name(ManifestFileKind k) {
  switch (k) {
    case ManifestFileKind::Mbox: return "Mbox";
    case ManifestFileKind::Attachment: return "Attachment";
    case ManifestFileKind::AttachmentManifest: return "AttachmentManifest";
    case ManifestFileKind::Log: return "Log";
    case ManifestFileKind::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Other";
}

ContainerSpec new_container_spec(std::string session_id, fs::path source_path,
                                 std::string source_sha256, std::string product_id,
                                 std::string product_version) {
  ContainerSpec s;
  s.session_id = std::move(session_id);
  s.source_path = std::move(source_path);
  s.source_sha256 = std::move(source_sha256);
  s.product_id = std::move(product_id);
  s.product_version = std::move(product_version);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock set before 1970 gives a negative count, which is stored as 0.
  s.created = secs < 0 ? 0 : secs;
  return s;
}

// Backslashes become slashes because ZIP names use forward slashes: data\mail.mbox is packed as
// data/mail.mbox. Only the archive name is changed, not the path the file is read from. The sha256
// argument is merely kept in the member; the build hashes the file itself, so an empty string is
// accepted.
void add_container_member(ContainerSpec& spec, fs::path path, std::string arcname,
                          std::string sha256, ManifestFileKind kind) {
  std::replace(arcname.begin(), arcname.end(), '\\', '/');
  spec.members.push_back({std::move(path), std::move(arcname), std::move(sha256), kind});
}

// Names are checked against the members already in the spec as well as those added here, because
// libzip refuses a second entry of the same name and the whole build would fail. Numbers 0 and 1
// both stand for the name without a number.
std::size_t add_custody_log_members(ContainerSpec& spec, const std::vector<fs::path>& segments) {
  std::size_t added = 0;
  const auto member_name = [](unsigned n) {
    return n <= 1 ? std::string("chain-of-custody.log") : fmt::format("chain-of-custody.{}.log", n);
  };
  std::set<std::string> taken;
  for (const auto& m : spec.members) taken.insert(m.arcname);
  for (const auto& seg : segments) {
    std::error_code ec;
    // A segment that is missing or not a regular file is skipped without an error; a caller that
    // needs them all has to compare the returned count with the size of its list.
    if (!fs::is_regular_file(seg, ec)) continue;
    // The segment's number names the member; a name that gives none, or one
    // already packed, takes the next free number after the list position.
    unsigned n = custody_segment_number(seg).value_or(1);
    // Example with no members yet and segments numbered 1, 2 and 2: the third finds 2 taken,
    // restarts at added + 1 = 3 and becomes chain-of-custody.3.log. If that number were taken too,
    // the loop below would count on to the first free one.
    if (taken.contains(member_name(n))) n = static_cast<unsigned>(added) + 1;
    while (taken.contains(member_name(n))) ++n;
    const std::string name = member_name(n);
    taken.insert(name);
    add_container_member(spec, seg, name, "", ManifestFileKind::Log);
    ++added;
  }
  return added;
}

// Looks the log up by source_sha256, so that field has to be set first. Call it before the build,
// since the manifest takes over and signs whatever the spec holds at that moment.
void set_container_custody(ContainerSpec& spec) {
  const CustodyProvenance p = custody_provenance(spec.source_sha256);
  spec.custody_key_fingerprint = p.key_fingerprint;
  // Without a chain head the field keeps its earlier value, normally unset, and the manifest then
  // leaves out the key.
  if (p.chain_head) spec.custody_chain_head = chain_head_text(*p.chain_head);
}

// The key is assembled in a local and stored last, so a failing random source leaves the spec as
// it was. Once the key is set, build_manifest signs with it; the seed stays in the spec and only
// the public key and its fingerprint are written out.
std::expected<void, std::string> generate_operator_key(ContainerSpec& spec) {
  OperatorKey key;
  if (auto r = os_random_bytes(key.seed); !r) return std::unexpected(r.error());
  key.public_key = ed25519_public_key(key.seed);
  key.fingerprint = sha256_hex(key.public_key);
  spec.operator_key = key;
  return {};
}

std::string format_created_utc(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0. For 86400 seconds it holds year 70, month 0 and
  // day 2, which gives 1970-01-02T00:00:00Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Members are appended in the order they appear in the written file. The signature has to come
// last, because it covers everything added before it.
json::Value build_manifest(const ContainerSpec& spec, const std::vector<ManifestFile>& files) {
  using json::make_string;
  json::Value m = json::make_object();
  m.members.emplace_back("schema", make_string(kManifestSchema));
  m.members.emplace_back("session_id", make_string(spec.session_id));
  m.members.emplace_back("created_utc", make_string(format_created_utc(spec.created)));
  json::Value product = json::make_object();
  product.members.emplace_back("id", make_string(spec.product_id));
  product.members.emplace_back("version", make_string(spec.product_version));
  m.members.emplace_back("product", std::move(product));
  json::Value source = json::make_object();
  source.members.emplace_back("path", make_string(path_text(spec.source_path)));
  source.members.emplace_back("sha256", make_string(spec.source_sha256));
  m.members.emplace_back("source", std::move(source));
  json::Value list = json::make_array();
  for (const auto& f : files) {
    json::Value e = json::make_object();
    e.members.emplace_back("arcname", make_string(f.arcname));
    e.members.emplace_back("kind", make_string(std::string(manifest_kind_name(f.kind))));
    e.members.emplace_back("sha256", make_string(f.sha256));
    e.members.emplace_back("size", json::make_u64(f.size));
    list.items.push_back(std::move(e));
  }
  m.members.emplace_back("files", std::move(list));
  // Optional fields are left out entirely when unset, not written as null or as an empty string.
  if (spec.custody_key_fingerprint) m.members.emplace_back("custody_key_fingerprint", make_string(*spec.custody_key_fingerprint));
  if (spec.custody_chain_head) m.members.emplace_back("custody_chain_head", make_string(*spec.custody_chain_head));
  if (spec.operator_key) {
    const auto& k = *spec.operator_key;
    m.members.emplace_back("operator_pubkey", make_string(base64_encode(k.public_key)));
    m.members.emplace_back("operator_pubkey_fp", make_string(k.fingerprint));
    // Taken after the public key and its fingerprint were added, so the signature covers them too
    // and neither can be exchanged without breaking it.
    const std::string message = manifest_signed_message(m);
    m.members.emplace_back("manifest_signature",
                           make_string(base64_encode(ed25519_sign(k.seed, as_bytes(message)))));
  }
  return m;
}

// Signing and checking can share this: the signature member is removed from a copy, so an unsigned
// manifest and its signed form give the same bytes. The canonical compact form is what counts, so
// the indentation of the written manifest.json plays no part.
std::string manifest_signed_message(const json::Value& manifest) {
  json::Value copy = manifest;
  std::erase_if(copy.members, [](const auto& m) { return m.first == "manifest_signature"; });
  return json::serialize_compact(json::canonical_json(copy));
}

// The log and data lines appear only when the file list has such an entry: a log is recognized by
// its kind, data by an archive name that begins with data/.
std::string container_readme(const ContainerSpec& spec, const std::vector<ManifestFile>& files) {
  bool has_log = false, has_data = false;
  for (const auto& f : files) {
    has_log = has_log || f.kind == ManifestFileKind::Log;
    has_data = has_data || f.arcname.rfind("data/", 0) == 0;
  }
  std::string r;
  r += "Halvoren Zaruderor Verifiable Export Container\n";
  r += std::string(47, '=') + "\n\n";
  r += "This ZIP file contains a forensic export from " + spec.product_id + " v" +
       spec.product_version + ",\n";
  r += "created on " + format_created_utc(spec.created) + ".\n\n";
  r += "Contents:\n";
  r += "  README.txt              you are here\n";
  r += "  manifest.json           machine-readable file index with SHA-256 of each\n";
  if (has_log) {
    r += "  chain-of-custody.log    operator actions during the session that produced\n";
    r += std::string(26, ' ') + "this export\n";
  }
  r += "  HOW_TO_VERIFY.txt       step-by-step verification instructions\n";
  if (has_data) r += "  data/                   the actual exported mail and any sidecar artifacts\n";
  r += "\n";
  r += "Original source: " + path_text(spec.source_path) + "\n";
  r += "Source SHA-256:  " + spec.source_sha256 + "\n";
  r += "Session ID:      " + spec.session_id + "\n\n";
  r += "Verification:\n";
  r += "  Open HOW_TO_VERIFY.txt for the exact commands to confirm that no file\n";
  r += "  inside this container has been altered since it was produced.\n";
  return r;
}

// Sorts pointers by archive name first, so the text does not depend on the order in which members
// were added. The pointers refer into files, which must stay unchanged while the guide is built.
// Each numbered step has a second wording for a container that lacks the file concerned, so the
// step numbers stay fixed and may refer to each other.
std::string container_guide(const ContainerSpec& spec, const std::vector<ManifestFile>& files) {
  std::vector<const ManifestFile*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ManifestFile* a, const ManifestFile* b) { return a->arcname < b->arcname; });
  std::string listing;
  for (const auto* f : sorted) listing += "  " + f->arcname + "\n    SHA-256: " + f->sha256 + "\n";
  const ManifestFile* mbox = nullptr;
  const ManifestFile* token = nullptr;
  std::vector<const ManifestFile*> logs;
  for (const auto* f : sorted) {
    // The first match in name order wins, so with several mbox files the guide's examples use the
    // one that sorts first.
    if (!mbox && ends_with(f->arcname, ".mbox")) mbox = f;
    if (!token && ends_with(f->arcname, ".tsr")) token = f;
    if (f->kind == ManifestFileKind::Log) logs.push_back(f);
  }
  // The log's segments in their number's order (chain-of-custody.log is
  // segment 1, chain-of-custody.{n}.log segment n), never in name order.
  const auto segment_of = [](const std::string& arcname) {
    const std::string_view prefix = "chain-of-custody.";
    std::string_view rest(arcname);
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // chain-of-custody.12.log leaves 12.log after the prefix, which parses to 12 with .log left
    // over, so the segment is 12. chain-of-custody.log leaves log, where no number can be read, so
    // it counts as 1.
    return ec == std::errc() && std::string_view(end, rest.data() + rest.size() - end) == ".log" ? n : 1u;
  };
  // Name order would put chain-of-custody.10.log before chain-of-custody.2.log, and the unnumbered
  // first segment after both, because digits sort before letters.
  std::stable_sort(logs.begin(), logs.end(), [&](const ManifestFile* a, const ManifestFile* b) {
    return segment_of(a->arcname) < segment_of(b->arcname);
  });
  // The example file for the hash commands: the mbox if there is one, else the first file by name,
  // else empty, which selects the other wording of step 3.
  std::string data_name = mbox ? mbox->arcname : (sorted.empty() ? "" : sorted.front()->arcname);
  std::string win = data_name;
  std::replace(win.begin(), win.end(), '/', '\\');

  std::string g;
  g += "Halvoren Zaruderor Verifiable Export -- Verification Guide\n";
  g += std::string(58, '=') + "\n\n";
  g += "This container is verifiable without any Halvoren software. You only\n";
  g += "need standard hashing utilities that ship with every operating system.\n\n";
  g += "1. Extract this ZIP to a working directory.\n\n";
  g += "2. Open manifest.json. The 'files' array lists every file inside the\n";
  g += "container with its SHA-256 hash and byte size. The values below are\n";
  g += "reproduced from manifest.json for at-a-glance comparison:\n\n";
  g += listing;
  g += "\n";
  if (data_name.empty()) {
    g += "3. This container holds no files besides its own descriptions.\n\n";
  } else {
    g += "3. Verify any file matches the manifest:\n\n";
    g += "   Linux / macOS:\n";
    g += "     sha256sum " + data_name + "\n\n";
    g += "   Windows (cmd):\n";
    g += "     certutil -hashfile " + win + " SHA256\n\n";
    g += "   Windows (PowerShell):\n";
    g += "     Get-FileHash " + win + " -Algorithm SHA256\n\n";
    g += "   Compare the printed hash against the entry in manifest.json.\n";
    g += "   A mismatch means the file was modified after the container was\n";
    g += "   produced.\n\n";
  }
  if (logs.empty()) {
    g += "4. No chain-of-custody log is packed in this container.\n\n";
  } else {
    g += "4. Verify the chain-of-custody log was not modified:\n\n";
    g += "   The log lives at " + logs.front()->arcname + " inside this container.\n";
    for (std::size_t i = 1; i < logs.size(); ++i) {
      g += "   It continues in " + logs[i]->arcname + ".\n";
    }
    g += "   Its SHA-256 is recorded in manifest.json under that arcname.\n";
    g += "   Hash it the same way as step 3 and compare.\n\n";
  }
  if (mbox) {
    g += "5. Read the exported mail:\n\n";
    g += "   The " + mbox->arcname + " file is a standard mbox-format mail file.\n";
    g += "   Open it directly in any RFC-compliant mail client:\n";
    g += "    - Mozilla Thunderbird (File > Open > Saved Message, or import\n";
    g += "      via the ImportExportTools NG add-on)\n";
    g += "    - mutt -f " + mbox->arcname + "\n";
    g += "    - Apple Mail (File > Import Mailboxes > mbox)\n\n";
  } else {
    g += "5. No mbox mail file is packed in this container.\n\n";
  }
  if (token) {
    // The token's name is that of the stamped file plus .tsr, so cutting four characters gives it
    // back: data/mail.mbox.tsr becomes data/mail.mbox. If no such file is packed, the command uses
    // the example file of step 3.
    std::string stamped = token->arcname.substr(0, token->arcname.size() - 4);
    bool stamped_present = std::any_of(files.begin(), files.end(),
                                       [&](const ManifestFile& f) { return f.arcname == stamped; });
    if (!stamped_present) stamped = data_name;
    g += "6. (Optional) If a timestamp-authority countersignature accompanies\n";
    g += "this container, verify it with OpenSSL:\n\n";
    g += "     openssl ts -verify -data " + stamped + " -in " + token->arcname + " \\\n";
    g += "       -CAfile <trusted-tsa-ca.pem>\n\n";
  } else {
    g += "6. No timestamp-authority token accompanies this container.\n\n";
  }
  g += "If every hash in step 3 matches manifest.json and the chain log in step\n";
  g += "4 matches, the container is intact. The contents are byte-identical to\n";
  g += "what " + spec.product_id + " v" + spec.product_version + " produced at session " +
       spec.session_id + ".\n";
  return g;
}

// Nothing is written to the target until zip_close; an error before that discards the archive. The
// local texts and the sources must outlive that call, because libzip reads them only then.
std::expected<std::uint64_t, std::string> build_verifiable_container(const ContainerSpec& spec,
                                                                     const fs::path& output) {
  // Metadata and hashes of every member before anything is written.
  std::vector<MemberSource> sources(spec.members.size());
  std::vector<ManifestFile> files;
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    const auto& m = spec.members[i];
    struct stat st{};
    if (::stat(m.path.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("{}: {}", path_text(m.path), std::strerror(errno)));
    }
    auto h = sha256_file_hex(m.path);
    if (!h) return std::unexpected(fmt::format("{}: {}", path_text(m.path), h.error().message()));
    sources[i].path = m.path;
    // The size comes from stat, taken before the hash. A file that grows between the two is caught
    // at the end, when the packed byte count differs from this size.
    sources[i].size = static_cast<std::uint64_t>(st.st_size);
    sources[i].mtime = st.st_mtime;
    zip_error_init(&sources[i].error);
    files.push_back({m.arcname, m.kind, *h, static_cast<std::uint64_t>(st.st_size)});
  }
  const std::string manifest = json::serialize_pretty(build_manifest(spec, files));
  const std::string readme = container_readme(spec, files);
  const std::string guide = container_guide(spec, files);

  int err = 0;
  // Existing content at the target is ignored, not merged. It is replaced when zip_close succeeds.
  zip_t* za = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(text);
  }
  const std::time_t now = std::time(nullptr);
  // Discarding comes before the error objects are released, since libzip may still call the
  // sources while it lets go of them. Valid only while za is open, so not after a successful
  // zip_close.
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    zip_discard(za);  // nothing is written at the target
    for (auto& s : sources) zip_error_fini(&s.error);
    return std::unexpected(std::move(text));
  };
  // A successful zip_file_add hands the source over to the archive. Only when it fails is the
  // source still ours to free; if a later setting fails, discarding the archive frees it.
  auto add = [&](const std::string& name, zip_source_t* src) -> bool {
    if (src == nullptr) return false;
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      zip_source_free(src);
      return false;
    }
    auto u = static_cast<zip_uint64_t>(idx);
    // The high 16 bits of the attributes carry the Unix mode, here a regular file with rw-r--r--.
    // Each entry gets the time of the build instead of its file's own.
    return zip_set_file_compression(za, u, ZIP_CM_DEFLATE, 6) == 0 &&
           zip_file_set_mtime(za, u, now, 0) == 0 &&
           zip_file_set_external_attributes(za, u, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) == 0;
  };
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"README.txt", &readme},
                                   {"manifest.json", &manifest},
                                   {"HOW_TO_VERIFY.txt", &guide}}) {
    // The final 0 tells libzip not to free the buffer; it belongs to the local string and is not
    // copied.
    if (!add(name, zip_source_buffer(za, text->data(), text->size(), 0))) {
      return fail(zip_error_text(za));
    }
  }
  for (std::size_t i = 0; i < spec.members.size(); ++i) {
    // The address handed over stays valid because the vector got its full size at the start and is
    // never resized.
    zip_source_t* src = zip_source_function(za, member_callback, &sources[i]);
    if (!add(spec.members[i].arcname, src)) return fail(zip_error_text(za));
  }
  // The member files are read and compressed here, so read errors show up at this call. After a
  // failure the handle is still open and has to be discarded, which fail does.
  if (zip_close(za) != 0) {
    std::string text = zip_error_text(za);
    return fail(text);
  }
  // What was packed must be what was hashed into the manifest.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i].packed_sha256 != files[i].sha256 || sources[i].packed_bytes != files[i].size) {
      std::error_code ec;
      // zip_close has already put the archive in place and freed the handle, so the file itself
      // has to be removed here and fail can no longer be used.
      fs::remove(output, ec);
      for (auto& s : sources) zip_error_fini(&s.error);
      return std::unexpected(
          fmt::format("{} changed while the container was built", files[i].arcname));
    }
  }
  for (auto& s : sources) zip_error_fini(&s.error);
  std::error_code ec;
  auto size = fs::file_size(output, ec);
  if (ec) return std::unexpected(ec.message());
  return static_cast<std::uint64_t>(size);
}

}  // namespace halvoren::integrity
