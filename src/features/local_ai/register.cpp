/*
 * Connects transcription, description and model downloads to the application's frame loop.
 * Evidence events and the reading pane's requests are only noted when they arrive; the
 * RequestsAndJobs hook starts the jobs and drains their channels, and the Windows hook draws the
 * two windows from the resulting state. Workers get copies of what they need, send events and wake
 * the window, while the feature's state and the results change on the frame's side. Generations
 * tie requests and loaded stores to the open evidence, so one left over from an earlier evidence
 * is dropped. Downloads run under generation 0, apart from any evidence.
 */
#include "src/features/local_ai/register.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/uicore/translate.hpp"
#include "src/checkpoints/fingerprint.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/uicore/settings.hpp"
#include "src/shell/frame_logic.hpp"
#include "src/features/local_ai/view/models_window.hpp"
#include "src/features/local_ai/view/transcript_window.hpp"
#include "src/feature_links/media_actions.hpp"

namespace halvoren::local_ai_feature {

using uicore::LocalText;
using uicore::translatable;

namespace {

ui::ThemePalette palette_of(const shell::AppState& s) {
  return ui::theme_palette(s.theme == shell::ThemeChoice::Dark ? ui::ThemeChoice::Dark : ui::ThemeChoice::Light);
}

// The store of the evidence: its fingerprint read through a handle of the
// job's own (a loose folder's: its manifest SHA-256), then its file (or a
// new, empty store).
void start_store_job(LocalAiFeature& f, shell::JobBoard* jobs, evidence::EvidenceContext& context) {
  // The caller has checked that store_wanted is set.
  const std::uint64_t generation = f.store_wanted->first;
  const std::filesystem::path path = f.store_wanted->second;
  // Cleared before the checks below, so a wish that cannot be met is dropped and not tried again
  // on each frame.
  f.store_wanted.reset();
  // Kept for drain, which compares it with the open evidence before it takes over the loaded
  // store.
  f.store_generation = generation;
  if (generation != context.generation() || !jobs) return;
  // A loose folder has no one file: its manifest's SHA-256 is its identity.
  std::optional<checkpoints::EvidenceFingerprint> folder;
  int handle = -1;
  if (context.kind() == evidence::SourceKind::LooseFolder) {
    const auto sha = context.sha256();
    if (!sha) return;
    folder = checkpoints::folder_fingerprint(*sha);
  } else {
    auto fd = context.worker_handle();
    if (!fd) return;
    // From here the job owns this handle and closes it. For a loose folder it stays -1 and there
    // is nothing to close.
    handle = *fd;
  }
  shell::JobPlace place{jobs, generation, kFeature};
  f.store_job = place.start<StoreLoaded>("transcript store", [handle, folder, path](auto& tx, const platform::CancelFlag&) {
    StoreLoaded out;
    std::expected<checkpoints::EvidenceFingerprint, std::error_code> fp =
        folder ? std::expected<checkpoints::EvidenceFingerprint, std::error_code>(*folder)
               : checkpoints::evidence_fingerprint(handle);
    // Closed as soon as the fingerprint is read, whether or not that worked; loading the store
    // needs only the fingerprint.
    if (handle >= 0) ::close(handle);
    // Without a fingerprint an empty StoreLoaded is still sent. The results then have no store,
    // and new transcripts are shown but reported as not saved.
    if (fp) {
      out.store = checkpoints::load_transcript_store(*fp);
      if (!out.store) out.store = local_ai::new_transcript_store(path, *fp);
    }
    // Sent before the wake, so the frame it causes finds the event waiting.
    tx.send(std::move(out));
    ui::GuiHost::wake();
  });
}

// A Transcribe or Describe asked for by the reading pane.
void start_media_request(LocalAiFeature& f, local_ai::AnalysisResults& results, shell::FrameContext& ctx,
                         evidence::EvidenceContext& context, evidence::CustodySink* custody,
                         const feature_links::MediaRequest& r) {
  MediaSlot& slot = f.slot;
  // There is one slot for both kinds of job. A second request changes the status line and leaves
  // the running job alone.
  if (slot.job) {
    ctx.state.status_text = LocalText::key(r.describe ? translatable("A media analysis is already running.")
                                                      : translatable("A transcription is already running."));
    return;
  }
  // The evidence was changed after the request was queued, so its message and attachment numbers
  // no longer belong to what is open.
  if (r.generation != context.generation()) return;
  MediaJobInput in;
  in.describe = r.describe;
  in.generation = r.generation;
  in.node_id = static_cast<std::uint32_t>(r.message);
  in.attach = static_cast<std::uint32_t>(r.index);
  in.filename = r.name;
  in.custody = custody;
  in.wake = [] { ui::GuiHost::wake(); };
  // Only transcription finds its engine here. Description looks for its converter and engine on
  // the worker and reports their absence as MediaUnavailable.
  if (!r.describe) {
    // The engine is found before the store is looked at.
    auto setup = local_ai::locate_speech_engine();
    if (!setup) {
      const std::string e = local_ai::transcribe_error_message(setup.error());
      ctx.state.status_text = LocalText::key(translatable("Transcription unavailable: {e}"), {{"e", e}});
      // No job was started, so no event will come to fill the result; it is set here and the
      // window opened to show it.
      slot.last = LastResult{r.name, true, e};
      slot.window_open = slot.focus_window = true;
      return;
    }
    in.speech = *setup;
    slot.whisper = setup->back_end == local_ai::SpeechBackEnd::Whisper;
  }
  in.opener = context.source_opener();
  if (!in.opener || !ctx.jobs) return;
  // If the results are not for this evidence, for example because its store is still loading, the
  // set stays empty and the attachment is run instead of being answered from the store.
  if (results.generation == r.generation) in.stored = results.keys();
  shell::JobPlace place{ctx.jobs, r.generation, kFeature};
  slot.job = place.start<MediaEvent>(r.describe ? "describe attachment" : "transcribe attachment",
                                     [in = std::move(in)](auto& tx, const platform::CancelFlag& cancel) {
                                       // run_media_job returns before this lambda ends, so the
                                       // sender may refer to `tx` and `in` directly. Each event is
                                       // sent first and then wakes the frame.
                                       run_media_job(in, [&](MediaEvent e) {
                                         tx.send(std::move(e));
                                         in.wake();
                                       }, cancel);
                                     });
  // Set after the job has started, so the early returns above leave no name behind that would look
  // like a running job.
  slot.running_name = r.name;
  slot.running_describe = r.describe;
  slot.window_open = slot.focus_window = true;
  ctx.state.status_text =
      r.describe ? LocalText::key(translatable("Analyzing {filename} ... the vision engine loads multi-GB weights, so "
                                               "the first run takes a while."),
                                  {{"filename", r.name}})
                 : LocalText::key(translatable("Transcribing {filename} ..."), {{"filename", r.name}});
}

// Takes in what the store job and the media job have sent, without waiting. The store comes first,
// so a media outcome arriving in the same frame can already be saved in it.
void drain(LocalAiFeature& f, local_ai::AnalysisResults& results, shell::FrameContext& ctx,
           evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  if (f.store_job) {
    auto r = f.store_job->events.try_recv();
    if (r.has_value()) {
      // A store loaded for an evidence that is no longer open is thrown away. The generation and
      // the store are set together, because apply_media_event checks both before saving.
      if (auto* loaded = std::get_if<StoreLoaded>(&*r.value); loaded && f.store_generation == context.generation()) {
        results.generation = f.store_generation;
        results.store = std::move(loaded->store);
        if (results.store && !results.store->entries.empty())
          ctx.state.status_text =
              LocalText::count(results.store->entries.size(),
                               translatable("{n} audio transcript from earlier work on this evidence is available."),
                               translatable("{n} audio transcripts from earlier work on this evidence are available."));
      }
      // This job sends one event, so any event ends it, a failure included.
      f.store_job.reset();
    } else if (r.closed()) {
      f.store_job.reset();
    }
  }
  // Takes all waiting events in one frame, such as MediaStarted followed by its outcome. It ends
  // when an event finishes the job, when the channel is empty, or when it closes.
  while (f.slot.job) {
    auto r = f.slot.job->events.try_recv();
    if (r.has_value()) {
      if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
        media_worker_vanished(f.slot, failed->text);
        break;
      }
      // `offer` has to be worked out before the event is moved into apply_media_event. It asks for
      // no saved preference at all, whereas the start-up offer is held back only by a saved
      // "true".
      MediaEvent event = std::get<MediaEvent>(std::move(*r.value));
      // Describe with no vision model installed, and the offer not answered:
      // the models window instead.
      const bool offer = f.slot.running_describe && std::holds_alternative<MediaUnavailable>(event) &&
                         !local_ai::installed_model_status(local_ai::model_files_for_tier(f.models.tier)).empty() &&
                         !local_ai::load_provision_prefs().has_value();
      auto status = apply_media_event(f.slot, results, context.generation(), custody, std::move(event));
      if (status) ctx.state.status_text = std::move(*status);
      // Comes after the general status, so the line about the model that is not installed replaces
      // "Media analysis unavailable".
      if (offer) {
        f.models.open = f.models.focus = true;
        ctx.state.status_text = LocalText::key(translatable("Image and video analysis needs a model that is not installed yet."));
      }
      continue;
    }
    // The channel closed while the slot still held its job, so no outcome arrived; the slot is
    // freed with the default message.
    if (r.closed()) media_worker_vanished(f.slot);
    break;
  }
  // Keeps frames coming about every 50 ms while a job runs, even if it sends nothing.
  if (f.slot.job) ctx.request_repaint(std::chrono::milliseconds(50));
}

local_ai::DownloadSetup download_setup() {
  // Read when a download starts, so a changed host or certificate file applies to the next
  // download, not to one already running.
  const uicore::SharedSettings settings = uicore::load_shared_settings();
  local_ai::DownloadSetup setup;
  setup.base_url = settings.model_host;
  setup.ca_file = settings.support_ca_file;
  return setup;
}

// The SHA-256 of each accepted file of the tier: kept beside it, else
// computed once on a job (and kept for the next time).
void refresh_digests(ModelWindowState& w, shell::JobBoard* jobs) {
  // Called on each frame while the models window is open. As long as a digest job runs, this
  // branch only polls it; the list of files is looked at again on the first call after it ends,
  // which also picks up a tier changed in the meantime.
  if (w.digest_job) {
    auto r = w.digest_job->events.try_recv();
    if (r.has_value()) {
      if (auto* d = std::get_if<std::vector<std::string>>(&*r.value)) w.digests = std::move(*d);
      w.digest_job.reset();
    } else if (r.closed()) {
      w.digest_job.reset();
    }
    return;
  }
  const auto files = local_ai::model_files_for_tier(w.tier);
  const auto missing = local_ai::installed_model_status(files);
  std::vector<std::filesystem::path> present;
  for (const auto& f : files) {
    // The digests are for accepted files, so those that installed_model_status reports are left
    // out.
    if (std::find(missing.begin(), missing.end(), f) != missing.end()) continue;
    auto p = local_ai::model_file_path(f);
    if (!p) continue;
    // A file may be installed under its alternative name in the same folder; that name is tried
    // when the main one does not exist.
    if (f.alt_name && !std::filesystem::exists(*p)) p = p->parent_path() / *f.alt_name;
    if (std::filesystem::exists(*p)) present.push_back(*p);
  }
  std::vector<std::string> known;
  bool all_known = true;
  for (const auto& p : present) {
    if (auto d = local_ai::recorded_sha256(p))
      known.push_back(p.filename().string() + ": " + *d);
    else
      all_known = false;
  }
  // With no job board the digests known so far are shown. Otherwise one unrecorded file is enough
  // to start the job: with two files present and one recorded, the job lists both.
  if (all_known || !jobs) {
    w.digests = std::move(known);
    return;
  }
  // Generation 0, because model files belong to no evidence.
  shell::JobPlace place{jobs, 0, kFeature};
  w.digest_job = place.start<std::vector<std::string>>("model digests", [present](auto& tx, const platform::CancelFlag&) {
    std::vector<std::string> out;
    for (const auto& p : present) {
      auto d = local_ai::recorded_sha256(p);
      if (!d) {
        if (auto h = integrity::sha256_file_hex(p)) {
          // Recorded so that the next pass finds the digest beside the file and does not hash a
          // large file again.
          local_ai::record_sha256(p, *h);
          d = *h;
        }
      }
      out.push_back(p.filename().string() + ": " + d.value_or("SHA-256 not read"));
    }
    tx.send(std::move(out));
    ui::GuiHost::wake();
  });
}

// Custody lines of a download are recorded with no evidence open
// (generation 0): the sink holds them for the next evidence's log.
void drain_models(ModelWindowState& w, shell::FrameContext& ctx, evidence::CustodySink* custody) {
  // Every waiting event is taken first, then handled in order.
  std::vector<platform::JobEvent<local_ai::ProvisionEvent>> events;
  bool closed = false;
  // Reading stops before any handling because handling an end event resets w.job, which owns the
  // channel being read.
  while (w.job) {
    auto r = w.job->events.try_recv();
    if (!r.has_value()) {
      closed = r.closed();
      break;
    }
    events.push_back(std::move(*r.value));
  }
  for (auto& event : events) {
    if (auto* failed = std::get_if<platform::JobFailed>(&event)) {
      // The second value of the pair marks a failure, and the window receives it along with the
      // text.
      w.status = std::pair(LocalText::key(translatable("FAILED: {other}"), {{"other", failed->text}}), true);
      w.job.reset();
      continue;
    }
    auto& ev = std::get<local_ai::ProvisionEvent>(event);
    if (auto* p = std::get_if<local_ai::ProvisionProgress>(&ev)) {
      // Only the latest progress is kept; earlier ones taken in the same frame are overwritten.
      w.progress = *p;
      continue;
    }
    const auto& fin = std::get<local_ai::ProvisionFinished>(ev);
    w.job.reset();
    if (!fin.error) {
      // Uses the tier stored when the download began, as w.tier follows the window's choice and
      // may have changed since.
      if (custody) custody->record(0, integrity::kActionModelDownloadDone, local_ai::tier_label(w.running_tier), "");
      w.status = std::pair(
          LocalText::key(translatable("Installed. Image and video analysis is available now - no restart needed.")),
          false);
    } else if (fin.error->kind == local_ai::ModelDownloadErrorKind::Cancelled) {
      // Stopping is the user's own doing, so it is not flagged as a failure, though the message is
      // still shown.
      w.status = std::pair(LocalText::key(translatable("Stopped. {p0}"),
                                          {{"p0", local_ai::download_error_message(*fin.error)}}),
                           false);
    } else {
      w.status = std::pair(LocalText::key(translatable("FAILED: {other}"),
                                          {{"other", local_ai::download_error_message(*fin.error)}}),
                           true);
    }
  }
  // Covers a channel that closed with no final event: the job is dropped so that a new download
  // can start, and the status is left as it was.
  if (closed) w.job.reset();
  if (w.job) ctx.request_repaint(std::chrono::milliseconds(300));
}

void start_download(ModelWindowState& w, shell::FrameContext& ctx, bool evidence_open,
                    evidence::CustodySink* custody) {
  // The other half of the open gate in register_local_ai_feature: that one refuses evidence during
  // a download, this one refuses a download while evidence is open.
  if (evidence_open) {
    w.status = std::pair(LocalText::key(translatable("FAILED: {p0}"),
                                        {{"p0", local_ai::download_error_message(
                                                    {local_ai::ModelDownloadErrorKind::EvidenceOpen, {}})}}),
                         true);
    return;
  }
  auto missing = local_ai::installed_model_status(local_ai::model_files_for_tier(w.tier));
  if (missing.empty()) {
    w.status = std::pair(LocalText::key(translatable("Already installed.")), false);
    return;
  }
  if (!ctx.jobs) return;
  // Clears what the previous download left, so its message and progress do not show beside the new
  // one.
  w.status.reset();
  w.progress.reset();
  w.running_tier = w.tier;
  // The begin line is recorded before the job starts, so it comes ahead of the line for its end.
  if (custody)
    custody->record(0, integrity::kActionModelDownloadBegin, local_ai::tier_label(w.tier),
                    fmt::format("files={} bytes={}", missing.size(), local_ai::tier_download_bytes(w.tier)));
  shell::JobPlace place{ctx.jobs, 0, kFeature};
  // The settings are read here, on the frame's side, and captured by value with the list of files;
  // the worker reads neither from the window state.
  w.job = place.start<local_ai::ProvisionEvent>(
      "model download", [missing, setup = download_setup()](auto& tx, const platform::CancelFlag& cancel) {
        local_ai::provision_models(missing, setup, cancel, [&](local_ai::ProvisionEvent e) {
          tx.send(std::move(e));
          ui::GuiHost::wake();
        });
      });
}

// Collects the window's input, draws it, then acts on what was pressed. The drawing callback only
// fills `out`; state is changed after show_child has returned, so the window is drawn from one
// consistent picture.
void show_models_window(LocalAiFeature& f, ui::GuiHost& host, shell::FrameContext& ctx,
                        evidence::EvidenceContext& context, evidence::CustodySink* custody) {
  ModelWindowState& w = f.models;
  if (!w.open) return;
  const bool evidence_open = context.path().has_value();
  // Placed after the check for an open window, so no model file is hashed while the window is
  // closed.
  refresh_digests(w, ctx.jobs);
  ModelWindowInput in;
  in.evidence_open = evidence_open;
  in.running = w.job.has_value();
  if (w.status) in.status = std::pair(w.status->first.text(), w.status->second);
  in.tier = w.tier;
  in.missing = local_ai::installed_model_status(local_ai::model_files_for_tier(w.tier));
  for (local_ai::ModelTier t : {local_ai::ModelTier::Standard, local_ai::ModelTier::HighAccuracy})
    in.tier_labels[static_cast<int>(t)] =
        tier_button_label(t, local_ai::installed_model_status(local_ai::model_files_for_tier(t)));
  in.progress = w.progress;
  in.host = local_ai::host_name(uicore::load_shared_settings().model_host);
  in.digests = w.digests;
  // The folder shown lies two levels above the resolved path: for a/b/c it is a.
  if (auto vision = local_ai::model_file_path({"x", "vision", 0, std::nullopt, std::nullopt}))
    in.folder = checkpoints::path_display_text(vision->parent_path().parent_path());
  const ui::ThemePalette p = palette_of(ctx.state);
  ModelWindowOutput out;
  const bool closed = host.show_child(kModelWindowId, std::string(uicore::translate("Halvoren · Local AI models")),
                                      {660, 470, ui::ChildMinimum{520, 360}}, {18, 18, 14, 14},
                                      [&](const ui::ChildFrame&) { out = draw_models_window(p, in); });
  // A one-time wish: cleared once passed on, or the window would take the focus again on each
  // frame.
  if (w.focus) {
    host.focus_child(kModelWindowId);
    w.focus = false;
  }
  // Closing through the window frame is treated like the page's own close.
  if (closed) out.close = true;
  // The digests listed belong to the old tier. They are cleared at once, and refresh_digests fills
  // in the new tier's on the next frame.
  if (out.tier && *out.tier != w.tier) {
    w.tier = *out.tier;
    w.digests.clear();
  }
  // The saved "true" holds back the start-up offer, and also the one drain makes after a failed
  // description, since that one needs no saved preference at all.
  if (out.dont_ask) {
    (void)local_ai::save_provision_prefs(true);
    ctx.state.status_text = LocalText::key(
        translatable("Local AI models will not be offered again at startup."));
    w.open = false;
  }
  // Closing the window during a download stops it as well. This only sets the flag: the job stays
  // in place until drain_models sees its end, so a new download cannot start before that.
  if ((out.cancel || (out.close && w.job)) && w.job) w.job->cancel.cancel();
  if (out.download && !w.job) start_download(w, ctx, evidence_open, custody);
  if (out.close) w.open = false;
}

}  // namespace

