/*
 * Builds the JSON bodies and report texts for the support service and posts them through the
 * system curl. Both senders take a prepared address and body, start curl with the body on standard
 * input and block until it ends. The curl arguments make it print the HTTP status behind a marker
 * after the server's reply, and the matching reader finds that marker again, so arguments and
 * reader must change together. Feature requests return a plain yes or no and log the reason for a
 * failure; problem reports return a sentence to show, or nothing on success.
 */
#include "lib/uicore/support_delivery.hpp"

#include <fmt/format.h>

#include <charconv>

#include "lib/json/json.hpp"
#include "lib/platform/tool_paths.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/settings.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::uicore {

std::string json_escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += ch;
    }
  }
  return out;
}

std::string support_endpoint(const SharedSettings& settings) {
  if (settings.support_url.empty()) return {};
  // Works on a copy without its trailing slashes, so a base ending in "//" still joins the path
  // with a single slash.
  std::string out = settings.support_url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + "/api/feature-request.php";
}

namespace {
// Only the value is escaped, so the name must be a literal that needs no escaping.
std::string member(std::string_view name, std::string_view value) {
  return "\"" + std::string(name) + "\":\"" + json_escape_text(value) + "\"";
}
std::string four_members(std::string_view product_id, std::string_view version, std::string_view email,
                         std::string_view request) {
  return member("product", product_id) + "," + member("version", version) + "," +
         member("email", trim_unicode(email)) + "," + member("request", trim_unicode(request));
}
}  // namespace

std::string feature_request_body(std::string_view product_id, std::string_view version, std::string_view email,
                                 std::string_view request) {
  return "{" + four_members(product_id, version, email, request) + "}";
}

std::string support_report_body(std::string_view product_id, std::string_view version, std::string_view email,
                                std::string_view request) {
  // The report text is sent as given (its own lines are part of it).
  return "{" + member("product", product_id) + "," + member("version", version) + "," +
         member("email", trim_unicode(email)) + "," + member("request", request) + "," + member("kind", "crash") +
         "}";
}

// ---- Feature requests ----

std::vector<std::string> feature_request_args(std::string_view endpoint, std::string_view user_agent,
                                              std::string_view ca_file) {
  // The leading arguments come first and the address last. "@-" makes curl read the body from
  // standard input, and --data-binary sends it byte for byte, where plain -d would strip line
  // breaks. The -w text follows the reply directly, without a line break, which is what
  // feature_request_status expects.
  std::vector<std::string> a = platform::curl_leading_args(endpoint, ca_file);
  a.insert(a.end(), {"-sS", "--max-time", "30", "-X", "POST", "-H", "Content-Type: application/json", "-w",
                     "HTTP_STATUS:%{http_code}", "-A", std::string(user_agent), "--data-binary", "@-",
                     std::string(endpoint)});
  return a;
}

namespace {
// An unsigned decimal number with an optional leading '+', at most `max`.
std::optional<std::uint64_t> read_unsigned(std::string_view t, std::uint64_t max) {
  // "+200" reads as 200, while a lone "+" is left empty and refused by the next line.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so v never exceeds max before the next multiplication. With the
    // limits used here, at most 0xFFFFFFFF, ten times v plus nine stays far inside 64 bits.
    if (v > max) return std::nullopt;
  }
  return v;
}
}  // namespace

std::uint32_t feature_request_status(std::string_view out) {
  // Searched from the end, because the server's reply comes first and may itself contain the
  // marker.
  const auto at = out.rfind("HTTP_STATUS:");
  if (at == std::string_view::npos) return 0;
  // 12 is the length of "HTTP_STATUS:". For "{}HTTP_STATUS:204" the marker is at 2, and the text
  // from 14 on is "204".
  const std::string text = platform::sanitize_utf8(out.substr(at + 12));
  return static_cast<std::uint32_t>(read_unsigned(trim_unicode(text), 0xFFFFFFFFull).value_or(0));
}

namespace {
// The curl child of one POST: the body on standard input, a limit a little
// above curl's own --max-time.
platform::ProcessSpec post_spec(std::filesystem::path curl, std::vector<std::string> args, const std::string& body) {
  platform::ProcessSpec spec;
  spec.program = std::move(curl);
  spec.args = std::move(args);
  spec.stdin_data = body;
  // 40 seconds against curl's 30, so curl normally gives up first and can still report its own
  // error and status.
  spec.timeout = std::chrono::milliseconds(40000);
  return spec;
}
}  // namespace

