/*
 * Works out the display name of attachments, either from the attachment object or from a row of
 * the message's attachment table. collect_attachment_names walks the table, reads cells through
 * table_cell_text and lets attachment_row_name choose; that calls back into attachment_file_name
 * only when the row has no usable long name, because opening the object is the costly step.
 */
#include "src/attachments/attachment_name.hpp"

#include "lib/mapi/attachment_name.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/uicore/text_util.hpp"

namespace halvoren::attachments {

std::optional<std::string> attachment_file_name(const std::shared_ptr<messaging::PstMessage>& message,
                                                std::uint32_t attachment_id) {
  if (!message) return std::nullopt;
  // Only the names are wanted; an embedded message is not read further.
  auto opened = messaging::open_attachment(message, attachment_id, std::vector<std::uint16_t>{});
  if (!opened) return std::nullopt;
  // This refers into the opened attachment, so `opened` has to live until the name has been
  // picked.
  const ltp::PropertyMap& props = (*opened)->attachment_properties();
  auto cp = messaging::declared_codepage(props);
  if (!cp) cp = messaging::declared_codepage(message->message_properties());
  return mapi::attachment_name([&](std::uint16_t id) -> std::optional<std::string> {
    const ltp::PropertyValue* v = ltp::find_property(props, id);
    if (!v) return std::nullopt;
    return messaging::value_text(*v, cp);
  });
}

std::optional<std::string> attachment_file_name(messaging::PstStore& store, const messaging::EntryId& message,
                                                std::uint32_t attachment_id) {
  // The overload called below uses the message's own properties for nothing but the declared code
  // page, so a short list of ids is enough here.
  auto m = store.store_open_message(message, std::vector<std::uint16_t>{0x3FFD, 0x3FDE});
  if (!m) return std::nullopt;
  return attachment_file_name(*m, attachment_id);
}

std::optional<ltp::PropertyValue> table_cell_value(const ltp::TableContext& t, const TableCells& cells,
                                                   std::optional<std::size_t> col) {
  // `col` indexes both the cells and the table's columns, so the cells must come from a row of
  // this same table. A column the table lacks arrives as nullopt and reads like an absent cell.
  if (!col || *col >= cells.size() || !cells[*col]) return std::nullopt;
  auto v = t.read_column(*cells[*col], t.info().columns[*col].type);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::optional<std::string> table_cell_text(const ltp::TableContext& t, const TableCells& cells,
                                           std::optional<std::size_t> col, std::optional<std::uint32_t> cp) {
  auto v = table_cell_value(t, cells, col);
  if (!v) return std::nullopt;
  return messaging::value_text(*v, cp);
}

std::optional<std::string> attachment_row_name(std::optional<std::string> long_name,
                                               std::optional<std::string> listed_name,
                                               const std::function<std::optional<std::string>()>& object_name) {
  // A name of nothing but white space counts as missing, so "  " in the long-name cell still leads
  // to the attachment object.
  const auto named = [](const std::optional<std::string>& n) { return n && !uicore::trim_unicode(*n).empty(); };
  if (named(long_name)) return long_name;
  if (auto own = object_name()) return own;
  if (named(listed_name)) return listed_name;
  return std::nullopt;
}

void collect_attachment_names(const std::shared_ptr<messaging::PstMessage>& message, std::vector<std::string>& out) {
  if (!message) return;
  const messaging::TableHandle table = message->message_attachment_table();
  if (!table) return;
  const auto cp = messaging::declared_codepage(message->message_properties());
  // Columns are looked up once for the whole table; one that is missing makes its cell read as
  // none in each row.
  const auto long_col = ltp::find_column(table->info(), mapi::prop::kAttachLongFilename);
  const auto display_col = ltp::find_column(table->info(), mapi::prop::kDisplayName);
  const auto short_col = ltp::find_column(table->info(), mapi::prop::kAttachFilename);
  for (const auto& row : table->rows()) {
    auto cells = ltp::read_row_values(row, table->info());
    // A row that does not read is left out, and the rows after it are still listed.
    if (!cells) continue;
    // The table's own display or short name stands in when the attachment
    // object does not open.
    auto listed = mapi::attachment_name([&](std::uint16_t id) -> std::optional<std::string> {
      if (id == mapi::prop::kDisplayName) return table_cell_text(*table, *cells, display_col, cp);
      if (id == mapi::prop::kAttachFilename) return table_cell_text(*table, *cells, short_col, cp);
      // The long name is answered with none here because it is passed on its own below, where it
      // ranks ahead of the object's name; these two rank behind it.
      return std::nullopt;
    });
    auto name = attachment_row_name(table_cell_text(*table, *cells, long_col, cp), std::move(listed),
                                    [&] { return attachment_file_name(message, row.id); });
    if (name) out.push_back(std::move(*name));
  }
}

}  // namespace halvoren::attachments
