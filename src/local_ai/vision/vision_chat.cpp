#include "src/local_ai/vision/vision_chat.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/integrity/crypto.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "src/local_ai/vision/loopback_http.hpp"
#include "src/local_ai/vision/vision_engine.hpp"

namespace halvoren::local_ai {

namespace {

using Json = nlohmann::ordered_json;

VisionError failed(std::string text) { return {VisionErrorKind::FailedToAnswer, std::move(text), {}}; }

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters alone.
// One byte stays one byte, which find_headers relies on for its offsets.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Returns a copy, so the result may outlive the string it was cut from.
std::string trimmed(std::string_view s) { return std::string(uicore::trim_unicode(s)); }

// A fence line: three backticks after leading white space, and nothing but
// letters and digits after them once trimmed.
bool fence_line(std::string_view line) {
  std::string_view s = uicore::trim_start_unicode(line);
  if (!s.starts_with("```")) return false;
  while (!s.empty() && std::isalnum(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // "```json" loses its letters and matches; "```a b" stops at the space, keeps the "a" and does
  // not.
  return uicore::trim_unicode(s) == "```";
}

// Cleans the text between two labels. The opening marks of the next label, such as ** or a quote,
// end up at the end of this section, so they are stripped there: " a sign. **" becomes "a sign.".
// Marks at the start are left in place.
std::string clean_section(std::string_view value) {
  std::string_view v = uicore::trim_unicode(value);
  while (!v.empty() && std::string_view("[\"*'(,\n\r ").find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  v = uicore::trim_unicode(v);
  std::vector<std::string_view> kept;
  for (std::size_t at = 0; at < v.size();) {
    // Without a further line feed this is the end of the text, and `at` then moves past it and
    // ends the loop.
    const std::size_t lf = std::min(v.find('\n', at), v.size());
    std::string_view line = v.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fence_line(line)) kept.push_back(line);
    at = lf + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? "\n" : "") + std::string(kept[i]);
  // Trimmed again because dropping a fence line can leave blank lines at either end.
  return trimmed(out);
}

// Byte offsets into the stripped answer. `start` closes the section before, `end` opens this
// label's own, and `ocr` chooses the list it goes to.
struct Header {
  std::size_t start, end;  // the label word's start, the end after the colon
  bool ocr;
};

// Appends every place where `label` is followed by a colon. `label` must be in lower case, as it
// is looked up in a lowered copy. There is no check for a word boundary, so "context:" matches
// "text". Results are in order for one label only; the caller sorts after the second.
void find_headers(std::string_view s, std::string_view label, bool ocr, std::vector<Header>& out) {
  std::string low(s);
  for (char& c : low) c = lower(c);
  std::size_t at = 0;
  while ((at = low.find(label, at)) != std::string::npos) {
    // Closing marks may stand between the word and the colon, as in "description": or **Text**:,
    // and are skipped.
    std::size_t p = at + label.size();
    while (p < s.size() && std::string_view("\"')*]").find(s[p]) != std::string_view::npos) ++p;
    if (p < s.size() && s[p] == ':') {
      out.push_back({at, p + 1, ocr});
      at = p + 1;
    } else {
      // The word was used in running text, so the search goes on behind it.
      at += label.size();
    }
  }
}

}  // namespace

std::string vision_request_body(std::span<const std::uint8_t> jpeg, std::string_view prompt, std::uint32_t max_tokens) {
  Json image = {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64," + integrity::base64_encode(jpeg)}}}};
  Json text = {{"type", "text"}, {"text", std::string(prompt)}};
  Json message = {{"role", "user"}, {"content", Json::array({image, text})}};
  // ordered_json writes keys in the order they are set, so moving these lines changes the bytes
  // sent.
  Json body = Json::object();
  body["messages"] = Json::array({message});
  body["temperature"] = 0;
  body["repeat_penalty"] = 1.12;
  body["repeat_last_n"] = 128;
  body["frequency_penalty"] = 0.25;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  // Invalid UTF-8 in the prompt is written as the replacement character; with the default handler,
  // dump would throw. The -1 keeps the body on one line.
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::uint16_t, std::string> loopback_base_url_port(std::string_view url) {
  if (url.size() < 7 || !url.starts_with("http://")) return std::unexpected(std::string("only the plain http scheme on loopback is supported"));
  std::string_view rest = url.substr(7);
  // Drops one slash only; whatever slash is left is refused by the next check.
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/@") != std::string_view::npos) return std::unexpected(std::string("a base URL must be host and port only"));
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::string("a port is required"));
  // Compared as text, with no name lookup, so other spellings of the loopback address are refused
  // too.
  if (rest.substr(0, colon) != "127.0.0.1") return std::unexpected(std::string("only the literal loopback address 127.0.0.1 is permitted"));
  std::string_view port = rest.substr(colon + 1);
  if (port.starts_with('+')) port.remove_prefix(1);
  std::uint32_t v = 0;
  bool ok = !port.empty();
  for (char c : port) {
    // Testing v before the next digit is added keeps it at 655359 or less, so a long run of digits
    // cannot wrap round to a valid port. 70000 gets through the loop and is caught by the range
    // check below.
    if (c < '0' || c > '9' || v > 65535) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (!ok || v == 0 || v > 65535) return std::unexpected(std::string("the port is not a usable number"));
  return static_cast<std::uint16_t>(v);
}

std::expected<VisionResult, VisionError> vision_chat_request(std::string_view base_url, std::span<const std::uint8_t> jpeg,
                                                             std::string_view prompt, std::uint32_t max_tokens) {
  if (jpeg.empty()) return std::unexpected(failed("there were no image bytes to send"));
  std::string body;
  // Building the body can throw; the exception becomes a VisionError here like the other failures.
  try {
    body = vision_request_body(jpeg, prompt, max_tokens);
  } catch (const std::exception& e) {
    return std::unexpected(failed(std::string("could not encode the request: ") + e.what()));
  }
  auto port = loopback_base_url_port(base_url);
  if (!port)
    return std::unexpected(failed(fmt::format(
        "refusing to connect to {}: {}. This build only ever connects to 127.0.0.1, to the vision engine it started itself.",
        base_url, port.error())));
  const VisionTimeouts& t = vision_timeouts();
  auto stream = LoopbackStream::connect(*port, t.chat_connect);
  // Time-outs are set only on a live connection. When connecting failed this holds an empty
  // success, and the message below takes the connect error.
  std::expected<void, std::string> timeouts = stream ? stream->set_timeouts(t.read, t.write) : std::expected<void, std::string>{};
  if (!stream || !timeouts)
    return std::unexpected(failed(
        fmt::format("could not reach the engine on 127.0.0.1:{}: {}", *port, !stream ? stream.error() : timeouts.error())));
  // "Connection: close" is needed because read_reply_bytes reads until the engine closes its side;
  // on a connection kept open it would wait for the time-out. The length counts bytes of the body,
  // not characters.
  const std::string head = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n",
      *port, body.size());
  if (auto w = stream->write_all(head); !w) return std::unexpected(failed("sending the request failed: " + w.error()));
  if (auto w = stream->write_all(body); !w) return std::unexpected(failed("sending the request failed: " + w.error()));
  // The last argument serves the message only: 300000 ms is shown as 300s.
  auto bytes = read_reply_bytes(*stream, static_cast<std::uint64_t>(t.read.count() / 1000));
  // Passed on unchanged, not through failed(), so that TimedOut stays distinct from
  // FailedToAnswer.
  if (!bytes) return std::unexpected(bytes.error());
  auto reply = read_http_reply(*bytes);
  if (!reply) return std::unexpected(failed(reply.error()));
  const std::string text =
      platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(reply->body.data()), reply->body.size()));
  // Checked before the JSON is parsed, since an error reply may hold plain text. At most 400 bytes
  // of it are quoted.
  if (reply->status != 200)
    return std::unexpected(failed(fmt::format("the engine answered HTTP {}: {}", reply->status,
                                              text.substr(0, uicore::utf8_prefix_bytes(text, 400)))));
  Json json;
  try {
    json = Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(failed(std::string("the engine's reply was not valid JSON: ") + e.what()));
  }
  // Points into `json`, which must stay alive until the content has been copied out below.
  const Json* content = nullptr;
  if (json.is_object() && json.contains("choices") && json["choices"].is_array() && !json["choices"].empty()) {
    const Json& first = json["choices"][0];
    // Each level is checked before it is indexed: on a const object, operator[] with a missing key
    // is undefined behaviour.
    if (first.is_object() && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content"))
      content = &first["message"]["content"];
  }
  if (!content || !content->is_string())
    return std::unexpected(failed("the engine's reply had no message content where one was expected"));
  return parse_vision_reply(content->get<std::string>());
}

// Takes the content of a fenced answer; an answer that does not open with a fence is only trimmed.
// The rest of the opening line, such as "json", goes with the fence, so a fence with no line feed
// after it gives an empty string.
std::string strip_code_fences(std::string_view text) {
  std::string_view t = uicore::trim_unicode(text);
  if (!t.starts_with("```")) return std::string(t);
  t.remove_prefix(3);
  const std::size_t lf = t.find('\n');
  if (lf == std::string_view::npos) return {};
  t.remove_prefix(lf + 1);
  // Cuts at the last fence, which drops remarks after it. If the closing fence is missing,
  // everything up to the end is kept.
  if (const std::size_t last = t.rfind("```"); last != std::string_view::npos) t = t.substr(0, last);
  return trimmed(t);
}

// The first key that matches, ignoring ASCII case, decides alone. A string comes back as it is,
// and an array as its strings joined by spaces, so ["STOP", 5, "here"] gives "STOP here". An empty
// string still counts as found; nullopt means no such key or a value of another type.
std::optional<std::string> reply_text_field(const nlohmann::ordered_json& object, std::string_view name) {
  if (!object.is_object()) return std::nullopt;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!equal_ignoring_ascii_case(it.key(), name)) continue;
    const auto& v = it.value();
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
      std::string out;
      bool first = true;
      for (const auto& e : v)
        if (e.is_string()) {
          out += (first ? "" : " ") + e.get<std::string>();
          first = false;
        }
      return out;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string join_distinct_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& raw : texts) {
    const std::string t = trimmed(raw);
    if (t.empty() || equal_ignoring_ascii_case(t, "none") || equal_ignoring_ascii_case(t, "none.")) continue;
    // Compares with all kept texts, not just the last one, and the first spelling wins.
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return equal_ignoring_ascii_case(k, t); }))
      continue;
    kept.push_back(t);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? " " : "") + kept[i];
  return out;
}

