// The real curl against a loopback server that records what it receives:
// the confirmed bodies arrive byte for byte and parse as JSON, each server
// answer gives its outcome, and HTTPS works with the examiner's CA file
// (and fails without it). Only 127.0.0.1 is ever addressed.
#include <gtest/gtest.h>

#include <sstream>

#include "lib/json/json.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "lib/uicore/support_delivery.hpp"
#include "lib/uicore/updates.hpp"
#include "src/features/about/core/tests/loopback_server.hpp"

using namespace halvoren;
namespace fs = std::filesystem;
namespace ht = halvoren::testing;

namespace {

using about::testing::read_text;

// The recorded requests, one JSON object each.
std::vector<json::Value> requests_of(const about::testing::LoopbackServer& server) {
  // A line that does not parse is left out, so callers check the size before they index.
  std::vector<json::Value> out;
  std::istringstream in(server.requests());
  for (std::string line; std::getline(in, line);)
    if (auto v = json::parse(line)) out.push_back(*v);
  return out;
}

// Gives the first member of that name, or null. The pointer leads into v, so v must outlive it;
// the tests below dereference it directly and rely on the server writing the field.
const json::Value* member(const json::Value& v, std::string_view name) {
  for (const auto& [k, m] : v.members)
    if (k == name) return &m;
  return nullptr;
}

// Two digits make one byte, so "4a" becomes J. An odd last digit is ignored, and text that is not
// hex makes stoi throw.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Both are needed: python3 for the server and the curl that the product itself would find. Without
// them the tests are skipped, not failed.
bool tools_present() { return fs::exists("/usr/bin/python3") && platform::curl_exe_path().has_value(); }

}  // namespace

