#include "lib/integrity/container.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>
#include <sstream>
#include <zip.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_log.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "text_files.hpp"

namespace halvoren::integrity {
namespace {
namespace fs = std::filesystem;
using namespace test_files;


std::vector<std::string> zip_names(const fs::path& p) {
  std::vector<std::string> out;
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.push_back(zip_get_name(za, i, 0));
  zip_close(za);
  return out;
}

std::string zip_entry(const fs::path& p, const std::string& name) {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
  zip_stat_t st;
  zip_stat(za, name.c_str(), 0, &st);
  std::string out(st.size, '\0');
  zip_file_t* f = zip_fopen(za, name.c_str(), 0);
  zip_fread(f, out.data(), out.size());
  zip_fclose(f);
  zip_close(za);
  return out;
}

platform::ProcessResult run(const fs::path& program, std::vector<std::string> args,
                            const fs::path& cwd) {
  auto r = platform::run_process({program, std::move(args), std::nullopt, true, true,
                                  std::chrono::milliseconds(60000), cwd, {}});
  EXPECT_TRUE(r.has_value());
  return r ? *r : platform::ProcessResult{};
}

// Extracts the container and re-derives the signed message from
// manifest.json with Python's standard library only; writes message.bin,
// pubkey.der (SubjectPublicKeyInfo) and signature.bin beside it.
constexpr const char* kIndependentCheck = R"PY(
import base64, json, sys, zipfile, os
zip_path, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(zip_path) as z:
    z.extractall(out)
with open(os.path.join(out, "manifest.json"), "rb") as f:
    m = json.loads(f.read().decode("utf-8"))
if len(sys.argv) > 3:
    m["files"][0]["size"] += 1
sig = base64.b64decode(m.pop("manifest_signature"))
msg = json.dumps(m, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
key = base64.b64decode(m["operator_pubkey"])
import hashlib
assert hashlib.sha256(key).hexdigest() == m["operator_pubkey_fp"], "fingerprint"
open(os.path.join(out, "message.bin"), "wb").write(msg)
open(os.path.join(out, "signature.bin"), "wb").write(sig)
open(os.path.join(out, "pubkey.der"), "wb").write(bytes.fromhex("302a300506032b6570032100") + key)
for e in m["files"]:
    print(e["sha256"] + "  " + e["arcname"])
)PY";

class Container : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv env_{"APPDATA", (dir_.path() / "roaming").string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
};

TEST_F(Container, BuildsAndVerifiesWithTheGuidesOwnStepsAndIndependentTools) {
  auto openssl = platform::find_openssl_exe();
  auto python = platform::system_tool_path("python3");
  auto sha256sum = platform::system_tool_path("sha256sum");
  if (!openssl || !python || !sha256sum) GTEST_SKIP() << "openssl, python3 or sha256sum missing";

  const fs::path mbox = dir_ / "export.mbox";
  spit(mbox, "From a@b Mon Jan  1 00:00:00 2024\nSubject: t\xC3\xA9st\n\nbody\n");
  const fs::path tsr = dir_ / "export.mbox.tsr";
  spit(tsr, std::string("\x30\x03\x02\x01\x00", 5));
  const std::string key(64, 'c');
  CustodyLog log("00000000000000ff", "examiner");
  log.bind_evidence(key, "/cases/\xC3\xA9vidence.pst");
  log.log_event(kActionExportMbox, mbox.string(), "messages=1");
  ASSERT_TRUE(finalize_custody_log(log).has_value());
  log.log_event(kActionTsaTimestamp, "data/messages.mbox.tsr", "tsa_url=x data_sha256=y");

  auto spec = new_container_spec(log.session_id(), "/cases/\xC3\xA9vidence.pst", key,
                                 kContainerProductId, "1.2.3");
  ASSERT_TRUE(generate_operator_key(spec).has_value());
  set_container_custody(spec);
  add_container_member(spec, mbox, "data\\messages.mbox", *sha256_file_hex(mbox), ManifestFileKind::Mbox);
  EXPECT_EQ(add_custody_log_members(spec, custody_segment_paths(key)), 2u);
  add_container_member(spec, tsr, "data/messages.mbox.tsr", "", ManifestFileKind::Other);
  const fs::path out = dir_ / "export.container.zip";
  auto size = build_verifiable_container(spec, out);
  ASSERT_TRUE(size.has_value()) << size.error();
  EXPECT_EQ(*size, fs::file_size(out));

  EXPECT_EQ(zip_names(out),
            (std::vector<std::string>{"README.txt", "manifest.json", "HOW_TO_VERIFY.txt",
                                      "data/messages.mbox", "chain-of-custody.log",
                                      "chain-of-custody.2.log", "data/messages.mbox.tsr"}));
  // The packed log is the log as it is now, with the time-stamp entry in it.
  EXPECT_EQ(zip_entry(out, "chain-of-custody.2.log"), slurp(custody_segment_paths(key)[1]));

  const fs::path x = dir_ / "extracted";
  fs::create_directories(x);
  spit(dir_ / "check.py", kIndependentCheck);
  auto py = run(*python, {(dir_ / "check.py").string(), out.string(), x.string()}, dir_.path());
  ASSERT_TRUE(py.success()) << py.stderr_text;
  auto verify = run(*openssl, {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                               (x / "pubkey.der").string(), "-rawin", "-in",
                               (x / "message.bin").string(), "-sigfile",
                               (x / "signature.bin").string()},
                    x);
  EXPECT_TRUE(verify.success()) << verify.stdout_text << verify.stderr_text;
  EXPECT_EQ(slurp(x / "message.bin"), manifest_signed_message(*json::parse(slurp(x / "manifest.json"))));
  // The custody key's fingerprint and the chain head are in the signed
  // manifest; the key itself is not.
  const std::string manifest_text = slurp(x / "manifest.json");
  const auto provenance = custody_provenance(key);
  ASSERT_TRUE(provenance.key_fingerprint && provenance.chain_head);
  EXPECT_NE(manifest_text.find("\"custody_key_fingerprint\": \"" + *provenance.key_fingerprint + "\""),
            std::string::npos)
      << manifest_text;
  EXPECT_NE(manifest_text.find("\"custody_chain_head\": \"" + chain_head_text(*provenance.chain_head) + "\""),
            std::string::npos);
  EXPECT_EQ(manifest_text.find("PRIVATE KEY"), std::string::npos);

  // Step 3 of the guide, with sha256sum, for every file the manifest lists:
  // the printed hash equals the manifest's and the guide's listing.
  const std::string guide = slurp(x / "HOW_TO_VERIFY.txt");
  EXPECT_NE(guide.find("     sha256sum data/messages.mbox\n"), std::string::npos);
  EXPECT_NE(guide.find("     certutil -hashfile data\\messages.mbox SHA256\n"), std::string::npos);
  EXPECT_NE(guide.find("openssl ts -verify -data data/messages.mbox -in data/messages.mbox.tsr \\\n"),
            std::string::npos);
  std::size_t checked = 0;
  std::istringstream listed(py.stdout_text);
  for (std::string line; std::getline(listed, line);) {
    const std::string hash = line.substr(0, 64), name = line.substr(66);
    auto s = run(*sha256sum, {name}, x);
    ASSERT_TRUE(s.success()) << name;
    EXPECT_EQ(s.stdout_text, hash + "  " + name + "\n");
    EXPECT_NE(guide.find("  " + name + "\n    SHA-256: " + hash + "\n"), std::string::npos) << name;
    ++checked;
  }
  EXPECT_EQ(checked, 4u);
  // Every file the guide names is in the container.
  for (const char* named : {"chain-of-custody.log", "chain-of-custody.2.log", "data/messages.mbox",
                            "data/messages.mbox.tsr"}) {
    EXPECT_TRUE(fs::exists(x / named)) << named;
  }

  // One changed value breaks the signature for the independent verifier.
  const fs::path y = dir_ / "tampered";
  fs::create_directories(y);
  ASSERT_TRUE(run(*python, {(dir_ / "check.py").string(), out.string(), y.string(), "tamper"}, dir_.path()).success());
  auto bad = run(*openssl, {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                            (y / "pubkey.der").string(), "-rawin", "-in", (y / "message.bin").string(),
                            "-sigfile", (y / "signature.bin").string()},
                 y);
  EXPECT_FALSE(bad.success());
}

TEST_F(Container, ManifestFormsAndKeys) {
  auto spec = new_container_spec("sid", "C:\\cases\\\xC3\xA9.pst", "ab", kContainerProductId, "9");
  spec.created = 1709622489;  // 2024-03-05T07:08:09Z
  std::vector<ManifestFile> files{{"data/messages.mbox", ManifestFileKind::Mbox, "11", 5}};
  const std::string unsigned_text = json::serialize_pretty(build_manifest(spec, files));
  EXPECT_EQ(unsigned_text,
            "{\n  \"schema\": \"halvoren-verifiable-container/v1\",\n  \"session_id\": \"sid\",\n"
            "  \"created_utc\": \"2024-03-05T07:08:09Z\",\n  \"product\": {\n"
            "    \"id\": \"halvoren-rov-urirav\",\n    \"version\": \"9\"\n  },\n"
            "  \"source\": {\n    \"path\": \"C:\\\\cases\\\\\xC3\xA9.pst\",\n    \"sha256\": \"ab\"\n  },\n"
            "  \"files\": [\n    {\n      \"arcname\": \"data/messages.mbox\",\n      \"kind\": \"Mbox\",\n"
            "      \"sha256\": \"11\",\n      \"size\": 5\n    }\n  ]\n}");
  ASSERT_TRUE(generate_operator_key(spec).has_value());
  auto a = spec.operator_key->public_key;
  auto m = build_manifest(spec, {});
  const std::string msg = manifest_signed_message(m);
  EXPECT_EQ(msg.rfind("{\"created_utc\":\"2024-03-05T07:08:09Z\",\"files\":[],\"operator_pubkey\":", 0), 0u) << msg;
  EXPECT_NE(msg.find(",\"product\":{\"id\":\"halvoren-rov-urirav\",\"version\":\"9\"},\"schema\":"), std::string::npos);
  EXPECT_EQ(m.members.back().first, "manifest_signature");
  EXPECT_EQ(m.members.back().second.text.size(), 88u);
  EXPECT_EQ(m.members[m.members.size() - 2].second.text.size(), 64u);
  ASSERT_TRUE(generate_operator_key(spec).has_value());
  EXPECT_NE(spec.operator_key->public_key, a);
  EXPECT_EQ(format_created_utc(-5), "1970-01-01T00:00:00Z");
}

TEST_F(Container, GuideAndReadmeFollowTheMembers) {
  auto spec = new_container_spec("sid", "", "", kContainerProductId, "9");
  auto guide = container_guide(spec, {});
  EXPECT_NE(guide.find("reproduced from manifest.json for at-a-glance comparison:\n\n\n"), std::string::npos);
  EXPECT_EQ(guide.find("sha256sum"), std::string::npos);
  EXPECT_EQ(guide.find("chain-of-custody.log"), std::string::npos);
  EXPECT_NE(guide.find("what halvoren-rov-urirav v9 produced at session sid.\n"), std::string::npos);
  auto readme = container_readme(spec, {});
  EXPECT_NE(readme.find("Original source: \nSource SHA-256:  \nSession ID:      sid\n"), std::string::npos);
  EXPECT_EQ(readme.find("chain-of-custody.log"), std::string::npos);

  std::vector<ManifestFile> files{{"b/x.bin", ManifestFileKind::Other, "22", 1},
                                  {"a/y.bin", ManifestFileKind::Other, "11", 1}};
  guide = container_guide(spec, files);
  EXPECT_NE(guide.find("  a/y.bin\n    SHA-256: 11\n  b/x.bin\n    SHA-256: 22\n\n3. Verify"), std::string::npos);
  EXPECT_NE(guide.find("     sha256sum a/y.bin\n"), std::string::npos);
  EXPECT_NE(guide.find("     Get-FileHash a\\y.bin -Algorithm SHA256\n"), std::string::npos);
}

TEST_F(Container, FailedBuildsLeaveNoContainer) {
  const fs::path a = dir_ / "a.bin";
  spit(a, "aaa");
  const fs::path out = dir_ / "out.container.zip";

  auto spec = new_container_spec("s", "", "", kContainerProductId, "1");
  add_container_member(spec, dir_ / "missing.bin", "data/missing.bin", "", ManifestFileKind::Other);
  EXPECT_FALSE(build_verifiable_container(spec, out).has_value());
  EXPECT_FALSE(fs::exists(out));

  auto dup = new_container_spec("s", "", "", kContainerProductId, "1");
  add_container_member(dup, a, "data/a.bin", "", ManifestFileKind::Other);
  add_container_member(dup, a, "data/a.bin", "", ManifestFileKind::Other);
  auto r = build_verifiable_container(dup, out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "invalid Zip archive: Duplicate filename");
  EXPECT_FALSE(fs::exists(out));

  auto clash = new_container_spec("s", "", "", kContainerProductId, "1");
  add_container_member(clash, a, "README.txt", "", ManifestFileKind::Other);
  EXPECT_FALSE(build_verifiable_container(clash, out).has_value());
  EXPECT_FALSE(fs::exists(out));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_.path(), ec)) {
    EXPECT_EQ(e.path().filename().string().find("out.container.zip"), std::string::npos) << e.path();
  }

