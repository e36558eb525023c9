// The program's features, registered in one list. A feature lives in its
// own folder and brings one registration function; adding a feature is one
// line here (and its library in src/main/CMakeLists.txt).
#include "src/features/about/register.hpp"
#include "src/features/archive_tools/register.hpp"
#include "src/features/attachments/register.hpp"
#include "src/features/calendar/register.hpp"
#include "src/features/comm_map/register.hpp"
#include "src/run_custody/custody_session.hpp"
#include "src/features/custody/register.hpp"
#include "src/features/export/register.hpp"
#include "src/features/cross_search/register.hpp"
#include "src/features/find_in_archive/register.hpp"
#include "src/features/findings/register.hpp"
#include "src/features/local_ai/register.hpp"
#include "src/features/loose/register.hpp"
#include "src/features/mapi_explorer/register.hpp"
#include "src/features/marks/register.hpp"
#include "src/features/media_gallery/register.hpp"
#include "src/features/open/register.hpp"
#include "src/features/reading_pane/register.hpp"
#include "src/features/review_import/register.hpp"
#include "src/features/recovery/register.hpp"
#include "src/features/report/register.hpp"
#include "src/features/salvage/register.hpp"
#include "src/features/sensitive_scan/register.hpp"
#include "src/features/store/register.hpp"
#include "src/features/threats/register.hpp"
#include "src/features/timeline/register.hpp"
#include "src/main/app.hpp"

namespace halvoren::main {

// Runs the registrations one after another on the same registry, so the order of the lines counts
// wherever one step looks up what an earlier one registered. Lookups made inside a lambda run only
// when it is called, so they may name a feature registered further down. Many of the lambdas
// capture `this`, so they must not be called once the app object is gone.
void HalvorenApp::register_features() {
  // Captures nothing and asks the run's custody session for its sink on each call, so no pointer
  // taken during registration is kept here.
  auto sink = [] { return &custody::run_custody().sink(); };
  custody::register_custody_feature(registry_, host_, state_, context_);
  // Reads `dialogs_` when called, not now, so dialogs given later through set_file_dialogs are the
  // ones used. It returns a copy of the shared pointer, which keeps the object alive for the
  // caller even if `dialogs_` is replaced meanwhile.
  open_feature::register_open_feature(registry_, [this] { return dialogs_; });
  browser_views::register_loose_feature(registry_, host_, context_);
  // Without a store path the feature gets a null pointer instead of `store_`.
  store_views::register_store_feature(registry_, host_, context_, store_path_ ? &store_ : nullptr, sink);
  reading_pane::register_reading_pane_feature(registry_, context_, [this] { return dialogs_; }, sink);
  mapi_explorer::register_mapi_explorer_feature(registry_, host_, context_, sink);
  salvage_feature::register_salvage_feature(registry_, sink, &context_, [this] { return dialogs_; });
  recovery_feature::register_recovery_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  calendar_feature::register_calendar_feature(registry_, host_, context_);
  comm_map::register_comm_map_feature(registry_, host_, context_);
  marks_feature::register_marks_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  review_import_feature::register_review_import_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  find_in_archive::register_find_in_archive_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  cross_search::register_cross_search_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  timeline::register_timeline_feature(registry_, host_, context_, sink);
  about::register_about_feature(registry_, host_, context_.store(), [this] { return dialogs_; }, sink);
  // Must stay below the store registration: that feature is looked up and dereferenced right here,
  // with no null check. The about feature is looked up only when the hook runs, also unchecked, so
  // it has to be registered by then.
  registry_.find<store_views::StoreFeature>()->reader.open_body_diagnostics = [this](std::uint64_t node, std::string report, std::optional<std::string> rtf) { about::open_diagnostics_modal(*registry_.find<about::AboutFeature>(), node, std::move(report), std::move(rtf)); };
  attachments_feature::register_attachments_feature(registry_, host_, context_, [this] { return dialogs_; }, sink);
  sensitive_feature::register_sensitive_scan_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  // The gallery shows what local analysis stored for the open evidence, and
  // opens the Local AI models window when its analysis needs a model.
  media_gallery::register_media_gallery_feature(
      registry_, host_, context_, sink, [this](const std::string& sha256) -> std::optional<media_gallery::StoredAnalysis> {
        // Looked up on each call, because local AI is registered after the gallery; a null result
        // means no stored analysis.
        const auto* results = registry_.find<local_ai::AnalysisResults>();
        // Results count only for the generation they were made in: results of generation 3 give
        // nothing once the context is at 4, even if the same SHA-256 occurs again.
        if (!results || results->generation != context_.generation()) return std::nullopt;
        const auto* entry = results->find(sha256);
        if (!entry) return std::nullopt;
        return media_gallery::StoredAnalysis{entry->text, local_ai::transcript_provenance(*entry)};
      },
      [this] {
        // Does nothing if the feature is not registered; otherwise sets both flags, `focus` first
        // and then `open`.
        if (auto* ai = registry_.find<local_ai_feature::LocalAiFeature>()) ai->models.open = ai->models.focus = true;
      });
  // May follow the gallery because the gallery's two lambdas look local AI up when they are
  // called.
  local_ai_feature::register_local_ai_feature(registry_, host_, context_, sink);
  export_feature::register_export_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  threats::register_threats_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  archive_tools::register_archive_tools_feature(registry_, host_, context_, [this] { return dialogs_; });
  report_feature::register_report_feature(registry_, host_, context_, sink, [this] { return dialogs_; });
  // Last: the Findings hub shows the cards every feature above registered.
  findings::register_findings_feature(registry_, host_);
}

}  // namespace halvoren::main
