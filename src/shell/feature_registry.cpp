#include "src/shell/feature_registry.hpp"

#include <algorithm>

namespace halvoren::shell {

RailStatus rail_status_of(const AppState& s) {
  RailStatus r;
  r.archive_loaded = s.evidence_kind == EvidenceKind::PstStore || s.evidence_kind == EvidenceKind::ModernOst;
  r.loose_folder_loaded = s.evidence_kind == EvidenceKind::LooseFolder;
  r.newer_ost_only = s.evidence_kind == EvidenceKind::ModernOst;
  r.loose_message_loaded = s.evidence_kind == EvidenceKind::LooseMessage;
  return r;
}

bool blocked_for_newer_ost(const RailEntrySpec& e, const RailStatus& status) {
  return status.newer_ost_only && e.enabled && !e.reads_newer_ost;
}

RailStatus FeatureRegistry::rail_status(const AppState& state) const {
  RailStatus r = rail_status_of(state);
  for (const auto& f : status_sources_)
    if (f) f(state, r);
  return r;
}

void RailActions::set(std::string_view id) {
  if (!get(id)) activated.emplace_back(id);
}

bool RailActions::get(std::string_view id) const {
  return std::find(activated.begin(), activated.end(), id) != activated.end();
}

void FeatureRegistry::add_rail_entry(RailEntrySpec entry) {
  entries_.push_back(std::move(entry));
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const RailEntrySpec& a, const RailEntrySpec& b) { return a.order < b.order; });
}

void FeatureRegistry::add_escape_row(EscapeRow row) {
  escape_.push_back(std::move(row));
  std::stable_sort(escape_.begin(), escape_.end(),
                   [](const EscapeRow& a, const EscapeRow& b) { return a.priority < b.priority; });
}

void FeatureRegistry::add_hook(FrameStep step, int rank, std::string feature, std::function<void(FrameContext&)> hook) {
  auto& list = hooks_[static_cast<int>(step)];
  list.push_back(Hook{rank, seq_++, std::move(feature), std::move(hook)});
  std::stable_sort(list.begin(), list.end(), [](const Hook& a, const Hook& b) { return a.rank < b.rank; });
}

void FeatureRegistry::add_close_step(std::string feature, std::function<void(AppState&)> step) {
  close_steps_.emplace_back(std::move(feature), std::move(step));
}

const RailEntrySpec* FeatureRegistry::entry(std::string_view id) const {
  for (const auto& e : entries_)
    if (e.id == id) return &e;
  return nullptr;
}

std::vector<RailItem> FeatureRegistry::rail(const RailStatus& status) const {
  std::vector<RailItem> out;
  std::vector<std::string> groups_seen;
  for (const auto& e : entries_) {
    RailItem item;
    item.spec = &e;
    item.enabled = (!e.enabled || e.enabled(status)) && !blocked_for_newer_ost(e, status);
    if (e.badge) item.badge = e.badge(status);
    if (blocked_for_newer_ost(e, status)) item.hover = std::string(kNewerOstOnlyReason);
    else if (!item.enabled && e.disabled_hover) item.hover = e.disabled_hover(status);
    else if (e.hover) item.hover = e.hover(status);
    if (!e.group.empty() && std::find(groups_seen.begin(), groups_seen.end(), e.group) == groups_seen.end()) {
      groups_seen.push_back(e.group);
      item.group_label_before = true;
    }
    out.push_back(std::move(item));
  }
  return out;
}

void FeatureRegistry::add_shortcuts(RailActions& actions, bool ctrl, bool shift, char key, bool text_focus) const {
  if (text_focus || !ctrl || key == 0) return;
  for (const auto& e : entries_)
    if (e.shortcut && e.shortcut->key == key && e.shortcut->shift == shift) actions.set(e.id);
}

std::optional<std::string> FeatureRegistry::disabled_shortcut_reason(const RailActions& keyed,
                                                                    const RailStatus& status) const {
  for (const RailItem& item : rail(status))
    if (!item.enabled && keyed.get(item.spec->id) && !item.hover.empty()) return item.hover;
  return std::nullopt;
}

void FeatureRegistry::run_commands(const RailActions& actions, FrameContext& ctx) const {
  std::vector<const RailEntrySpec*> run;
  for (const auto& id : actions.activated)
    if (const RailEntrySpec* e = entry(id); e && e->activate) run.push_back(e);
  std::stable_sort(run.begin(), run.end(),
                   [](const RailEntrySpec* a, const RailEntrySpec* b) { return a->command_order < b->command_order; });
  for (const RailEntrySpec* e : run) e->activate(ctx);
}

std::string FeatureRegistry::escape(AppState& state) const {
  for (const auto& row : escape_) {
    if (!row.is_open || !row.is_open(state)) continue;
    if (row.close) row.close(state);
    return row.feature;
  }
  return {};
}

bool FeatureRegistry::escape_row_open(std::string_view feature, const AppState& state) const {
  for (const auto& row : escape_)
    if (row.feature == feature && row.is_open && row.is_open(state)) return true;
  return false;
}

void FeatureRegistry::run(FrameStep step, FrameContext& ctx) const {
  for (const auto& h : hooks_[static_cast<int>(step)])
    if (h.run) h.run(ctx);
}

