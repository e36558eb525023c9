#pragma once
// The file name of one attachment, read from the attachment object itself:
// its long file name, else its display name, else its short file name (the
// one rule of `mapi::attachment_name`).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pst/messaging/message.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/messaging/store.hpp"

namespace halvoren::attachments {

// Opens attachment `attachment_id` (the row id of its attachment-table
// row) of an opened message; none when it cannot be opened or holds none
// of the three names. 8-bit names use the code page the attachment (else
// the message) declares, else Windows-1252.
std::optional<std::string> attachment_file_name(const std::shared_ptr<messaging::PstMessage>& message,
                                                std::uint32_t attachment_id);
// The same, opening the message by its entry id first.
std::optional<std::string> attachment_file_name(messaging::PstStore& store, const messaging::EntryId& message,
                                                std::uint32_t attachment_id);

// The name of one attachment-table row: the row's long name when it holds
// text that is not blank; else the attachment object's own name
// (`object_name`, asked only then: its long, display or short name); else
// `listed_name` (the row's display or short name) when not blank; else none.
std::optional<std::string> attachment_row_name(std::optional<std::string> long_name,
                                               std::optional<std::string> listed_name,
                                               const std::function<std::optional<std::string>()>& object_name);
// Appends the attachment names of an opened message to `out`, from its
// attachment table (an attachment object is opened only when its row holds
// no long name; its data is never read); a row without any name gives no
// entry.
void collect_attachment_names(const std::shared_ptr<messaging::PstMessage>& message, std::vector<std::string>& out);

// One cell of a table row as its column's type reads it; none when the
// cell is absent or does not read.
using TableCells = std::vector<std::optional<ltp::TableCellValue>>;
std::optional<ltp::PropertyValue> table_cell_value(const ltp::TableContext& t, const TableCells& cells,
                                                   std::optional<std::size_t> col);
// Only the two string types give text; 8-bit text in the code page given,
// else Windows-1252.
std::optional<std::string> table_cell_text(const ltp::TableContext& t, const TableCells& cells,
                                           std::optional<std::size_t> col, std::optional<std::uint32_t> cp);

}  // namespace halvoren::attachments
