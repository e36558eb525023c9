#pragma once
// A text of the interface kept as what it is made of (its English keys and
// their values) and made in the language current when it is shown, so a
// line set before a language switch is drawn in the new language after it.
// A text taken as it is (already made, or a file name) is never looked up.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/uicore/translate.hpp"

namespace halvoren::uicore {

class LocalText {
 public:
  LocalText() = default;
  // Taken as it is.
  LocalText(std::string text);  // NOLINT: a made text converts
  LocalText(const char* text) : LocalText(std::string(text)) {}
  LocalText(std::string_view text) : LocalText(std::string(text)) {}
  // `key` translated, then its placeholders filled: `values` as they are,
  // `keys` translated too (such as a pane's name).
  static LocalText key(std::string_view key, Placeholders values = {}, Placeholders keys = {});
  // translate_count(n, singular, plural), then `values` filled.
  static LocalText count(std::uint64_t n, std::string_view singular, std::string_view plural,
                         Placeholders values = {});

  // This text, then `separator` (taken as it is), then `next`.
  LocalText then(std::string_view separator, const LocalText& next) const;

  // The text in the current language.
  std::string text() const;
  operator std::string() const { return text(); }  // NOLINT: shown where a text is wanted
  bool empty() const;

  friend bool operator==(const LocalText& a, std::string_view b) { return a.text() == b; }
  friend std::ostream& operator<<(std::ostream& os, const LocalText& t) { return os << t.text(); }

 private:
  struct Part {
    enum class Kind : std::uint8_t { Plain, Key, Count } kind = Kind::Plain;
    std::string text;    // Plain: the text; Key, Count: the key (singular)
    std::string plural;  // Count
    std::uint64_t n = 0;
    Placeholders values, keys;
  };
  std::vector<Part> parts_;
};

}  // namespace halvoren::uicore
