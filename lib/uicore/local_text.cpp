/*
 * Keeps a text as a list of parts and joins them into one string each time text() runs. The
 * constructor and the two factories make at most one part, and then() appends to a copy, so an
 * existing text is not changed. Translation happens inside text() alone, which is why its result
 * follows the language of that moment.
 */
#include "lib/uicore/local_text.hpp"

namespace halvoren::uicore {

LocalText::LocalText(std::string text) {
  if (!text.empty()) parts_.push_back({Part::Kind::Plain, std::move(text), {}, 0, {}, {}});
}

LocalText LocalText::key(std::string_view key, Placeholders values, Placeholders keys) {
  LocalText t;
  t.parts_.push_back({Part::Kind::Key, std::string(key), {}, 0, std::move(values), std::move(keys)});
  return t;
}

LocalText LocalText::count(std::uint64_t n, std::string_view singular, std::string_view plural, Placeholders values) {
  LocalText t;
  t.parts_.push_back({Part::Kind::Count, std::string(singular), std::string(plural), n, std::move(values), {}});
  return t;
}

LocalText LocalText::then(std::string_view separator, const LocalText& next) const {
  LocalText t = *this;
  if (!separator.empty()) t.parts_.push_back({Part::Kind::Plain, std::string(separator), {}, 0, {}, {}});
  t.parts_.insert(t.parts_.end(), next.parts_.begin(), next.parts_.end());
  return t;
}

std::string LocalText::text() const {
  std::string out;
  for (const Part& p : parts_) {
    switch (p.kind) {
      case Part::Kind::Plain: out += p.text; break;
      case Part::Kind::Key: {
        Placeholders all = p.values;
        // The translated names go into a copy, so the part keeps its keys and the next call can
        // translate them again.
        for (const auto& [name, key] : p.keys) all.emplace_back(name, std::string(translate(key)));
        out += translate_fill(p.text, all);
        break;
      }
      case Part::Kind::Count:
        out += p.values.empty() ? translate_count(p.n, p.text, p.plural)
                                : fill_placeholders(translate_count(p.n, p.text, p.plural), p.values);
        break;
    }
  }
  return out;
}

bool LocalText::empty() const {
  // Decided without translating: a Key or Count part counts as content even if its result would be
  // an empty string.
  for (const Part& p : parts_)
    if (p.kind != Part::Kind::Plain || !p.text.empty()) return false;
  return true;
}

}  // namespace halvoren::uicore