Delivery send_feature_request(const PreparedPost& post, std::string_view product_id, std::string_view version,
                              std::string_view ca_file, const platform::CurlRunner& run) {
  // An empty address or a missing curl ends here without a log line; the lines below cover
  // failures from starting curl onwards.
  if (post.endpoint.empty()) return Delivery::NotDelivered;
  const auto curl = platform::curl_exe_path();
  if (!curl) return Delivery::NotDelivered;
  auto r = run(post_spec(*curl, feature_request_args(post.endpoint, platform::user_agent(product_id, version), ca_file),
                         post.body));
  if (!r) {
    append_ui_diagnostics("feature-request curl spawn failed: " + r.error().text);
    return Delivery::NotDelivered;
  }
  const std::uint32_t status = feature_request_status(r->stdout_text);
  // The HTTP status alone decides. Curl's exit code is used just for the log, and output without a
  // readable status counts as 0, thus as not delivered.
  if (status >= 200 && status <= 299) return Delivery::Delivered;
  const int code = r->signalled ? -1 : r->exit_code;
  // Logs the size of the body, not its content, so the examiner's text does not end up in the log
  // from here.
  append_ui_diagnostics(fmt::format("feature-request: exit=Some({}) http_status={} body_bytes={} stderr={}", code,
                                    status, post.body.size(),
                                    trim_unicode(platform::sanitize_utf8(r->stderr_text))));
  return Delivery::NotDelivered;
}

// ---- Problem reports ----

std::optional<std::string> report_size_refusal(std::string_view request) {
  // Counts the bytes of the raw request text, before JSON escaping makes it longer; exactly 262144
  // bytes still pass. send_support_report does not call this, so the limit holds where the caller
  // asks first.
  if (request.size() <= kReportRequestLimit) return std::nullopt;
  return std::string(
      translate("Report exceeds the 256 KiB upload limit. Use Save as to keep the full log for support."));
}

std::vector<std::string> support_report_args(std::string_view endpoint, std::string_view user_agent,
                                             std::string_view ca_file) {
  std::vector<std::string> a = platform::curl_leading_args(endpoint, ca_file);
  // No -X is needed, since --data-binary already makes the request a POST. The status marker
  // starts with a line break here, and parse_report_reply searches for it in that form.
  a.insert(a.end(), {"-sS", "--connect-timeout", "10", "--max-time", "30", "-H", "Content-Type: application/json",
                     "-A", std::string(user_agent), "--data-binary", "@-", "-w", "\nHTTP_STATUS:%{http_code}",
                     std::string(endpoint)});
  return a;
}

std::string clean_reply_text(std::string_view text) {
  // Sanitized before decoding, then handled as code points, so the cut cannot fall inside a
  // multi-byte character.
  const std::u32string cps = platform::utf8_to_utf32(platform::sanitize_utf8(text));
  std::u32string kept;
  for (char32_t c : cps) {
    // Line breaks and tabs are dropped too, not replaced by spaces: "a", line break, "b" becomes
    // "ab". The skip comes before the length test, so dropped characters do not use up the 400.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (kept.size() == 400) break;
    kept.push_back(c);
  }
  return platform::utf32_to_utf8(kept);
}

std::optional<std::string> parse_report_reply(bool exit_ok, int exit_code, std::string_view out,
                                              std::string_view err) {
  // When curl itself failed, its standard error explains more than a partial reply would, so the
  // output is not looked at.
  if (!exit_ok) {
    return translate_fill("Report delivery failed (curl {code}). {stderr} The local log is preserved; you can retry.",
                          {{"code", std::to_string(exit_code)}, {"stderr", clean_reply_text(err)}});
  }
  // Cleaned before the search, because sanitizing can change the length; the position found and
  // both cuts below refer to this same string.
  const std::string text = platform::sanitize_utf8(out);
  const auto at = text.rfind("\nHTTP_STATUS:");
  if (at == std::string::npos)
    return std::string(translate("Server returned no HTTP status. The local log is preserved."));
  const std::string body = text.substr(0, at);
  // 13 is the line break plus the 12 characters of the marker. A status that is not a number or is
  // above 65535 becomes 0 and is shown as HTTP 0.
  const auto status = read_unsigned(trim_unicode(std::string_view(text).substr(at + 13)), 65535).value_or(0);
  json::Value reply;
  if (auto v = json::parse(body)) reply = std::move(*v);
  // Both pointers refer into reply, which must stay alive and unchanged until the reason is built.
  // A body that is not a JSON object leaves them null, which leads to the general sentence about a
  // missing acknowledgement.
  const json::Value* success = nullptr;
  const json::Value* error = nullptr;
  if (reply.kind == json::Kind::Object) {
    // The loop runs to the end, so if the member list holds a name twice, the later one counts.
    for (const auto& [k, v] : reply.members) {
      if (k == "success") success = &v;
      if (k == "error") error = &v;
    }
  }
  // Status and content must both agree: a 200 with "success":"true" as a string, or with an HTML
  // page as body, is still reported as rejected.
  if (status >= 200 && status <= 299 && success && success->kind == json::Kind::Bool && success->boolean)
    return std::nullopt;
  const std::string reason = error && error->kind == json::Kind::String
                                 ? clean_reply_text(error->text)
                                 : std::string(translate("The server did not acknowledge receipt."));
  return translate_fill("Server rejected the report (HTTP {status}): {reason} The local log is preserved.",
                        {{"status", std::to_string(status)}, {"reason", reason}});
}

