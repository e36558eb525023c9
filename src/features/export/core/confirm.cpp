/*
 * Turns the confirm window's clicks into a decision and builds its texts. A frame's clicks go
 * through apply_confirm_interaction, which edits the held confirmation or drops it and hands back
 * a copy to act on. The text functions read a confirmation and change nothing; they test the kind
 * before the scope, because an ExportFolder confirmation still carries a default scope.
 */
#include "src/features/export/core/confirm.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::export_feature {

using uicore::translatable;

std::optional<PendingConfirmation> apply_confirm_interaction(std::optional<PendingConfirmation>& held,
                                                             const ConfirmInteraction& in) {
  if (!held) return std::nullopt;
  // Taken before the edits below: if one frame brings both a new scope and proceed, the action
  // runs with the scope held before that click.
  const PendingConfirmation copy = *held;  // the frame's copy: the action runs on it
  // A folder export ignores scope and filter changes.
  if (held->kind == PendingConfirmation::Kind::ExtractAttachments) {
    if (in.new_scope) held->scope = *in.new_scope;
    if (in.new_filter) held->filter = *in.new_filter;
  }
  // With closed and proceed both set, the held one is dropped once and the copy is still returned.
  if (in.closed || in.proceed) held.reset();
  if (in.proceed) return copy;
  return std::nullopt;
}

std::string_view attachment_type_word(const attachments::AttachmentTypeFilter& f) {
  using C = attachments::AttachmentTypeFilter::Class;
  switch (f.kind) {
    case C::All: return translatable("all types");
    case C::PdfsOnly: return translatable("PDFs only");
    case C::ImagesOnly: return translatable("images only");
    case C::Documents: return translatable("documents only (PDF/Word/Excel/...)");
    case C::Custom: return translatable("custom extensions");
  }
  // Reached when kind holds a value outside the listed cases.
  return translatable("all types");
}

std::string confirm_first_line(const PendingConfirmation& c) {
  const std::string n = std::to_string(c.message_count);
  if (c.kind == PendingConfirmation::Kind::ExportFolder)
    return uicore::translate_fill(translatable("Source folder: \"{folder_name}\"  ·  {message_count} messages"),
                                  {{"folder_name", c.folder_name}, {"message_count", n}});
  if (c.scope == ExtractScope::WholeArchive)
    return std::string(uicore::translate(
        translatable("Scope: WHOLE ARCHIVE  ·  every folder under IPM sub-tree will be walked")));
  return uicore::translate_fill(translatable("Scope: \"{current_folder_name}\"  ·  {current_folder_message_count} "
                                             "messages (each may have 0..N attachments)"),
                                {{"current_folder_name", c.folder_name}, {"current_folder_message_count", n}});
}

std::optional<std::string> confirm_heads_up(const PendingConfirmation& c) {
  const std::string n = std::to_string(c.message_count);
  if (c.kind == PendingConfirmation::Kind::ExportFolder) {
    // 5000 messages give no heads-up, 5001 do; the single-folder extraction below uses the same
    // limit.
    if (c.message_count < 5001) return std::nullopt;
    return uicore::translate_fill(translatable("Heads up: {message_count} messages can produce a multi-GB .mbox "
                                               "depending on body + attachment sizes. Free up disk space first."),
                                  {{"message_count", n}});
  }
  // Tested before the count, so a whole-archive extraction gets its warning even when
  // message_count is small.
  if (c.scope == ExtractScope::WholeArchive)
    return std::string(uicore::translate(translatable(
        "Whole-archive extract walks every folder including Deleted Items, Junk, and any nested subfolders. On a "
        "multi-GB OST this can take minutes and produce thousands of files. Pick a fresh empty directory.")));
  if (c.message_count < 5001) return std::nullopt;
  return uicore::translate_fill(translatable("Heads up: {n} messages can produce thousands of files totaling several "
                                             "GB. Pick a fresh empty directory."),
                                {{"n", n}});
}

}  // namespace halvoren::export_feature
