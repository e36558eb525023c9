#pragma once
// Pictures and video frames described by the running vision engine: the
// picture shrunk to at most 1,024 pixels a side (never enlarged) as one
// JPEG, a video cut into frames at least 2 s apart, each asked about in
// turn (the first failure fails the whole video and keeps nothing), and the
// texts stored for them. Staged copies and outputs live in a private folder
// of the call, removed on every path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/local_ai/vision/vision_chat.hpp"
#include "src/local_ai/vision/vision_engine.hpp"

namespace halvoren::local_ai {

// The two instructions (plain ASCII, three lines each, no final line feed).
inline constexpr std::string_view kImagePrompt =
    "You are describing an image attached to an email, for a forensic search index. State ONLY what "
    "you can actually see or read. Respond in exactly two labelled sections and nothing else. Write "
    "BOTH sections. Do not wrap either section in code fences.\n"
    "DESCRIPTION: describe what is plainly visible - the scene, setting, notable objects, products, "
    "people, colours, and actions. Write this section even when the image is mostly text: say what "
    "the picture SHOWS, not only what it says. Do NOT name or guess any proper noun you cannot "
    "literally read in the image: no invented names of places, buildings, businesses, streets, "
    "brands, people, or events, and no invented dates, years, or addresses. When you cannot read a "
    "name, describe the thing generically (for example 'a storefront', 'an office corridor'). Never "
    "invent details to sound specific.\n"
    "TEXT: transcribe the text that is clearly legible in the image, verbatim - words, numbers, "
    "names, handles, timestamps, labels, amounts. Transcribe only what you can actually read; never "
    "complete, correct, or guess unclear or partial text. If there is no legible text, write: none";
inline constexpr std::string_view kFramePrompt =
    "You are labelling one frame of a video attached to an email, for a forensic search index. State "
    "ONLY what you can actually see or read. Respond in exactly two labelled sections and nothing "
    "else.\n"
    "TEXT: any text clearly legible in the frame, verbatim. Never complete, correct, or guess "
    "unclear text. If there is none, write: none\n"
    "DESCRIPTION: ONE short sentence - who or what is visible and what is happening. Do NOT name or "
    "guess any proper noun you cannot literally read in the frame: no invented names of places, "
    "businesses, brands, people, or events, and no invented dates. Describe unnamed things "
    "generically. Never invent details to sound specific.";

inline constexpr std::uint32_t kImageAnswerTokens = 2500;
inline constexpr std::uint32_t kFrameAnswerTokens = 400;
inline constexpr std::uint32_t kVideoFrames = 300;

std::expected<std::vector<std::uint8_t>, media::MediaConvertError> prepare_vision_image(
    const std::filesystem::path& ffmpeg, std::span<const std::uint8_t> bytes, std::string_view filename,
    const platform::CancelFlag* cancel = nullptr);
std::expected<VisionResult, VisionError> describe_image(const VisionEngine& engine, const std::filesystem::path& ffmpeg,
                                                        std::span<const std::uint8_t> bytes, std::string_view filename,
                                                        const platform::CancelFlag* cancel = nullptr);
std::expected<std::vector<VisionResult>, VisionError> describe_video_frames(
    const VisionEngine& engine, const std::filesystem::path& ffmpeg, std::span<const std::uint8_t> bytes,
    std::string_view filename, std::uint32_t max_frames, const platform::CancelFlag* cancel = nullptr);

// "description\nocr", either alone, or empty.
std::string join_vision_texts(const VisionResult& result);
// "[frame n]\n{text}" per frame, a blank line between frames.
std::string video_description_text(const std::vector<VisionResult>& results);

}  // namespace halvoren::local_ai