std::vector<std::string> FeatureRegistry::hook_features(FrameStep step) const {
  std::vector<std::string> out;
  for (const auto& h : hooks_[static_cast<int>(step)]) out.push_back(h.feature);
  return out;
}

void FeatureRegistry::evidence_opened(const EvidenceEvent& e) const {
  for (const auto& f : opened_) f(e);
}
void FeatureRegistry::evidence_hashed(const EvidenceEvent& e) const {
  for (const auto& f : hashed_) f(e);
}
void FeatureRegistry::evidence_closed(const EvidenceEvent& e) const {
  for (const auto& f : closed_) f(e);
}

std::string shortcut_text(const Shortcut& s) {
  std::string out = "Ctrl + ";
  if (s.shift) out += "Shift + ";
  out += static_cast<char>(s.key >= 'a' && s.key <= 'z' ? s.key - 'a' + 'A' : s.key);
  return out;
}

void FeatureRegistry::add_central_area(CentralArea area) {
  central_.push_back(std::move(area));
  std::stable_sort(central_.begin(), central_.end(),
                   [](const CentralArea& a, const CentralArea& b) { return a.rank < b.rank; });
}

const CentralArea* FeatureRegistry::central_area(const AppState& state) const {
  for (const auto& a : central_)
    if (a.claims && a.claims(state) && a.draw) return &a;
  return nullptr;
}

std::optional<std::size_t> findings_section_index(std::string_view section) {
  for (std::size_t i = 0; i < kFindingsSectionCount; ++i)
    if (kFindingsSections[i] == section) return i;
  return std::nullopt;
}

void FeatureRegistry::add_findings_card(FindingsCardSpec spec) {
  if (!findings_section_index(spec.section)) return;
  findings_.push_back(std::move(spec));
  std::stable_sort(findings_.begin(), findings_.end(), [](const FindingsCardSpec& a, const FindingsCardSpec& b) {
    const std::size_t sa = *findings_section_index(a.section), sb = *findings_section_index(b.section);
    return sa != sb ? sa < sb : a.order < b.order;
  });
}

void FeatureRegistry::add_key_row(KeyHelpRow row) { key_rows_.push_back(std::move(row)); }
void FeatureRegistry::add_folder_menu_item(FolderMenuItem item) {
  auto at = std::upper_bound(folder_menu_.begin(), folder_menu_.end(), item.order,
                             [](int order, const FolderMenuItem& i) { return order < i.order; });
  folder_menu_.insert(at, std::move(item));
}

std::vector<KeyHelpSection> FeatureRegistry::key_sections() const {
  std::vector<KeyHelpRow> rows = key_rows_;
  std::vector<const RailEntrySpec*> shortcuts;
  for (const auto& e : entries_)
    if (e.shortcut) shortcuts.push_back(&e);
  std::stable_sort(shortcuts.begin(), shortcuts.end(), [](const RailEntrySpec* a, const RailEntrySpec* b) {
    return a->command_order < b->command_order;
  });
  for (const RailEntrySpec* e : shortcuts)
    rows.push_back({kShortcutSectionRank, std::string(kShortcutSection), e->command_order, shortcut_text(*e->shortcut),
                    e->shortcut_help.empty() ? e->label : e->shortcut_help, e->id});
  std::stable_sort(rows.begin(), rows.end(), [](const KeyHelpRow& a, const KeyHelpRow& b) {
    if (a.section_rank != b.section_rank) return a.section_rank < b.section_rank;
    return a.rank < b.rank;
  });
  std::vector<KeyHelpSection> out;
  for (auto& r : rows) {
    auto s = std::find_if(out.begin(), out.end(), [&](const KeyHelpSection& k) { return k.section == r.section; });
    if (s == out.end()) {
      out.push_back({r.section, {}});
      s = out.end() - 1;
    }
    const bool dup = std::any_of(s->rows.begin(), s->rows.end(), [&](const KeyHelpRow& k) { return k.key == r.key; });
    if (!dup) s->rows.push_back(std::move(r));
  }
  return out;
}

void FeatureRegistry::add_forensic_note(ForensicNote note) { forensic_notes_.push_back(std::move(note)); }

std::vector<ForensicNote> FeatureRegistry::forensic_notes() const {
  std::vector<ForensicNote> out = forensic_notes_;
  std::stable_sort(out.begin(), out.end(), [](const ForensicNote& a, const ForensicNote& b) { return a.rank < b.rank; });
  return out;
}

std::optional<HeaderEvidence> FeatureRegistry::header_evidence(const FrameContext& ctx) const {
  for (const auto& f : header_sources_)
    if (f)
      if (auto e = f(ctx)) return e;
  return std::nullopt;
}

std::vector<StatusNote> FeatureRegistry::status_notes(const AppState& state) const {
  std::vector<StatusNote> out;
  for (const auto& f : status_notes_)
    if (f)
      if (auto n = f(state)) out.push_back(std::move(*n));
  return out;
}

void FeatureRegistry::run_close_steps(AppState& state) const {
  for (const auto& [feature, step] : close_steps_)
    if (step) step(state);
}

void FeatureRegistry::run_save_steps(KeyValueStore& store) const {
  for (const auto& f : save_steps_)
    if (f) f(store);
}

}  // namespace halvoren::shell
