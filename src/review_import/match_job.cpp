/*
 * Gathers messages from the open evidence and, when that is a store, from the further archives
 * into one list, then matches the rows against it. A source's index in the sources vector is also
 * the archive_slot of its messages, so attachment names can be fetched later by slot and node id;
 * the sources therefore stay open until matching ends. A cancel seen while reading, or an archive
 * that cannot be opened, ends the run with a text and no matches.
 */
#include "src/review_import/match_job.hpp"

#include <memory>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/context/sources.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/evidence/model/pst_store.hpp"

namespace halvoren::review_import {
namespace {

using uicore::translate_fill;

std::string cancelled_text() { return std::string(uicore::translate("Matching cancelled. Nothing was marked.")); }

bool has_at(const std::string& s) { return s.find('@') != std::string::npos; }

}  // namespace

std::string archive_file_label(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty()) return platform::sanitize_utf8(path.string());
  return platform::sanitize_utf8(name.string());
}

std::string loose_folder_label(std::string_view rel) {
  // Either separator counts: "a/b/m.eml" gives "a/b", and "m.eml" gives the top label.
  const auto cut = rel.find_last_of("/\\");
  if (cut == std::string_view::npos) return std::string(uicore::translate("(top of folder)"));
  return std::string(rel.substr(0, cut));
}

// FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 seconds lie between 1601 and
// 1970, so 116444736010000000 gives 1. Fractions of a second are dropped, and times before 1970
// come out negative.
std::int64_t filetime_to_unix(std::int64_t ft) { return ft > 0 ? ft / 10000000 - 11644473600LL : 0; }

std::expected<std::vector<ReviewMessage>, std::string> read_source_messages(
    evidence::EvidenceSource& source, std::uint64_t slot, const std::map<std::string, std::uint32_t>* loose_ids,
    const platform::CancelFlag& cancel, const std::function<void(std::string)>& progress) {
  std::vector<ReviewMessage> out;
  const auto& folders = source.folders();
  const bool loose = source.kind() != evidence::SourceKind::PstStore;
  // A further archive's folders are labelled by their path below "(root)".
  std::vector<std::string> labels(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (slot == 0) labels[i] = folders[i].name;
    else if (i == 0 && folders[i].id == source.top_folder().id) labels[i] = "(root)";
    else labels[i] = evidence::folder_path_in(folders, i);
  }
  if (slot != 0 && !folders.empty() && folders[0].id == source.top_folder().id) {
    // Paths below the top folder leave its own name out.
    const std::string top = folders[0].name + "/";
    // Starts at 1 because label 0 is already "(root)". "Top/Inbox/Sent" becomes "Inbox/Sent",
    // while the slash in the prefix keeps "Topics/A" whole.
    for (std::size_t i = 1; i < labels.size(); ++i)
      if (labels[i].starts_with(top)) labels[i].erase(0, top.size());
  }
  for (std::size_t f = 0; f < folders.size(); ++f) {
    if (folders[f].first_listing) continue;  // listed again under another parent: read once
    if (progress)
      progress(translate_fill("Reading folder {p0} of {p1}: {name} ({p2} messages so far)",
                              {{"p0", std::to_string(f + 1)}, {"p1", std::to_string(folders.size())},
                               {"name", labels[f]}, {"p2", std::to_string(out.size())}}));
    auto rows = source.rows(f);
    for (;;) {
      // Checked before each batch as well as at each row, so a cancel is seen even in a folder
      // that yields no rows.
      if (cancel.cancelled()) return std::unexpected(cancelled_text());
      evidence::SourceRowBatch b = rows->next(500);
      for (const auto& row : b.rows) {
        if (cancel.cancelled()) return std::unexpected(cancelled_text());
        ReviewMessage m;
        if (loose) {
          if (!loose_ids) continue;
          // Looked up before the message is opened, so one without a mark id costs no read.
          auto it = loose_ids->find(row.rel_path);
          if (it == loose_ids->end()) continue;
          m.node_id = it->second;
          m.folder = loose_folder_label(row.rel_path);
        } else {
          m.node_id = static_cast<std::uint32_t>(row.id);
          m.folder = labels[f];
          m.folder_ref = f;
        }
        auto s = source.message_summary(row.id);
        if (!s) continue;  // a message that does not open is not counted
        m.archive_slot = slot;
        m.subject = std::move(s->subject);
        m.sender_name = !s->sender_name.empty() ? std::move(s->sender_name) : std::move(s->sent_representing_name);
        // The first address with an "@" wins; if none has one, the sender email is kept as it is,
        // perhaps empty. The name was chosen separately above, so name and address can come from
        // different senders' fields.
        if (has_at(s->sender_smtp)) m.sender_address = s->sender_smtp;
        else if (has_at(s->sender_email)) m.sender_address = s->sender_email;
        else if (has_at(s->sent_representing_email)) m.sender_address = s->sent_representing_email;
        else m.sender_address = s->sender_email;
        if (loose) {
          for (const auto& p : s->to_persons) m.display_to += (m.display_to.empty() ? "" : "; ") + p;
          // attachment_names takes the source's row id, while a loose message's node_id is its
          // mark id, so the names are read here with row.id at hand. A failed read leaves an empty
          // list, as for a message without attachments.
          auto names = source.attachment_names(row.id);
          m.attachment_names = names ? std::move(*names) : std::vector<std::string>{};
        } else {
          m.display_to = std::move(s->display_to);
        }
        m.sent_secs = filetime_to_unix(s->submit_time);
        m.received_secs = filetime_to_unix(s->delivery_time);
        out.push_back(std::move(m));
      }
      if (b.done) break;
    }
  }
  return out;
}

