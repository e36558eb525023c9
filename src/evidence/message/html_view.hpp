#pragma once
// Offline HTML: an allow-list sanitiser over the gumbo parse and the walk
// of the sanitised tree into paragraphs of formatted runs. Nothing is ever
// fetched or decoded: scripts and styles are dropped with their content,
// every attribute but a few is dropped, an image keeps only the host of a
// remote source (for its placeholder text), links keep their target only
// as hover text. Nesting is bounded before and during the walk.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvoren::reading_pane {

// A node of the sanitised document: text or an allowed element.
struct SafeNode {
  std::string name;  // lower-case element name; empty for text
  std::string text;  // text content (text nodes only)
  std::optional<std::string> href, title;
  // Images: what their source was, reduced to what the placeholder needs.
  enum class ImageSource : std::uint8_t { None, Remote, Relative, Inline, Embedded } image = ImageSource::None;
  std::string image_host;  // remote sources only
  std::vector<SafeNode> children;
};

inline constexpr std::size_t kMaxSafeDepth = 200;

// Parses and sanitises; the root is a "body"-like element holding the content.
std::shared_ptr<const SafeNode> sanitize_html_document(std::string_view html);
// The sanitised document written back as HTML (for tests and inspection).
std::string serialize_safe_html(const SafeNode& root);
std::string sanitize_html(std::string_view html);

// Which body a cached document is: the message's identity (evidence
// generation and node id, or source path and member) and the SHA-256 of
// the body bytes. Two different bodies never share an entry, however alike
// their length or std::hash.
struct HtmlViewKey {
  std::string identity;
  std::string body_sha256;
  bool operator==(const HtmlViewKey&) const = default;
};
HtmlViewKey html_view_key(std::string_view identity, std::string_view html);

// The per-thread cache of the last four distinct documents, by key (the
// form without a key uses the SHA-256 of `html` alone).
std::shared_ptr<const SafeNode> cached_html_document(const HtmlViewKey& key, std::string_view html);
std::shared_ptr<const SafeNode> cached_html_document(std::string_view html);
unsigned html_parse_count();  // documents parsed on this thread (tests)

enum class ColourRole : std::uint8_t { Text, Secondary, Accent };

struct RunStyle {
  float size_factor = 1.0f;
  std::optional<ColourRole> colour;
  bool underline = false;
  bool strikethrough = false;
  bool monospace = false;
};

struct TextRun {
  std::string text;
  std::optional<std::string> hover_text;
  RunStyle style;
};

// One drawn block of the body, top to bottom.
struct HtmlBlock {
  enum class Kind : std::uint8_t { Paragraph, Separator, ListRow } kind = Kind::Paragraph;
  float indent = 0;    // points from the left edge
  std::string marker;  // list rows: "1." or U+2022
  std::vector<TextRun> runs;
};

// "[image]", "[blocked remote image: {host}]", "[blocked image]", ...
std::string image_placeholder_text(std::string_view source, std::string_view alt);

// The document as blocks (what the formatted view draws).
std::vector<HtmlBlock> html_blocks(const SafeNode& root);

// A body sanitised and laid out as blocks, made once (on a job for a
// large body) and drawn from then on.
struct PreparedHtml {
  HtmlViewKey key;
  std::vector<HtmlBlock> blocks;
};
std::shared_ptr<const PreparedHtml> prepare_html(const HtmlViewKey& key, std::string_view html);

// White-space runs collapsed to one space (Unicode White_Space).
std::string collapse_white_space(std::string_view text);

}  // namespace halvoren::reading_pane
