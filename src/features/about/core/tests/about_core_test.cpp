// The About window's rules and the support sends without a window: version
// texts, the curl argument rules, the two reply readers, the signature
// verdicts, the report texts, the saves, and the About model's flow with a
// fake curl.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "lib/integrity/authenticode.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/support_delivery.hpp"
#include "lib/uicore/updates.hpp"
#include "src/features/about/core/about_model.hpp"
#include "src/features/about/core/help_content.hpp"
#include "src/features/about/core/support_model.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
namespace ht = halvoren::testing;
namespace fs = std::filesystem;

namespace {

// Records each call and answers with a fixed result.
struct FakeCurl {
  // Guards calls alone. answer and throw_instead are read without it, so a test sets them while no
  // job is running.
  std::mutex mu;
  std::vector<platform::ProcessSpec> calls;
  platform::ProcessResult answer;
  // The throw comes after the call is recorded, so a broken run still shows up in calls.
  bool throw_instead = false;
  // The returned function keeps a pointer to this object, so the fake must outlive every runner
  // made from it and every job that uses one.
  platform::CurlRunner runner() {
    return [this](const platform::ProcessSpec& spec) -> std::expected<platform::ProcessResult, platform::ProcessError> {
      {
        // Held just for the append; the throw and the copy of answer happen after it is released.
        std::lock_guard lk(mu);
        calls.push_back(spec);
      }
      if (throw_instead) throw std::runtime_error("worker broke");
      return answer;
    };
  }
};

// Stands for a curl that ran and exited with 0. The HTTP status travels inside the text, as in
// "{}HTTP_STATUS:200", so a clean exit can still carry a refused request.
platform::ProcessResult ok_output(std::string out) {
  platform::ProcessResult r;
  r.exit_code = 0;
  r.stdout_text = std::move(out);
  return r;
}

// Members are built in the order they are declared, so tmp has to stay first: both variables take
// their values from its path. It is also destroyed last, after the two overrides.
struct EnvDirs {
  ht::TempDir tmp;
  ht::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  ht::ScopedEnv local{"LOCALAPPDATA", (tmp.path() / "local").string()};
};

// Binary mode keeps line endings as written, which the log checks compare exactly. A file that
// cannot be opened gives an empty string, so a search in it fails the test instead of throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tries up to 2000 times with 5 ms between tries, so it gives up after about ten seconds at the
// earliest. done runs on the test's own thread, which lets a predicate collect a job's result as
// well as look at it.
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

TEST(UpdateCheck, PublishedVersionTextsAgainstTheRunningOne) {
  // An empty parsed means the text is refused as a version; newer is then not looked at.
  struct Case {
    std::string published;
    std::optional<std::string> parsed;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"v1.7.0\r\n", "1.7.0", true},
      {"1.6.30", "1.6.30", false},
      {"1.6.3", "1.6.3", false},
      {"1.6.30.1", "1.6.30.1", true},
      {"1.6", "1.6", false},
      {"1.7.0-rc1", "1.7.0-rc1", true},
      {"V1.7", std::nullopt, false},
      {"1.7 beta", std::nullopt, false},
      {"<html>1.7</html>", std::nullopt, false},
      {"v", std::nullopt, false},
      {"", std::nullopt, false},
      {"1." + std::string(31, '1'), std::nullopt, false},  // 33 bytes
      {"1." + std::string(30, '1'), "1." + std::string(30, '1'), false},  // 32 bytes; the long run is dropped
      {"http://x/1.7", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uicore::parse_version_text(c.published), c.parsed) << c.published;
    if (c.parsed) EXPECT_EQ(uicore::is_newer_version(*c.parsed, "1.6.30"), c.newer) << c.published;
  }
  // The prefix goes only together with its hyphen: halvorenx stays whole, and the bare prefix
  // leaves an empty name.
  EXPECT_EQ(uicore::update_folder_name("halvoren-rov-urirav"), "rov-urirav");
  EXPECT_EQ(uicore::update_folder_name("halvoren-"), "");
  EXPECT_EQ(uicore::update_folder_name("halvorenx"), "halvorenx");
  // The slash that ends the base address is not doubled. The folder uses the shortened name while
  // the file keeps the full product id.
  EXPECT_EQ(uicore::version_text_url("https://dl.example/", "halvoren-rov-urirav"),
            "https://dl.example/downloads/rov-urirav/halvoren-rov-urirav.txt");
}

