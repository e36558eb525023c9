// What the custody log claims, tried as an opposing expert would: logs made
// by the program's own path (the sink binds, views are recorded, the exit
// seal, a second and third run on the same evidence), then tampered in each
// way an examiner's log can be, and verified with the installation's key
// and the recorded chain head. Also: a log left unsealed is never laundered
// by the next run, the signing key file's cases, an independent check of
// every seal with the openssl program, and the seal's time stamp.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "lib/integrity/activity.hpp"
#include "lib/integrity/crypto.hpp"
#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/custody_key.hpp"
#include "lib/integrity/custody_seal.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "local_tsa.hpp"
#include "src/evidence/custody_sink.hpp"

namespace halvoren::evidence {
namespace {
namespace fs = std::filesystem;
using namespace integrity;

const std::string kKey(64, 'a');
const std::string kOther(64, 'b');
const std::string kSingle(64, 'c');

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary | std::ios::trunc) << s; }

std::string session_of(int run) { return fmt::format("{:016x}", 0x18d2f3a4b5c00000ull + static_cast<unsigned>(run)); }

// One run of the program on one evidence file: it binds the log, records
// a few views and seals at exit (or ends without a seal).
void run_program(int run, const std::string& key, bool seal = true) {
  CustodySink sink(session_of(run), "examiner");
  ASSERT_TRUE(sink.bind(1, key, "/cases/2026-017/mailbox.pst"));
  sink.record(1, kActionViewFolder, "Inbox", "messages=41");
  sink.record(1, kActionViewMessage, fmt::format("Quarterly figures {}", run), "node_id=2097188");
  sink.record(1, kActionMarkMessage, "Quarterly figures", "node_id=2097188");
  if (seal) {
    ASSERT_TRUE(sink.seal().has_value()) << sink.last_seal_error().value_or("");
  } else {
    sink.flush();
  }
}

class CustodyTruth : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::ScopedEnv roaming_{"APPDATA", (dir_.path() / "roaming").string()};
  testing::ScopedEnv local_{"LOCALAPPDATA", (dir_.path() / "local").string()};
  fs::path seg(const std::string& key, unsigned n) const { return *custody_log_dir() / custody_segment_file_name(key, n); }
  std::string fingerprint() const {
    auto id = read_custody_identity();
    return id && *id ? (*id)->fingerprint : std::string();
  }
};

// The first S bytes of a sealed segment re-signed with a fresh key of the
// forger's own: a footer any copy of the program could have written.
std::string reseal_with(const std::string& bytes, const Ed25519Seed& seed) {
  const auto fin = bytes.find("\nFINALIZE at ");
  std::string body = bytes.substr(0, bytes.find('\n', fin + 1) + 1);
  const auto pub = ed25519_public_key(seed);
  const auto sig = ed25519_sign(seed, as_bytes(body));
  return body + fmt::format("SIGNED_BYTES: {}\nPUBKEY_FP: {}:{}\nSIGNATURE: {}\n", body.size(),
                            custody_key_fingerprint(pub), base64_encode(pub), base64_encode(sig)) +
         "# To verify: take the first SIGNED_BYTES bytes of this file, then run\n"
         "# ed25519 verify(pubkey=PUBKEY_FP, sig=SIGNATURE, msg=those_bytes).\n";
}

std::string signature_of(const std::string& bytes) {
  const auto at = bytes.find("\nSIGNATURE: ") + 12;
  return bytes.substr(at, bytes.find('\n', at) - at);
}

