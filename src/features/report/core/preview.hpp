#pragma once
// The marked e-mails' preview of the report window: what each row shows
// (its sender, subject, verdict dots and tooltip) and the removal of a row,
// which also unmarks the message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/uicore/local_text.hpp"
#include "src/features/report/core/report_choices.hpp"
#include "src/marks/mark_store.hpp"

namespace halvoren::report_feature {

enum class DotRole : std::uint8_t { Success, Danger, Warning, Neutral };

// The dot of "SPF", "DKIM" or "DMARC": the first verdict whose mechanism
// is that word (ASCII case ignored).
DotRole verdict_dot(const mail_headers::AuthVerdicts& auth, std::string_view mechanism);
// The FROM cell: the sender's name, else the address.
std::string preview_sender(const report::ReportMessage& m);
// The SUBJECT cell: the subject, else the translated "(no subject)".
std::string preview_subject(const report::ReportMessage& m);
// The row's hover text, in the current language.
std::string preview_tooltip(const report::ReportMessage& m);

struct RemoveOutcome {
  bool removed = false;
  bool unmarked = false;  // a mark was taken off the message
  std::uint32_t node_id = 0;
  uicore::LocalText status;
  bool window_closes = false;  // the last message went
};

// Takes message `row` out of the window's list and unmarks it in `marks`
// (when given and marked). Nothing happens for a row outside the list.
RemoveOutcome remove_from_report(ReportWindowState& state, std::size_t row, marks::MarkStore* marks);

}  // namespace halvoren::report_feature
