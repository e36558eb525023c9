#include "src/comm_walk/map_walk.hpp"

#include "src/comm_walk/timeline_scan.hpp"

#include <algorithm>

#include "src/evidence/model/prop_text.hpp"
#include <unordered_set>

namespace halvoren::comm_walk {
namespace {

bool internet_address(std::string_view a) { return a.find('@') != std::string_view::npos && !a.starts_with('/'); }

std::string person_text(const std::string& name, const std::string& address) {
  if (!name.empty() && !address.empty()) return name + " <" + address + ">";
  return address.empty() ? name : address;
}

// The message node ids a walk has taken. A store numbers its messages from
// the bottom up (an index above a five-bit type), so one bit per id, grown
// as ids come, holds a million messages in 4 MB where a hash set takes
// tens; an id above 2^27 (16 MB of bits) goes to a hash set, so a damaged
// table's huge ids cannot make the bits grow without end.
class TakenIds {
 public:
  // False when `id` was taken before.
  bool take(std::uint64_t id) {
    if (id >= (std::uint64_t{1} << 27)) return other_.insert(id).second;
    const std::size_t bit = static_cast<std::size_t>(id);
    if (bit >= bits_.size()) bits_.resize(std::max<std::size_t>(bit + 1, bits_.size() * 2), false);
    if (bits_[bit]) return false;
    bits_[bit] = true;
    return true;
  }

 private:
  std::vector<bool> bits_;
  std::unordered_set<std::uint64_t> other_;
};

}  // namespace

std::vector<std::string> unread_folders(const evidence::EvidenceSource& source, const evidence::WalkSummary& summary) {
  std::vector<std::string> out;
  auto add = [&](std::string path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (source.top_folder().not_read) add(source.top_folder().name);
  const auto& folders = source.folders();
  for (std::size_t i = 0; i < folders.size(); ++i)
    if (folders[i].not_read) add(evidence::source_folder_path(source, i));
  for (std::size_t i : summary.contents_not_read) add(evidence::source_folder_path(source, i));
  return out;
}

std::optional<std::string> message_sender_address(
    const std::function<std::optional<std::string>(std::uint16_t)>& text) {
  for (std::uint16_t id : {std::uint16_t{0x5D01}, std::uint16_t{0x5D02}, std::uint16_t{0x0C1F}, std::uint16_t{0x0065}}) {
    if (auto t = text(id)) {
      if (internet_address(*t)) return t;
      return std::nullopt;  // only the first present one is tested
    }
  }
  return std::nullopt;
}

std::optional<std::string> message_sender_address(const reading_pane::MessageSource& message) {
  return message_sender_address([&](std::uint16_t id) -> std::optional<std::string> {
    if (const std::string* t = message.props.text(id)) return *t;
    return std::nullopt;
  });
}

std::optional<std::string> message_sender_address(const ltp::PropertyMap& props) {
  const auto cp = evidence::EvidenceSource::text_codepage(props);
  return message_sender_address([&](std::uint16_t id) -> std::optional<std::string> {
    const ltp::PropertyValue* v = ltp::find_property(props, id);
    return v ? browser::prop_value_text(*v, cp) : std::nullopt;
  });
}

std::string store_row_sender(const evidence::SourceRow& row,
                             const std::function<std::optional<std::string>()>& open_address) {
  std::string address;
  if (row.smtp_address) {
    address = *row.smtp_address;
  } else if (internet_address(row.sender_email_address)) {
    address = row.sender_email_address;
  } else if (open_address) {
    address = open_address().value_or(std::string());
  }
  return person_text(row.sent_representing_name, address);
}

evidence::WalkSummary walk_each_message(evidence::EvidenceSource& source, const platform::CancelFlag& cancel,
                                        const MapWalkProgress& progress,
                                        const std::function<void(std::size_t, const evidence::SourceRow&)>& visit) {
  const bool store = source.kind() == evidence::SourceKind::PstStore;
  const auto& folders = source.folders();
  TakenIds taken;
  std::size_t current = static_cast<std::size_t>(-1);
  return evidence::walk_messages(
      source,
      [&](std::size_t folder, const evidence::SourceRow& row) {
        if (folder != current) {
          current = folder;
          if (progress) progress(folders[folder].name, folder, folders.size());
        }
        // A message listed twice (a damaged table, a folder reachable
        // twice) is taken once.
        if (store && !taken.take(row.id)) return;
        visit(folder, row);
      },
      cancel);
}

MapWalk walk_comm_map(evidence::EvidenceSource& source, const platform::CancelFlag& cancel,
                      const MapWalkProgress& progress) {
  MapWalk out;
  out.metas.reserve(8192);
  const bool store = source.kind() == evidence::SourceKind::PstStore;
  const auto& folders = source.folders();
  const evidence::WalkSummary summary =
      walk_each_message(source, cancel, progress, [&](std::size_t folder, const evidence::SourceRow& row) {
        ++out.messages;
        if (store && folders[folder].depth == 0 && folders[folder].id == source.top_folder().id)
          ++out.top_folder_messages;
        std::string from, to = row.display_to;
        if (store) {
          from = store_row_sender(row, [&]() -> std::optional<std::string> {
            auto props = source.message_properties(row.id);
            if (!props) return std::nullopt;
            return message_sender_address(*props);
          });
        } else {
          from = row.sender;
        }
        // A store message is mapped with either side; a loose one needs both.
        const bool keep = store ? (!from.empty() || !to.empty()) : (!from.empty() && !to.empty());
        if (!keep) {
          ++out.left_out;
          return;
        }
        out.metas.add(from, to, row.subject_missing ? std::string_view() : std::string_view(row.subject),
                      row.received);
      });
  out.folders = summary.folders;
  out.cancelled = summary.cancelled;
  out.skipped_folders = unread_folders(source, summary);
  return out;
}

}  // namespace halvoren::comm_walk
