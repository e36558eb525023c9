#include "src/shell/feature_registry.hpp"

#include <algorithm>

namespace halvoren::shell {

RailStatus rail_status_of(const AppState& s) {
  RailStatus r;
  r.archive_loaded = s.evidence_kind == EvidenceKind::PstStore || s.evidence_kind == EvidenceKind::ModernOst;
  r.loose_folder_loaded = s.evidence_kind == EvidenceKind::LooseFolder;
  return r;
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
    item.enabled = !e.enabled || e.enabled(status);
    if (e.badge) item.badge = e.badge(status);
    if (e.hover) item.hover = e.hover(status);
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

void FeatureRegistry::run(FrameStep step, FrameContext& ctx) const {
  for (const auto& h : hooks_[static_cast<int>(step)])
    if (h.run) h.run(ctx);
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

void FeatureRegistry::run_close_steps(AppState& state) const {
  for (const auto& [feature, step] : close_steps_)
    if (step) step(state);
}

}  // namespace halvoren::shell
