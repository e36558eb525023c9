#include "src/loose/salvage/olm_salvage_worker.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "lib/uicore/translate.hpp"
#include "src/evidence/evidence_error.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/loose/olm.hpp"
#include "src/recovery_methods/olm_salvage.hpp"

namespace halvoren::loose {

namespace fs = std::filesystem;

namespace {

// Closes the duplicate when the salvage ends, however it ends.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

void finish_unread(platform::Sender<EmailScanEvent>& tx, const RepaintFn& repaint, std::string text,
                   OlmArchiveFacts facts) {
  tx.send(scan_event::Failed{std::move(text)});
  tx.send(scan_event::Done{std::nullopt, std::move(facts)});
  if (repaint) repaint();
}
}  // namespace

std::string salvaged_header_path(std::string_view member) {
  const auto slash = member.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? member : member.substr(slash + 1);
  // The folder the archive's index would have shown it in.
  const OlmMemberPlace place = classify_olm_member(member);
  if (place.kind != OlmMemberPlace::Kind::Message) return fmt::format("RECOVERED/(unknown folder)/{}", file);
  return fmt::format("RECOVERED/{}/{}/{}", place.account, place.folder, file);
}

std::string salvaged_carved_path(std::uint64_t offset) { return fmt::format("RECOVERED/carved/@{}", offset); }

std::string salvage_summary(std::uint64_t messages, std::uint64_t located, std::uint64_t carved,
                            std::uint64_t cut_short, std::uint64_t unreadable) {
  return uicore::translate_fill(
      "Salvaged {p0} message(s): {p1} located, {p2} carved, {p3} member(s) cut short, {p4} unreadable",
      {{"p0", std::to_string(messages)},
       {"p1", std::to_string(located)},
       {"p2", std::to_string(carved)},
       {"p3", std::to_string(cut_short)},
       {"p4", std::to_string(unreadable)}});
}

void salvage_olm_archive(fs::path archive, const evidence::EvidenceFile& file, std::string open_error,
                         OlmArchiveFacts facts, platform::Sender<EmailScanEvent>& tx, const RepaintFn& repaint,
                         const platform::CancelFlag& cancel) {
  facts.open_error = std::move(open_error);
  facts.salvaged = true;
  const std::string shown = path_text(archive);
  auto dup = file.duplicate();
  if (!dup) {
    finish_unread(tx, repaint, fmt::format("read {}: {}", shown, evidence::evidence_error_text(dup.error())), std::move(facts));
    return;
  }
  OwnedFd fd{*dup};
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) {
    finish_unread(tx, repaint, fmt::format("read {}: {}", shown, std::strerror(errno)), std::move(facts));
    return;
  }
  auto found = recovery_methods::salvage_olm_members(fd.fd, static_cast<std::uint64_t>(st.st_size), shown, &cancel);
  if (!found) {
    finish_unread(tx, repaint, std::move(found.error()), std::move(facts));
    return;
  }
  if (found->stopped_at || cancel.cancelled()) return;  // a cancelled job ends without its Done
  std::uint64_t located = 0, carved = 0;
  for (const auto& m : found->messages) ++(m.carved ? carved : located);
  tx.send(scan_event::Total{found->messages.size()});
  tx.send(scan_event::Failed{
      salvage_summary(found->messages.size(), located, carved, found->cut_short, found->unreadable)});
  if (repaint) repaint();
  std::set<std::string> used;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto& m : found->messages) {
    if (cancel.cancelled()) return;
    auto e = std::make_unique<EmailEntry>();
    e->path = archive;
    e->kind = LooseMessageKind::Olm;
    e->rel_path = m.carved || !m.member_name ? salvaged_carved_path(m.offset) : salvaged_header_path(*m.member_name);
    // Two members of one name (a member written twice) keep both entries.
    if (!used.insert(e->rel_path).second) {
      e->rel_path += fmt::format(" @{}", m.offset);
      used.insert(e->rel_path);
    }
    e->parsed = std::move(m.message);
    e->parsed.source_format = LooseMessageKind::Olm;
    e->sha256 = m.sha256;
    e->salvaged = std::move(m.place);
    pairs.emplace_back(e->rel_path, m.sha256);
    tx.send(scan_event::Entry{std::move(e)});
  }
  auto manifest = manifest_sha256(std::move(pairs));
  facts.previous_custody_log = previous_custody_log(manifest);
  tx.send(scan_event::Done{std::move(manifest), std::move(facts)});
  if (repaint) repaint();
}

}  // namespace halvoren::loose