TEST_F(CustodyTruth, EveryTamperedLogFailsOrIsReportedUnprotectedAndNoneIsVerified) {
  for (int run = 1; run <= 3; ++run) run_program(run, kKey);
  run_program(7, kOther);
  run_program(8, kSingle);
  const std::string fp = fingerprint();
  ASSERT_EQ(fp.size(), 32u);
  const auto head = custody_chain_head(kKey);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->segment, 3u);
  const fs::path folder = *custody_log_dir();
  const fs::path pristine = dir_.path() / "pristine";
  fs::copy(folder, pristine);

  // The untouched chain verifies against the key and the head.
  {
    auto v = verify_custody_chain(kKey, fp, head);
    EXPECT_TRUE(v.verified());
    ASSERT_EQ(v.segments.size(), 3u);
    for (const auto& s : v.segments) EXPECT_EQ(s.state, ChainSegmentState::Verified) << s.number;
    EXPECT_EQ(build_verify_report(v).status, "Chain log verified.");
  }

  Ed25519Seed forger{};
  ASSERT_TRUE(os_random_bytes(forger).has_value());
  auto edit = [&](unsigned n, const std::function<void(std::string&)>& f) {
    std::string b = slurp(seg(kKey, n));
    f(b);
    spit(seg(kKey, n), b);
  };
  auto flip = [](std::string& b) { b[b.find("Quarterly") + 2] ^= 0x01; };
  auto strip = [](std::string& b) { b = b.substr(0, b.find("FINALIZE at ")); };
  struct Case {
    std::string name;
    std::function<void()> tamper;
    bool with_key, with_head;
    unsigned segment;  // the segment named
    bool fails;        // false: reported as not protected by a signature
  };
  const std::vector<Case> cases{
      {"flipped byte in an old segment", [&] { edit(1, flip); }, true, true, 1, true},
      {"flipped byte in the newest segment", [&] { edit(3, flip); }, true, true, 3, true},
      {"deleted line", [&] { edit(2, [](std::string& b) {
                         const auto at = b.find("\tVIEW_FOLDER\t");
                         const auto start = b.rfind('\n', at) + 1;
                         b.erase(start, b.find('\n', at) + 1 - start);
                       }); },
       true, true, 2, true},
      {"forged line after the footer", [&] { edit(3, [](std::string& b) {
                                         b += "2026-03-02T09:14:05.120Z\t" + session_of(3) + "\tVIEW_MESSAGE\texaminer\t" +
                                              kKey + "\t/cases/2026-017/mailbox.pst\tforged\t\n";
                                       }); },
       true, true, 3, true},
      {"forged line before FINALIZE", [&] { edit(3, [](std::string& b) {
                                        b.insert(b.find("FINALIZE at "), "2026-03-02T09:14:05.120Z\t" + session_of(3) +
                                                                             "\tVIEW_MESSAGE\texaminer\t" + kKey +
                                                                             "\t/cases/2026-017/mailbox.pst\tforged\t\n");
                                      }); },
       true, true, 3, true},
      {"newest seal stripped", [&] { edit(3, strip); }, true, false, 3, false},
      {"newest seal stripped and an entry edited", [&] { edit(3, [&](std::string& b) {
                                                         strip(b);
                                                         flip(b);
                                                       }); },
       true, false, 3, false},
      {"middle segment deleted", [&] { fs::remove(seg(kKey, 2)); }, true, false, 2, true},
      {"newest segment deleted", [&] { fs::remove(seg(kKey, 3)); }, true, true, 3, true},
      {"segments swapped", [&] {
         const std::string two = slurp(seg(kKey, 2));
         spit(seg(kKey, 2), slurp(seg(kKey, 3)));
         spit(seg(kKey, 3), two);
       },
       true, false, 2, true},
      {"a segment replaced by another evidence file's", [&] { spit(seg(kKey, 2), slurp(seg(kOther, 1))); }, true,
       false, 2, true},
      {"newest re-sealed with a fresh key", [&] { edit(3, [&](std::string& b) { b = reseal_with(b, forger); }); },
       true, false, 3, true},
      {"newest re-sealed with a fresh key, no key given",
       [&] { edit(3, [&](std::string& b) { b = reseal_with(b, forger); }); }, false, false, 3, false},
      {"whole chain re-sealed with a fresh key", [&] {
         std::string prev;
         for (unsigned n = 1; n <= 3; ++n) {
           std::string b = slurp(seg(kKey, n));
           if (!prev.empty()) {
             const auto at = b.find("# Previous segment signature: ") + 30;
             b.replace(at, b.find('\n', at) - at, prev);
           }
           b = reseal_with(b, forger);
           prev = signature_of(b);
           spit(seg(kKey, n), b);
         }
       },
       true, false, 1, true},
      {"CRLF line endings", [&] { edit(2, [](std::string& b) {
                              std::string out;
                              for (char c : b) {
                                if (c == '\n') out += '\r';
                                out += c;
                              }
                              b = out;
                            }); },
       true, false, 2, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder);
    fs::copy(pristine, folder);
    c.tamper();
    auto v = verify_custody_chain(kKey, c.with_key ? std::optional<std::string>(fp) : std::nullopt,
                                  c.with_head ? head : std::nullopt);
    const auto report = build_verify_report(v);
    EXPECT_FALSE(v.verified()) << c.name << "\n" << report.report;
    EXPECT_NE(report.status, "Chain log verified.") << c.name;
    ASSERT_GE(v.segments.size(), c.segment) << c.name;
    const auto& named = v.segments[c.segment - 1];
    if (c.fails) {
      EXPECT_GT(v.failures, 0u) << c.name;
      EXPECT_TRUE(named.failed()) << c.name << "\n" << report.report;
      EXPECT_EQ(report.report.find(fmt::format("of {} segment(s) FAILED verification.", v.segments.size())),
                report.report.find(' ') + 1)
          << c.name;
    } else {
      EXPECT_EQ(v.failures, 0u) << c.name << "\n" << report.report;
      EXPECT_TRUE(named.unprotected()) << c.name << "\n" << report.report;
    }
    // Every segment from the first is named in the report.
    for (const auto& s : v.segments) {
      EXPECT_TRUE(report.report.find(fmt::format("egment {}", s.number)) != std::string::npos) << c.name;
    }
  }

  // The only segment of a log replaced by another evidence file's.
  fs::remove_all(folder);
  fs::copy(pristine, folder);
  spit(seg(kSingle, 1), slurp(seg(kOther, 1)));
  auto only = verify_custody_chain(kSingle, fp, std::nullopt);
  EXPECT_FALSE(only.verified());
  ASSERT_EQ(only.segments.size(), 1u);
  EXPECT_TRUE(only.segments[0].failed());
  ASSERT_TRUE(only.segments[0].chain_problem.has_value());
  EXPECT_NE(only.segments[0].chain_problem->find("another evidence file"), std::string::npos);

  // A deleted newest segment goes unseen without the recorded head, and is
  // found with it.
  fs::remove(seg(kKey, 3));
  EXPECT_EQ(verify_custody_chain(kKey, fp, std::nullopt).segments.size(), 2u);
  auto against_head = verify_custody_chain(kKey, fp, head);
  ASSERT_EQ(against_head.segments.size(), 3u);
  EXPECT_EQ(against_head.segments[2].state, ChainSegmentState::Missing);
}

