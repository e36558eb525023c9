/*
 * Two small helpers over the shared records: whether a search folds case, and the translated label
 * of a hit's badge.
 */
#include "src/archive_search/records.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::archive_search {

bool effective_ignore_case(const SearchOptions& options) {
  return options.ignore_case || options.mode == QuerySyntax::Keywords || options.mode == QuerySyntax::Phrase;
}

std::string_view hit_badge_label(HitBadge badge) {
  static constexpr std::string_view labels[] = {
      uicore::translatable("SUBJ"),   uicore::translatable("BODY"),   uicore::translatable("FROM/TO"),
      uicore::translatable("ATTACH"), uicore::translatable("SPOKEN"), uicore::translatable("QUERY")};
  // The labels stand in the order of HitBadge's values; a value past the end, such as 6, shows as
  // "SUBJ".
  const auto i = static_cast<std::size_t>(badge);
  return uicore::translate(i < std::size(labels) ? labels[i] : labels[0]);
}

}  // namespace halvoren::archive_search
