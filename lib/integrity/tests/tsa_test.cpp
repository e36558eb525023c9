#include "lib/integrity/tsa.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "local_tsa.hpp"

namespace halvoren::integrity {
namespace {
namespace fs = std::filesystem;
using testing_tsa::LocalTsa;
using testing_tsa::Mode;

bool folder_empty(const fs::path& p) { return fs::is_empty(p); }

class Tsa : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    testing::write_file_bytes(data_, std::vector<std::uint8_t>{'F', 'r', 'o', 'm', ' ', 'a', '\n'});
    if (!platform::find_openssl_exe() || !platform::curl_exe_path()) {
      GTEST_SKIP() << "openssl or curl is not installed";
    }
  }
  testing::TempDir dir_;
  fs::path tmp_ = dir_ / "tmp";
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  fs::path data_ = dir_ / "export.mbox";
};

TEST(TsaError, TextForms) {
  EXPECT_EQ((TsaError{TsaError::Kind::BuildRequest, "", 0}.display()), "BuildRequest");
  EXPECT_EQ((TsaError{TsaError::Kind::NonOk, "", 28}.display()), "NonOk(28)");
  EXPECT_EQ((TsaError{TsaError::Kind::Empty, "", 0}.display()), "Empty");
  EXPECT_EQ((TsaError{TsaError::Kind::Network, std::string("a\"b\\c\nd\te\0f\x01", 12), 0}.display()),
            "Network(\"a\\\"b\\\\c\\nd\\te\\0f\\u{1}\")");
}

TEST_F(Tsa, RealRequestIsGrantedCheckedAndLeavesNoTemporaryFiles) {
  LocalTsa tsa(dir_ / "authority", Mode::Grant);
  ASSERT_TRUE(tsa.ready()) << tsa.setup_error();
  TsaOptions opts;
  opts.ca_file = tsa.ca_file();
  auto r = request_rfc3161_timestamp(data_, tsa.url(), opts);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->tsa_url, tsa.url());
  EXPECT_EQ(r->data_sha256, *sha256_file_hex(data_));
  ASSERT_FALSE(r->token.empty());
  EXPECT_EQ(r->token[0], 0x30);
  EXPECT_TRUE(folder_empty(tmp_));

  // The saved token verifies with the openssl program over the data file.
  const fs::path token = dir_ / "out" / "export.mbox.tsr";
  ASSERT_TRUE(save_timestamp_token(token, r->token).has_value());
  EXPECT_EQ(testing::read_file_bytes(token), r->token);
  auto v = platform::run_process({*platform::find_openssl_exe(),
                                  {"ts", "-verify", "-data", data_.string(), "-in", token.string(),
                                   "-CAfile", tsa.ca_file().string()},
                                  std::nullopt, true, true, std::chrono::milliseconds(30000),
                                  std::nullopt, {}});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->success()) << v->stdout_text << v->stderr_text;
}

TEST_F(Tsa, RefusalIsAFailure) {
  LocalTsa tsa(dir_ / "authority", Mode::Reject);
  ASSERT_TRUE(tsa.ready()) << tsa.setup_error();
  auto r = request_rfc3161_timestamp(data_, tsa.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TsaError::Kind::Rejected) << r.error().display();
  EXPECT_EQ(r.error().text.rfind("rejection", 0), 0u) << r.error().text;
  EXPECT_TRUE(folder_empty(tmp_));
}

TEST_F(Tsa, ReplyToAnotherRequestIsRefused) {
  LocalTsa tsa(dir_ / "authority", Mode::OtherData);
  ASSERT_TRUE(tsa.ready()) << tsa.setup_error();
  auto r = request_rfc3161_timestamp(data_, tsa.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TsaError::Kind::InvalidReply);
  EXPECT_EQ(r.error().text, "the message imprint does not match the data sent");
}

TEST_F(Tsa, ErrorPageIsEmpty) {
  LocalTsa tsa(dir_ / "authority", Mode::Html);
  ASSERT_TRUE(tsa.ready()) << tsa.setup_error();
  auto r = request_rfc3161_timestamp(data_, tsa.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TsaError::Kind::Empty);
  // In words: the address and what came back.
  EXPECT_TRUE(r.error().display().starts_with(tsa.url() + " answered with ")) << r.error().display();
  EXPECT_TRUE(r.error().display().ends_with(" bytes that are not a time-stamp response")) << r.error().display();
  EXPECT_TRUE(folder_empty(tmp_));
}

TEST_F(Tsa, MissingToolsAndData) {
  TsaOptions no_openssl;
  no_openssl.openssl = dir_ / "no-openssl";
  auto a = request_rfc3161_timestamp(dir_ / "absent", "https://tsa.example/", no_openssl);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, TsaError::Kind::BuildRequest);
  EXPECT_TRUE(folder_empty(tmp_));

  auto b = request_rfc3161_timestamp(dir_ / "absent", "https://tsa.example/");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, TsaError::Kind::SaveFile);
  EXPECT_EQ(b.error().text.rfind("could not hash data file: ", 0), 0u);

  TsaOptions no_curl;
  no_curl.curl = dir_ / "no-curl";
  auto c = request_rfc3161_timestamp(data_, "https://tsa.example/", no_curl);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, TsaError::Kind::Network);
  EXPECT_EQ(c.error().text, "curl not found at any known absolute path");
  EXPECT_TRUE(folder_empty(tmp_));

  auto d = request_rfc3161_timestamp(data_, "http://tsa.example/");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, TsaError::Kind::Network);
}

TEST_F(Tsa, NonZeroCurlExitIsNonOk) {
  // Nothing listens on this loopback port: curl exits with 7.
  auto r = request_rfc3161_timestamp(data_, "http://127.0.0.1:9/tsa");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TsaError::Kind::NonOk);
  EXPECT_EQ(r.error().code, 7u);
  // Said in words: the address and why, never a bare code.
  EXPECT_TRUE(r.error().display().starts_with("could not connect to http://127.0.0.1:9/tsa: ")) << r.error().display();
  EXPECT_EQ(r.error().display().find("NonOk"), std::string::npos) << r.error().display();
  EXPECT_NE(r.error().display().find("127.0.0.1"), std::string::npos) << r.error().display();
  EXPECT_TRUE(folder_empty(tmp_));
}

}  // namespace
}  // namespace halvoren::integrity
