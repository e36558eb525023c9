#pragma once
// The confirmation the folder pane's menu posts before a one-folder export
// or an attachment extraction, its texts, and what its window's clicks ask.
#include <cstdint>
#include <optional>
#include <string>

#include "src/attachments/extraction_request.hpp"

namespace halvoren::export_feature {

enum class ExtractScope : std::uint8_t { CurrentFolder, WholeArchive };

struct PendingConfirmation {
  enum class Kind : std::uint8_t { ExportFolder, ExtractAttachments };
  Kind kind = Kind::ExportFolder;
  std::size_t folder = 0;      // the folder-list index it was asked on
  std::string folder_name;     // as the folder pane shows it
  std::uint64_t message_count = 0;
  ExtractScope scope = ExtractScope::CurrentFolder;
  attachments::AttachmentTypeFilter filter;
};

// What one frame of the confirm window asks.
struct ConfirmInteraction {
  bool closed = false;
  bool proceed = false;
  std::optional<ExtractScope> new_scope;
  std::optional<attachments::AttachmentTypeFilter> new_filter;
};

// Applies the window's answer to the held confirmation; returns the copy to
// act on when PROCEED was clicked (the held one is dropped on close and on
// proceed).
std::optional<PendingConfirmation> apply_confirm_interaction(std::optional<PendingConfirmation>& held,
                                                             const ConfirmInteraction& in);

// The English choice word of a filter ("all types", "PDFs only", ...).
std::string_view attachment_type_word(const attachments::AttachmentTypeFilter& f);
// The window's first line (translated and filled).
std::string confirm_first_line(const PendingConfirmation& c);
// The heads-up (translated and filled), none when the amount is small.
std::optional<std::string> confirm_heads_up(const PendingConfirmation& c);

}  // namespace halvoren::export_feature