// Sets up the feature's state and its hooks. The lambdas hold references to objects kept by the
// registry and to `host` and `context`, so all of these must live as long as the hooks can run.
void register_local_ai_feature(shell::FeatureRegistry& registry, ui::GuiHost& host, evidence::EvidenceContext& context,
                               std::function<evidence::CustodySink*()> custody) {
  LocalAiFeature& f = registry.keep<LocalAiFeature>();
  local_ai::AnalysisResults& results = registry.keep<local_ai::AnalysisResults>();
  auto& requests = registry.keep<std::deque<feature_links::MediaRequest>>();
  feature_links::MediaActions& actions = registry.keep<feature_links::MediaActions>();
  actions.busy = [&f] { return f.slot.job.has_value(); };
  // Only queues the request. It is worked off in the RequestsAndJobs hook, where the job board and
  // the status line are at hand.
  actions.request = [&requests](feature_links::MediaRequest r) { requests.push_back(std::move(r)); };

  // No evidence opens while a model download runs.
  context.add_open_gate([&f]() -> std::optional<LocalText> {
    // The job stays set until its end has been drained, so after a stop evidence remains blocked
    // until the worker has reported back or closed its channel.
    if (!f.models.job) return std::nullopt;
    return LocalText::key(
        translatable("A model download is running. Stop it in Local AI models before opening evidence."));
  });
  // Waits for the hashing because a loose folder's store is found by its manifest's SHA-256. The
  // job itself is started in the next RequestsAndJobs hook.
  registry.on_evidence_hashed([&f](const shell::EvidenceEvent& ev) {
    f.store_wanted = std::pair<std::uint64_t, std::filesystem::path>(ev.generation, ev.path);
  });
  registry.on_evidence_closed([&f, &results](const shell::EvidenceEvent&) {
    // Drops the store along with its generation, so texts of the closed evidence are no longer
    // found.
    results = local_ai::AnalysisResults{};
    f.store_job.reset();
    f.store_wanted.reset();
    // The cancel flag is reached through the job, so it has to be set before the job is let go.
    if (f.slot.job) f.slot.job->cancel.cancel();
    f.slot.job.reset();
    f.slot.running_name.clear();
  });
  registry.add_hook(shell::FrameStep::RequestsAndJobs, 45, std::string(kFeature),
                    [&f, &results, &requests, &context, custody](shell::FrameContext& ctx) {
                      // The start-up offer waits for the crash report (one
                      // modal at a time), and is made only where a model host
                      // is set: without one nothing could be downloaded (the
                      // models window still says why when opened).
                      if (!f.models.offer_checked && !shell::modal_open(ctx.state)) {
                        // Set whatever the answer below, so the offer is considered once per run,
                        // on the first frame with no modal open.
                        f.models.offer_checked = true;
                        if (!context.path() && !uicore::load_shared_settings().model_host.empty() &&
                            !local_ai::installed_model_status(local_ai::model_files_for_tier(f.models.tier)).empty() &&
                            local_ai::load_provision_prefs() != std::optional<bool>(true))
                          f.models.open = f.models.focus = true;
                      }
                      // Asked for anew on each frame instead of being kept, and null when no
                      // provider was given; the calls below accept null.
                      evidence::CustodySink* sink = custody ? custody() : nullptr;
                      drain_models(f.models, ctx, sink);
                      if (f.store_wanted) start_store_job(f, ctx.jobs, context);
                      // Empties the queue in one frame. Of two requests waiting together, the
                      // first can take the slot, and the second then finds it busy and gets the
                      // "already running" status.
                      while (!requests.empty()) {
                        feature_links::MediaRequest r = std::move(requests.front());
                        requests.pop_front();
                        start_media_request(f, results, ctx, context, sink, r);
                      }
                      drain(f, results, ctx, context, sink);
                    });
  registry.add_hook(shell::FrameStep::Windows, 40, std::string(kFeature),
                    [&f, &host, &context, custody](shell::FrameContext& ctx) {
    // Called before the check on the transcript window, so the models window shows whether or not
    // that one is open.
    show_models_window(f, host, ctx, context, custody ? custody() : nullptr);
    if (!f.slot.window_open) return;
    const ui::ThemePalette p = palette_of(ctx.state);
    // The title follows the running job first, then the last result. With neither, the empty name
    // gives the audio title.
    const std::string_view subject = !f.slot.running_name.empty() ? std::string_view(f.slot.running_name)
                                     : f.slot.last                   ? std::string_view(f.slot.last->name)
                                                                     : std::string_view();
    bool close = false, download = false;
    const bool closed = host.show_child(kTranscriptWindowId, std::string(uicore::translate(transcript_titles(subject).title)),
                                        {820, 560, ui::ChildMinimum{480, 300}}, {18, 18, 14, 14},
                                        [&](const ui::ChildFrame&) {
                                          const TranscriptAction a = draw_transcript_window(p, f.slot);
                                          close = a.close;
                                          download = a.download;
                                        });
    if (f.slot.focus_window) {
      host.focus_child(kTranscriptWindowId);
      f.slot.focus_window = false;
    }
    // Only hides the window. The job goes on, and its result is kept in the slot for the next time
    // the window opens.
    if (closed || close) f.slot.window_open = false;
    // The notice's "DOWNLOAD THE MODEL": the models window instead.
    if (download) {
      // The models window was already handled earlier in this hook, so it appears on the next
      // frame.
      f.slot.window_open = false;
      f.models.open = f.models.focus = true;
    }
  });
}

}  // namespace halvoren::local_ai_feature
