#pragma once
// The name rules of saved attachments: the split of a name into stem and
// extension, the numbered name that never replaces a file ("_1" .. "_9999"),
// the placeholder text written for an attachment that holds no bytes, the
// method labels of custody lines, and the quoting of custody values and
// manifest cells.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvoren::attachments {

// The name split at its last "." (the dot in neither part); no dot, or the
// only dot first (".profile"), is all stem.
std::pair<std::string, std::string> split_file_name(std::string_view name);

inline constexpr unsigned kMaxNumberedName = 9999;
// `name` in `folder` when nothing is there, else the first free
// stem_N.ext (N = 1 .. 9999); none when every one is taken.
std::optional<std::filesystem::path> unique_save_path(const std::filesystem::path& folder, std::string_view name);

// The nine lines written in place of an attachment without bytes.
std::string link_placeholder_text(std::string_view original_name, std::string_view method, std::string_view target);

// One value of a custody detail: as it is (an empty one too), or, when it
// holds a space, `"`, `\` or a control character, quoted as
// platform::quoted_for_message quotes (`\"`, `\\`, \n ...), so a detail of
// key=value pairs splits back into the values recorded. The one rule for
// every key=value detail of this area.
std::string custody_value(std::string_view value);
// "k1=v1 k2=v2 ..." with every value through custody_value.
std::string custody_detail(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// One manifest cell: TAB, CR, LF and `\` written as \t \r \n \\, and a
// cell that a spreadsheet would take as a formula (= + - @ first, or a
// leading TAB/CR) gets a leading apostrophe.
std::string manifest_cell(std::string_view value);

}  // namespace halvoren::attachments