TEST(UpdateCheck, IsAGetWithTheSafeArgumentsAndOnlyWithAnAddress) {
  FakeCurl curl;
  curl.answer = ok_output("v1.7.0\r\n");
  uicore::SharedSettings s;
  // Default settings hold no update address, so the check fails before the runner is called.
  EXPECT_EQ(uicore::check_for_update("halvoren-rov-urirav", "1.6.30", s, curl.runner()).status,
            uicore::UpdateStatus::Failed);
  EXPECT_TRUE(curl.calls.empty()) << "no address: nothing is started";
  s.update_base_url = "https://dl.example";
  s.support_ca_file = "/etc/ca.pem";
  const auto r = uicore::check_for_update("halvoren-rov-urirav", "1.6.30", s, curl.runner());
  EXPECT_EQ(r, (uicore::UpdateResult{uicore::UpdateStatus::Available, "1.7.0"}));
  ASSERT_EQ(curl.calls.size(), 1u);
  const auto& spec = curl.calls[0];
  // With an absolute path, no search through PATH decides which curl is run.
  EXPECT_TRUE(spec.program.is_absolute());
  EXPECT_FALSE(spec.stdin_data) << "the check sends no body";
  // The order is part of the rule: curl honours --disable, which skips its config file, only as
  // the first argument. -L follows redirects, so --proto-redir has to repeat the limit to https.
  // -f turns an HTTP error into a failed exit, and the time and size limits bound a slow or
  // oversized answer.
  const std::vector<std::string> want = {"--disable", "--proto", "=https", "--proto-redir", "=https", "--cacert",
                                         "/etc/ca.pem", "-sfL", "--max-time", "8", "--max-filesize", "256", "-A",
                                         "halvoren-rov-urirav/1.6.30",
                                         "https://dl.example/downloads/rov-urirav/halvoren-rov-urirav.txt"};
  EXPECT_EQ(spec.args, want);
  // -k would switch off curl's certificate check. This loop keeps holding that rule even if the
  // list above is edited.
  for (const auto& a : spec.args) EXPECT_NE(a, "-k");
}

TEST(CurlRules, OnlyTheLiteralLoopbackAddressesMayUsePlainHttp) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/api", true},   {"https://127.0.0.1/x", true},
      {"http://[::1]:9/x", true},            {"http://localhost:8080/x", false},
      {"http://127.0.0.1.evil.example/", false}, {"http://user@127.0.0.1/", false},
      {"https://example.org/", false},       {"127.0.0.1", false},
      {"http://[::1]x/", false},             {"http://127.0.0.2/", false},
  };
  for (const auto& [url, exempt] : cases) {
    EXPECT_EQ(platform::is_loopback_literal_address(url), exempt) << url;
    const auto args = platform::curl_leading_args(url, "");
    EXPECT_EQ(args.front(), "--disable") << url;
    EXPECT_EQ(std::find(args.begin(), args.end(), "=https") == args.end(), exempt) << url;
  }
}

TEST(FeatureRequest, BodyEscapesAndStatusMarker) {
  EXPECT_EQ(uicore::json_escape_text("a\"b\\c\td\ne\rf\x01g/\x7f" "é"), "a\\\"b\\\\c\\td\\ne\\rf\\u0001g/\x7f" "é");
  EXPECT_EQ(uicore::json_escape_text("\b"), "\\u0008");
  // Email and request are both trimmed before they go into the JSON. An empty email keeps its
  // field, so the body has the same members either way.
  EXPECT_EQ(uicore::feature_request_body("p", "1", "  me@x  ", "\n idea \n"),
            R"({"product":"p","version":"1","email":"me@x","request":"idea"})");
  EXPECT_EQ(uicore::feature_request_body("p", "1", "", "x"), R"({"product":"p","version":"1","email":"","request":"x"})");
  // The last marker counts, so a reply that itself contains HTTP_STATUS:1 still reads as 201. What
  // follows the marker must be a whole number that fits 32 bits: 4294967295 is kept, while
  // 4294967296, 20x and an empty rest all give 0.
  const std::vector<std::pair<std::string, std::uint32_t>> st = {
      {"HTTP_STATUS:200", 200},   {"body HTTP_STATUS:1 HTTP_STATUS:201", 201}, {"HTTP_STATUS:+204", 204},
      {"HTTP_STATUS:", 0},        {"nothing", 0},                              {"HTTP_STATUS:4294967295", 4294967295u},
      {"HTTP_STATUS:4294967296", 0}, {"HTTP_STATUS:20x", 0},
  };
  for (const auto& [out, want] : st) EXPECT_EQ(uicore::feature_request_status(out), want) << out;
}

