#pragma once
// The sources of each kind of evidence behind EvidenceSource: a PST or OST
// store (ANSI, Unicode and the newer 4 KB layout, all through the store
// core's reader), and the loose kinds (a folder of .msg / .eml files, an OLM
// archive, one message) over what their listing found.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/evidence/context/evidence_source.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/evidence/model/pst_store.hpp"
#include "src/loose/folder_scan.hpp"

namespace halvoren::evidence {

// Opens the store through `opener` on the calling thread (a worker's own
// handle of the file) and lists its tree from its top folder. `file`, the
// file the opener reads, is what node_counts reads (through a duplicate of
// its descriptor); without it the source has no counts.
std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> open_store_source(
    const browser::StoreOpener& opener, std::shared_ptr<const EvidenceFile> file = nullptr);
// The same store opened for reading messages by node id only: no folder
// tree is listed (its top folder and folders are empty).
std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> open_store_message_source(
    const browser::StoreOpener& opener);
// A PST or OST file that is not the open evidence (a further archive the
// examiner chose), opened read-only by path on the calling thread, its
// reader chosen by its content.
std::expected<std::unique_ptr<EvidenceSource>, EvidenceError> open_store_file_source(const std::filesystem::path& path);
SourceOpener store_file_opener(std::filesystem::path path);

// One message a loose listing found: where to read it again and its row
// (not its body: a worker's listing holds only what the rows show).
struct ListedMessage {
  std::filesystem::path path;
  std::string rel_path;
  loose::LooseMessageKind kind = loose::LooseMessageKind::Eml;
  std::optional<std::string> olm_member;
  std::optional<loose::SalvagedOlmPlace> salvaged;  // read again from where the salvage found it
  std::optional<loose::LooseError> error;  // it could not be read when listed
  SourceRow row;                      // its id is filled in by the source
};
ListedMessage listed_message(const loose::EmailEntry& entry);

// What a loose source reads: the messages its listing found, what it could
// not look into, and, for an OLM archive or a single message, the opened
// file (members are read again only after a checked re-open). A single
// message keeps the record parsed from the bytes read at open.
struct LooseListing {
  SourceKind kind = SourceKind::LooseFolder;
  std::filesystem::path root;  // the folder, archive or message file
  std::vector<ListedMessage> messages;
  std::vector<loose::NotExamined> not_examined;
  std::shared_ptr<const EvidenceFile> file;
  std::optional<loose::ParsedEmail> single;
};
std::unique_ptr<EvidenceSource> make_loose_source(std::shared_ptr<const LooseListing> listing);

}  // namespace halvoren::evidence
