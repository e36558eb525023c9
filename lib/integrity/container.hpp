#pragma once
// The verifiable container: one ZIP holding an export, its chain-of-custody
// log and time-stamp token, a README, a signed manifest.json and a guide to
// check it all with ordinary tools.
//
// The hashes in the manifest and the guide are those of the bytes actually
// packed: each member is hashed while it is read into the ZIP and compared
// with the hash taken before the manifest was written, so a file that
// changes during the build fails it. The ZIP is written under a temporary
// name and renamed at the end: a failed build leaves no container behind.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/integrity/crypto.hpp"
#include "lib/json/json.hpp"

namespace halvoren::integrity {

enum class ManifestFileKind { Mbox, Attachment, AttachmentManifest, Log, Other };
std::string_view manifest_kind_name(ManifestFileKind k);

struct ContainerMember {
  std::filesystem::path path;
  std::string arcname;  // forward slashes
  std::string sha256;   // as the caller computed it; the manifest holds the packed bytes' hash
  ManifestFileKind kind = ManifestFileKind::Other;
};

struct OperatorKey {
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
  std::string fingerprint;  // SHA-256 of the public key, 64 hexadecimal digits
};

struct ContainerSpec {
  std::string session_id;
  std::filesystem::path source_path;
  std::string source_sha256;
  std::string product_id;
  std::string product_version;
  std::int64_t created = 0;  // seconds since 1970, 0 before
  std::vector<ContainerMember> members;
  std::optional<OperatorKey> operator_key;
  // The custody log's installation key fingerprint and chain head, written
  // into manifest.json (and so signed) when set. Never the key itself.
  std::optional<std::string> custody_key_fingerprint;
  std::optional<std::string> custody_chain_head;  // "{segment}:{digest}"
};

inline constexpr const char* kContainerProductId = "halvoren-rov-urirav";
inline constexpr const char* kManifestSchema = "halvoren-verifiable-container/v1";

ContainerSpec new_container_spec(std::string session_id, std::filesystem::path source_path,
                                 std::string source_sha256, std::string product_id,
                                 std::string product_version);
void add_container_member(ContainerSpec& spec, std::filesystem::path path, std::string arcname,
                          std::string sha256, ManifestFileKind kind);
// Adds every segment of a custody log: "chain-of-custody.log" for segment 1,
// "chain-of-custody.{n}.log" for segment n. Returns how many were added.
std::size_t add_custody_log_members(ContainerSpec& spec,
                                    const std::vector<std::filesystem::path>& segments);
// Sets the custody fields from the custody log of the container's source
// (its SHA-256).
void set_container_custody(ContainerSpec& spec);
// A fresh per-container key from the operating system's random source.
std::expected<void, std::string> generate_operator_key(ContainerSpec& spec);

// "%Y-%m-%dT%H:%M:%SZ" of whole seconds since 1970 (1970-01-01T00:00:00Z
// for negative values).
std::string format_created_utc(std::int64_t seconds);

struct ManifestFile {
  std::string arcname;
  ManifestFileKind kind;
  std::string sha256;
  std::uint64_t size;
};

// The manifest as a JSON value in its written key order, signed when the
// container description carries a key; and the canonical bytes that are
// signed.
json::Value build_manifest(const ContainerSpec& spec, const std::vector<ManifestFile>& files);
std::string manifest_signed_message(const json::Value& manifest);

std::string container_readme(const ContainerSpec& spec, const std::vector<ManifestFile>& files);
std::string container_guide(const ContainerSpec& spec, const std::vector<ManifestFile>& files);

// The size of the written container, or the error text.
std::expected<std::uint64_t, std::string> build_verifiable_container(
    const ContainerSpec& spec, const std::filesystem::path& output);

}  // namespace halvoren::integrity
