#pragma once
// What the examiner asks of a reading pane, and the one function that
// performs it. The panes (the store's, the loose side's and the detached
// window) never act while they draw: each returns at most one
// `MessageAction` a frame and its host hands it to `run_message_action`
// with the services that host has (clipboard, marks, attachment requests,
// the save of the message). Saving a message runs the file dialog and the
// write on jobs of the board; their outcome comes back through
// `MessageSaves::poll`, which the reading pane's frame step turns into the
// status line and the EXTRACT_MESSAGE custody line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/platform/file_dialogs.hpp"
#include "lib/platform/job.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/local_text.hpp"
#include "src/bodies/eml.hpp"
#include "src/message_view/core/formatted_bodies.hpp"
#include "src/evidence/message/attachment_actions.hpp"
#include "src/evidence/message/message.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::reading_pane {

namespace action {
struct CopyText {
  std::string text;
};
struct SetDetached {
  bool detached;
};
struct ToggleMark {};
struct OpenBodyDiagnostics {
  std::string report;
  std::optional<std::string> rtf_base64;  // the stored compressed RTF body, when there is one
};
struct OpenRawProperties {
  std::string label;  // what the explorer shows under its title: the subject
};
struct PreviewAttachment {
  std::size_t index;
};
// The formatted view of a large body is wanted: prepare it
// (MessageViewer::prepare_formatted).
struct PrepareFormatted {
  HtmlViewKey key;
};
// Handed to the attachments feature (attachment_actions.hpp).
struct SaveAttachment {
  std::size_t index;
};
struct SaveAllAttachments {};
struct InspectAttachment {
  std::size_t index;
};
// Handed to local analysis (src/feature_links/media_actions.hpp).
struct TranscribeAttachment {
  std::size_t index;
};
struct DescribeAttachment {
  std::size_t index;
};
// "Save as Outlook message (.msg)" (kind 0) or "Save as email file (.eml)"
// (kind 1).
struct SaveMessageAs {
  std::uint8_t kind = 1;
};
}  // namespace action
using MessageAction =
    std::variant<action::CopyText, action::SetDetached, action::ToggleMark, action::OpenBodyDiagnostics,
                 action::PreviewAttachment, action::PrepareFormatted, action::SaveAttachment,
                 action::SaveAllAttachments, action::InspectAttachment, action::OpenRawProperties,
                 action::SaveMessageAs, action::TranscribeAttachment, action::DescribeAttachment>;

// Which media button an attachment row offers, by its lower-cased
// extension: the speech engine's types first (so .mp4 and .3gp are Audio),
// then pictures and videos.
enum class MediaActionKind : std::uint8_t { None, Audio, Visual };
MediaActionKind media_action_kind(std::string_view file_name);

// The name the save dialog proposes: the subject made safe for a file
// name ("message" when that leaves nothing), a full stop, the extension.
std::string proposed_message_file_name(std::string_view subject, std::string_view extension);

// What is saved: the message as read (its canonical EML, the bytes whose
// SHA-256 the pane shows) or, for a message shown without its stored
// record, only the shown fields.
struct MessageSaveRequest {
  std::uint64_t generation = 0;
  // Reads the stored message again (on the save's job, through a reader of
  // its own); none: a summary of the fields below is saved.
  std::function<std::expected<MessageSource, std::string>()> read;
  std::string subject, from, to, cc, body_text;
  bool as_eml = true;  // false: an Outlook message (.msg)
};
// What an attachment action of the pane asks of the attachments feature for
// shown message `m` (the id open_message took): Save or the safe view of
// the action's attachment, else Save all; the names and ids of all of them.
inline AttachmentRequest attachment_request_for(const OpenedMessage& m, std::uint64_t generation,
                                                std::uint64_t message, const MessageAction& a) {
  AttachmentRequest r;
  r.generation = generation;
  r.message = message;
  for (const auto& e : m.attachments) {
    r.names.push_back(e.display_name);
    r.attachment_ids.push_back(e.attachment_id ? std::optional<std::uint32_t>(e.attachment_id) : std::nullopt);
  }
  if (const auto* s = std::get_if<action::SaveAttachment>(&a)) {
    r.index = s->index;
  } else if (const auto* i = std::get_if<action::InspectAttachment>(&a)) {
    r.verb = AttachmentVerb::Inspect;
    r.index = i->index;
  } else {
    r.verb = AttachmentVerb::SaveAll;
  }
  return r;
}