std::expected<MatchDone, std::string> run_match_job(const MatchJobRequest& req, const platform::CancelFlag& cancel,
                                                    const std::function<void(std::string)>& progress) {
  if (!req.open_source) return std::unexpected(std::string(uicore::translate("Open an archive first.")));
  auto opened = req.open_source();
  if (!opened) return std::unexpected(evidence::evidence_error_text(opened.error()));
  std::vector<std::unique_ptr<evidence::EvidenceSource>> sources;
  sources.push_back(std::move(*opened));
  const bool store = sources[0]->kind() == evidence::SourceKind::PstStore;
  auto first = read_source_messages(*sources[0], 0, store ? nullptr : &req.loose_ids, cancel, progress);
  if (!first) return std::unexpected(first.error());
  std::vector<ReviewMessage> messages = std::move(*first);
  // For a loose source, extra_archives is ignored.
  if (store) {
    const std::size_t n = req.extra_archives.size();
    // The open archive is number 1 in the progress text, so with two further ones k = 0 shows 2 of
    // 3.
    for (std::size_t k = 0; k < n; ++k) {
      const std::string name = archive_file_label(req.extra_archives[k]);
      if (progress)
        progress(translate_fill("Opening {p0} ({p1} of {p2})...",
                                {{"p0", name}, {"p1", std::to_string(k + 2)}, {"p2", std::to_string(n + 1)}}));
      auto src = evidence::open_store_file_source(req.extra_archives[k]);
      if (!src)
        return std::unexpected(translate_fill("Could not open {p0}: {e}. Nothing was matched.",
                                              {{"p0", name}, {"e", evidence::evidence_error_text(src.error())}}));
      // Without this test, a store that opens but gives no folders would pass as an archive
      // without messages.
      if ((*src)->folders().empty())
        return std::unexpected(translate_fill(
            "Could not read the folders of {p0}: {e}. Nothing was matched.",
            {{"p0", name}, {"e", (*src)->top_folder().not_read.value_or("no top folder")}}));
      auto more = read_source_messages(**src, k + 1, nullptr, cancel, progress);
      if (!more) return std::unexpected(more.error());
      messages.insert(messages.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
      // Lands at index k + 1, the slot given to its messages above. Leaving out a push would shift
      // the slots of later archives.
      sources.push_back(std::move(*src));
    }
  }
  if (progress)
    progress(translate_fill("Matching {p0} rows against {scanned} messages...",
                            {{"p0", std::to_string(req.rows.size())}, {"scanned", std::to_string(messages.size())}}));
  // Holds sources by reference, so it is usable only during this call. nullopt says the names
  // could not be read, which differs from an empty list.
  AttachmentNamesReader names = [&sources](std::uint64_t slot, std::uint32_t node) -> std::optional<std::vector<std::string>> {
    if (slot >= sources.size()) return std::nullopt;
    auto n = sources[slot]->attachment_names(node);
    if (!n) return std::nullopt;
    return std::move(*n);
  };
  MatchDone done;
  done.scanned = messages.size();
  done.matches = match_rows(req.rows, messages, names);
  return done;
}

}  // namespace halvoren::review_import
