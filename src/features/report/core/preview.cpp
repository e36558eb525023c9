/*
 * Supplies the texts and verdict colours for a list of gathered report messages, and the action
 * that takes one out. The preview functions choose what to show when a name, address, subject or
 * verdict is missing. remove_from_report changes the window's list and the mark store together and
 * returns what the caller has to display.
 */
#include "src/features/report/core/preview.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::report_feature {

using uicore::translatable;

namespace {

// Folds only A to Z, independent of the locale: "DKIM" equals "dkim", while other bytes have to
// match exactly.
bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

std::string_view result_name(mail_headers::AuthResult r) {
  using R = mail_headers::AuthResult;
  switch (r) {
    case R::Pass: return "Pass";
    case R::Fail: return "Fail";
    case R::SoftFail: return "SoftFail";
    case R::Neutral: return "Neutral";
    case R::None: return "None";
    case R::TempError: return "TempError";
    case R::PermError: return "PermError";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when an enumerator is added.
  return "None";
}

}  // namespace

DotRole verdict_dot(const mail_headers::AuthVerdicts& auth, std::string_view mechanism) {
  // The mechanism names are protocol names, compared untranslated.
  using R = mail_headers::AuthResult;
  // The first entry for the mechanism decides: a dkim Fail followed by a dkim Pass gives Danger.
  for (const auto& v : auth.results) {
    if (!same_ascii_case(v.mechanism, mechanism)) continue;
    switch (v.result) {
      case R::Pass: return DotRole::Success;
      case R::Fail:
      case R::PermError: return DotRole::Danger;
      case R::SoftFail:
      case R::TempError: return DotRole::Warning;
      // Neutral and None look the same as a mechanism with no entry at all.
      default: return DotRole::Neutral;
    }
  }
  return DotRole::Neutral;
}

std::string preview_sender(const report::ReportMessage& m) {
  return m.sender_name.empty() ? m.sender_email : m.sender_name;
}

std::string preview_subject(const report::ReportMessage& m) {
  return m.subject.empty() ? std::string(uicore::translate("(no subject)")) : m.subject;
}

std::string preview_tooltip(const report::ReportMessage& m) {
  // No leading space when the sender has no display name.
  const std::string from_full = m.sender_email.empty() ? m.sender_name
                                : m.sender_name.empty()  ? m.sender_email
                                                         : m.sender_name + " <" + m.sender_email + ">";
  // Verdicts are joined in held order, as in "spf Pass  ·  dkim Fail".
  std::string verdicts;
  for (const auto& v : m.auth.results) {
    if (!verdicts.empty()) verdicts += "  \u00B7  ";
    verdicts += v.mechanism + " " + std::string(result_name(v.result));
  }
  if (verdicts.empty()) verdicts = std::string(uicore::translate("No authentication results recorded"));
  return uicore::translate_fill(translatable("{subject}\nFrom: {from_full}\nSHA-256: {p0}\n{p1}"),
                                {{"subject", preview_subject(m)}, {"from_full", from_full}, {"p0", m.sha256},
                                 {"p1", verdicts}});
}

RemoveOutcome remove_from_report(ReportWindowState& state, std::size_t row, marks::MarkStore* marks) {
  RemoveOutcome out;
  // A row past the end changes nothing and leaves `removed` false.
  if (row >= state.messages.size()) return out;
  out.removed = true;
  // The id is copied before the erase, which moves later messages down into this row.
  out.node_id = state.messages[row].node_id;
  state.messages.erase(state.messages.begin() + static_cast<std::ptrdiff_t>(row));
  // The store is written only when the message is marked; one that is in the report for its
  // threats alone may have no mark to clear.
  if (marks && marks::is_marked(*marks, out.node_id)) out.unmarked = marks::set_mark_and_save(*marks, out.node_id, false);
  // Counted after the erase: removing one of two messages selects the singular text.
  out.status = uicore::LocalText::count(state.messages.size(), translatable("Removed from report · {n} message remains."),
                                        translatable("Removed from report · {n} messages remain."));
  out.window_closes = state.messages.empty();
  return out;
}

}  // namespace halvoren::report_feature
