/*
 * Carries out what is asked of the shown message: naming and writing a saved copy, and passing
 * actions to the host's callbacks. MessageSaves::request opens the save dialog in a job; later
 * calls of poll take its answer, check the chosen path, start the write as a second job and
 * collect the result, so a save advances only while poll is being called. write_saved_message does
 * the writing inside that job, and its SavedMessage feeds both the status line and the custody
 * detail.
 */
#include "src/message_view/core/message_actions.hpp"

#include <fmt/format.h>

#include "lib/uicore/helpers.hpp"
#include "lib/uicore/translate.hpp"
#include "src/bodies/eml.hpp"
#include "src/evidence/message/loading.hpp"
#include "src/media/media_kinds.hpp"

namespace halvoren::reading_pane {

namespace {

using uicore::LocalText;
using uicore::translatable;

inline constexpr std::string_view kFeature = "reading_pane";

// Joins the call operators of several lambdas into one overload set, so that std::visit picks the
// handler by the action's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang deduces no aggregate of a pack without it

// Takes the text after the last dot of the whole name, without cutting a path or refusing a
// leading dot: ".mp3" gives "mp3" here.
std::string lower_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace

MediaActionKind media_action_kind(std::string_view file_name) {
  const std::string ext = lower_extension(file_name);
  if (ext.empty()) return MediaActionKind::None;
  if (media::is_playable_audio_extension(ext) || media::is_convertible_audio_extension(ext)) return MediaActionKind::Audio;
  if (media::is_image_extension(ext) || media::is_video_extension(ext)) return MediaActionKind::Visual;
  return MediaActionKind::None;
}

std::string proposed_message_file_name(std::string_view subject, std::string_view extension) {
  std::string name = uicore::sanitize_file_name(subject);
  // A name of blanks alone is no name.
  if (name.find_first_not_of(" \t.") == std::string::npos) name = "message";
  // Room for the dot and the extension is taken off the limit before fitting: with "eml" the name
  // may use four bytes less than kMaxFileNameBytes.
  return uicore::fit_file_name(name, uicore::kMaxFileNameBytes - extension.size() - 1) + "." + std::string(extension);
}

SavedMessage write_saved_message(const MessageSaveRequest& r, const std::filesystem::path& dst,
                                 const MessageFileWriter& write) {
  SavedMessage out;
  out.dst = dst;
  out.summary = !r.read;
  out.as_eml = r.as_eml;
  if (!write) {
    out.error = "no writer of message files";
    return out;
  }
  bodies::ExportMessage message;
  std::optional<MessageSource> source;
  std::vector<bodies::StreamedAttachment> attachments;
  static const std::vector<std::uint8_t> not_stored(kNotStoredAsBytes.begin(), kNotStoredAsBytes.end());
  if (r.read) {
    auto read = r.read();
    if (!read) {
      out.error = read.error();
      return out;
    }
    // source is declared outside this block because the attachment readers below keep pointers
    // into it, which must stay valid until write has returned.
    source = std::move(*read);
    message = bodies::gather_export_message(source->props);
    // Each attachment in one block; content not stored as bytes as the
    // canonical EML's fixed text.
    for (const SourceAttachment& a : source->attachments)
      attachments.push_back({a.name, [bytes = a.data ? &*a.data : &not_stored, done = false]() mutable
                                         -> std::expected<std::vector<std::uint8_t>, std::string> {
                               // The first call returns the bytes and sets done; later calls
                               // return an empty vector, so the content is delivered once.
                               if (done) return std::vector<std::uint8_t>{};
                               done = true;
                               return *bytes;
                             }});
  } else {
    message.subject = r.subject;
    message.from = r.from;
    message.to = r.to;
    message.cc = r.cc;
    message.body_text = r.body_text;
  }
  auto written = write(bodies::message_fields(message, {}), attachments, r.as_eml, dst, message.from_address);
  if (!written) {
    out.error = written.error().exists
                    ? std::string(uicore::translate("A file of that name already exists; nothing was replaced."))
                    : written.error().text;
    return out;
  }
  out.bytes = written->bytes;
  out.sha256 = std::move(written->sha256);
  return out;
}

LocalText saved_message_line(const SavedMessage& s) {
  // The error is checked first, as a failed save has no size or hash to show. The line carries the
  // first 16 characters of the hash; the custody detail has it whole.
  if (s.error) return LocalText::key(translatable("Extract failed: {e}"), {{"e", *s.error}});
  const uicore::Placeholders values{
      {"p0", std::to_string(s.bytes)}, {"p1", s.dst.string()}, {"p2", s.sha256.substr(0, 16)}};
  if (s.summary)
    return LocalText::key(
        translatable("Saved a summary of the shown fields, not the stored message: {p0} bytes to {p1} (sha256 {p2})."),
        values);
  return LocalText::key(translatable("Saved {p0} bytes to {p1} (sha256 {p2})."), values);
}

std::string saved_message_custody_detail(const SavedMessage& s) {
  return fmt::format("format={}{} sha256={}", s.summary ? "summary-" : "", s.as_eml ? "eml" : "msg", s.sha256);
}

bool MessageSaves::request(shell::JobBoard* jobs, const Dialogs& dialogs, MessageSaveRequest request,
                           std::function<void()> wake) {
  // One dialog at a time: while an answer is awaited, or with no board or dialogs, the request is
  // dropped and the caller gets false.
  if (dialog_ || !jobs || !dialogs) return false;
  // Kept for poll, which starts the write on the same board, so the board must still exist when
  // the dialog is answered.
  jobs_ = jobs;
  const std::string title(uicore::translate("Save message"));
  const std::string suggested = proposed_message_file_name(request.subject, request.as_eml ? "eml" : "msg");
  const std::string filter(uicore::translate(request.as_eml ? translatable("RFC-822 mail") : translatable("Outlook message")));
  const std::string pattern = request.as_eml ? "*.eml" : "*.msg";
  auto job = jobs->start<Answer>(std::string(kFeature), std::string(translatable("Save dialog")), 0,
                                 [dialogs, title, suggested, filter, pattern, wake](auto& tx, const platform::CancelFlag&) {
                                   tx.send(dialogs->save_file(title, suggested, filter, {pattern}));
                                   if (wake) wake();
                                 });
  dialog_ = DialogWait{std::move(request), std::move(job)};
  return true;
}

std::vector<MessageSaves::Finished> MessageSaves::poll(const platform::EvidenceUnderExamination& guard,
                                                       std::uint64_t generation_now, std::function<void()> wake) {
  std::vector<Finished> done;
  if (dialog_) {
    auto r = dialog_->job.events.try_recv();
    if (r.has_value() || r.closed()) {
      DialogWait d = std::move(*dialog_);
      dialog_.reset();
      const Answer* answer = r.has_value() ? std::get_if<Answer>(&*r.value) : nullptr;
      if (answer && !*answer) {
        SavedMessage failed;
        failed.error = answer->error();
        done.push_back({d.request.generation, std::move(failed)});
      } else if (answer && answer->value() && d.request.generation == generation_now) {
        // Reached only with a chosen path whose request belongs to the current generation; an
        // empty choice or an outdated one is dropped without an entry in done.
        const std::filesystem::path dst = *answer->value();
        // The path is checked against the evidence guard before a write job exists, so a refused
        // path does not reach the writer.
        if (auto ok = platform::check_output_path(dst, guard); !ok) {
          SavedMessage refused;
          refused.dst = dst;
          refused.error = std::string(uicore::translate(ok.error()));
          done.push_back({d.request.generation, std::move(refused)});
        } else if (jobs_) {
          // Copied out first, because the lambda below moves the request away while WriteWait
          // still needs the number.
          const std::uint64_t generation = d.request.generation;
          auto job = jobs_->start<SavedMessage>(
              std::string(kFeature), std::string(translatable("Saving the message")), generation,
              [req = std::move(d.request), dst, wake, write = write_](auto& tx, const platform::CancelFlag&) {
                tx.send(write_saved_message(req, dst, write));
                if (wake) wake();
              });
          writes_.push_back(WriteWait{generation, dst, std::move(job)});
        }
      }
    }
  }
  // Runs after the dialog step, so a write started above is already looked at in this call. i
  // moves on only past unfinished writes; erasing puts the next one at the same index.
  for (std::size_t i = 0; i < writes_.size();) {
    auto r = writes_[i].job.events.try_recv();
    if (!r.has_value() && !r.closed()) {
      ++i;
      continue;
    }
    SavedMessage saved;
    saved.dst = writes_[i].dst;
    if (r.has_value()) {
      if (auto* s = std::get_if<SavedMessage>(&*r.value)) saved = std::move(*s);
      else if (auto* f = std::get_if<platform::JobFailed>(&*r.value)) saved.error = f->text;
    } else {
      saved.error = "the save stopped before it ended";
    }
    done.push_back({writes_[i].generation, std::move(saved)});
    writes_.erase(writes_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return done;
}

std::uint32_t pane_message_key(std::string_view eml_sha256, std::string_view subject) {
  // FNV-1a over the hash, a separator and the subject.
  std::uint32_t h = 2166136261u;
  auto fold = [&](std::string_view t) {
    // unsigned char keeps bytes from 0x80 up from being sign-extended before the XOR.
    for (const unsigned char c : t) h = (h ^ c) * 16777619u;
  };
  fold(eml_sha256);
  // The explicit length is needed for the zero byte to count; it keeps "ab" with "c" apart from
  // "a" with "bc".
  fold(std::string_view("\0", 1));
  fold(subject);
  // Zero is kept out of the key's range, at the price that a hash of 0 and one of 1 share a key.
  return h == 0 ? 1 : h;
}

std::string message_node_text(std::uint32_t node_id) { return fmt::format("0x{:08X}", node_id); }

void add_message_node_rows(std::vector<DetailRow>& rows, std::uint32_t node_id) {
  const std::string from(uicore::translate("From"));
  // The label is compared in its translated form, so the rows must have been built in the language
  // that is current now.
  for (DetailRow& r : rows)
    if (r.label == from && loose::is_blank(r.value)) r.value = std::string(uicore::translate("Sender not recorded"));
  DetailRow node{std::string(uicore::translate("Message node")), message_node_text(node_id), true, DetailStyle::Mono};
  // The node row goes before the last row; an empty list takes the end, as end() - 1 would be
  // invalid there.
  rows.insert(rows.empty() ? rows.end() : rows.end() - 1, std::move(node));
}

// Each handler does nothing when the host left its callback unset. Action types with no handler of
// their own fall to the generic lambda and go on to host.attachment, so a new type needs its own
// handler unless it belongs to attachments.
void run_message_action(const MessageAction& a, const MessageActionHost& host) {
  std::visit(
      Overloaded{
          [&](const action::CopyText& c) {
            if (!host.copy_to_clipboard) return;
            const auto ok = host.copy_to_clipboard(c.text);
            if (host.notice)
              host.notice(std::string(uicore::translate(ok ? translatable("Copied") : translatable("Copy failed"))));
            if (host.status)
              host.status(ok ? LocalText::key(translatable("Copied to clipboard."))
                             : LocalText::key(translatable("Could not copy: {e}"), {{"e", ok.error()}}));
          },
          [&](const action::SetDetached& d) {
            if (host.set_detached) host.set_detached(d.detached);
          },
          [&](const action::ToggleMark&) {
            if (host.toggle_mark) host.toggle_mark();
          },
          [&](const action::OpenBodyDiagnostics& b) {
            if (host.open_body_diagnostics) host.open_body_diagnostics(b.report, b.rtf_base64);
          },
          [&](const action::OpenRawProperties& r) {
            if (host.open_raw_properties) host.open_raw_properties(r.label);
          },
          [&](const action::PrepareFormatted& f) {
            if (host.prepare_formatted) host.prepare_formatted(f.key);
          },
          [&](const action::SaveMessageAs& s) {
            if (!host.save_request || !host.save_message) return;
            if (auto r = host.save_request()) {
              r->as_eml = s.kind == 1;
              host.save_message(std::move(*r));
            }
          },
          [&](const auto& attachment_action) {
            if (host.attachment) host.attachment(MessageAction(attachment_action));
          },
      },
      a);
}

}  // namespace halvoren::reading_pane