TEST(FeatureRequest, SendsTheConfirmedBodyOnStandardInputAndLogsAFailure) {
  EnvDirs env;
  FakeCurl curl;
  curl.answer = ok_output("{\"success\":true}HTTP_STATUS:200");
  const uicore::PreparedPost post{"https://support.example/api/feature-request.php",
                                  uicore::feature_request_body("halvoren-rov-urirav", "1.6.30", "", "idea")};
  EXPECT_EQ(uicore::send_feature_request(post, "halvoren-rov-urirav", "1.6.30", "", curl.runner()),
            uicore::Delivery::Delivered);
  ASSERT_EQ(curl.calls.size(), 1u);
  EXPECT_EQ(curl.calls[0].stdin_data, post.body);
  const auto& a = curl.calls[0].args;
  EXPECT_EQ(a.front(), "--disable");
  // "@-" makes curl read the body from standard input.
  EXPECT_NE(std::find(a.begin(), a.end(), "@-"), a.end());
  // Command lines can be visible to other processes on the machine, so the user's text must stay
  // out of each argument.
  for (const auto& arg : a) EXPECT_EQ(arg.find(post.body), std::string::npos) << "the body is never an argument";
  // curl exits with 0 here, so the 302 alone makes this a failure.
  curl.answer = ok_output("<html>HTTP_STATUS:302");
  curl.answer.stderr_text = " warn \n";
  EXPECT_EQ(uicore::send_feature_request(post, "halvoren-rov-urirav", "1.6.30", "", curl.runner()),
            uicore::Delivery::NotDelivered);
  const std::string log = read_text(*uicore::diagnostics_log_path());
  // The log line gives the body's length, not its text, and curl's " warn \n" is trimmed to "warn"
  // so the entry stays on one line.
  EXPECT_NE(log.find("feature-request: exit=Some(0) http_status=302 body_bytes=" + std::to_string(post.body.size()) +
                     " stderr=warn\n"),
            std::string::npos)
      << log;
}

TEST(ProblemReport, ReplyReadingAndTheSizeLimit) {
  // The limit is inclusive: 262144 bytes (256 KiB) pass and one more is refused.
  EXPECT_FALSE(uicore::report_size_refusal(std::string(262144, 'a')));
  EXPECT_TRUE(uicore::report_size_refusal(std::string(262145, 'a')));
  // ok and code are how the process ended, out and err its two streams. want is empty for an
  // accepted report, otherwise the full sentence shown to the user.
  struct Case {
    bool ok;
    int code;
    std::string out, err;
    std::optional<std::string> want;
  };
  // Acceptance needs both a 2xx status and success as a JSON true; the string "true" is not
  // enough. The reply before the last marker is read as one JSON text, so the stray "a" and inner
  // marker spoil an otherwise good answer. A status of 70000 is reported as 0. Line breaks in
  // server or curl text are removed without a space, which turns "db\ndown" into "dbdown".
  const std::vector<Case> cases = {
      {true, 0, "{\"success\":true}\nHTTP_STATUS:200", "", std::nullopt},
      {true, 0, "{\"success\":true}\nHTTP_STATUS:201", "", std::nullopt},
      {true, 0, "{\"success\":\"true\"}\nHTTP_STATUS:200", "",
       "Server rejected the report (HTTP 200): The server did not acknowledge receipt. The local log is preserved."},
      {true, 0, "{\"success\":true}\nHTTP_STATUS:70000", "",
       "Server rejected the report (HTTP 0): The server did not acknowledge receipt. The local log is preserved."},
      {true, 0, "{\"error\":\"db\\ndown\"}\nHTTP_STATUS:500", "",
       "Server rejected the report (HTTP 500): dbdown The local log is preserved."},
      {true, 0, "a\nHTTP_STATUS:1 {\"success\":true}\nHTTP_STATUS:200", "",
       "Server rejected the report (HTTP 200): The server did not acknowledge receipt. The local log is preserved."},
      {true, 0, "{\"success\":true}", "", "Server returned no HTTP status. The local log is preserved."},
      {false, 7, "", "curl: (7) Failed\r\n to connect\n",
       "Report delivery failed (curl 7). curl: (7) Failed to connect The local log is preserved; you can retry."},
  };
  for (const auto& c : cases) EXPECT_EQ(uicore::parse_report_reply(c.ok, c.code, c.out, c.err), c.want) << c.out;
  // Server text quoted in a message is cut to 400 characters, so a long error page cannot flood
  // it.
  EXPECT_EQ(uicore::clean_reply_text(std::string(500, 'x')).size(), 400u);
  // Unlike the feature request, the report text keeps its final newline; just the email is
  // trimmed. The kind field marks the body as a crash report.
  EXPECT_EQ(uicore::support_report_body("p", "1", " e ", "line\n"),
            R"({"product":"p","version":"1","email":"e","request":"line\n","kind":"crash"})");
}

