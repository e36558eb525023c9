#include "src/features/local_ai/register.hpp"

#include <unistd.h>

#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "src/features/local_ai/view/transcript_window.hpp"
#include "src/features/reading_pane/core/media_actions.hpp"

namespace halvoren::local_ai_feature {

using uicore::LocalText;
using uicore::translatable;

namespace {

ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

// The store of the evidence: its fingerprint read through a handle of the
// job's own, then its file (or a new, empty store).
void start_store_job(LocalAiFeature& f, shell::JobBoard* jobs, evidence::EvidenceContext& context) {
  const auto [generation, path] = *f.store_wanted;
  f.store_wanted.reset();
  f.store_generation = generation;
  if (generation != context.generation()) return;
  auto fd = context.worker_handle();
  if (!fd || !jobs) return;
  const int handle = *fd;
  shell::JobPlace place{jobs, generation, kFeature};
  f.store_job = place.start<StoreLoaded>("transcript store", [handle, path](auto& tx, const platform::CancelFlag&) {
    StoreLoaded out;
    auto fp = checkpoints::evidence_fingerprint(handle);
    ::close(handle);
    if (fp) {
      out.store = checkpoints::load_transcript_store(*fp);
      if (!out.store) out.store = local_ai::new_transcript_store(path, *fp);
    }
    tx.send(std::move(out));
    ui::GuiHost::wake();
  });
}

// A Transcribe or Describe asked for by the reading pane.
void start_media_request(LocalAiFeature& f, local_ai::AnalysisResults& results, shell::FrameContext& ctx,
                         evidence::EvidenceContext& context, evidence::CustodySink* custody,
                         const reading_pane::MediaRequest& r) {
  MediaSlot& slot = f.slot;
  if (slot.job) {
    ctx.state.status_text = LocalText::key(r.describe ? translatable("A media analysis is already running.")
                                                      : translatable("A transcription is already running."));
    return;
  }
  if (r.generation != context.generation()) return;
  MediaJobInput in;
  in.describe = r.describe;
  in.generation = r.generation;
  in.node_id = static_cast<std::uint32_t>(r.message);
  in.attach = static_cast<std::uint32_t>(r.index);
  in.filename = r.name;
  in.custody = custody;
  in.wake = [] { ui::GuiHost::wake(); };
  if (!r.describe) {
    // The engine is found before the store is looked at.
    auto setup = local_ai::locate_speech_engine();
    if (!setup) {
      const std::string e = local_ai::transcribe_error_message(setup.error());
      ctx.state.status_text = LocalText::key(translatable("Transcription unavailable: {e}"), {{"e", e}});
      slot.last = LastResult{r.name, true, e};
      slot.window_open = slot.focus_window = true;
      return;
    }
    in.speech = *setup;
    slot.whisper = setup->back_end == local_ai::SpeechBackEnd::Whisper;
  }
  in.opener = context.source_opener();
  if (!in.opener || !ctx.jobs) return;
  if (results.generation == r.generation) in.stored = results.keys();
  shell::JobPlace place{ctx.jobs, r.generation, kFeature};
  slot.job = place.start<MediaEvent>(r.describe ? "describe attachment" : "transcribe attachment",
                                     [in = std::move(in)](auto& tx, const platform::CancelFlag& cancel) {
                                       run_media_job(in, [&](MediaEvent e) {
                                         tx.send(std::move(e));
                                         in.wake();
                                       }, cancel);
                                     });
  slot.running_name = r.name;
  slot.running_describe = r.describe;
  slot.window_open = slot.focus_window = true;
  ctx.state.status_text =
      r.describe ? LocalText::key(translatable("Analyzing {filename} ... the vision engine loads multi-GB weights, so "
                                               "the first run takes a while."),
                                  {{"filename", r.name}})
                 : LocalText::key(translatable("Transcribing {filename} ..."), {{"filename", r.name}});
}

void drain(LocalAiFeature& f, local_ai::AnalysisResults& results, shell::FrameContext& ctx,
           evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  if (f.store_job) {
    auto r = f.store_job->events.try_recv();
    if (r.has_value()) {
      if (auto* loaded = std::get_if<StoreLoaded>(&*r.value); loaded && f.store_generation == context.generation()) {
        results.generation = f.store_generation;
        results.store = std::move(loaded->store);
        if (results.store && !results.store->entries.empty())
          ctx.state.status_text = LocalText::key(
              translatable("{p0} audio transcript(s) from earlier work on this evidence are available."),
              {{"p0", std::to_string(results.store->entries.size())}});
      }
      f.store_job.reset();
    } else if (r.closed()) {
      f.store_job.reset();
    }
  }
  while (f.slot.job) {
    auto r = f.slot.job->events.try_recv();
    if (r.has_value()) {
      if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        media_worker_vanished(f.slot, failed->text);
        break;
      }
      auto status = apply_media_event(f.slot, results, f.slot.job ? context.generation() : 0, custody,
                                      std::get<MediaEvent>(std::move(*r.value)));
      if (status) ctx.state.status_text = std::move(*status);
      continue;
    }
    if (r.closed()) media_worker_vanished(f.slot);
    break;
  }
  if (f.slot.job) ctx.request_repaint(std::chrono::milliseconds(50));
}

}  // namespace

