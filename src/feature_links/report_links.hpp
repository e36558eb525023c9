#pragma once
// What the report feature shows the other features, kept by the registry
// (keep<feature_links::ReportLinks>() by the report feature, find<…>() by
// the others and by the program's window tests): the Generate Forensic
// Report window opened for the marked e-mails and what it gathered, and
// whether a report is still in hand.
#include <cstddef>
#include <functional>
#include <optional>

namespace halvoren::feature_links {

struct ReportLinks {
  // The window is up for the marked e-mails alone: the messages it
  // gathered; none while it is not, or is up for another scope.
  std::function<std::optional<std::size_t>()> marked_messages;
  // The window is up or the marked e-mails' report is being written.
  std::function<bool()> in_hand;
};

}  // namespace halvoren::feature_links
