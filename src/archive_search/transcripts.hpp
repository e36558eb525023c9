#pragma once
// SPOKEN hits: the stored transcripts of the evidence (the transcript store
// of local analysis) that contain a search word, each with a snippet of
// context around its first occurrence, made into hits of the search.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/archive_search/records.hpp"
#include "src/checkpoints/transcript_store.hpp"

namespace halvoren::archive_search {

// The snippet around the first occurrence of `needle` (already trimmed and
// lower-cased) in the entry's text, compared lower-cased: up to 61
// characters before it and 60 after, trimmed, with "…" where the text goes
// on. None when the text does not hold it or the needle is empty.
std::optional<std::string> transcript_snippet(std::string_view needle, const checkpoints::TranscriptEntry& entry);

// Every stored transcript (in key order) that contains the term (trimmed
// and lower-cased first; an empty term finds none), with its snippet.
struct TranscriptFound {
  const checkpoints::TranscriptEntry* entry = nullptr;
  std::string snippet;
};
std::vector<TranscriptFound> search_transcripts(const checkpoints::TranscriptStore& store, std::string_view term);

// The folder a transcript's message is listed in: its ordinal and label.
struct TranscriptFolder {
  std::uint64_t ordinal = 0;
  std::string label;
};
// The SPOKEN hits of `terms` (in order; each transcript at most once per
// term): subject the attachment's file name, no sender or recipients, no
// time, the folder `folder_of` gives; a message it does not find is in
// "(message not in the loaded tree)" with every bit of the folder reference
// set, and left out when the search covers one folder only.
std::vector<SearchHit> transcript_hits(const checkpoints::TranscriptStore& store,
                                       const std::vector<std::string>& terms,
                                       const std::function<std::optional<TranscriptFolder>(std::uint32_t)>& folder_of,
                                       bool one_folder);

}  // namespace halvoren::archive_search