TEST_F(CustodyTruth, ALogFoundWithoutItsSealIsNeverAppendedToOrSignedByTheNextRun) {
  run_program(1, kKey);
  // The seal stripped and an entry edited, as a forger would.
  std::string forged = slurp(seg(kKey, 1));
  forged = forged.substr(0, forged.find("FINALIZE at "));
  forged.replace(forged.find("Quarterly figures 1"), 19, "Quarterly figures X");
  spit(seg(kKey, 1), forged);
  const std::string forged_sha = sha256_hex(forged);
  const auto entries = scan_custody_segment_bytes(forged).entries;

  run_program(2, kKey);  // start the program on that evidence, then exit
  EXPECT_EQ(slurp(seg(kKey, 1)), forged) << "the found segment is never written again";
  const std::string second = slurp(seg(kKey, 2));
  std::istringstream in(second);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "# CHAIN-OF-CUSTODY SEGMENT 2 for evidence " + kKey);
  EXPECT_EQ(lines[1], "# Continues: " + kKey + ".log");
  EXPECT_EQ(lines[2], "# Previous segment signature: (not sealed)");
  EXPECT_EQ(lines[3], "# The previous segment was found without a seal; its entries are not protected by a");
  EXPECT_EQ(lines[4], "# signature. Its length and SHA-256 at that moment are recorded below.");
  EXPECT_EQ(lines[5].rfind("# Opened ", 0), 0u);
  EXPECT_NE(lines[6].find("\tCUSTODY_SEGMENT_FOUND_UNSEALED\t"), std::string::npos) << lines[6];
  EXPECT_NE(lines[6].find("\t" + kKey + ".log\tsegment=1 bytes=" + std::to_string(forged.size()) +
                          " sha256=" + forged_sha + " entries=" + std::to_string(entries)),
            std::string::npos)
      << lines[6];
  EXPECT_NE(lines[7].find("\tOPEN_FILE\t"), std::string::npos);

  auto v = verify_custody_chain(kKey, fingerprint(), std::nullopt);
  ASSERT_EQ(v.segments.size(), 2u);
  EXPECT_EQ(v.segments[0].state, ChainSegmentState::FoundUnsealed);
  EXPECT_EQ(v.segments[1].state, ChainSegmentState::Verified);
  EXPECT_FALSE(v.verified());
  const auto report = build_verify_report(v);
  EXPECT_NE(report.report.find(fmt::format(
                "Segment 1 was found without a seal: its {} entries are not protected by a signature.", entries)),
            std::string::npos)
      << report.report;

  // The found segment cannot change afterwards without detection.
  spit(seg(kKey, 1), forged + "2026-03-02T09:14:05.120Z\tx\tVIEW_MESSAGE\texaminer\t" + kKey + "\t\tmore\t\n");
  auto changed = verify_custody_chain(kKey, fingerprint(), std::nullopt);
  EXPECT_TRUE(changed.segments[0].failed());
  EXPECT_GT(changed.failures, 0u);
}

