#pragma once
// What the panes show for text and items the reader could not trust or read:
// the "suspect text" flag, the reason a node-database failure gives (a CRC
// that does not match, a block that does not inflate) and the not-read counts.
#include <string>

#include "pst/ndb/error.hpp"
#include "src/modern_ost/modern_ost.hpp"

namespace halvoren::modern_ost {

// "suspect text", translated.
std::string suspect_text_label();
// "not read: <reason>" for a failure of the node database, translated; the
// reason names a CRC mismatch (header, page, block) or a block that does not
// inflate, else it is the failure's own text.
std::string not_read_label(const ndb::IoError& error);
// The reason alone, translated (empty for a failure of another kind).
std::string not_read_reason(const ndb::IoError& error);
// One line per count that is not zero ("Folders not read: 2", ...), translated.
std::vector<std::string> not_read_summary(const ModernOstCounts& counts);

}  // namespace halvoren::modern_ost
