/*
 * Turns a store's node id, or a message already open, into plain strings that a search can test.
 * The attachment path opens the message itself and hands it to the shared name collector. The
 * recipient path works on a message its caller holds and walks the recipient table row by row.
 * Neither keeps state between calls, so asking twice reads twice.
 */
#include "src/archive_search/message_tables.hpp"

#include "lib/mapi/property_tags.hpp"
#include "pst/ltp/table_context.hpp"
#include "src/attachments/attachment_name.hpp"

namespace halvoren::archive_search {
namespace {

using mapi::prop::kAttachFilename;
using mapi::prop::kAttachLongFilename;
using mapi::prop::kDisplayName;
using mapi::prop::kEmailAddress;
using mapi::prop::kRecipientType;
using mapi::prop::kSmtpAddress;

using attachments::table_cell_value;
using attachments::table_cell_text;

}  // namespace

std::optional<std::vector<std::string>> read_message_attachment_names(messaging::PstStore& store,
                                                                      std::uint32_t node_id) {
  auto id = messaging::make_store_entry_id(store, messaging::NodeId{node_id});
  if (!id) return std::nullopt;
  auto message = store.store_open_message(*id, std::vector<std::uint16_t>{});
  if (!message) return std::nullopt;
  std::vector<std::string> names;
  collect_attachment_names(*message, names);
  return names;
}

std::vector<std::string> collect_recipient_texts(const messaging::PstMessage& message, std::int32_t type) {
  std::vector<std::string> out;
  const messaging::TableHandle table = message.message_recipient_table();
  if (!table) return out;
  const auto cp = messaging::declared_codepage(message.message_properties());
  const auto& info = table->info();
  const auto type_col = ltp::find_column(info, kRecipientType);
  // Without a type column the rows cannot be told apart, so the result is empty rather than a mix
  // of all recipients.
  if (!type_col) return out;
  const auto cols = {ltp::find_column(info, kDisplayName), ltp::find_column(info, kSmtpAddress),
                     ltp::find_column(info, kEmailAddress)};
  for (const auto& row : table->rows()) {
    auto cells = ltp::read_row_values(row, info);
    // A row whose cells cannot be read is passed over, so the other recipients are still returned.
    if (!cells) continue;
    auto t = table_cell_value(*table, *cells, type_col);
    // A type cell that is absent or not a 32-bit integer gives a null pointer, and its row is
    // skipped.
    const auto* v = t ? t->get<std::int32_t>() : nullptr;
    if (!v || *v != type) continue;
    for (auto col : cols)
      if (auto s = table_cell_text(*table, *cells, col, cp)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace halvoren::archive_search