TEST(Authenticode, VerdictsTextsAndPublisherRule) {
  ht::TempDir tmp;
  std::ofstream(tmp / "prog.exe") << "MZ";
  fs::create_directory(tmp / "dir");
  fs::create_symlink(tmp / "prog.exe", tmp / "link.exe");
  using integrity::SignatureUnknown;
  // The length is given explicitly because the plain const char* constructor would stop at the NUL
  // and pass just "a".
  EXPECT_EQ(integrity::verify_authenticode_file(std::string("a\0b", 3)),
            integrity::SignatureVerdict(SignatureUnknown{"path contains an embedded NUL and cannot be passed to Win32"}));
  // link.exe points at a readable file and is still refused, so the check looks at the path itself
  // and does not follow the link.
  for (const auto& p : {tmp / "missing.exe", tmp / "dir", tmp / "link.exe"})
    EXPECT_EQ(integrity::verify_authenticode_file(p.string()),
              integrity::SignatureVerdict(SignatureUnknown{"path does not name a readable file"}))
        << p;
  // Expects a build without the Win32 signature check: a readable file then gives an unknown
  // verdict, not an unsigned one.
  EXPECT_EQ(integrity::verify_authenticode_file((tmp / "prog.exe").string()),
            integrity::SignatureVerdict(SignatureUnknown{"the signature check is not available on this platform"}));
  // An unknown verdict never counts as signed by the expected publisher.
  EXPECT_FALSE(integrity::verify_signed_by((tmp / "prog.exe").string(), "Halvoren"));

  // The false flag adds a remark about revocation to the text. It is cut off at its opening words
  // so that its length and the sentence before it are checked separately; with true, below, no
  // remark follows.
  const std::string signed_text = integrity::signature_report_text(integrity::SignatureSigned{"Halvoren Ltd", "", "", false});
  const std::string remark = signed_text.substr(signed_text.find(" (revocation"));
  EXPECT_EQ(remark.size(), 149u);
  EXPECT_EQ(signed_text.substr(0, signed_text.size() - remark.size()),
            "SIGNED and verified - publisher \"Halvoren Ltd\", issued by \"\"");
  EXPECT_EQ(integrity::signature_report_text(integrity::SignatureSigned{"A", "B", "", true}),
            "SIGNED and verified - publisher \"A\", issued by \"B\"");
  // A broken signature is worded as worse than none, and the code is repeated in the text so a
  // reader can look it up.
  EXPECT_EQ(integrity::signature_report_text(integrity::verdict_of_trust_code(0x80096010)),
            "SIGNATURE PRESENT BUT INVALID - the file's contents do not match what was signed, so it has been "
            "modified since signing (0x80096010). This is more serious than a file carrying no signature at all: the "
            "file WAS signed and the signature no longer holds.");
  EXPECT_EQ(integrity::verdict_of_trust_code(0x800B0100), integrity::SignatureVerdict(integrity::SignatureUnsigned{}));
  // A file that could not be read stays unknown: nothing was learned about its signature, so
  // calling it invalid would be wrong.
  EXPECT_EQ(integrity::verdict_of_trust_code(0x80070005),
            integrity::SignatureVerdict(SignatureUnknown{"the file could not be read for verification (0x80070005)"}));
  // A code without a text of its own falls to invalid, not to unknown, and is padded to eight hex
  // digits.
  EXPECT_EQ(integrity::verdict_of_trust_code(5),
            integrity::SignatureVerdict(integrity::SignatureInvalid{"verification failed (0x00000005)"}));

  // The expected name must stand as whole words in the subject, in either case, Ä and ä included.
  // A letter or digit next to it breaks the match, a bracket does not. The search goes on after a
  // failed place, so XHalvoren and Halvoren Ltd matches at its second occurrence. A blank expected
  // name matches nothing, so an unset publisher cannot approve a file.
  const std::vector<std::tuple<std::string, std::string, bool>> pm = {
      {"Halvoren Software Ltd", "halvoren SOFTWARE", true},
      {"XHalvoren Ltd", "Halvoren", false},
      {"Halvoren2 Ltd", "Halvoren", false},
      {"XHalvoren and Halvoren Ltd", "Halvoren", true},
      {"Halvoren", "   ", false},
      {"Ärger GmbH", "ärger", true},
      {"(Halvoren)", " Halvoren ", true},
  };
  for (const auto& [subject, expected, want] : pm)
    EXPECT_EQ(integrity::publisher_matches(subject, expected), want) << subject << " / " << expected;
}

