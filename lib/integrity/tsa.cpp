#include "lib/integrity/tsa.hpp"

#include <fmt/format.h>
#include <fstream>
#include <memory>
#include <openssl/err.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/process.hpp"
#include "lib/platform/quote.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"

namespace halvoren::integrity {
namespace fs = std::filesystem;

namespace {

const char* kind_name(TsaError::Kind k) {
  switch (k) {
    case TsaError::Kind::BuildRequest: return "BuildRequest";
    case TsaError::Kind::Network: return "Network";
    case TsaError::Kind::NonOk: return "NonOk";
    case TsaError::Kind::Empty: return "Empty";
    case TsaError::Kind::SaveFile: return "SaveFile";
    case TsaError::Kind::Rejected: return "Rejected";
    case TsaError::Kind::InvalidReply: return "InvalidReply";
  }
  return "";
}

std::unexpected<TsaError> fail(TsaError::Kind k, std::string text = {}) {
  return std::unexpected(TsaError{k, std::move(text), 0});
}

std::optional<fs::path> tool(const std::optional<fs::path>& override_path,
                             std::optional<fs::path> (*finder)()) {
  if (override_path) {
    if (platform::is_existing_file(*override_path)) return override_path;
    return std::nullopt;
  }
  return finder();
}

std::optional<std::vector<std::uint8_t>> read_bytes(const fs::path& p, std::string* err) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    if (err) *err = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), {});
  return out;
}

// Loopback http is allowed (a local authority); every other address must
// be https, which curl is also told to insist on.
bool is_loopback_http(const std::string& url) {
  for (const char* p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:",
                        "http://localhost/", "http://[::1]:", "http://[::1]/"}) {
    if (url.rfind(p, 0) == 0) return true;
  }
  return false;
}

struct TsReqFree {
  void operator()(TS_REQ* p) const { TS_REQ_free(p); }
};
struct TsRespFree {
  void operator()(TS_RESP* p) const { TS_RESP_free(p); }
};
struct VerifyCtxFree {
  void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
};

std::string openssl_errors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

std::string status_text(TS_STATUS_INFO* info) {
  long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
  static const char* kNames[] = {"granted", "grantedWithMods", "rejection", "waiting",
                                 "revocationWarning", "revocationNotification"};
  std::string out = status >= 0 && status < 6 ? kNames[status] : fmt::format("status {}", status);
  const STACK_OF(ASN1_UTF8STRING)* texts = TS_STATUS_INFO_get0_text(info);
  for (int i = 0; texts != nullptr && i < sk_ASN1_UTF8STRING_num(texts); ++i) {
    const ASN1_UTF8STRING* t = sk_ASN1_UTF8STRING_value(texts, i);
    out += ": ";
    out += platform::sanitize_utf8(std::string_view(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
        static_cast<std::size_t>(ASN1_STRING_length(t))));
  }
  return out;
}

}  // namespace

std::string TsaError::display() const {
  std::string out = kind_name(kind);
  switch (kind) {
    case Kind::Empty:
      if (!text.empty()) return text;
      break;
    case Kind::NonOk:
      // With curl's words: the address and the reason alone.
      if (!text.empty()) return text;
      out += fmt::format("({})", code);
      break;
    case Kind::Network:
    case Kind::SaveFile:
    case Kind::Rejected:
    case Kind::InvalidReply: {
      out += "(" + platform::quoted_for_message(text) + ")";
      break;
    }
    default:
      break;
  }
  return out;
}