std::optional<std::string> send_support_report(const PreparedPost& post, std::string_view product_id,
                                               std::string_view version, std::string_view ca_file,
                                               const platform::CurlRunner& run) {
  if (post.endpoint.empty()) return std::string(translate("No address is set for this in settings.ini."));
  const auto curl = platform::curl_exe_path();
  if (!curl)
    return std::string(
        translate("Could not find the system curl executable. Use Copy or Save as to keep the report."));
  auto r = run(post_spec(*curl, support_report_args(post.endpoint, platform::user_agent(product_id, version), ca_file),
                         post.body));
  if (!r) {
    // The wording follows the stage that failed, because after a timeout the server may already
    // have received the report, while a failed start sent nothing.
    switch (r.error().kind) {
      case platform::ProcessErrorKind::PipeFailed:
        return translate_fill("Could not write report to curl: {e}", {{"e", r.error().text}});
      case platform::ProcessErrorKind::TimedOut:
        return translate_fill("Could not finish report delivery: {e}", {{"e", r.error().text}});
      default:
        return translate_fill("Could not start report delivery: {e}", {{"e", r.error().text}});
    }
  }
  // A child ended by a signal has no exit code of its own, so -1 is shown in its place.
  return parse_report_reply(r->success(), r->signalled ? -1 : r->exit_code, r->stdout_text, r->stderr_text);
}

// ---- Report texts ----

std::string none_if_blank(std::string_view text) {
  // The view points into the caller's text; the returned string is a copy and may outlive it.
  const std::string_view t = trim_unicode(text);
  return t.empty() ? std::string("(none)") : std::string(t);
}

std::string crash_report_text(std::string_view email, std::string_view note, std::string_view log_text) {
  // The blank line separates the two fields from the log, which is added untrimmed so its layout
  // survives.
  return "[CRASH_LOG]\noperator_email: " + none_if_blank(email) + "\noperator_note: " + none_if_blank(note) +
         "\n\n" + std::string(log_text) + "\n";
}

std::string unsupported_report_text(std::string_view file_name, std::uint64_t file_size,
                                    const std::optional<std::string>& detected_as, std::string_view parser_error,
                                    std::string_view note, std::string_view header_hex) {
  // A missing signature and an empty one both read "(unknown)". The hex text is inserted as given,
  // so keeping it to the 512 bytes named in the heading is up to the caller.
  return fmt::format(
      "[UNSUPPORTED_FILE_FORMAT]\nfilename: {}\nfile_size_bytes: {}\ndetected_signature: {}\nparser_error: {}\n"
      "operator_note: {}\nheader_hex_first_512:\n{}\n",
      file_name, file_size, detected_as && !detected_as->empty() ? *detected_as : std::string("(unknown)"),
      parser_error, none_if_blank(note), header_hex);
}

std::string raw_body_block(std::string_view raw_body_base64) {
  // The leading line break, after the one that ends the diagnostic, leaves a blank line before the
  // block.
  return fmt::format("\n[RAW_BODY_0x1009_BASE64 {} chars]\n{}\n", utf8_char_count(raw_body_base64),
                     raw_body_base64);
}

std::string diagnostic_report_text(std::string_view email, std::string_view diagnostic,
                                   const std::optional<std::string>& raw_body_base64, bool include_raw_body) {
  std::string out = "[BLANK_BODY_DIAGNOSTIC]\noperator_email: " + none_if_blank(email) + "\n\n" +
                    std::string(diagnostic) + "\n";
  // Both are needed: the flag without a body adds nothing, and a body without the flag is left out
  // of the report.
  if (include_raw_body && raw_body_base64) out += raw_body_block(*raw_body_base64);
  return out;
}

}  // namespace halvoren::uicore
