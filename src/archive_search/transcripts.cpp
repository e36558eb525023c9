/*
 * Finds search words in stored transcripts and turns the matches into search hits. transcript_hits
 * hands its terms one by one to search_transcripts, which folds the term once and tries it on the
 * store's entries through transcript_snippet. The snippet doubles as the match test: an entry that
 * gives none is no match. Found records point into the store, so it must stay alive and unchanged
 * while they are in use.
 */
#include "src/archive_search/transcripts.hpp"

#include "lib/json/json.hpp"
#include "lib/uicore/translate.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {

namespace {

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && is_space(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && is_space(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

// One character of the stored text: where it is, and where its lower-cased
// form is in the folded text.
struct Char {
  // Both ranges are half-open byte offsets. They are kept apart because folding can change a
  // character's length: "İ" has 2 bytes, its lower-case form 3.
  std::size_t begin = 0, end = 0;       // in the stored text
  std::size_t fold_begin = 0, fold_end = 0;
};

}  // namespace

std::optional<std::string> transcript_snippet(std::string_view needle, const checkpoints::TranscriptEntry& entry) {
  if (needle.empty()) return std::nullopt;
  const std::string& text = entry.text;
  std::vector<Char> chars;
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = json::utf8_decode(text, i, cp);
    if (n == 0) n = 1;  // a stray byte is a character of its own
    Char c{i, i + n, folded.size(), 0};
    folded += fold_text(std::string_view(text).substr(i, n));
    c.fold_end = folded.size();
    chars.push_back(c);
    i += n;
  }
  const std::size_t at = folded.find(needle);
  if (at == std::string::npos) return std::nullopt;
  // The characters the occurrence covers.
  std::size_t first = 0;
  while (first + 1 < chars.size() && chars[first].fold_end <= at) ++first;
  std::size_t last = first;
  while (last + 1 < chars.size() && chars[last].fold_end < at + needle.size()) ++last;
  // With first = 100 the snippet starts at character 39, so characters 39 to 99, 61 of them, come
  // before the match.
  const std::size_t start_char = first >= 61 ? first - 61 : 0;
  const std::size_t after = chars.size() - (last + 1);
  const std::size_t begin = chars[start_char].begin;
  // With 200 characters and last = 120, 79 follow; the snippet then ends with character 180, the
  // 60th after the match. With 60 or fewer left it runs to the end of the text, and no closing "…"
  // is added.
  const std::size_t end = after > 60 ? chars[last + 60].end : text.size();
  std::string out;
  if (begin > 0) out += "…";
  out += trimmed(std::string_view(text).substr(begin, end - begin));
  if (end < text.size()) out += "…";
  return out;
}

std::vector<TranscriptFound> search_transcripts(const checkpoints::TranscriptStore& store, std::string_view term) {
  std::vector<TranscriptFound> out;
  const std::string needle = fold_text(trimmed(term));
  if (needle.empty()) return out;
  for (const auto& [key, entry] : store.entries)
    if (auto snippet = transcript_snippet(needle, entry)) out.push_back({&entry, std::move(*snippet)});
  return out;
}

std::vector<SearchHit> transcript_hits(const checkpoints::TranscriptStore& store,
                                       const std::vector<std::string>& terms,
                                       const std::function<std::optional<TranscriptFolder>(std::uint32_t)>& folder_of,
                                       bool one_folder) {
  std::vector<SearchHit> out;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    for (TranscriptFound& found : search_transcripts(store, terms[t])) {
      SearchHit h;
      // An empty folder_of counts as a message that was not found.
      const std::optional<TranscriptFolder> folder = folder_of ? folder_of(found.entry->node_id) : std::nullopt;
      if (folder) {
        h.folder = folder->label;
        h.folder_ref = folder->ordinal;
      } else if (one_folder) {
        continue;
      } else {
        h.folder = std::string(uicore::translate("(message not in the loaded tree)"));
        h.folder_ref = UINT64_MAX;
      }
      h.subject = found.entry->filename;
      h.term = terms[t];
      h.snippet = std::move(found.snippet);
      h.node_id = found.entry->node_id;
      h.badge = HitBadge::Spoken;
      h.term_index = static_cast<std::uint32_t>(t);
      out.push_back(std::move(h));
    }
  }
  return out;
}

}  // namespace halvoren::archive_search