TEST(ReportTexts, NoneMarkersRawBodyBlockAndHeaderText) {
  // Blank email and note become "(none)", so a reader can tell an empty field from a lost one.
  EXPECT_EQ(uicore::crash_report_text("  ", "\n", "LOG"), "[CRASH_LOG]\noperator_email: (none)\noperator_note: (none)\n\nLOG\n");
  EXPECT_EQ(uicore::unsupported_report_text("a.pst", 12, std::nullopt, "bad magic", " ", "21424E44"),
            "[UNSUPPORTED_FILE_FORMAT]\nfilename: a.pst\nfile_size_bytes: 12\ndetected_signature: (unknown)\n"
            "parser_error: bad magic\noperator_note: (none)\nheader_hex_first_512:\n21424E44\n");
  EXPECT_EQ(uicore::diagnostic_report_text("", "diag", std::string("QUJD"), true),
            "[BLANK_BODY_DIAGNOSTIC]\noperator_email: (none)\n\ndiag\n\n[RAW_BODY_0x1009_BASE64 4 chars]\nQUJD\n");
  // The raw body is given but not ticked, so neither its text nor its heading may appear.
  EXPECT_EQ(uicore::diagnostic_report_text("", "diag", std::string("QUJD"), false),
            "[BLANK_BODY_DIAGNOSTIC]\noperator_email: (none)\n\ndiag\n");
  about::DiagnosticsModal d;
  d.node_id = 2097188;
  d.raw_body_base64 = "QUJD";
  EXPECT_EQ(about::diagnostic_custody_detail(d), "raw_body=no");
  d.include_raw_body = true;
  // bytes counts the base64 characters that are sent: QUJD is 4 here, though it decodes to 3
  // bytes.
  EXPECT_EQ(about::diagnostic_custody_detail(d), "raw_body=yes bytes=4");
  // The diagnostic text is empty, so what remains is its newline and the raw block, in the same
  // form as in the report.
  EXPECT_EQ(about::diagnostic_clipboard_text(d), "\n[RAW_BODY_0x1009_BASE64 4 chars]\nQUJD\n");
  // 1024 hex digits stand for 512 bytes; the window shows the first 128 digits, which is 64 bytes.
  EXPECT_EQ(about::shown_header_hex(std::string(1024, 'A')).size(), 128u);
}

TEST(Saves, SampleIsAtMostOneMebibyteRefusesEvidenceAndIsRenamedIntoPlace) {
  ht::TempDir tmp;
  const fs::path small = tmp / "small.pst", big = tmp / "big.pst";
  ht::write_file_bytes(small, std::vector<std::uint8_t>(1000, 7));
  // 5000 bytes over the limit, so a copy of the whole file would be noticed.
  std::vector<std::uint8_t> bytes(1'048'576 + 5000);
  // 31 is odd, so each run of 256 bytes holds every value once, and a copy that starts at a
  // slightly wrong offset would differ.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
  ht::write_file_bytes(big, bytes);
  // Taken before the first save, so the comparison further down covers the refused write as well
  // as the reading.
  const auto snap = ht::EvidenceSnapshot::take(big);
  platform::EvidenceUnderExamination guard{big, {}};
  // Evidence as the destination is refused and left as it was.
  auto refused = about::save_header_sample(big, big, guard);
  // Source and destination are the same evidence file here; the refusal comes from the guard's
  // list, and no sample is written over it.
  EXPECT_EQ(refused.error, "This path is evidence under examination. Choose another place.");
  // A source shorter than the limit is copied whole.
  auto a = about::save_header_sample(small, tmp / "s.bin", guard);
  ASSERT_TRUE(a.saved);
  EXPECT_EQ(fs::file_size(tmp / "s.bin"), 1000u);
  auto b = about::save_header_sample(big, tmp / "b.bin", guard);
  ASSERT_TRUE(b.saved);
  EXPECT_EQ(b.bytes, 1'048'576u);
  EXPECT_EQ(ht::read_file_bytes(tmp / "b.bin"),
            std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 1'048'576));
  // The reported hash belongs to the saved sample, not to the longer source, so it can be checked
  // against the file handed over.
  EXPECT_EQ(b.sha256, ht::sha256_hex_of_file(tmp / "b.bin"));
  // Nothing but the three files and the two samples: no temporary is left.
  int n = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) (void)e, ++n;
  EXPECT_EQ(n, 4);
  snap.expect_unchanged();
  // Runs after the directory count, since log.txt would add an entry to it. Text saves obey the
  // same guard as samples.
  EXPECT_EQ(about::save_text_file("x", tmp / "log.txt", guard).bytes, 1u);
  EXPECT_TRUE(about::save_text_file("x", big, guard).error);
}

TEST(Saves, CrashLogRenames) {
  // The suffix goes after the whole name; .log is not replaced.
  EXPECT_EQ(about::renamed_log_path("/c/crash-1.log", ".sent"), fs::path("/c/crash-1.log.sent"));
  ht::TempDir tmp;
  std::ofstream(tmp / "crash-1.log") << "boom";
  about::rename_crash_log(tmp / "crash-1.log", ".sent");
  EXPECT_TRUE(fs::exists(tmp / "crash-1.log.sent"));
  about::rename_crash_log(tmp / "crash-1.log", ".sent");  // already moved: ignored
  EXPECT_TRUE(fs::exists(tmp / "crash-1.log.sent"));
}

