#pragma once
// The sender and transport analysis of a loose message: the summary of its
// Received chain and the anomalies a fixed set of offline rules finds about
// the sender address, S/MIME, failed authentication and the Message-ID
// domain. Nothing is looked up or verified; every statement comes from
// fields already parsed from the message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/loose/email_list.hpp"
#include "src/loose/model.hpp"

namespace halvoren::browser_views {

// "Pass", "Fail", "SoftFail", "Neutral", "None", "TempError", "PermError".
std::string_view auth_result_name(mail_headers::AuthResult r);

// "Summary:  {origin}  →  {final_mta}" (translated), "?" for a missing host.
std::string transport_summary(const std::vector<mail_headers::ReceivedHop>& hops);

// The anomaly lines, in rule order (translated but for the failed
// authentication lines).
std::vector<std::string> sender_transport_anomalies(const loose::ParsedEmail& m);

// One evidence row of the FORENSIC section: its label (translated), its
// value and how the value is drawn.
struct ForensicRow {
  enum class Look : std::uint8_t { Text, Time, Id, Address };  // 12 pt; 12 pt mono; 11 pt mono, selectable; 11 pt mono
  std::string label;
  std::string value;
  Look look = Look::Text;
  bool operator==(const ForensicRow&) const = default;
};
// The evidence facts of the message, each only when it has a value: its
// class, how a .msg stores its text, the four MAPI times (in the display
// zone `time_text` gives), the Message-ID, the Return-Path and the source
// address with its host.
std::vector<ForensicRow> forensic_detail_rows(const loose::ParsedEmail& m, const loose::DateTextFn& time_text);

}  // namespace halvoren::browser_views
