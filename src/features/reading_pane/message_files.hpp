#pragma once
// The writer the reading pane's saves use: one message file, EML or MSG,
// through the export's own message-file writer, never over an existing
// file.
#include "src/message_view/core/message_actions.hpp"

namespace halvoren::reading_pane {

MessageFileWriter message_file_writer();

}  // namespace halvoren::reading_pane
