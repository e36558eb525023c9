/*
 * Derives display text about a message's sender and route from fields that are already parsed.
 * sender_transport_anomalies applies its rules in a fixed order and collects a line for each
 * finding, while forensic_detail_rows lists the recorded facts without judging them. The two share
 * no state and keep nothing between calls, so the same message, language and time formatter give
 * the same result. Absent optionals lead to a skipped row or rule, or to "?" in the summary.
 */
#include "src/features/loose/core/transport_analysis.hpp"

#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/message/lookups.hpp"
#include "src/mail_headers/text.hpp"

namespace halvoren::browser_views {

// The names are string literals, so the returned view stays valid. The return after the switch
// covers a value outside the listed ones.
std::string_view auth_result_name(mail_headers::AuthResult r) {
  using mail_headers::AuthResult;
  switch (r) {
    case AuthResult::Pass: return "Pass";
    case AuthResult::Fail: return "Fail";
    case AuthResult::SoftFail: return "SoftFail";
    case AuthResult::Neutral: return "Neutral";
    case AuthResult::None: return "None";
    case AuthResult::TempError: return "TempError";
    case AuthResult::PermError: return "PermError";
  }
  return "None";
}

std::string transport_summary(const std::vector<mail_headers::ReceivedHop>& hops) {
  std::string origin = "?", final_mta = "?";
  // The chain is read with the origin first: front() gives where the mail came from, back() the
  // host that took it last. A host name is preferred to an address.
  if (!hops.empty()) {
    if (hops.front().from) origin = *hops.front().from;
    else if (hops.front().from_ip) origin = *hops.front().from_ip;
    if (hops.back().by) final_mta = *hops.back().by;
  }
  return uicore::translate_fill("Summary:  {origin}  →  {final_mta}", {{"origin", origin}, {"final_mta", final_mta}});
}

namespace {

// Without "@" the whole text is returned, so "no-at-sign" is compared as if it were a domain.
std::string after_last_at(std::string_view s) {
  const std::size_t at = s.rfind('@');
  return std::string(at == std::string_view::npos ? s : s.substr(at + 1));
}

// True when `a` is a subdomain of `b`. For "mail.corp.example" and "corp.example" the character at
// 17 - 12 - 1 = 4 is the dot; "xcorp.example" has "x" there and fails. The size test keeps the
// index in range.
bool ends_with_dot(std::string_view a, std::string_view b) {
  return a.size() > b.size() && a.ends_with(b) && a[a.size() - b.size() - 1] == '.';
}

}  // namespace

std::vector<std::string> sender_transport_anomalies(const loose::ParsedEmail& m) {
  std::vector<std::string> out;
  const std::string& sender = m.from_address;
  // An X.500 sender has no domain, so this flag also switches off the Message-ID comparison in
  // step 4.
  const bool x500 = sender.size() >= 7 && sender.starts_with("(X.500)");
  // 1. The sender.
  if (sender.empty()) {
    out.emplace_back(uicore::translate("No sender address recoverable from message."));
  } else if (x500) {
    // Header names have no fixed case, so the search runs on a lower-case copy.
    const bool received = m.raw_headers && mail_headers::lower_ascii(*m.raw_headers).find("received:") != std::string::npos;
    if (m.message_id || received)
      out.emplace_back(uicore::translate(
          "Sender is stored as an X.500 DN rather than an SMTP address. The message still traversed SMTP (Message-ID "
          "/ Received headers present) - this saved .msg captured the sender the way Outlook/Exchange tracked it "
          "internally, before SMTP rewrite. Inspect the Received chain for the external route."));
    else
      // Missing headers do not prove the route: the text says what is seen.
      out.emplace_back(uicore::translate(
          "Only an X.500 directory name is present and no Received headers were retained. That is typical of mail "
          "that stayed inside one Exchange organisation, but missing headers do not prove the route. SPF, DKIM and "
          "DMARC were not evaluated."));
  }
  // 2. S/MIME.
  if (m.message_class && m.message_class->find("SMIME") != std::string::npos)
    out.emplace_back(uicore::translate("Signed/encrypted S/MIME message - this viewer does not verify signatures."));
  // 3. Failed authentication (not translated).
  for (const auto& v : m.auth_verdicts.results)
    if (v.result == mail_headers::AuthResult::Fail || v.result == mail_headers::AuthResult::PermError)
      out.push_back(v.mechanism + " verdict = " + std::string(auth_result_name(v.result)));
  // 4. The Message-ID's domain against the sender's.
  if (m.message_id && !x500) {
    // Surrounding space goes first, since it would hide the angle brackets from the loops below.
    std::string_view mid = mail_headers::trim(*m.message_id);
    while (!mid.empty() && mid.front() == '<') mid.remove_prefix(1);
    while (!mid.empty() && mid.back() == '>') mid.remove_suffix(1);
    const std::string mid_dom = after_last_at(mid);
    std::string from_dom(mail_headers::trim(after_last_at(sender)));
    while (!from_dom.empty() && from_dom.back() == '>') from_dom.pop_back();
    // Either domain may be a subdomain of the other. Equality ignores ASCII case, the subdomain
    // test does not, and an empty domain on either side gives no finding.
    if (!mid_dom.empty() && !from_dom.empty() &&
        mail_headers::lower_ascii(mid_dom) != mail_headers::lower_ascii(from_dom) && !ends_with_dot(mid_dom, from_dom) &&
        !ends_with_dot(from_dom, mid_dom))
      out.push_back(uicore::translate_fill("Message-ID domain ({mid_dom}) differs from sender domain ({from_dom}).",
                                           {{"mid_dom", mid_dom}, {"from_dom", from_dom}}));
  }
  return out;
}

std::vector<ForensicRow> forensic_detail_rows(const loose::ParsedEmail& m, const loose::DateTextFn& time_text) {
  using Look = ForensicRow::Look;
  std::vector<ForensicRow> rows;
  // Labels are translated here, so callers pass the untranslated key.
  auto add = [&](std::string_view label, std::string value, Look look) {
    rows.push_back({std::string(uicore::translate(label)), std::move(value), look});
  };
  if (m.message_class && !m.message_class->empty())
    add(uicore::translatable("Message class"), reading_pane::describe_message_class(*m.message_class), Look::Text);
  // `unicode` has three states: unset gives no row, true and false name the two encodings.
  if (m.unicode)
    add(uicore::translatable("MSG encoding"),
        std::string(*m.unicode ? uicore::translate("Unicode (PT_UNICODE streams)")
                               : uicore::translate("ANSI (PT_STRING8 streams)")),
        Look::Text);
  // A time of 0 or less was not recorded: no row.
  const std::pair<std::string_view, std::int64_t> times[] = {
      {uicore::translatable("Submit time"), m.sent_time},
      {uicore::translatable("Delivery time"), m.received_time},
      {uicore::translatable("Created (MAPI)"), m.created_time},
      {uicore::translatable("Modified (MAPI)"), m.modified_time}};
  // The rows keep the array's order. Without a formatter the time is shown in UTC.
  for (const auto& [label, ft] : times)
    if (ft > 0) add(label, time_text ? time_text(ft) : uicore::format_filetime_display(ft, "UTC"), Look::Time);
  if (m.message_id && !m.message_id->empty()) add("Message-ID", *m.message_id, Look::Id);
  if (m.return_path && !m.return_path->empty()) add(uicore::translatable("Return-Path"), *m.return_path, Look::Text);
  // Present but empty still gives the row: the reader found the field.
  if (m.origin_ip)
    add(uicore::translatable("Source IP"),
        m.origin_host && !m.origin_host->empty() ? *m.origin_ip + "  (" + *m.origin_host + ")" : *m.origin_ip,
        Look::Address);
  return rows;
}

}  // namespace halvoren::browser_views