void register_local_ai_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                               std::function<evidence::CustodySink*()> custody) {
  LocalAiFeature& f = registry.keep<LocalAiFeature>();
  local_ai::AnalysisResults& results = registry.keep<local_ai::AnalysisResults>();
  auto& requests = registry.keep<std::deque<reading_pane::MediaRequest>>();
  reading_pane::MediaActions& actions = registry.keep<reading_pane::MediaActions>();
  actions.busy = [&f] { return f.slot.job.has_value(); };
  actions.request = [&requests](reading_pane::MediaRequest r) { requests.push_back(std::move(r)); };

  registry.on_evidence_hashed([&f](const shell::EvidenceEvent& ev) {
    f.store_wanted = std::pair<std::uint64_t, std::filesystem::path>(ev.generation, ev.path);
  });
  registry.on_evidence_closed([&f, &results](const shell::EvidenceEvent&) {
    results = local_ai::AnalysisResults{};
    f.store_job.reset();
    f.store_wanted.reset();
    if (f.slot.job) f.slot.job->cancel.cancel();
    f.slot.job.reset();
    f.slot.running_name.clear();
  });
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 45, std::string(kFeature),
                    [&f, &results, &requests, &context, custody](shell::FrameContext& ctx) {
                      if (f.store_wanted) start_store_job(f, ctx.jobs, context);
                      evidence::CustodySink* sink = custody ? custody() : nullptr;
                      while (!requests.empty()) {
                        reading_pane::MediaRequest r = std::move(requests.front());
                        requests.pop_front();
                        start_media_request(f, results, ctx, context, sink, r);
                      }
                      drain(f, results, ctx, context, sink);
                    });
  registry.add_hook(shell::FrameStep::Windows, 40, std::string(kFeature), [&f, &host](shell::FrameContext& ctx) {
    if (!f.slot.window_open) return;
    const ui::ThemePalette p = palette_of(ctx.state);
    const std::string_view subject = !f.slot.running_name.empty() ? std::string_view(f.slot.running_name)
                                     : f.slot.last                   ? std::string_view(f.slot.last->name)
                                                                     : std::string_view();
    bool close = false;
    const bool closed = host.show_child(kTranscriptWindowId, std::string(uicore::translate(transcript_titles(subject).title)),
                                        {820, 560, ui::ChildMinimum{480, 300}}, {18, 18, 14, 14},
                                        [&](const ui::ChildFrame&) { close = draw_transcript_window(p, f.slot); });
    if (f.slot.focus_window) {
      host.focus_child(kTranscriptWindowId);
      f.slot.focus_window = false;
    }
    if (closed || close) f.slot.window_open = false;
  });
}

}  // namespace halvoren::local_ai_feature