TEST(LoopbackDelivery, RealCurlSendsTheConfirmedBodiesAndReadsEachAnswer) {
  if (!tools_present()) GTEST_SKIP() << "python3 or curl missing";
  ht::TempDir tmp;
  ht::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  about::testing::LoopbackServer server(tmp.path(), HALVOREN_ABOUT_SERVER);
  // Each address below is built from the port, so going on without one would give misleading
  // failures.
  ASSERT_GT(server.port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  const auto run = platform::real_curl_runner();
  const std::string id = "halvoren-rov-urirav", version = "1.6.30";

  // Feature request: the body of the confirmation, as JSON, 2xx only.
  const std::string request = "Tabs\tquotes \" backslash \\ line\nbreak \x01 Zürich 日本";
  // The first part of the path selects the server's answer; the rest is the endpoint the product
  // uses.
  const uicore::PreparedPost ok{base + "/ok/api/feature-request.php",
                                uicore::feature_request_body(id, version, " me@example.org ", request)};
  EXPECT_EQ(uicore::send_feature_request(ok, id, version, "", run), uicore::Delivery::Delivered);
  EXPECT_EQ(uicore::send_feature_request({base + "/fail/api/feature-request.php", ok.body}, id, version, "", run),
            uicore::Delivery::NotDelivered);
  // A redirect is not a delivery, though curl itself ends without an error.
  EXPECT_EQ(uicore::send_feature_request({base + "/moved/api/feature-request.php", ok.body}, id, version, "", run),
            uicore::Delivery::NotDelivered);

  // Problem reports: each answer.
  const std::string text = uicore::crash_report_text("", "", "boom");
  // The body is the same for each path, so a different outcome can come only from the server's
  // answer.
  auto post = [&](const std::string& path) {
    return uicore::PreparedPost{base + path, uicore::support_report_body(id, version, "", text)};
  };
  EXPECT_EQ(uicore::send_support_report(post("/ok/api/feature-request.php"), id, version, "", run), std::nullopt);
  EXPECT_EQ(uicore::send_support_report(post("/created/api/feature-request.php"), id, version, "", run), std::nullopt);
  EXPECT_EQ(uicore::send_support_report(post("/string/api/feature-request.php"), id, version, "", run),
            "Server rejected the report (HTTP 200): The server did not acknowledge receipt. The local log is preserved.");
  // The line break inside the server's error text is dropped without a space, which joins the two
  // words.
  EXPECT_EQ(uicore::send_support_report(post("/fail/api/feature-request.php"), id, version, "", run),
            "Server rejected the report (HTTP 500): databaseunavailable The local log is preserved.");
  // Nothing listens on port 1: curl's own error, the log kept.
  const auto refused = uicore::send_support_report({"http://127.0.0.1:1/api/feature-request.php", post("").body}, id,
                                                   version, "", run);
  ASSERT_TRUE(refused);
  // Compares just the start, because the rest is curl's own wording and can differ between
  // versions.
  EXPECT_TRUE(refused->starts_with("Report delivery failed (curl 7).")) << *refused;

  // The update check: a GET with no body.
  uicore::SharedSettings s;
  s.update_base_url = base;
  // Works over plain http because the address is the literal loopback one; for another host the
  // arguments would limit curl to https.
  EXPECT_EQ(uicore::check_for_update(id, version, s, run), (uicore::UpdateResult{uicore::UpdateStatus::Available, "1.7.0"}));

  const auto reqs = requests_of(server);
  // Three feature requests, four reports and the update check make eight. The attempt on port 1
  // never reached this server.
  ASSERT_GE(reqs.size(), 8u);
  // The first request: exactly the confirmed bytes, valid JSON with the typed text.
  EXPECT_EQ(member(reqs[0], "method")->text, "POST");
  // The server records the body as hex, so control bytes and UTF-8 can be compared exactly.
  const std::string body = unhex(member(reqs[0], "body_hex")->text);
  EXPECT_EQ(body, ok.body);
  auto parsed = json::parse(body);
  ASSERT_TRUE(parsed) << body;
  // Decoding the JSON gives back the typed text, tab and 0x01 included, while the spaces around
  // the email are gone.
  EXPECT_EQ(member(*parsed, "request")->text, request);
  EXPECT_EQ(member(*parsed, "email")->text, "me@example.org");
  EXPECT_EQ(member(*member(reqs[0], "headers"), "Content-Type")->text, "application/json");
  EXPECT_EQ(member(*member(reqs[0], "headers"), "User-Agent")->text, "halvoren-rov-urirav/1.6.30");
  // Requests are recorded in order of arrival, so the update check, made last, is at the end.
  const auto& last = reqs.back();
  EXPECT_EQ(member(last, "method")->text, "GET");
  EXPECT_EQ(member(last, "path")->text, "/downloads/rov-urirav/halvoren-rov-urirav.txt");
  EXPECT_EQ(member(last, "body_hex")->text, "");
}

TEST(LoopbackDelivery, HttpsNeedsTheConfiguredCaAndNeverSkipsTheCheck) {
  if (!tools_present() || !fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "python3, curl or openssl missing";
  ht::TempDir tmp;
  ht::ScopedEnv roaming{"APPDATA", (tmp.path() / "roaming").string()};
  const fs::path key = tmp / "key.pem", cert = tmp / "cert.pem";
  platform::ProcessSpec gen;
  gen.program = "/usr/bin/openssl";
  // The host is an IP address, so the certificate must name it in subjectAltName for curl to
  // accept it. -nodes leaves the key without a passphrase, so the server can load it unattended.
  gen.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(),
              "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  auto made = platform::run_process(gen);
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_text : made.error().text);
  // With a certificate and key the same server speaks HTTPS.
  about::testing::LoopbackServer server(tmp.path(), HALVOREN_ABOUT_SERVER, {cert.string(), key.string()});
  ASSERT_GT(server.port, 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/ok/api/feature-request.php";
  const auto run = platform::real_curl_runner();
  const uicore::PreparedPost post{url, uicore::support_report_body("halvoren-rov-urirav", "1.6.30", "", "x")};
  // The certificate is self-signed, so it serves as its own CA file.
  EXPECT_EQ(uicore::send_support_report(post, "halvoren-rov-urirav", "1.6.30", cert.string(), run), std::nullopt);
  // Same address and body; the missing CA file is the one difference, so it alone explains the
  // failure.
  const auto without = uicore::send_support_report(post, "halvoren-rov-urirav", "1.6.30", "", run);
  ASSERT_TRUE(without) << "a certificate no CA vouches for is refused";
  // curl ends with 60 when it cannot verify the server's certificate. Loopback is excused from the
  // https limit, not from this check.
  EXPECT_TRUE(without->starts_with("Report delivery failed (curl 60).")) << *without;
}
