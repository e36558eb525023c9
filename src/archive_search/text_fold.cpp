#include "src/archive_search/text_fold.hpp"

#include "lib/uicore/helpers.hpp"

namespace halvoren::archive_search {

std::string fold_text(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return uicore::unicode_lower(text);
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace halvoren::archive_search
