#pragma once
// What the examiner chooses in the Generate Forensic Report window and the
// state the window keeps while it is open: the scope, the format, the two
// options and the gathered e-mails of a marked-email report. The window's
// clicks only set pending values during a frame; they are applied after the
// frame is drawn (apply_pending_choices).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/report/report_message.hpp"

namespace halvoren::report_feature {

enum class ReportScope : std::uint8_t { MarkedOnly = 0, WholeArchive = 1, PerFolder = 2 };
enum class ReportFormat : std::uint8_t { Pdf = 0, Csv = 1, Json = 2, AllFormats = 3 };

// The variant names, as custody details write them.
std::string_view scope_name(ReportScope s);
std::string_view format_name(ReportFormat f);
// The extension of default file names ("pdf" for AllFormats).
std::string_view format_extension(ReportFormat f);
// The save dialog's filter label (an English key: "PDF", "CSV", "JSON",
// "All formats").
std::string_view format_label(ReportFormat f);

struct ReportOptions {
  bool full_headers = false;
  bool include_attachments = false;
  bool operator==(const ReportOptions&) const = default;
};

struct ReportWindowState {
  std::vector<report::ReportMessage> messages;  // the marked e-mails, in the order gathered
  std::filesystem::path source_path;
  std::string default_stem;                // "<evidence stem>-report"
  std::vector<std::string> unread_folders;  // notes on what was not read
  ReportScope scope = ReportScope::WholeArchive;
  ReportFormat format = ReportFormat::Pdf;
  ReportOptions options;
};

// "<stem>-report" for the evidence's file name without its extension;
// "evidence-report" when it has no usable name.
std::string default_report_stem(const std::filesystem::path& evidence);

// The choices of one frame: each starts as "no change" and a click sets it.
struct PendingChoices {
  std::optional<ReportScope> scope;
  std::optional<ReportFormat> format;
  std::optional<bool> full_headers;
  std::optional<bool> include_attachments;
  std::optional<std::size_t> remove;  // a preview row to take out
  bool generate = false;
  bool close = false;
};

// Applies scope, format and the options, in that order. A scope other than
// MarkedOnly sets the format to Pdf; the options are remembered in
// `defaults` for the next opening.
void apply_pending_choices(ReportWindowState& state, const PendingChoices& pending, ReportOptions& defaults);

}  // namespace halvoren::report_feature