std::expected<void, TsaError> check_timestamp_reply(std::span<const std::uint8_t> reply,
                                                    std::span<const std::uint8_t> request,
                                                    std::span<const std::uint8_t> digest,
                                                    const std::optional<fs::path>& ca_file) {
  if (reply.empty() || reply[0] != 0x30) return fail(TsaError::Kind::Empty);
  const unsigned char* rp = reply.data();
  std::unique_ptr<TS_RESP, TsRespFree> resp(d2i_TS_RESP(nullptr, &rp, static_cast<long>(reply.size())));
  if (!resp) return fail(TsaError::Kind::InvalidReply, "the reply is not a time-stamp response");
  const unsigned char* qp = request.data();
  std::unique_ptr<TS_REQ, TsReqFree> req(d2i_TS_REQ(nullptr, &qp, static_cast<long>(request.size())));
  if (!req) return fail(TsaError::Kind::InvalidReply, "the request could not be read back");

  TS_STATUS_INFO* info = TS_RESP_get_status_info(resp.get());
  long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info));
  if (status != 0 && status != 1) return fail(TsaError::Kind::Rejected, status_text(info));
  TS_TST_INFO* tst = TS_RESP_get_tst_info(resp.get());
  if (tst == nullptr) return fail(TsaError::Kind::InvalidReply, "the reply holds no time-stamp token");
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst);
  const X509_ALGOR* algo = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algo);
  ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
  if (OBJ_obj2nid(oid) != NID_sha256 || hashed == nullptr ||
      static_cast<std::size_t>(ASN1_STRING_length(hashed)) != digest.size() ||
      !std::equal(digest.begin(), digest.end(), ASN1_STRING_get0_data(hashed))) {
    return fail(TsaError::Kind::InvalidReply, "the message imprint does not match the data sent");
  }
  const ASN1_INTEGER* sent = TS_REQ_get_nonce(req.get());
  const ASN1_INTEGER* got = TS_TST_INFO_get_nonce(tst);
  if (sent == nullptr || got == nullptr || ASN1_INTEGER_cmp(sent, got) != 0) {
    return fail(TsaError::Kind::InvalidReply, "the nonce does not match the request");
  }
  if (ca_file) {
    std::unique_ptr<TS_VERIFY_CTX, VerifyCtxFree> ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
    X509_STORE* store = X509_STORE_new();
    if (!ctx || store == nullptr || X509_STORE_load_file(store, ca_file->c_str()) != 1) {
      X509_STORE_free(store);
      return fail(TsaError::Kind::InvalidReply, "the CA file could not be loaded");
    }
    TS_VERIFY_CTX_set_store(ctx.get(), store);  // the context owns it now
    if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1) {
      return fail(TsaError::Kind::InvalidReply, "signature check failed: " + openssl_errors());
    }
  }
  return {};
}

namespace {

// One request for a SHA-256 digest given as 64 hexadecimal digits: openssl
// builds the query from the digest alone (`-digest`), curl sends it, and the
// reply is checked against the query and the digest.
std::expected<TsaResult, TsaError> request_for_digest(const std::string& digest_hex, const std::string& tsa_url,
                                                      const TsaOptions& options, std::chrono::milliseconds curl_slack) {
  auto openssl = tool(options.openssl, &platform::find_openssl_exe);
  if (!openssl) return fail(TsaError::Kind::BuildRequest);
  if (!is_loopback_http(tsa_url) && tsa_url.rfind("https://", 0) != 0) {
    return fail(TsaError::Kind::Network, "the time-stamp address must be an https address");
  }
  auto dir = platform::make_private_temp_dir("halvoren-tsa-");
  if (!dir) return fail(TsaError::Kind::BuildRequest);
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{*dir};
  const fs::path query = *dir / "request.tsq";
  const fs::path reply = *dir / "reply.tsr";

  auto q = platform::run_process({*openssl,
                                  {"ts", "-query", "-digest", digest_hex, "-sha256", "-cert", "-out", query.string()},
                                  std::nullopt, true, true, std::chrono::milliseconds(60000), std::nullopt, {}});
  if (!q || !q->success() || !platform::is_existing_file(query)) {
    return fail(TsaError::Kind::BuildRequest);
  }
  auto query_bytes = read_bytes(query, nullptr);
  if (!query_bytes || query_bytes->empty()) return fail(TsaError::Kind::BuildRequest);

  auto curl = tool(options.curl, &platform::curl_exe_path);
  if (!curl) return fail(TsaError::Kind::Network, "curl not found at any known absolute path");
  std::vector<std::string> args{"-sS", "--max-time", std::to_string(options.transfer_limit.count()),
                                "--max-filesize", std::to_string(kTsaReplyLimit)};
  if (!is_loopback_http(tsa_url)) {
    args.insert(args.end(), {"--proto", "=https"});
  }
  args.insert(args.end(), {"-H", "Content-Type: application/timestamp-query", "--data-binary",
                           "@-", "-o", platform::sanitize_utf8(reply.string()), "--url", tsa_url});
  auto c = platform::run_process({*curl, args,
                                  std::string(query_bytes->begin(), query_bytes->end()), true, true,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(options.transfer_limit) + curl_slack,
                                  std::nullopt, {}});
  if (!c) return fail(TsaError::Kind::Network, "curl spawn failed: " + c.error().text);
  if (!c->success()) {
    TsaError e{TsaError::Kind::NonOk, {}, static_cast<std::uint32_t>(c->signalled ? 128 + c->signal : c->exit_code)};
    // The address and curl's own words: "curl: (7) Failed to connect ..."
    // loses its prefix, and exit 7 (no connection) says so first.
    std::string said = platform::sanitize_utf8(c->stderr_text);
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
    if (const auto nl = said.rfind('\n'); nl != std::string::npos) said = said.substr(nl + 1);
    if (said.starts_with("curl: ")) said = said.substr(6);
    if (said.starts_with("(")) {
      if (const auto close = said.find(") "); close != std::string::npos) said = said.substr(close + 2);
    }
    if (said.empty()) said = fmt::format("curl exited with code {}", e.code);
    e.text = e.code == 7 ? fmt::format("could not connect to {}: {}", tsa_url, said)
                         : fmt::format("the request to {} failed: {}", tsa_url, said);
    return std::unexpected(e);
  }
  std::string err;
  auto reply_bytes = read_bytes(reply, &err);
  if (!reply_bytes) return fail(TsaError::Kind::Network, "could not read response: " + err);
  // An answer that is no time-stamp response is said with the address and
  // what came back.
  auto not_a_response = [&] {
    return fail(TsaError::Kind::Empty,
                reply_bytes->empty()
                    ? fmt::format("{} answered with nothing", tsa_url)
                    : fmt::format("{} answered with {} bytes that are not a time-stamp response", tsa_url,
                                  reply_bytes->size()));
  };
  if (reply_bytes->size() > kTsaReplyLimit) return not_a_response();

  std::vector<std::uint8_t> digest;
  for (std::size_t i = 0; i + 1 < digest_hex.size(); i += 2) {
    digest.push_back(static_cast<std::uint8_t>(std::stoi(digest_hex.substr(i, 2), nullptr, 16)));
  }
  if (auto ok = check_timestamp_reply(*reply_bytes, *query_bytes, digest, options.ca_file); !ok) {
    if (ok.error().kind == TsaError::Kind::Empty && ok.error().text.empty()) return not_a_response();
    return std::unexpected(ok.error());
  }
  return TsaResult{std::move(*reply_bytes), tsa_url, digest_hex};
}

}  // namespace