TEST(Settings, AddressesRoundTripAndTheDiagnosticsLinesShareOneAppender) {
  EnvDirs env;
  uicore::SharedSettings s;
  // Unset addresses leave no line, while the weekly choice is written even when it is false.
  EXPECT_EQ(uicore::serialize_shared_settings(s), "check_updates_weekly=false\n");
  s.support_url = "https://support.example";
  s.trusted_publisher = "Halvoren Ltd";
  const std::string text = uicore::serialize_shared_settings(s);
  EXPECT_EQ(text, "check_updates_weekly=false\nsupport_url=https://support.example\ntrusted_publisher=Halvoren Ltd\n");
  // Parsing must give back an equal object, so a field added to the settings needs both a writer
  // and a reader.
  EXPECT_EQ(uicore::parse_shared_settings(text), s);
  ASSERT_TRUE(uicore::save_shared_settings(s));
  EXPECT_EQ(uicore::load_shared_settings(), s);
  EXPECT_EQ(uicore::app_diagnostics_line(0, "x"), "1970-01-01 00:00:00 UTC rov-urirav x\n");
  // A time before 1970 is written as 0 and not as a negative number.
  EXPECT_EQ(uicore::diagnostics_line(-5, "y"), "[0] y\n");
  uicore::append_diagnostics_log("one");
  uicore::append_ui_diagnostics("two");
  const std::string log = read_text(*uicore::diagnostics_log_path());
  // The "[" right after the newline is the start of the second line, which shows that both
  // functions add to one file and that the first ended its line.
  EXPECT_NE(log.find(" UTC rov-urirav one\n["), std::string::npos) << log;
  EXPECT_NE(log.find("] two\n"), std::string::npos) << log;
}

TEST(AboutModel, HeightsAndHelpPositions) {
  // The sizes follow the given height down to a floor: 1000 gives 1000 - 60 = 940, but 300 would
  // give 240 and is raised to 360. The scroll area takes off 160 with a floor of 260, the keyboard
  // list 180 with a floor of 280.
  EXPECT_EQ(about::about_max_height(300), 360);
  EXPECT_EQ(about::about_scroll_max_height(300), 260);
  EXPECT_EQ(about::about_max_height(1000), 940);
  EXPECT_EQ(about::about_scroll_max_height(1000), 840);
  EXPECT_EQ(about::keyboard_scroll_max_height(400), 280);
  EXPECT_EQ(about::keyboard_scroll_max_height(1000), 820);
  // Too little room on both axes: the position stops at 8 instead of going below it.
  const auto narrow = about::help_window_position(500, 300, 310);
  EXPECT_EQ(narrow.x, 8);
  EXPECT_EQ(narrow.y, 8);
}

TEST(AboutModel, CheckRequestAndConfirmationWithAFakeCurl) {
  EnvDirs env;
  FakeCurl curl;
  shell::JobBoard board;  // the jobs end before the fake they call
  about::Services services;
  services.curl = curl.runner();
  services.jobs = &board;
  about::AboutState s = about::new_about_state();
  const about::Product product = about::this_product();
  EXPECT_EQ(product.id, "halvoren-rov-urirav");
  // The version is pinned here and in the expected texts of other tests, so a new release has to
  // change them together.
  EXPECT_EQ(product.version, "1.6.30");
  EXPECT_FALSE(about::can_check_for_updates(s)) << "no address";
  s.settings.update_base_url = "https://dl.example";
  s.settings.support_url = "https://support.example";
  curl.answer = ok_output("1.7.0\n");
  about::start_update_check(s, product, services);
  // The flag is set before the start call returns, which blocks a second check while the first is
  // running.
  EXPECT_TRUE(s.checking);
  EXPECT_FALSE(about::can_check_for_updates(s));
  // The predicate drives the flow as well as watching it: the worker's result reaches the state
  // when this thread collects it.
  ASSERT_TRUE(wait_until([&] { return !about::collect_about_results(s) && !s.checking; }));
  ASSERT_TRUE(s.update_result);
  EXPECT_EQ(s.update_result->status, uicore::UpdateStatus::Available);
  // Finding a newer version also leaves a line in the log.
  EXPECT_EQ(read_text(*uicore::diagnostics_log_path()).find(uicore::kAutoUpdateRefusedLine) != std::string::npos, true);

  // The weekly box only records the choice.
  const std::size_t calls_before = curl.calls.size();
  about::set_check_updates_weekly(s, true);
  // Loaded again from disk, which shows that the box saves at once.
  EXPECT_TRUE(uicore::load_shared_settings().check_updates_weekly);
  EXPECT_EQ(curl.calls.size(), calls_before);

  // A request is prepared, shown, and sent only after SEND.
  about::open_request_form(s);
  // Spaces and line breaks alone do not count as a request.
  s.request_text = "   \n ";
  EXPECT_FALSE(about::can_submit_request(s));
  s.request_email = " me@example.org ";
  s.request_text = "Export \"threads\"\tplease";
  about::submit_request(s, product);
  ASSERT_TRUE(s.request_confirm);
  EXPECT_EQ(curl.calls.size(), calls_before) << "nothing leaves before the confirmation";
  EXPECT_EQ(s.request_confirm->endpoint, "https://support.example/api/feature-request.php");
  // Copied before the confirmation, so the bytes sent can be compared with the bytes shown.
  const std::string shown = s.request_confirm->body;
  // A feature request is settled by the status alone; "{}" without a success field is enough,
  // unlike for a problem report.
  curl.answer = ok_output("{}HTTP_STATUS:200");
  about::confirm_request(s, product, services);
  ASSERT_TRUE(wait_until([&] { return !about::collect_about_results(s) && !s.sending; }));
  EXPECT_EQ(s.request_status, about::RequestStatus::Delivered);
  // The form is emptied once the request is delivered. After a failure, further down, the text
  // stays so the user can send it again.
  EXPECT_TRUE(s.request_email.empty());
  EXPECT_TRUE(s.request_text.empty());
  ASSERT_FALSE(curl.calls.empty());
  EXPECT_EQ(curl.calls.back().stdin_data, shown);

  // A worker that breaks is a failure, and the busy flag clears.
  curl.throw_instead = true;
  s.request_text = "again";
  about::submit_request(s, product);
  about::confirm_request(s, product, services);
  ASSERT_TRUE(wait_until([&] { return !about::collect_about_results(s) && !s.sending; }));
  EXPECT_EQ(s.request_status, about::RequestStatus::NotDelivered);
  EXPECT_EQ(s.request_text, "again");
}