TEST_F(CustodyTruth, ARunThatEndedAbnormallyIsReportedAndContinuedInANewSegment) {
  run_program(1, kKey);
  run_program(2, kKey, /*seal=*/false);  // the program ended without its exit step
  const std::string left = slurp(seg(kKey, 2));
  // The unexpected-exit report names the segment that run left unsealed.
  const auto start = static_cast<std::int64_t>((0x18d2f3a4b5c00000ull + 2) / 1000000000ull);
  const std::string note = custody_left_unsealed_report(start);
  EXPECT_NE(note.find("Segment 2 (" + kKey + ".2.log) was left without a seal: its 5 entries are not protected"),
            std::string::npos)
      << note;
  EXPECT_EQ(custody_left_unsealed_report(start + 100000), "");

  run_program(3, kKey);
  EXPECT_EQ(slurp(seg(kKey, 2)), left);
  auto v = verify_custody_chain(kKey, fingerprint(), std::nullopt);
  ASSERT_EQ(v.segments.size(), 3u);
  EXPECT_EQ(v.segments[0].state, ChainSegmentState::Verified);
  EXPECT_EQ(v.segments[1].state, ChainSegmentState::FoundUnsealed);
  EXPECT_EQ(v.segments[2].state, ChainSegmentState::Verified);
  EXPECT_EQ(v.verified_through, 1u);
  EXPECT_FALSE(v.verified());
}

TEST_F(CustodyTruth, TheSegmentThisRunWritesIsItsOpenSegmentAndDoesNotStopVerification) {
  run_program(1, kKey);
  CustodySink sink(session_of(2), "examiner");
  ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.pst"));
  sink.record(1, kActionViewFolder, "Inbox", "");
  sink.flush();
  ChainCheckOptions run;
  run.writing_session = session_of(2);
  auto v = verify_custody_chain(kKey, fingerprint(), custody_chain_head(kKey), run);
  ASSERT_EQ(v.segments.size(), 2u);
  EXPECT_EQ(v.segments[1].state, ChainSegmentState::OpenThisRun);
  EXPECT_TRUE(v.verified());
  const auto report = build_verify_report(v);
  EXPECT_EQ(report.status, "Chain log verified.");
  EXPECT_NE(report.report.find("Segment 2 is this run's open segment: it is sealed when the program closes."),
            std::string::npos);
  // Seen from outside this run, the same segment is not protected.
  EXPECT_FALSE(verify_custody_chain(kKey, fingerprint(), std::nullopt).verified());
}

