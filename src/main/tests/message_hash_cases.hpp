#pragma once
// The messages whose one SHA-256 every consumer is checked to state alike
// (the pane, the report, the hit and folder exports, the marks' export):
// the sample stores walked whole, a message whose attachment is too large
// to hold in memory, and one with an attached message, a linked file and
// an attachment stored without a name; and the reading of an export's
// manifest.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/integrity/hashing.hpp"
#include "lib/testing/python_peer.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_source.hpp"
#include "src/export/tests/export_test_support.hpp"

namespace halvoren::hash_cases {

// The sample stores whose every message is compared.
inline constexpr const char* kSampleStores[] = {"pst/npm-pst-extractor/enron.pst", "pst/tika/testPST.pst",
                                                "pst/aspose/Outlook.pst"};

// A manifest's sha256 cell of each index, as Python's csv module reads it.
inline std::map<std::uint64_t, std::string> manifest_hashes(const std::filesystem::path& manifest) {
  std::map<std::uint64_t, std::string> out;
  const auto rows = halvoren::testing::python_json(R"(
import sys, json, csv
print(json.dumps([[r['index'], r['sha256']] for r in csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8'))]))
)",
                                                   {manifest.string()});
  if (!rows) return out;
  for (const auto& r : *rows) out[std::stoull(r[0].get<std::string>())] = r[1].get<std::string>();
  return out;
}

// A store of one Inbox message, "Disk image", with an attachment above what
// a message may hold in memory ("image.bin", of SHA-256 `big_sha256`) and
// a small one ("note.txt").
struct LargeAttachmentStore {
  std::filesystem::path path;
  std::uint32_t node = 0;
  std::string big_sha256;
};
inline LargeAttachmentStore write_large_attachment_store(const std::filesystem::path& dir) {
  writer::FixtureStore fx;
  writer::MessageSpec spec;
  spec.subject = "Disk image";
  spec.sender_name = "Ann";
  spec.sender_email = "ann@example.org";
  spec.body_text = "The image is attached.";
  writer::Bytes big(evidence::kAttachmentBytesInMemory + 4096);
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>((k * 2654435761u) >> 13);
  LargeAttachmentStore out;
  out.big_sha256 = integrity::sha256_hex(std::string_view(reinterpret_cast<const char*>(big.data()), big.size()));
  spec.attachments.push_back({"image.bin", std::move(big)});
  spec.attachments.push_back({"note.txt", writer::Bytes{'h', 'i'}});
  out.node = fx.message(fx.folder("Inbox"), spec);
  out.path = dir / "case.pst";
  fx.save(out.path);
  return out;
}

// The node of the message with an attached message, a linked file (no
// bytes in the source) and an attachment stored without a name.
inline constexpr std::uint32_t kAttachedAndLinked = 0x2004;
// Its one Inbox folder.
inline std::vector<exports::testing::FakeFolder> attached_and_linked_folders() {
  using namespace exports::testing;
  FakeFolder inbox{"Inbox", {}, false};
  FakeMessage m = fake_message(kAttachedAndLinked, "FW: Minutes and plan", "ann@example.org", 133000000000000000);
  FakeAttachment linked{"plan.docx", {}, 4096};
  linked.method = 2;
  m.attachments.push_back(linked);
  FakeAttachment attached{"Minutes", {}, 4096};
  attached.message = fake_message(0x9999, "Minutes", "carl@example.org", 132990000000000000, "The minutes.").source;
  m.attachments.push_back(attached);
  m.attachments.push_back({"", Bytes{'d', 'a', 't', 'a'}, 4096});
  inbox.messages.push_back(m);
  return {inbox};
}

}  // namespace halvoren::hash_cases