// The shown fields of a message copied into a save request (what a summary
// save writes when the request cannot read the stored message).
inline void put_shown_fields(const OpenedMessage& m, MessageSaveRequest& r) {
  r.subject = m.subject;
  r.from = m.from;
  r.to = m.to;
  r.cc = m.cc;
  r.body_text = m.body_text;
}
struct SavedMessage {
  std::filesystem::path dst;
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
  bool summary = false;
  bool as_eml = true;
  std::optional<std::string> error;  // not written: why
};
// What writes one message file: the fields with the attachments a block at
// a time, as EML or MSG, under a temporary name moved to the path and never
// over an existing file (exports::save_message_file, lent by the feature).
struct WrittenMessageFile {
  std::uint64_t bytes = 0;
  std::string sha256;  // of the bytes written
};
struct MessageFileFailure {
  std::string text;
  bool exists = false;  // the name was taken: nothing was replaced
};
using MessageFileWriter = std::function<std::expected<WrittenMessageFile, MessageFileFailure>(
    const bodies::MessageFields& fields, std::span<bodies::StreamedAttachment> attachments, bool as_eml,
    const std::filesystem::path& dst, std::string_view from_address)>;
// Saves what the request names through `write`: the stored message read
// again with its attachments (the EML is the canonical one, its SHA-256 the
// pane's hash) or, without a stored record, a summary of the shown fields.
SavedMessage write_saved_message(const MessageSaveRequest& request, const std::filesystem::path& dst,
                                 const MessageFileWriter& write);
// The status line of a save ("Saved {p0} bytes to {p1} (sha256 {p2})." with
// 16 hex digits, the summary's own wording, or "Extract failed: {e}").
uicore::LocalText saved_message_line(const SavedMessage& saved);
// EXTRACT_MESSAGE's detail: "format=eml sha256={64 hex}" (msg for an
// Outlook message; summary-eml or summary-msg for a summary).
std::string saved_message_custody_detail(const SavedMessage& saved);

// The save dialog and the write of a saved message, each on a job of the
// board (the dialog blocks until answered). One dialog at a time.
class MessageSaves {
 public:
  using Dialogs = std::shared_ptr<platform::FileDialogs>;
  // What writes the file; without one a write fails with a message.
  void set_writer(MessageFileWriter write) { write_ = std::move(write); }
  // Asks where; false when a dialog is already open (or there is no board
  // or dialog).
  bool request(shell::JobBoard* jobs, const Dialogs& dialogs, MessageSaveRequest request,
               std::function<void()> wake = {});
  struct Finished {
    std::uint64_t generation = 0;
    SavedMessage saved;
  };
  // Takes the dialog's answer (a chosen path passes the output guard, then
  // the write starts) and the writes that ended. `generation_now`: a late
  // answer for evidence no longer open is dropped.
  std::vector<Finished> poll(const platform::EvidenceUnderExamination& guard, std::uint64_t generation_now,
                             std::function<void()> wake = {});
  bool busy() const { return dialog_.has_value() || !writes_.empty(); }

 private:
  using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;
  struct DialogWait {
    MessageSaveRequest request;
    platform::Job<Answer> job;
  };
  struct WriteWait {
    std::uint64_t generation = 0;
    std::filesystem::path dst;
    platform::Job<SavedMessage> job;
  };
  shell::JobBoard* jobs_ = nullptr;
  MessageFileWriter write_;
  std::optional<DialogWait> dialog_;
  std::vector<WriteWait> writes_;
};

// The services a pane's host lends to `run_message_action`; an empty one
// means the host has no such thing and the action does nothing.
struct MessageActionHost {
  std::function<void(bool)> set_detached;
  std::function<void()> toggle_mark;
  // Puts a text on the clipboard; the error text when it could not.
  std::function<std::expected<void, std::string>(const std::string&)> copy_to_clipboard;
  // The short notice ("Copied" / "Copy failed") shown for three seconds.
  std::function<void(std::string)> notice;
  std::function<void(uicore::LocalText)> status;
  // The Attachments tab's Save, Save all, Inspect and Preview.
  std::function<void(const MessageAction&)> attachment;
  std::function<void(std::string)> open_raw_properties;
  std::function<void(std::string, std::optional<std::string>)> open_body_diagnostics;
  std::function<void(const HtmlViewKey&)> prepare_formatted;
  // The shown message to save (none: nothing is shown).
  std::function<std::optional<MessageSaveRequest>()> save_request;
  std::function<void(MessageSaveRequest)> save_message;
};

// The key of a message's remembered pane state (its selected attachment,
// its body's scroll): a hash of its EML SHA-256 and its subject, never 0.
std::uint32_t pane_message_key(std::string_view eml_sha256, std::string_view subject);

// "0x" and a node id as eight upper-case hexadecimal digits.
std::string message_node_text(std::uint32_t node_id);
// The details rows of a message of the 4 KB-page layout: a "Message node"
// row (copyable, monospace) before the SHA-256, and "Sender not recorded"
// in an empty "From" row.
void add_message_node_rows(std::vector<DetailRow>& rows, std::uint32_t node_id);

// Performs one action of a pane.
void run_message_action(const MessageAction& action, const MessageActionHost& host);

// The reading pane's record in the registry: the hosts hand a save to it
// and write the status line through it; its frame step drains the saves.
struct MessageActions {
  MessageSaves saves;
  std::function<void(MessageSaveRequest)> save;  // set by the reading pane feature
  std::optional<uicore::LocalText> pending_status;
};

}  // namespace halvoren::reading_pane
