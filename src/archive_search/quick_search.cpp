/*
 * Tests the search input against index entries already in memory and builds hit records, newest
 * first. run_quick_search compiles the input once, refuses queries on fields the index lacks, then
 * tests entries in one of three ways: a query tree over the entry's fields, all terms spread over
 * subject, sender and To, or the first of those texts that matches. EntryFields serves the query
 * tree with values worked out on demand. Subject, sender and To are matched on their lower-case
 * copies, while hits carry the stored subject and sender.
 */
#include "src/archive_search/quick_search.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "lib/uicore/translate.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/matcher.hpp"
#include "src/archive_search/message_test.hpp"
#include "src/archive_search/text_fold.hpp"

namespace halvoren::archive_search {

namespace fs = std::filesystem;

std::string_view cross_match_label(CrossMatchField field) {
  static constexpr std::array<std::string_view, 8> kLabels = {"SUBJ", "FROM", "TO", "FROM/TO",
                                                              "BODY", "ATTACH", "SPOKEN", "QUERY"};
  const auto i = static_cast<std::size_t>(field);
  return i < kLabels.size() ? kLabels[i] : std::string_view("QUERY");
}

bool same_archive_path(const fs::path& a, const fs::path& b) {
  // Both ends are given, so paths of different length compare unequal: a/b is not a/b/c.
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::optional<std::string> check_quick_query_fields(const std::vector<QueryField>& fields) {
  for (QueryField f : fields)
    if (f == QueryField::Cc || f == QueryField::Bcc || f == QueryField::Body || f == QueryField::Attachment ||
        f == QueryField::Has)
      return std::string(uicore::translate(
          "Choose Search full messages for this query; body, cc, bcc and attachment fields are not in the quick "
          "metadata index."));
  return std::nullopt;
}

namespace {

// The entry's value of one query field, each worked out once per entry.
class EntryFields {
 public:
  explicit EntryFields(const QuickIndexEntry& e) : e_(e) {}
  // A slot is filled on first use, so a query naming a field twice folds or formats it once; the
  // reference lasts as long as this object. `cache_` needs a slot for every QueryField value, 0 to
  // 10. A field without a case in the switch gives one empty string.
  const std::vector<std::string>& texts(QueryField f) {
    const auto i = static_cast<std::size_t>(f);
    if (!cache_[i]) {
      std::string v;
      switch (f) {
        case QueryField::Subject: v = e_.subject_lower; break;
        case QueryField::From: v = e_.sender_lower; break;
        case QueryField::To: v = e_.display_to_lower; break;
        case QueryField::Folder: v = fold_text(e_.folder); break;
        case QueryField::Date: v = filetime_to_ymd(e_.received); break;
        default: break;
      }
      cache_[i] = std::vector<std::string>{std::move(v)};
    }
    return *cache_[i];
  }

 private:
  const QuickIndexEntry& e_;
  std::array<std::optional<std::vector<std::string>>, 11> cache_;
};

const std::vector<QueryField> kQuickFields = {QueryField::Subject, QueryField::From, QueryField::To};

}  // namespace

std::expected<std::vector<CrossSearchHit>, std::string> run_quick_search(const std::vector<CrossArchive>& archives,
                                                                         const std::vector<fs::path>& excluded,
                                                                         const QuickSearchInput& input,
                                                                         std::size_t limit) {
  std::expected<KeywordMatcher, std::string> built = std::unexpected(std::string());
  try {
    built = build_matcher_for_syntax(input.terms, input.syntax);
  } catch (const SearchTooLarge& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!built) {
    // No term, or no phrase: nothing to search, no message.
    if (built.error().empty()) return std::vector<CrossSearchHit>{};
    return std::unexpected(invalid_query_text(built.error()));
  }
  const KeywordMatcher& m = *built;
  const bool query = m.kind == KeywordMatcher::Kind::Query;
  // Refused before the scan, so the user gets a reason and not an empty result.
  if (query)
    if (auto refused = check_quick_query_fields(m.query->fields)) return std::unexpected(*refused);
  const bool all = input.all_words && !query && m.kind == KeywordMatcher::Kind::Automaton;
  std::vector<CrossSearchHit> hits;
  for (const CrossArchive& archive : archives) {
    if (hits.size() >= limit) break;
    if (std::any_of(excluded.begin(), excluded.end(), [&](const fs::path& p) { return same_archive_path(p, archive.path); }))
      continue;
    for (const QuickIndexEntry& e : archive.entries) {
      if (hits.size() >= limit) break;
      // The order must follow CrossMatchField (Subject 0, From 1, To 2), since the index `t` is
      // cast to it below.
      const std::array<const std::string*, 3> texts = {&e.subject_lower, &e.sender_lower, &e.display_to_lower};
      std::optional<CrossMatchField> field;
      if (query) {
        EntryFields values(e);
        if (eval_query_node(*m.query->root, kQuickFields,
                            [&](QueryField f, const QueryNode& leaf) { return leaf_matches(leaf, values.texts(f)); }))
          field = CrossMatchField::Query;
      } else if (all) {
        // `found` is shared by the three texts, so the terms may lie in different fields. With two
        // terms, one in the subject and the other in the sender, the count goes to 1, then 2: the
        // hit is kept and labelled Subject, the first field that added a term. With only one
        // found, 1 < 2 clears `field`.
        TermSet found;
        for (std::size_t t = 0; t < texts.size(); ++t) {
          const std::size_t before = found.count;
          mark_matching_terms(m, *texts[t], found);
          if (!field && found.count > before) field = static_cast<CrossMatchField>(t);
        }
        if (found.count < m.term_count) field.reset();
      } else {
        for (std::size_t t = 0; t < texts.size() && !field; ++t)
          if (matcher_matches(m, *texts[t])) field = static_cast<CrossMatchField>(t);
      }
      if (!field) continue;
      CrossSearchHit h;
      h.archive_path = archive.path;
      h.archive_name = archive.name;
      h.folder = e.folder;
      h.subject = e.subject;
      h.sender = e.sender;
      // The matcher runs again on the chosen field to learn which term hit; a query takes the
      // first entry of `terms` instead.
      if (query) {
        h.matched_term = m.terms.empty() ? std::string() : m.terms.front();
      } else if (auto at = matcher_matches(m, *texts[static_cast<std::size_t>(*field)]);
                 at && at->term < m.terms.size()) {
        h.matched_term = m.terms[at->term];
      }
      h.folder_index = e.folder_index;
      h.received = e.received;
      h.node_id = e.node_id;
      h.matched_field = *field;
      hits.push_back(std::move(h));
    }
  }
  // Sorted after the limit is applied; equal times keep archive and entry order, and entries
  // without a time (0) come last.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const CrossSearchHit& a, const CrossSearchHit& b) { return a.received > b.received; });
  return hits;
}

}  // namespace halvoren::archive_search