VisionResult parse_vision_reply(std::string_view answer) {
  const std::string s = strip_code_fences(answer);
  // A JSON object somewhere in it.
  const std::size_t open = s.find('{'), close = s.rfind('}');
  // From the first opening to the last closing brace, so prose around the object does no harm. The
  // `false` makes bad JSON come back as discarded instead of throwing.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    Json object = Json::parse(s.substr(open, close - open + 1), nullptr, false);
    if (!object.is_discarded() && object.is_object()) {
      std::optional<std::string> ocr = reply_text_field(object, "text");
      // Tried only when the name before gave nothing usable; an empty "text" already settles it.
      if (!ocr) ocr = reply_text_field(object, "ocr");
      if (!ocr) ocr = reply_text_field(object, "ocr_text");
      std::optional<std::string> description = reply_text_field(object, "description");
      if (!description) description = reply_text_field(object, "caption");
      if (ocr || description)
        return {join_distinct_texts({description.value_or("")}), join_distinct_texts({ocr.value_or("")})};
    }
  }
  // Labelled sections.
  std::vector<Header> headers;
  find_headers(s, "text", true, headers);
  find_headers(s, "description", false, headers);
  // The two searches ran one label after the other, and section ends are taken from the next
  // header, so the list must be in text order.
  std::sort(headers.begin(), headers.end(), [](const Header& a, const Header& b) { return a.start < b.start; });
  if (headers.empty()) return {join_distinct_texts({s}), ""};
  std::vector<std::string> descriptions, ocr;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::size_t end = i + 1 < headers.size() ? headers[i + 1].start : s.size();
    // A label with nothing behind it, such as "Text:" at the very end, adds no section.
    if (end <= headers[i].end) continue;
    (headers[i].ocr ? ocr : descriptions).push_back(clean_section(std::string_view(s).substr(headers[i].end, end - headers[i].end)));
  }
  return {join_distinct_texts(descriptions), join_distinct_texts(ocr)};
}

}  // namespace halvoren::local_ai
