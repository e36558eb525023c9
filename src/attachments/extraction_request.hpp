#pragma once
// What a bulk extraction of attachments is asked to walk: its scope (the
// whole archive, one folder, ticked folders or given messages) and its
// type filter. The attachments feature runs it; the export asks for it.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lib/uicore/local_text.hpp"

namespace halvoren::attachments {

struct AttachmentTypeFilter {
  enum class Class : std::uint8_t { All, PdfsOnly, ImagesOnly, Documents, Custom } kind = Class::All;
  std::vector<std::string> extensions;  // Custom
};

// One message of an extraction of given messages.
struct ExtractionMessage {
  std::uint64_t number = 0;  // the file-name prefix of its attachments
  std::uint64_t id = 0;      // what open_message takes
  std::string label;
};

// Which messages an extraction walks, with its type filter.
struct ExtractionRequest {
  enum class Scope : std::uint8_t { WholeArchive, CurrentFolder, SelectedFolders, Messages };
  Scope scope = Scope::WholeArchive;
  std::size_t folder = 0;                   // CurrentFolder: an index of the source's folders()
  std::set<std::size_t> folders;            // SelectedFolders
  std::vector<ExtractionMessage> messages;  // Messages (row ids, numbered as given)
  // The manifest's "Folder:" line; empty: the scope's own words.
  std::string folder_label;
  AttachmentTypeFilter filter;
  // The status line of the job this extraction continues (an export of
  // messages and their attachments), kept in front of the extraction's own
  // line when it ends; empty when it follows none.
  uicore::LocalText follows;
};

}  // namespace halvoren::attachments
