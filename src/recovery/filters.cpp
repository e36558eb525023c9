/*
 * Judges recovered items by how much readable text their fields hold and builds the list of rows
 * to show. Text is tested code point by code point, the results for the fields are combined per
 * item, and rebuild_visible_rows turns the surviving items into shown indexes, mark keys and
 * counts. The rows hold indexes, not items, so they fit only the list they were built from. The
 * items themselves are not changed.
 */
#include "src/recovery/filters.hpp"

#include <unicode/uchar.h>

#include "lib/platform/utf.hpp"

namespace halvoren::recovery {

namespace {

bool alnum(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The gap between 47 and 58 is the ASCII digits, already taken by alnum. Backslash, caret,
// backquote, braces, bar, tilde and the other control characters count against the text.
bool good(char32_t c) {
  if (alnum(c)) return true;
  if (c == 9 || c == 10 || c == 13) return true;
  if ((c >= 32 && c <= 47) || (c >= 58 && c <= 64) || c == 91 || c == 93 || c == 95) return true;
  return c >= 0xA0 && c <= 0x24F;
}

bool meaningful(const checkpoints::RecoveredText& t, std::size_t min) { return t && text_is_meaningful(*t, min); }

bool has_at(const checkpoints::RecoveredText& t) { return t && t->find('@') != std::string_view::npos; }

}  // namespace

// Counts code points, not bytes. With min 3, seven letters and three tildes pass (7/10 is just
// enough), seven letters and four tildes fail (7/11). Empty text fails even with min 0, which also
// avoids dividing by zero.
bool text_is_meaningful(std::string_view text, std::size_t min) {
  const std::u32string u = platform::utf8_to_utf32(text);
  if (u.empty()) return false;
  std::size_t a = 0, g = 0;
  for (char32_t c : u) {
    if (alnum(c)) ++a;
    if (good(c)) ++g;
  }
  if (a < min) return false;
  return static_cast<float>(g) / static_cast<float>(u.size()) >= 0.7f;
}

bool item_passes_filter(const RecoveredItem& item, bool hide) {
  if (item.kind == RecoveredKind::Diagnostic) return false;
  if (!hide) return true;
  const RecoveredFields& f = item.fields;
  const bool s = meaningful(f.subject, 4);
  const bool sender = meaningful(f.from_display, 3) || (has_at(f.from_smtp) && meaningful(f.from_smtp, 4));
  const bool to = meaningful(f.to_display, 3);
  const bool body = meaningful(f.body_preview, 20);
  const bool headers = meaningful(f.headers_blob, 20);
  const bool id = has_at(f.message_id) && meaningful(f.message_id, 6);
  bool att = false;
  for (const std::string& n : f.attachment_filenames) att = att || text_is_meaningful(n, 3);
  // At High confidence one meaningful field is enough. Below that, subject, sender and recipient
  // count only in pairs: a lone subject is hidden, a lone message id is kept.
  if (item.confidence == Confidence::High) return s || sender || to || body || headers || id || att;
  return att || headers || id || body || (int(s) + int(sender) + int(to)) >= 2;
}

bool is_intact_item(const RecoveredItem& item) {
  return item.method == RecoveryMethod::DeletedItemsFolder || item.method == RecoveryMethod::RecoverableItemsDumpster;
}

std::vector<MarkKey> mark_keys(const RecoveredItemList& items) {
  std::vector<MarkKey> keys;
  keys.reserve(items.size());
  std::uint64_t intact = 0;
  for (const RecoveredItem& item : items) {
    // The method is fixed here, so carved items at the same offset share one key and one mark,
    // whichever method found them.
    if (is_intact_item(item)) keys.push_back({true, intact++, item.method});
    else keys.push_back({false, item.source_offset, RecoveryMethod::UnallocatedSpaceScrape});
  }
  return keys;
}

std::uint64_t hidden_when_on(const RecoveredItemList& items) {
  std::uint64_t n = 0;
  for (const RecoveredItem& item : items) n += item_passes_filter(item, true) ? 0 : 1;
  return n;
}

void rebuild_visible_rows(VisibleRows& rows, const RecoveredItemList& items, bool hide, bool merge,
                          std::uint64_t serial) {
  const VisibleRows::Key key{items.size(), hide, merge, serial};
  // A change to an item that leaves the count and both switches alone is noticed only through a
  // new serial.
  if (rows.built_from == key) return;
  std::vector<std::size_t> filtered;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (item_passes_filter(items[i], hide)) filtered.push_back(i);
  std::vector<std::size_t> list;
  if (merge) {
    std::optional<std::uint64_t> last;
    for (std::size_t i : filtered) {
      // Intact items have no place in the file: never merged.
      if (is_intact_item(items[i])) {
        list.push_back(i);
        continue;
      }
      const std::uint64_t o = items[i].source_offset;
      // The distance runs from the last kept hit, not the last one seen: offsets 0, 5000 and 9000
      // keep 0 and 9000.
      if (!last || (o > *last ? o - *last : 0) >= 8192) {
        list.push_back(i);
        last = o;
      }
    }
  } else {
    list = filtered;
  }
  // Keys come from the full list, so filtering does not shift the positions that identify intact
  // items.
  const std::vector<MarkKey> all = mark_keys(items);
  rows.visible = list;
  rows.keys.clear();
  for (std::size_t i : list) rows.keys.push_back(all[i]);
  rows.merged_count = filtered.size() - list.size();
  rows.hidden_count = items.size() - filtered.size();
  rows.built_from = key;
}

}  // namespace halvoren::recovery
