/*
 * Chooses a sender's address through a property lookup supplied by the caller, then joins it to
 * the display name; no state is kept between calls.
 */
#include "lib/mapi/sender.hpp"

#include "lib/mapi/property_tags.hpp"
#include "lib/uicore/text_util.hpp"

namespace halvoren::mapi {

namespace {
std::string_view trimmed(std::string_view s) { return uicore::trim_unicode(s); }
}  // namespace

bool is_internet_address(std::string_view text) {
  const std::string_view t = trimmed(text);
  return t.find('@') != std::string_view::npos && !t.starts_with('/');
}

std::optional<std::string> sender_address(const PropertyText& text_of) {
  for (const std::uint16_t id : {prop::kSenderSmtpAddress, prop::kSentRepresentingSmtpAddress}) {
    if (auto t = text_of(id)) {
      // The view points into t, which dies with this block, so the result is copied out.
      if (const std::string_view v = trimmed(*t); !v.empty()) return std::string(v);
    }
  }
  for (const std::uint16_t id : {prop::kSentRepresentingEmailAddress, prop::kSenderEmailAddress}) {
    if (auto t = text_of(id); t && is_internet_address(*t)) return std::string(trimmed(*t));
  }
  return std::nullopt;
}

std::string sender_with_address(std::string_view name, const std::optional<std::string>& address) {
  if (!address || address->empty() || name.find(*address) != std::string_view::npos) return std::string(name);
  if (name.empty()) return *address;
  std::string out(name);
  out += " <";
  out += *address;
  out += '>';
  return out;
}

}  // namespace halvoren::mapi