std::expected<void, std::string> timestamp_token_matches(std::span<const std::uint8_t> token,
                                                         std::span<const std::uint8_t> digest) {
  const unsigned char* rp = token.data();
  std::unique_ptr<TS_RESP, TsRespFree> resp(
      token.empty() ? nullptr : d2i_TS_RESP(nullptr, &rp, static_cast<long>(token.size())));
  if (!resp) return std::unexpected(std::string("the token is not a time-stamp response"));
  long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get())));
  if (status != 0 && status != 1) return std::unexpected(std::string("the token grants no time stamp"));
  TS_TST_INFO* tst = TS_RESP_get_tst_info(resp.get());
  if (tst == nullptr) return std::unexpected(std::string("the token holds no time-stamp information"));
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(tst);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
  ASN1_OCTET_STRING* hashed = TS_MSG_IMPRINT_get_msg(imprint);
  if (OBJ_obj2nid(oid) != NID_sha256 || hashed == nullptr ||
      static_cast<std::size_t>(ASN1_STRING_length(hashed)) != digest.size() ||
      !std::equal(digest.begin(), digest.end(), ASN1_STRING_get0_data(hashed))) {
    return std::unexpected(std::string("the token time-stamps other data"));
  }
  return {};
}

std::expected<TsaResult, TsaError> request_rfc3161_timestamp(const fs::path& data_file,
                                                             const std::string& tsa_url,
                                                             const TsaOptions& options) {
  auto openssl = tool(options.openssl, &platform::find_openssl_exe);
  if (!openssl) return fail(TsaError::Kind::BuildRequest);
  {
    auto v = platform::run_process({*openssl, {"version"}, std::nullopt, true, true,
                                    std::chrono::milliseconds(10000), std::nullopt, {}});
    if (!v || !v->success()) return fail(TsaError::Kind::BuildRequest);
  }
  auto data_hash = sha256_file_hex(data_file);
  if (!data_hash) {
    return fail(TsaError::Kind::SaveFile, "could not hash data file: " + data_hash.error().message());
  }
  return request_for_digest(*data_hash, tsa_url, options, std::chrono::seconds(5));
}

std::expected<TsaResult, TsaError> request_rfc3161_digest_timestamp(std::string_view digest_hex,
                                                                    const std::string& tsa_url,
                                                                    const TsaOptions& options) {
  if (digest_hex.size() != 64 || digest_hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return fail(TsaError::Kind::BuildRequest);
  }
  return request_for_digest(std::string(digest_hex), tsa_url, options, std::chrono::seconds(1));
}

std::expected<void, TsaError> save_timestamp_token(const fs::path& token_path,
                                                   std::span<const std::uint8_t> token) {
  const fs::path parent = token_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(TsaError::Kind::SaveFile, "could not create parent dir: " + ec.message());
  }
  auto w = platform::write_file_atomic(
      token_path, std::string_view(reinterpret_cast<const char*>(token.data()), token.size()));
  if (!w) return fail(TsaError::Kind::SaveFile, "could not write token: " + w.error());
  return {};
}

}  // namespace halvoren::integrity
