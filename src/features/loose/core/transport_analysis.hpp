#pragma once
// The sender and transport analysis of a loose message: the summary of its
// Received chain and the anomalies a fixed set of offline rules finds about
// the sender address, S/MIME, failed authentication and the Message-ID
// domain. Nothing is looked up or verified; every statement comes from
// fields already parsed from the message.
#include <string>
#include <string_view>
#include <vector>

#include "src/loose/model.hpp"

namespace halvoren::browser_views {

// "Pass", "Fail", "SoftFail", "Neutral", "None", "TempError", "PermError".
std::string_view auth_result_name(mail_headers::AuthResult r);

// "Summary:  {origin}  →  {final_mta}" (translated), "?" for a missing host.
std::string transport_summary(const std::vector<mail_headers::ReceivedHop>& hops);

// The anomaly lines, in rule order (translated but for the failed
// authentication lines).
std::vector<std::string> sender_transport_anomalies(const loose::ParsedEmail& m);

}  // namespace halvoren::browser_views
