#pragma once
// One question to the running vision engine about one JPEG picture: a
// chat-completion request on a fresh loopback connection (only ever
// "http://127.0.0.1:{port}"), its reply read whole, the answer text taken
// from choices[0].message.content and read, however the model wrote it (a
// JSON object, one in a code fence, two labelled sections, or prose), as
// a description and the text read in the picture.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/local_ai/vision/vision_error.hpp"

namespace halvoren::local_ai {

struct VisionResult {
  std::string description;
  std::string ocr_text;
  bool operator==(const VisionResult&) const = default;
};

// The request body: compact JSON, its members in the engine's order.
std::string vision_request_body(std::span<const std::uint8_t> jpeg, std::string_view prompt, std::uint32_t max_tokens);
// The port of a base URL, or the reason it is refused.
std::expected<std::uint16_t, std::string> loopback_base_url_port(std::string_view base_url);

std::expected<VisionResult, VisionError> vision_chat_request(std::string_view base_url, std::span<const std::uint8_t> jpeg,
                                                             std::string_view prompt, std::uint32_t max_tokens);

VisionResult parse_vision_reply(std::string_view answer);
std::string strip_code_fences(std::string_view text);
std::optional<std::string> reply_text_field(const nlohmann::ordered_json& object, std::string_view name);
std::string join_distinct_texts(const std::vector<std::string>& texts);

}  // namespace halvoren::local_ai
