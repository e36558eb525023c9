/*
 * Keeps one Ed25519 seed on disk as a PEM file and gives it out as a public identity or as a
 * signing key. Both ways in build the path and go through read_seed, whose result has three
 * outcomes: an error, no file, or a seed. Only "no file" lets load_or_create_custody_signing_key
 * go on to make a key, so an unusable file ends in an error. The key file is the state that
 * processes share, and the link step in write_new_key decides which of them creates it.
 */
#include "lib/integrity/custody_key.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/integrity/custody_seal.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/product.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

// The read loop stops once it has passed this size, so at most 64 KiB plus one 4096-byte chunk is
// held.
constexpr std::size_t kKeyFileLimit = 64 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string errno_text(int e) { return std::strerror(e); }

// Takes the error number as an argument so a caller can save errno before clean-up calls change
// it.
std::string cannot_read(int e) {
  return fmt::format("{} cannot be read: {}", kCustodyKeyFileName, errno_text(e));
}

// The seed of the key file at `path`, checked: a regular file of our own,
// not readable or writable by group or others, holding an Ed25519 private
// key in PKCS#8 PEM form. nullopt inside when no file exists.
std::expected<std::optional<Ed25519Seed>, std::string> read_seed(const fs::path& path) {
  // O_NOFOLLOW makes a symbolic link at the last path component fail to open, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    // ENOENT alone can mean that there is no key yet. Other failures, such as EACCES, must stay
    // errors, or the caller would go on to make a new key.
    if (e == ENOENT) {
      // A dangling link is a file that exists (and is not ours to replace).
      struct stat lst{};
      if (::lstat(path.c_str(), &lst) == 0) return std::unexpected(cannot_read(e));
      return std::optional<Ed25519Seed>{};
    }
    return std::unexpected(cannot_read(e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Asks the descriptor, not the path, so type, mode and owner belong to the very file being read
  // even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(cannot_read(errno));
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      sodium_memzero(text.data(), text.size());
      return std::unexpected(cannot_read(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kKeyFileLimit) break;
  }
  sodium_memzero(buf, sizeof buf);
  // Declared after text, so it is destroyed first and its reference is still valid. It covers the
  // returns below; the read error above wipes for itself.
  struct Wipe {
    std::string& s;
    ~Wipe() { sodium_memzero(s.data(), s.size()); }
  } wipe{text};
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", kCustodyKeyFileName));
  // Mode 0640 & 077 gives 040 and is refused; 0600 and 0400 give 0 and pass. The message masks
  // with 07777 to drop the file type bits.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} has mode {:04o}; only its owner may read it (mode 0600)",
                                       kCustodyKeyFileName, st.st_mode & 07777));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("{} belongs to another user", kCustodyKeyFileName));
  }
  const std::string not_a_key =
      fmt::format("{} does not hold an Ed25519 private key in PKCS#8 form", kCustodyKeyFileName);
  if (text.size() > kKeyFileLimit) return std::unexpected(not_a_key);
  // The BIO reads text in place without copying it, so text must stay unchanged while bio lives.
  // The size check above also keeps the cast to int in range.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(not_a_key);
  // No pass phrase: an encrypted key would need one we do not have.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  // The PEM reader accepts other key types too, such as RSA, so the type is checked before the raw
  // bytes are taken.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::unexpected(not_a_key);
  Ed25519Seed seed{};
  // Goes in as the buffer's capacity and comes back as the key's length.
  std::size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &len) != 1 || len != seed.size()) {
    sodium_memzero(seed.data(), seed.size());
    return std::unexpected(not_a_key);
  }
  return std::optional<Ed25519Seed>{seed};
}