TEST(SupportModel, SendsWriteCustodyAtTheStartAndOnlyAfterConfirmation) {
  EnvDirs env;
  FakeCurl curl;
  curl.answer = ok_output("{\"success\":true}\nHTTP_STATUS:200");
  about::Services services;
  services.curl = curl.runner();
  uicore::SharedSettings settings;
  settings.support_url = "https://support.example/";
  std::vector<std::string> custody;
  std::mutex mu;
  // Captures the list and its mutex by reference, so both are declared before the job board.
  about::CustodyWriter writer = [&](std::string_view a, std::string_view t, std::string_view d) {
    std::lock_guard lk(mu);
    custody.push_back(std::string(a) + "|" + std::string(t) + "|" + std::string(d));
  };
  const about::Product product = about::this_product();
  shell::JobBoard board;  // the jobs end before the fake and the log they call
  services.jobs = &board;

  about::UnsupportedModal u;
  u.report.file_name = "not-a-pst";
  u.report.file_size = 10;
  u.report.parser_error = "bad";
  u.report.header_hex = "00FF";
  // A note of blanks alone is treated as no note.
  u.context = "  ";
  u.confirm = about::prepare_unsupported(u, settings, product);
  // The report sits inside a JSON string, so its newlines appear as the two characters \n. The
  // closing "} directly after the digits shows that no kind field follows, as it does for a crash.
  EXPECT_NE(u.confirm->body.find("operator_note: (none)\\nheader_hex_first_512:\\n00FF\"}"), std::string::npos)
      << u.confirm->body;
  const std::string shown = u.confirm->body;
  about::confirm_unsupported(u, settings, product, services, writer);
  // Checked without waiting for the send: the record is written during the confirmation itself, so
  // it exists even if delivery fails later.
  ASSERT_EQ(custody.size(), 1u);
  EXPECT_EQ(custody[0], "UNSUPPORTED_FORMAT_SAMPLE_SUBMITTED|not-a-pst|header bytes only");
  ASSERT_TRUE(wait_until([&] {
    about::poll_unsupported(u);
    return !u.sending;
  }));
  EXPECT_EQ(u.send_result, about::SendResult::Sent);
  EXPECT_FALSE(about::can_send_unsupported(u, settings)) << "received: not again";
  ASSERT_FALSE(curl.calls.empty());
  EXPECT_EQ(curl.calls.back().stdin_data, shown);

  about::DiagnosticsModal d;
  d.node_id = 33;
  d.diagnostic = "diag";
  d.raw_body_base64 = "QUJD";
  d.include_raw_body = true;
  d.confirm = about::prepare_diagnostic(d, settings, product);
  about::confirm_diagnostic(d, settings, product, services, writer);
  EXPECT_EQ(custody.back(), "MESSAGE_DIAGNOSTIC_SUBMITTED|node_id=33|raw_body=yes bytes=4");

  about::CrashSubmit c;
  auto post = about::prepare_crash("", "", "LOG", settings, product);
  ASSERT_TRUE(post);
  EXPECT_NE(post->body.find(",\"kind\":\"crash\"}"), std::string::npos);
  // The log alone would just fit the limit. The heading, the two (none) lines and the newlines add
  // 59 bytes, so the text comes to 262203 and is refused.
  EXPECT_FALSE(about::prepare_crash("", "", std::string(262144, 'x'), settings, product)) << "over 256 KiB";
  c.confirm = *post;
  about::confirm_crash(c, "/logs/crash-1.log", settings, product, services, writer);
  EXPECT_EQ(custody.back(), "CRASH_LOG_SUBMIT_ATTEMPT|/logs/crash-1.log|");
  // The outer optional is empty while the send is running. The inner one holds the error text and
  // is empty after a delivery, so the two levels must not be merged.
  std::optional<std::optional<std::string>> outcome;
  // The result is kept by the assignment inside the predicate, because it is needed after the
  // wait.
  ASSERT_TRUE(wait_until([&] { return (outcome = about::poll_crash(c)).has_value(); }));
  EXPECT_FALSE(*outcome);
  EXPECT_TRUE(c.delivered);
}