// The key file: made once, never replaced, never written into the log.
TEST_F(CustodyTruth, SigningKeyFileCases) {
  // Missing: a new identity, logged with its fingerprint before FINALIZE.
  run_program(1, kKey);
  const fs::path key_path = *custody_key_path();
  ASSERT_TRUE(fs::exists(key_path));
  struct stat st{};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key_path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string pem = slurp(key_path);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  const std::string log = slurp(seg(kKey, 1));
  EXPECT_NE(log.find("\tCUSTODY_KEY_CREATED\t"), std::string::npos);
  EXPECT_NE(log.find("\tcustody-signing-key.pem\tfingerprint=" + fingerprint() + "\n"), std::string::npos);
  // The private key appears nowhere in the log: not its PEM body, not its
  // seed in hexadecimal.
  const std::string body = pem.substr(28, pem.find('\n', 28) - 28);
  EXPECT_EQ(log.find(body.substr(20)), std::string::npos);
  {
    auto key = load_or_create_custody_signing_key();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(log.find(hex_lower(key->seed)), std::string::npos);
    EXPECT_FALSE(key->created);
  }
  // A second run keeps the identity and logs no new one.
  const std::string fp = fingerprint();
  run_program(2, kKey);
  EXPECT_EQ(fingerprint(), fp);
  EXPECT_EQ(slurp(seg(kKey, 2)).find("CUSTODY_KEY_CREATED"), std::string::npos);
  EXPECT_EQ(slurp(key_path), pem);

  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"unreadable", [&] { fs::create_directory(key_path); }, "custody-signing-key.pem cannot be read: "},
      {"unparsable", [&] {
         spit(key_path, "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
         fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write);
       },
       "custody-signing-key.pem does not hold an Ed25519 private key in PKCS#8 form"},
      {"mode 0644", [&] {
         spit(key_path, pem);
         fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
       },
       "custody-signing-key.pem has mode 0644; only its owner may read it (mode 0600)"},
  };
  int run = 10;
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(key_path, ec);
    c.make();
    const auto before = fs::is_directory(key_path) ? std::string("(dir)") : slurp(key_path);
    CustodySink sink(session_of(++run), "examiner");
    ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.pst"));
    sink.record(1, kActionViewFolder, "Inbox", "");
    auto sealed = sink.seal();
    ASSERT_FALSE(sealed.has_value()) << c.name;
    EXPECT_EQ(sealed.error().rfind("the signing key cannot be used: " + c.reason, 0), 0u)
        << c.name << ": " << sealed.error();
    // Never replaced, and the segment got no FINALIZE line.
    EXPECT_EQ(fs::is_directory(key_path) ? std::string("(dir)") : slurp(key_path), before) << c.name;
    const auto newest = custody_segment_paths(kKey).back();
    EXPECT_EQ(slurp(newest).find("FINALIZE at "), std::string::npos) << c.name;
    EXPECT_EQ(scan_custody_segment(newest).state, SegmentSealState::Unsealed) << c.name;
  }
}

// Each seal checked with nothing of ours: its signed bytes are cut from the
// file by SIGNED_BYTES and verified by the openssl program against the
// public key that openssl itself derives from the installation's key file.
TEST_F(CustodyTruth, EverySealVerifiesWithTheOpensslCommandLine) {
  auto openssl = platform::find_openssl_exe();
  if (!openssl) GTEST_SKIP() << "openssl is not installed";
  for (int run = 1; run <= 3; ++run) run_program(run, kKey);
  const fs::path work = dir_.path() / "check";
  fs::create_directories(work);
  auto pub = platform::run_process({*openssl,
                                    {"pkey", "-in", custody_key_path()->string(), "-pubout", "-out",
                                     (work / "pub.pem").string()},
                                    std::nullopt, true, true, std::chrono::milliseconds(20000), std::nullopt, {}});
  ASSERT_TRUE(pub && pub->success());
  for (unsigned n = 1; n <= 3; ++n) {
    const std::string bytes = slurp(seg(kKey, n));
    const auto sb = bytes.find("\nSIGNED_BYTES: ") + 15;
    const std::size_t s = std::stoull(bytes.substr(sb, bytes.find('\n', sb) - sb));
    spit(work / "msg.bin", bytes.substr(0, s));
    auto sig = base64_decode(signature_of(bytes));
    ASSERT_TRUE(sig.has_value());
    spit(work / "sig.bin", std::string(sig->begin(), sig->end()));
    auto v = platform::run_process({*openssl,
                                    {"pkeyutl", "-verify", "-pubin", "-inkey", (work / "pub.pem").string(), "-rawin",
                                     "-in", (work / "msg.bin").string(), "-sigfile", (work / "sig.bin").string()},
                                    std::nullopt, true, true, std::chrono::milliseconds(20000), std::nullopt, {}});
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->success()) << n << ": " << v->stdout_text << v->stderr_text;
    EXPECT_NE(v->stdout_text.find("Signature Verified Successfully"), std::string::npos) << v->stdout_text;
    // One changed byte and openssl refuses it too.
    spit(work / "msg.bin", bytes.substr(0, s - 2) + "x\n");
    auto bad = platform::run_process({*openssl,
                                      {"pkeyutl", "-verify", "-pubin", "-inkey", (work / "pub.pem").string(),
                                       "-rawin", "-in", (work / "msg.bin").string(), "-sigfile",
                                       (work / "sig.bin").string()},
                                      std::nullopt, true, true, std::chrono::milliseconds(20000), std::nullopt, {}});
    ASSERT_TRUE(bad.has_value());
    EXPECT_FALSE(bad->success());
  }
}

