#pragma once
// RFC 2047 encoded words that stand next to each other. The white space
// between two adjacent encoded words is not part of the text (RFC 2047
// section 6.2), and a character may be split across two words. The MIME
// parser decodes a run of base64 words as one base64 text, so a word that
// ends in padding cuts off every word after it; the run is therefore joined
// here, before the parser decodes it.
#include <string>
#include <string_view>

namespace halvoren::loose {

// The raw header value with every run of adjacent encoded words (separated
// only by spaces, tabs or line breaks) of one character set rewritten as a
// single base64 word of the bytes of the whole run; runs of different
// character sets stay separate words. Everything else is kept as written.
// A value without such a run comes back unchanged.
std::string join_adjacent_encoded_words(std::string_view raw);

}  // namespace halvoren::loose
