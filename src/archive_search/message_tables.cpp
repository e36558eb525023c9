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

using Cells = std::vector<std::optional<ltp::TableCellValue>>;

std::optional<ltp::PropertyValue> cell_value(const ltp::TableContext& t, const Cells& cells,
                                             std::optional<std::size_t> col) {
  if (!col || *col >= cells.size() || !cells[*col]) return std::nullopt;
  auto v = t.read_column(*cells[*col], t.info().columns[*col].type);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Only the two string types give text; 8-bit text in the message's code
// page, else Windows-1252.
std::optional<std::string> cell_text(const ltp::TableContext& t, const Cells& cells, std::optional<std::size_t> col,
                                     std::optional<std::uint32_t> cp) {
  auto v = cell_value(t, cells, col);
  if (!v) return std::nullopt;
  return messaging::value_text(*v, cp);
}

}  // namespace

std::optional<std::string> attachment_row_name(std::optional<std::string> long_name,
                                               std::optional<std::string> short_name,
                                               const std::function<std::optional<std::string>()>& object_name) {
  if (long_name) return long_name;
  if (!short_name) return std::nullopt;
  if (short_name->find('~') != std::string::npos)
    if (auto full = object_name()) return full;
  return short_name;
}

void collect_attachment_names(const std::shared_ptr<messaging::PstMessage>& message, std::vector<std::string>& out) {
  if (!message) return;
  const messaging::TableHandle table = message->message_attachment_table();
  if (!table) return;
  const auto cp = messaging::declared_codepage(message->message_properties());
  const auto long_col = ltp::find_column(table->info(), kAttachLongFilename);
  const auto short_col = ltp::find_column(table->info(), kAttachFilename);
  for (const auto& row : table->rows()) {
    auto cells = ltp::read_row_values(row, table->info());
    if (!cells) continue;
    auto name = attachment_row_name(cell_text(*table, *cells, long_col, cp), cell_text(*table, *cells, short_col, cp),
                                    [&] { return attachments::attachment_file_name(message, row.id); });
    if (name) out.push_back(std::move(*name));
  }
}

std::optional<std::vector<std::string>> read_message_attachment_names(messaging::PstStore& store,
                                                                      std::uint32_t node_id) {
  auto id = messaging::make_store_entry_id(store.store_properties(), messaging::NodeId{node_id});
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
  if (!type_col) return out;
  const auto cols = {ltp::find_column(info, kDisplayName), ltp::find_column(info, kSmtpAddress),
                     ltp::find_column(info, kEmailAddress)};
  for (const auto& row : table->rows()) {
    auto cells = ltp::read_row_values(row, info);
    if (!cells) continue;
    auto t = cell_value(*table, *cells, type_col);
    const auto* v = t ? t->get<std::int32_t>() : nullptr;
    if (!v || *v != type) continue;
    for (auto col : cols)
      if (auto s = cell_text(*table, *cells, col, cp)) out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace halvoren::archive_search