TEST_F(CustodyTruth, ATimeStampedSealKeepsItsTokenAndNothingIsSentWithoutTheChoice) {
  if (!platform::find_openssl_exe() || !platform::curl_exe_path()) GTEST_SKIP() << "openssl or curl is not installed";
  const fs::path tmp = dir_.path() / "tmp";
  fs::create_directories(tmp);
  testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
  testing_tsa::LocalTsa tsa(dir_.path() / "authority", testing_tsa::Mode::Grant);
  ASSERT_TRUE(tsa.ready()) << tsa.setup_error();

  // No choice made: a seal sends nothing.
  run_program(1, kKey);
  EXPECT_EQ(tsa.requests_served(), 0);
  EXPECT_FALSE(fs::exists(custody_token_path(seg(kKey, 1))));

  // Chosen: the seal's head digest is time-stamped and the token kept.
  {
    CustodySink sink(session_of(2), "examiner");
    CustodySink::SealTimestamp ts;
    ts.tsa_url = tsa.url();
    ts.options.ca_file = tsa.ca_file();
    sink.set_seal_timestamp(ts);
    ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.pst"));
    sink.record(1, kActionViewFolder, "Inbox", "");
    ASSERT_TRUE(sink.seal().has_value());
    EXPECT_FALSE(sink.last_timestamp_error().has_value()) << *sink.last_timestamp_error();
  }
  EXPECT_EQ(tsa.requests_served(), 1);
  const fs::path token = custody_token_path(seg(kKey, 2));
  EXPECT_EQ(token.filename().string(), kKey + ".2.tsr");
  ASSERT_TRUE(fs::exists(token));
  const auto head = custody_chain_head(kKey);
  ASSERT_TRUE(head.has_value());
  // The token answers exactly the head digest: openssl checks it.
  auto v = platform::run_process({*platform::find_openssl_exe(),
                                  {"ts", "-verify", "-digest", head->digest, "-in", token.string(), "-CAfile",
                                   tsa.ca_file().string()},
                                  std::nullopt, true, true, std::chrono::milliseconds(20000), std::nullopt, {}});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->success()) << v->stdout_text << v->stderr_text;
  // The chain check sees the token answer the seal; a token that answers
  // something else breaks the chain there.
  {
    auto chain = verify_custody_chain(kKey, fingerprint(), head);
    ASSERT_EQ(chain.segments.size(), 2u);
    EXPECT_FALSE(chain.segments[0].time_stamped);
    EXPECT_TRUE(chain.segments[1].time_stamped);
    EXPECT_TRUE(chain.verified());
    EXPECT_NE(build_verify_report(chain).report.find("segment 2: its seal is time-stamped (token " + kKey + ".2.tsr)."),
              std::string::npos);
    fs::copy_file(token, custody_token_path(seg(kKey, 1)));
    auto moved = verify_custody_chain(kKey, fingerprint(), head);
    EXPECT_TRUE(moved.segments[0].failed());
    fs::remove(custody_token_path(seg(kKey, 1)));
  }

  // An authority that cannot be reached never blocks the seal; the next
  // segment's first entry says why there is no token.
  {
    CustodySink sink(session_of(3), "examiner");
    CustodySink::SealTimestamp ts;
    ts.tsa_url = "http://127.0.0.1:9/";
    ts.options.transfer_limit = std::chrono::seconds(2);
    sink.set_seal_timestamp(ts);
    ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.pst"));
    sink.record(1, kActionViewFolder, "Inbox", "");
    ASSERT_TRUE(sink.seal().has_value());
    EXPECT_TRUE(sink.last_timestamp_error().has_value());
  }
  EXPECT_FALSE(fs::exists(custody_token_path(seg(kKey, 3))));
  run_program(4, kKey);
  const std::string fourth = slurp(seg(kKey, 4));
  EXPECT_NE(fourth.find("\tCUSTODY_SEGMENT_OPENED\t"), std::string::npos);
  EXPECT_NE(fourth.find("segment=4 tsa_error="), std::string::npos) << fourth;
}

TEST_F(CustodyTruth, ALineThatCannotBeWrittenIsCountedForTheStatusBar) {
  CustodySink sink(session_of(1), "examiner");
  fs::create_directories(dir_.path() / "roaming");
  spit(dir_.path() / "roaming" / "Halvoren", "a file where the folder should be");
  ASSERT_TRUE(sink.bind(1, kKey, "/cases/a.pst"));
  sink.record(1, kActionViewFolder, "Inbox", "");
  sink.flush();
  EXPECT_EQ(sink.refused(), 2u);
  EXPECT_EQ(sink.unwritten_text(), "2 custody entries could not be written to the log.");
}

}  // namespace
}  // namespace halvoren::evidence
