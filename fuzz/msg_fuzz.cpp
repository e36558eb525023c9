// A .msg compound file from outside bytes: parse it and read its header
// block the way the message view does.
//
// Two costs of every input that are GLib's, not the reader's, are taken
// out here:
// - libgsf gives each directory entry's time as a local GDateTime. With TZ
//   unset, GLib takes the local zone afresh for each (a stat and a readlink
//   of /etc/localtime, then the zone file parsed): it keeps the zone only
//   while TZ names it. The target sets TZ to UTC, so the zone is read once.
// - libgsf logs a warning through GLib for each damaged structure it meets,
//   a dozen an input, and GLib's default handler stamps each with the local
//   time and writes it: the target drops them unread.
#include <glib.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <span>

#include "src/mail_headers/block.hpp"
#include "src/loose/msg.hpp"

namespace {
void drop_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TZ", "UTC", 1);
  g_log_set_default_handler(drop_log_message, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvoren::loose;
  auto m = parse_msg_bytes(std::span(data, size), std::nullopt);
  if (!m || !m->raw_headers) return 0;
  (void)halvoren::mail_headers::received_hops(*m->raw_headers);
  (void)halvoren::mail_headers::explain_authentication(*m->raw_headers);
  return 0;
}