TEST(SupportModel, SampleSaveGoesThroughTheSaveDialogAndIsRecorded) {
  ht::TempDir tmp;
  const fs::path evidence = tmp / "odd.pst";
  ht::write_file_bytes(evidence, std::vector<std::uint8_t>(3000, 0x41));
  // Answers are used in the order they are pushed: the first round is cancelled, the second gets a
  // path.
  auto dialogs = std::make_shared<platform::FakeFileDialogs>();
  dialogs->push_answer(std::nullopt);           // cancelled: nothing changes
  dialogs->push_answer(tmp / "odd.pst-first-1mb.bin");
  about::UnsupportedModal m;
  m.report.path = evidence;
  m.report.file_name = "odd.pst";
  std::vector<std::string> custody;
  // Needs no mutex here: the writer is handed to poll_sample_save, which this thread calls.
  about::CustodyWriter writer = [&](std::string_view a, std::string_view t, std::string_view d) {
    custody.push_back(std::string(a) + "|" + std::string(t) + "|" + std::string(d));
  };
  shell::JobBoard board;
  about::Services services;
  services.jobs = &board;
  for (int round = 0; round < 2; ++round) {
    about::start_sample_save(m, dialogs, {evidence, {}}, services);
    // save_rx is set while a save is pending and emptied by the poll that finishes it, also after
    // a cancel.
    ASSERT_TRUE(wait_until([&] {
      about::poll_sample_save(m, writer);
      return !m.save_rx;
    }));
  }
  EXPECT_EQ(dialogs->asked(), (std::vector<std::string>{"save:Save 1 MB header sample:odd.pst-first-1mb.bin",
                                                        "save:Save 1 MB header sample:odd.pst-first-1mb.bin"}));
  ASSERT_TRUE(m.sample_result && m.sample_result->saved);
  // Two rounds but one record: a cancelled dialog leaves nothing in the custody log.
  ASSERT_EQ(custody.size(), 1u);
  // At 3000 bytes the evidence is shorter than the sample limit, so the sample is a full copy and
  // has the same hash.
  EXPECT_EQ(custody[0], "UNSUPPORTED_FORMAT_SAMPLE_SAVED|" + (tmp / "odd.pst-first-1mb.bin").string() +
                            "|bytes=3000 sha256=" + ht::sha256_hex_of_file(evidence));
}

// The Diagnostics window's send button: once per opened report (a failed
// send points to Copy instead), and the raw-body note's size.
TEST(SupportModel, DiagnosticSendsOnceAndAnnouncesTheRawBodySize) {
  uicore::SharedSettings settings;
  settings.support_url = "https://support.example/";
  about::DiagnosticsModal d;
  EXPECT_TRUE(about::can_send_diagnostic(d, settings));
  d.sending = true;
  EXPECT_FALSE(about::can_send_diagnostic(d, settings)) << "in flight";
  d.sending = false;
  for (auto result : {about::SendResult::Sent, about::SendResult::Failed}) {
    d.send_result = result;
    EXPECT_FALSE(about::can_send_diagnostic(d, settings)) << "after a result";
  }
  // Reset to none so that the missing address is the one reason left for the refusal.
  d.send_result = about::SendResult::None;
  settings.support_url.clear();
  EXPECT_FALSE(about::can_send_diagnostic(d, settings)) << "no address";
  // Base64 carries 3 bytes in 4 characters: 8192 characters are 6144 bytes, so 6 KB, and 1,000,000
  // are 750,000 bytes, so 732. The result does not go below 1, even for an empty body.
  const std::pair<std::size_t, std::size_t> kb[] = {{0, 1}, {100, 1}, {1365, 1}, {2731, 2}, {8192, 6}, {1'000'000, 732}};
  for (const auto& [chars, want] : kb) EXPECT_EQ(about::raw_body_approx_kb(chars), want) << chars;
}