  // An existing file at the output is replaced by a good build.
  spit(out, "old");
  auto good = new_container_spec("s", "", "", kContainerProductId, "1");
  add_container_member(good, a, "data/a.bin", "", ManifestFileKind::Other);
  ASSERT_TRUE(build_verifiable_container(good, out).has_value());
  EXPECT_EQ(zip_names(out).size(), 4u);
  EXPECT_EQ(zip_entry(out, "data/a.bin"), "aaa");
}

// Each segment of a log is packed under its own name, whatever its copy is
// called: by its number, or by its place when the name gives none.
TEST_F(Container, EverySegmentIsPackedUnderItsOwnName) {
  const std::string key(64, 'd');
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {{key + ".log", key + ".2.log", key + ".3.log", key + ".4.log"},
       {"chain-of-custody.log", "chain-of-custody.2.log", "chain-of-custody.3.log", "chain-of-custody.4.log"}},
      {{"segment-1.log", "segment-2.log", "segment-3.log"},
       {"chain-of-custody.log", "chain-of-custody.2.log", "chain-of-custody.3.log"}},
      {{key + ".2.log", key + ".3.log"}, {"chain-of-custody.2.log", "chain-of-custody.3.log"}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const fs::path d = dir_ / fmt::format("case{}", c);
    fs::create_directories(d);
    std::vector<fs::path> segments;
    for (const auto& f : cases[c].files) {
      spit(d / f, "segment " + f + "\n");
      segments.push_back(d / f);
    }
    auto spec = new_container_spec("s", "", key, kContainerProductId, "1");
    ASSERT_TRUE(generate_operator_key(spec).has_value());
    EXPECT_EQ(add_custody_log_members(spec, segments), segments.size());
    const fs::path out = d / "out.container.zip";
    auto built = build_verifiable_container(spec, out);
    ASSERT_TRUE(built.has_value()) << built.error();
    std::vector<std::string> names = zip_names(out);
    names.erase(names.begin(), names.begin() + 3);
    EXPECT_EQ(names, cases[c].members) << c;
    for (std::size_t i = 0; i < segments.size() && i < names.size(); ++i)
      EXPECT_EQ(zip_entry(out, names[i]), slurp(segments[i])) << names[i];
  }
}

}  // namespace
}  // namespace halvoren::integrity
