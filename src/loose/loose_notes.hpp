#pragma once
// The texts of what a loose-message reader could not read, made in the
// interface language where they are drawn.
#include <string>
#include <vector>

#include "src/loose/model.hpp"

namespace halvoren::loose {

// One note as text: "The file ends inside a header line at byte {n}; ...",
// "{n} stream(s) could not be read: {names}".
std::string loose_note_text(const LooseNote& note);
// The same in English (for counts and logs that are not drawn).
std::string loose_note_english(const LooseNote& note);
// A note of a defect in how a part decodes (base64 cut inside a group or
// holding stray bytes, a header line that is not a header): the message is
// read whole, as mail readers decode it, and nothing of it is left unread.
bool is_decode_defect(const LooseNote& note);
// A note of text before a multipart's first boundary or after its closing
// one: outside the message's parts, so every part is still read whole (a
// MIME part found there is listed as a recovered attachment).
bool is_outside_parts_note(const LooseNote& note);
// The mark of an attachment found outside the message's parts (see
// LooseAttachment::recovered_from), in the interface language; empty for
// any other attachment.
std::string loose_recovered_text(const LooseAttachment& a);
// Every note of a record, one per line; empty when everything was read.
std::string loose_not_read_text(const ParsedEmail& m);

// The senders of a record: every From mailbox, comma-separated, or the one
// sender (name and address) when the reader gave only that.
std::string format_senders(const ParsedEmail& m);
// Those mailboxes, each format_person, comma-separated.
std::string format_senders(const std::vector<AddressEntry>& people);

}  // namespace halvoren::loose