// A write may take fewer bytes than asked, so each round continues from done.
std::expected<void, std::string> write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a new key file: under a private temporary name in the same folder,
// synced, then linked to the final name, which fails when a file appeared
// there meanwhile (nothing is ever replaced).
std::expected<void, std::string> write_new_key(const fs::path& path, const Ed25519Seed& seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  // The null cipher leaves the PEM unencrypted, as read_seed needs, since it supplies no pass
  // phrase.
  if (!key || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(std::string("the new key could not be encoded"));
  }
  // Points into the BIO's own buffer: valid only while bio lives, and not to be freed here.
  char* pem = nullptr;
  const long pem_len = BIO_get_mem_data(bio.get(), &pem);
  if (pem_len <= 0 || pem == nullptr) return std::unexpected(std::string("the new key could not be encoded"));
  // A hard link cannot cross file systems, hence the same folder. mkostemp replaces the X
  // characters in place, so tmpl then holds the real name.
  std::string tmpl = (path.parent_path() / ".custody-signing-key-XXXXXX").string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return std::unexpected(fmt::format("{} cannot be made: {}", kCustodyKeyFileName, errno_text(errno)));
  const fs::path tmp = tmpl;
  auto written = write_all(fd, pem, static_cast<std::size_t>(pem_len));
  bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{} cannot be written: {}", kCustodyKeyFileName,
                                       written ? errno_text(errno) : written.error()));
  }
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved because the unlink below may change errno. The temporary name goes either way; after a
  // successful link the file lives on under its final name.
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    return std::unexpected(fmt::format("{} cannot be made: {}", kCustodyKeyFileName, errno_text(link_errno)));
  }
  // The folder entry is on disk before the key signs anything.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

CustodyIdentity identity_of(const Ed25519Seed& seed) {
  CustodyIdentity id;
  id.public_key = ed25519_public_key(seed);
  id.fingerprint = custody_key_fingerprint(id.public_key);
  return id;
}

}  // namespace

std::optional<fs::path> custody_key_path() {
  auto base = platform::local_appdata_dir();
  if (!base) return std::nullopt;
  return *base / product::kVendorFolder / product::kShellFolder / kCustodyKeyFileName;
}

std::expected<std::optional<CustodyIdentity>, std::string> read_custody_identity() {
  auto path = custody_key_path();
  if (!path) return std::unexpected(std::string("no local application-data folder is known"));
  auto seed = read_seed(*path);
  if (!seed) return std::unexpected(seed.error());
  if (!*seed) return std::optional<CustodyIdentity>{};
  CustodyIdentity id = identity_of(**seed);
  sodium_memzero((*seed)->data(), (*seed)->size());
  return std::optional<CustodyIdentity>{std::move(id)};
}

// Moving an array copies it, so the source seed is wiped to leave one holder. The moved-from key
// must not be used for signing.
CustodySigningKey::CustodySigningKey(CustodySigningKey&& o) noexcept
    : seed(o.seed), identity(std::move(o.identity)), created(o.created) {
  sodium_memzero(o.seed.data(), o.seed.size());
}

CustodySigningKey::~CustodySigningKey() { sodium_memzero(seed.data(), seed.size()); }

std::expected<CustodySigningKey, std::string> load_or_create_custody_signing_key() {
  auto path = custody_key_path();
  if (!path) return std::unexpected(std::string("no local application-data folder is known"));
  // The first pass reads or creates; the second only reads. If two processes both find no file and
  // the other links first, our link fails, the second pass loads the other's key, and created
  // stays false.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto existing = read_seed(*path);
    if (!existing) return std::unexpected(existing.error());
    if (*existing) {
      CustodySigningKey key;
      key.seed = **existing;
      sodium_memzero((*existing)->data(), (*existing)->size());
      key.identity = identity_of(key.seed);
      return key;
    }
    if (attempt > 0) break;
    // Must come before write_new_key, which puts its temporary file in this folder.
    if (auto made = platform::ensure_private_dir(path->parent_path()); !made) {
      return std::unexpected(fmt::format("{} cannot be made: {}", kCustodyKeyFileName, made.error()));
    }
    CustodySigningKey key;
    // Filled in place, so the destructor wipes the seed on the error returns below.
    if (auto r = os_random_bytes(key.seed); !r) return std::unexpected(r.error());
    auto written = write_new_key(*path, key.seed);
    if (!written) {
      // Another process may have made the key a moment ago: use that one.
      if (std::error_code ec; fs::exists(fs::symlink_status(*path, ec))) continue;
      return std::unexpected(written.error());
    }
    key.identity = identity_of(key.seed);
    key.created = true;
    return key;
  }
  // Reached when a file seen after the failed write was gone again by the second read.
  return std::unexpected(fmt::format("{} cannot be read", kCustodyKeyFileName));
}

}  // namespace halvoren::integrity
