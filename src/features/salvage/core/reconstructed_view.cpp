/*
 * Turns a reconstructed store and the viewer's state into the texts, rows and headings the window
 * shows, and saves attachments that survived whole. Items are addressed by a folder position plus
 * an item position, with folder -1 standing for the unfiled list. refresh_recovered_search has to
 * run before reconstructed_visible_rows, because the rows come from the hits it caches in the
 * view. The click and key handlers change only that view, and the next pass over the rows reflects
 * them. A save runs as a job: start_attachment_save launches it, and drain_attachment_save later
 * collects the one outcome and records it in custody.
 */
#include "src/features/salvage/core/reconstructed_view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/integrity/custody_actions.hpp"
#include "lib/integrity/hashing.hpp"
#include "lib/platform/atomic_file.hpp"
#include "lib/platform/output_guard.hpp"
#include "lib/uicore/helpers.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/timezone.hpp"
#include "lib/uicore/translate.hpp"
#include "src/evidence/custody_sink.hpp"
#include "src/shell/job_board.hpp"

namespace halvoren::salvage_feature {

namespace {
std::string tr(std::string_view key) { return std::string(uicore::translate(key)); }
std::string hex_upper(std::uint64_t v) { return fmt::format("0x{:X}", v); }
}  // namespace

// The result is a translation key, not display text; list_heading puts it through tr. The default
// branch serves the state without an index entry, so a newly added state would get that label too.
std::string_view survival_label(ItemSurvival s) {
  switch (s) {
    case ItemSurvival::Complete: return uicore::translatable("Complete");
    case ItemSurvival::Partial: return uicore::translatable("Partial");
    case ItemSurvival::ContentLost: return uicore::translatable("Content lost");
    default: return uicore::translatable("No index entry");
  }
}

std::string_view survival_description(ItemSurvival s) {
  switch (s) {
    case ItemSurvival::Complete: return uicore::translatable("every block survived");
    case ItemSurvival::Partial: return uicore::translatable("some blocks lost");
    case ItemSurvival::ContentLost: return uicore::translatable("only the index entry survived");
    default: return uicore::translatable("found by block scan");
  }
}

// The filter enum has None at 0, so each survival state sits one higher there. This holds only
// while both enums keep the same order and ItemSurvival counts from 0: state 2 becomes filter 3,
// and survival_of takes 3 back to 2.
SurvivalFilter filter_of(ItemSurvival s) { return static_cast<SurvivalFilter>(static_cast<int>(s) + 1); }
std::optional<ItemSurvival> survival_of(SurvivalFilter f) {
  // None has no matching state; without this test the subtraction would give -1.
  if (f == SurvivalFilter::None) return std::nullopt;
  return static_cast<ItemSurvival>(static_cast<int>(f) - 1);
}

// Uses the state's numeric value as the array index, so every value of ItemSurvival must stay
// below kSurvivalStates. A fifth state needs that constant raised, or the increment writes past
// the array.
std::array<std::uint64_t, kSurvivalStates> survival_counts(const ReconstructedStore& store) {
  std::array<std::uint64_t, kSurvivalStates> n{};
  for (const auto& f : store.folders)
    for (const auto& it : f.items) ++n[static_cast<std::size_t>(it.shown_survival())];
  for (const auto& it : store.unfiled) ++n[static_cast<std::size_t>(it.shown_survival())];
  return n;
}

// The LF after each text keeps a match from running across two fields. With subject "ab" and
// sender "cd" the text is "ab", LF, "cd", LF, so the word "bc" finds nothing; query words hold no
// white space and so cannot span the LF.
std::string item_search_text(const ReconstructedItem& item) {
  std::string out;
  auto add = [&out](const std::optional<std::string>& t) {
    if (!t) return;
    out += uicore::unicode_lower(*t);
    out += '\n';
  };
  for (const auto* t : {&item.subject, &item.sender, &item.display_to, &item.body, &item.message_id}) add(*t);
  if (item.contact) {
    const auto& c = *item.contact;
    add(c.display_name);
    add(c.company);
    add(c.job_title);
    for (const auto& e : c.email_addresses) add(e);
    // Only the number is searchable; the label paired with it is left out.
    for (const auto& [label, number] : c.phones) add(number);
  }
  for (const auto& a : item.attachments) add(a.name);
  return out;
}

// Entries hold positions rather than pointers, so they fit only the store they were built from.
// Installing or dropping an archive replaces the whole view, which discards the index along with
// it.
std::vector<SearchIndexEntry> build_recovered_search_index(const ReconstructedStore& store) {
  std::vector<SearchIndexEntry> index;
  for (std::size_t f = 0; f < store.folders.size(); ++f)
    for (std::size_t i = 0; i < store.folders[f].items.size(); ++i)
      index.push_back({static_cast<std::int64_t>(f), i, item_search_text(store.folders[f].items[i])});
  for (std::size_t i = 0; i < store.unfiled.size(); ++i) index.push_back({-1, i, item_search_text(store.unfiled[i])});
  return index;
}

// Works in three steps: normalise the query, leave early if nothing changed, then split it into
// words and test every indexed text. The cached query is the normalised one, so adding outer
// spaces or changing case does not start a new search.
void refresh_recovered_search(ReconstructedView& view, const ReconstructedStore* store) {
  const std::string q = uicore::unicode_lower(uicore::trim_unicode(view.search_text));
  if (q.empty()) {
    // The row is cleared only when a search was really on. An empty search box reaches this branch
    // on every call, and an unconditional reset would wipe the user's selection each time.
    if (view.search_cached) {
      view.search_cached.reset();
      view.row.reset();
    }
    return;
  }
  // Returning on an unchanged query saves the work and also keeps the selected row, which the end
  // of this function clears.
  if (!store || (view.search_cached && view.search_cached->first == q)) return;
  // Built on the first query only; later queries reuse it until the view is reset.
  if (!view.search_index) view.search_index = build_recovered_search_index(*store);
  std::vector<std::string> words;
  std::string_view rest = q;
  while (true) {
    rest = uicore::trim_start_unicode(rest);
    if (rest.empty()) break;
    // Finds the end of the word by asking at each byte whether trimming from there would remove
    // anything. For "ab cd" the tails at 0 and 1 are unchanged and the tail at 2 shrinks, so the
    // word is "ab". The rest was just trimmed, so its first byte is not white space and the outer
    // loop always moves forward.
    std::size_t end = 0;
    // The word runs to the next white space.
    while (end < rest.size()) {
      const std::string_view tail = rest.substr(end);
      if (uicore::trim_start_unicode(tail).size() != tail.size()) break;
      ++end;
    }
    words.emplace_back(rest.substr(0, end));
    rest = rest.substr(end);
  }
  SearchHits hits;
  // Every word has to occur somewhere in the item's text, in any order and as part of a longer
  // word: "voice ann" matches an item with subject "Invoice" and sender "Anna".
  for (const auto& e : *view.search_index)
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return e.text.find(w) != std::string::npos; }))
      hits.emplace_back(e.folder, e.item);
  view.search_cached = std::make_pair(q, std::move(hits));
  // The row is a position in the visible list, and the new hits give that position to a different
  // item.
  view.row.reset();
}

bool search_shown(const ReconstructedView& view) { return view.search_cached.has_value(); }

// The rows point into the store, so they must not be kept once it is replaced or changed. An
// active search decides the candidates first, then a filter, and the selected folder counts only
// when neither is set.
std::vector<VisibleRow> reconstructed_visible_rows(const ReconstructedStore* store, const ReconstructedView& view) {
  std::vector<VisibleRow> rows;
  if (!store) return rows;
  const std::optional<ItemSurvival> want = survival_of(view.filter);
  auto keep = [&](const ReconstructedItem& it) { return !want || it.shown_survival() == *want; };
  if (view.search_cached) {
    // Hits are cached positions, so each one is checked against the store passed in, and one that
    // falls outside is skipped instead of read.
    for (const auto& [f, i] : view.search_cached->second) {
      const ReconstructedItem* it = nullptr;
      if (f == -1 && i < store->unfiled.size()) it = &store->unfiled[i];
      else if (f >= 0 && static_cast<std::size_t>(f) < store->folders.size() && i < store->folders[f].items.size())
        it = &store->folders[f].items[i];
      if (it && keep(*it)) rows.push_back({f, it});
    }
    return rows;
  }
  // A filter without a search covers all folders and the unfiled items; view.folder is not
  // consulted here.
  if (want) {
    for (std::size_t f = 0; f < store->folders.size(); ++f)
      for (const auto& it : store->folders[f].items)
        if (keep(it)) rows.push_back({static_cast<std::int64_t>(f), &it});
    for (const auto& it : store->unfiled)
      if (keep(it)) rows.push_back({-1, &it});
    return rows;
  }
  // From here no filter applies, so the folder's items are taken unchecked. No selection, or a
  // position past the folders, yields an empty list.
  if (!view.folder) return rows;
  if (*view.folder == -1) {
    for (const auto& it : store->unfiled) rows.push_back({-1, &it});
  } else if (*view.folder >= 0 && static_cast<std::size_t>(*view.folder) < store->folders.size()) {
    for (const auto& it : store->folders[*view.folder].items) rows.push_back({*view.folder, &it});
  }
  return rows;
}

std::string reconstructed_folder_label(const ReconstructedStore& store, std::optional<std::int64_t> folder) {
  if (!folder) return {};
  // -1 is tested before the range check, which would otherwise reject it as a negative position.
  if (*folder == -1) return tr("No folder");
  if (*folder < 0 || static_cast<std::size_t>(*folder) >= store.folders.size()) return {};
  const auto& f = store.folders[*folder];
  // A recorded name is data from the archive and is shown as it stands, while an inferred name is
  // a key that needs translating.
  if (f.has_own_record) return f.name;
  if (f.inferred_name) return tr(*f.inferred_name);
  return tr("Unnamed folder");
}

// Labels follow the same three cases as reconstructed_folder_label, so a change to one belongs in
// the other too. The folder value in each row is what click_folder expects to be given.
std::vector<FolderRowSpec> folder_row_specs(const ReconstructedStore& store) {
  std::vector<FolderRowSpec> rows;
  // An empty optional equals none of these literals, so a folder without an inferred kind falls
  // through to the default glyph.
  auto glyph_of = [](const std::optional<std::string_view>& kind) -> char16_t {
    if (kind == "Notes") return 0xE34C;
    if (kind == "Contacts") return 0xE6F8;
    if (kind == "Calendar") return 0xE10A;
    return 0xE24A;
  };
  for (std::size_t i = 0; i < store.folders.size(); ++i) {
    const auto& f = store.folders[i];
    FolderRowSpec r;
    r.folder = static_cast<std::int64_t>(i);
    r.count = f.items.size();
    r.glyph = glyph_of(f.inferred_name);
    if (f.has_own_record) {
      r.label = f.name;
    } else if (!f.inferred_name) {
      r.label = tr("Unnamed folder");
      // Several folders can share the "Unnamed folder" label, and the node id tells them apart:
      // 32898 shows as 0x8082.
      r.badge = hex_upper(f.nid);
      r.muted = true;
      r.tooltip = tr("The folder's own record is lost, so its name is unknown. Its items are grouped by the folder "
                     "they point to.");
    } else {
      r.label = tr(*f.inferred_name);
      r.badge = tr("name inferred");
      // The digits are formatted without a prefix because the translated text already carries the
      // "0x".
      r.tooltip = uicore::translate_fill("The folder's own record is lost. Every item in it is this kind, so it is "
                                         "named after them. Node 0x{p0}.",
                                         {{"p0", fmt::format("{:X}", f.nid)}});
    }
    rows.push_back(std::move(r));
  }
  // The unfiled row appears only when there is something in it, and comes last whatever the
  // folders hold.
  if (!store.unfiled.empty()) {
    FolderRowSpec r;
    r.folder = -1;
    r.glyph = 0xE4E0;
    r.label = tr("No folder");
    r.count = store.unfiled.size();
    r.tooltip = tr("Items whose folder cannot be identified, including items found by the block scan that no index "
                   "entry points to.");
    rows.push_back(std::move(r));
  }
  return rows;
}

// Contacts and other items are laid out differently: a contact's subtitle is built from its
// details and its date stays empty, while other items show sender and date.
RowTexts item_row_texts(const ReconstructedItem& item, std::string_view zone) {
  RowTexts t;
  if (!item.contact) {
    if (item.subject) t.title = *item.subject;
    else t.title = item.survival == ItemSurvival::ContentLost ? tr("(content lost)") : tr("(no subject)");
    if (item.date) t.date = uicore::format_filetime_display(static_cast<std::int64_t>(*item.date), zone);
    if (item.sender) t.subtitle = *item.sender;
    return t;
  }
  const auto& c = *item.contact;
  if (c.display_name) t.title = *c.display_name;
  else if (item.subject) t.title = *item.subject;
  else t.title = tr("(name lost)");
  // Missing parts are left out before joining, so no stray separator appears. A contact with no
  // company, one address and two phones shows the address and the first number.
  std::vector<std::string> parts;
  if (c.company) parts.push_back(*c.company);
  if (!c.email_addresses.empty()) parts.push_back(c.email_addresses.front());
  if (!c.phones.empty()) parts.push_back(c.phones.front().second);
  t.subtitle = fmt::format("{}", fmt::join(parts, "  ·  "));
  return t;
}

ListHeading list_heading(const ReconstructedStore& store, const ReconstructedView& view, std::size_t visible) {
  ListHeading h;
  h.count = visible;
  const std::optional<ItemSurvival> want = survival_of(view.filter);
  // The order of search, filter and folder has to match reconstructed_visible_rows, or the title
  // would describe a different list from the one shown.
  if (view.search_cached) h.title = tr("Search results");
  else if (want) h.title = tr(survival_label(*want));
  else h.title = reconstructed_folder_label(store, view.folder);
  if (view.search_cached || want) {
    std::string s = tr("Every folder");
    // The query is quoted as typed, only trimmed, not in its lowered form. Searching Invoice with
    // the Partial filter reads: Every folder, for "Invoice", partial only. A filter alone leaves
    // just "Every folder.", as the title already names the state.
    if (view.search_cached)
      s += uicore::translate_fill(", for \"{q}\"", {{"q", std::string(uicore::trim_unicode(view.search_text))}});
    if (view.search_cached && want)
      s += uicore::translate_fill(", {state} only", {{"state", uicore::unicode_lower(tr(survival_label(*want)))}});
    s += ".";
    h.scope = std::move(s);
  }
  return h;
}

std::string empty_list_text(const ReconstructedView& view) {
  if (view.search_cached || view.filter != SurvivalFilter::None) return tr("No recovered item matches");
  if (view.folder) return tr("Nothing here matches the filter");
  return tr("Select a folder");
}

// The cached hits must go as well as the text, since reconstructed_visible_rows looks at them
// before the folder. The search index is kept, so the next query need not rebuild it.
void click_folder(ReconstructedView& view, std::int64_t folder) {
  view.folder = folder;
  view.row.reset();
  view.search_text.clear();
  view.search_cached.reset();
  view.filter = SurvivalFilter::None;
  view.first_row = 0;
}

// An active search is left running, so the filter narrows its hits. The selection is dropped
// because positions in the list shift.
void click_legend(ReconstructedView& view, ItemSurvival s) {
  view.filter = view.filter == filter_of(s) ? SurvivalFilter::None : filter_of(s);
  view.row.reset();
  view.first_row = 0;
}

// With nothing selected, any key but End picks the first row. Otherwise moves stop at both ends:
// with 10 rows and a page of 5, PageDown from row 7 gives min(12, 9) = 9, and PageUp from row 2
// gives 0.
void list_key(ReconstructedView& view, ListKey key, std::size_t n, std::size_t page) {
  // An empty list must leave here, because n - 1 below would wrap around to a huge unsigned value.
  if (n == 0) return;
  // A page of 0 would make the page keys do nothing, so it counts as one row.
  page = std::max<std::size_t>(page, 1);
  std::size_t m = view.row.value_or(0);
  const bool had = view.row.has_value();
  switch (key) {
    case ListKey::Up: m = had ? (m == 0 ? 0 : m - 1) : 0; break;
    case ListKey::Down: m = had ? std::min(m + 1, n - 1) : 0; break;
    // Compared before subtracting, since the unsigned difference would wrap below zero.
    case ListKey::PageUp: m = had ? (m < page ? 0 : m - page) : 0; break;
    case ListKey::PageDown: m = had ? std::min(m + page, n - 1) : 0; break;
    case ListKey::Home: m = 0; break;
    case ListKey::End: m = n - 1; break;
  }
  // The last clamp catches a selection left over from a longer list: row 20 with 5 rows now and Up
  // gives 19, which becomes 4.
  view.row = std::min(m, n - 1);
}

std::string_view detail_banner_key(ItemSurvival s) {
  switch (s) {
    case ItemSurvival::Complete: return uicore::translatable("Complete. Every block of this item survived.");
    case ItemSurvival::Partial:
      return uicore::translatable("Partial. Some of this item's blocks are gone, so fields or content below may be "
                                  "incomplete.");
    case ItemSurvival::ContentLost:
      return uicore::translatable("Content lost. Only this item's index entry survived; the blocks holding its "
                                  "content are in the missing part of the file.");
    default: break;
  }
  return uicore::translatable(
      "No index entry. The block scan found this item's properties with nothing in the surviving index pointing to "
      "them, so its folder, recipients list and attachments cannot be read. It may be a message that was later "
      "deleted or moved.");
}

// A name or subject that is present but empty still counts, giving an empty title; the fallback is
// for absent ones only.
std::string detail_title(const ReconstructedItem& item) {
  if (item.contact && item.contact->display_name) return *item.contact->display_name;
  if (item.subject) return *item.subject;
  return tr("(subject lost)");
}

std::string attachment_status_text(const salvage::ReconstructedAttachment& a) {
  using Kind = salvage::AttachmentAvailability::Kind;
  std::string status;
  switch (a.availability.kind) {
    case Kind::Complete: status = tr("Complete"); break;
    case Kind::Partial:
      status = uicore::translate_fill("{present} of {total} blocks survive; cannot be saved whole",
                                      {{"present", std::to_string(a.availability.present)},
                                       {"total", std::to_string(a.availability.total)}});
      break;
    case Kind::Lost: status = tr("Data lost"); break;
    case Kind::NotStored:
      // NotStored covers two cases that only the attach method separates: 5 is reported as an
      // embedded message, anything else as a link.
      status = a.attach_method == 5 ? tr("Embedded message; not extracted") : tr("Link to a file outside the archive");
      break;
  }
  // An unknown size and a size of zero are both left out, so the line then holds the status alone.
  if (a.size && *a.size > 0) status = uicore::format_byte_size(*a.size) + "  \u00b7  " + status;
  return status;
}

std::string attachments_unreadable_text(const ReconstructedItem& item) {
  return item.from_block_scan
             ? tr("This message had attachments, but with no index entry its attachment records cannot be located.")
             : tr("This message had attachments, but their records are in the missing part of the file.");
}

// A block-scan item is identified by its root block, because no index entry ties it to a node.
std::pair<std::string, std::string> item_place_row(const ReconstructedItem& item) {
  if (item.from_block_scan) return {tr("Found at block"), fmt::format("0x{:X}", item.root_bid)};
  return {tr("Node"), fmt::format("0x{:X}", item.nid)};
}

std::string stated_count_text(std::uint32_t n) {
  return uicore::translate_count(n, "stated {n} item", "stated {n} items");
}

// An empty name is treated like a missing one. The result serves both as the dialog's suggestion
// and as the name in the messages.
std::string salvaged_attachment_file_name(const salvage::ReconstructedAttachment& a) {
  return uicore::sanitize_file_name(a.name && !a.name->empty() ? *a.name : std::string("attachment.bin"));
}

// Each failure returns early with its reason in the outcome, and bytes and sha256 are filled only
// after the write succeeded. Name, node and destination are set first so that failures can be
// reported by name too.
AttachmentSaveOutcome save_salvaged_attachment(const salvage::SalvageScan& scan,
                                               const salvage::ReconstructedAttachment& a,
                                               const std::filesystem::path& dest,
                                               const std::filesystem::path& evidence_path) {
  AttachmentSaveOutcome out;
  out.name = salvaged_attachment_file_name(a);
  out.nid = a.nid;
  out.dest = dest;
  if (a.availability.kind != salvage::AttachmentAvailability::Kind::Complete) {
    out.unreadable = true;
    return out;
  }
  const auto data = salvage::read_attachment_data(scan, a);
  // Survival was judged earlier, so the read itself is checked again: both a failed read and one
  // whose flag is false end here before any file is touched.
  if (!data || !data->second) {
    // A partial attachment is never written.
    out.unreadable = true;
    return out;
  }
  platform::EvidenceUnderExamination guard;
  guard.evidence_file = evidence_path;
  // The check must come before the write, as it is what keeps the destination from being the
  // evidence file. Its error is a key to translate, whereas the writer's error below is used as it
  // is.
  if (auto ok = platform::check_output_path(dest, guard); !ok) {
    out.write_error = std::string(uicore::translate(ok.error()));
    return out;
  }
  const auto& bytes = data->first;
  // A view over the bytes in data, not a copy. The same view is written and hashed, so the digest
  // describes exactly the bytes handed to the writer.
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto w = platform::write_file_atomic(dest, view); !w) {
    out.write_error = w.error();
    return out;
  }
  out.bytes = bytes.size();
  out.sha256 = integrity::sha256_hex(view);
  return out;
}

void start_attachment_save(SalvageFeature& f, shell::JobBoard* jobs, std::shared_ptr<platform::FileDialogs> dialogs,
                           const salvage::ReconstructedAttachment& a, std::function<void()> repaint) {
  // Does nothing while an earlier save is still held, even a finished one that
  // drain_attachment_save has not collected yet.
  if (!f.scan || f.save_job || !jobs || !dialogs) return;
  // The job outlives this call, so it captures its own copies and never touches the feature.
  // Sharing the scan pointer keeps the scan alive even if drop_reconstructed_archive runs while
  // the dialog is open.
  f.save_job = jobs->start<AttachmentSaveOutcome>(
      std::string(kSalvageFeature), "save salvaged attachment", f.generation,
      [dialogs = std::move(dialogs), scan = f.scan, a, evidence = f.archive_source, repaint = std::move(repaint),
       title = std::string(uicore::translate("Save"))](auto& tx, const platform::CancelFlag&) {
        AttachmentSaveOutcome out;
        out.name = salvaged_attachment_file_name(a);
        auto chosen = dialogs->save_file(title, out.name, "", {});
        // The dialog has three results: an error, success without a path, which means the user
        // cancelled, and success with a path.
        if (!chosen) {
          out.write_error = chosen.error();
        } else if (!*chosen) {
          out.cancelled = true;
        } else {
          out = save_salvaged_attachment(*scan, a, **chosen, evidence);
        }
        // Sent before the repaint request, so that the frame it causes can find the outcome
        // waiting.
        tx.send(std::move(out));
        if (repaint) repaint();
      });
}

std::string salvage_save_custody_detail(std::uint32_t nid, const std::filesystem::path& dest, std::uint64_t bytes,
                                        std::string_view sha256) {
  return fmt::format("attach_nid=0x{:X} dst={} bytes={} sha256={}", nid, dest.string(), bytes, sha256);
}

// Polls without blocking. The optional is empty while the job runs, after a cancelled dialog and
// when the channel closed without an outcome; otherwise the report holds either a status or an
// error.
std::optional<AttachmentSaveReport> drain_attachment_save(SalvageFeature& f, evidence::CustodySink* custody) {
  if (!f.save_job) return std::nullopt;
  auto r = f.save_job->events.try_recv();
  if (!r.has_value() && !r.closed()) return std::nullopt;
  // The first event is also the last one needed. Releasing the job here, before the outcome is
  // examined, lets the next save start however this one ended.
  f.save_job.reset();
  if (!r.has_value()) return std::nullopt;
  AttachmentSaveReport rep;
  if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
    rep.error = failed->text;
    return rep;
  }
  const AttachmentSaveOutcome& o = std::get<AttachmentSaveOutcome>(*r.value);
  if (o.cancelled) return std::nullopt;
  if (o.unreadable) {
    rep.error = uicore::translate_fill("{name} could not be read back from the file. Nothing was saved.",
                                       {{"name", o.name}});
    return rep;
  }
  if (o.write_error) {
    rep.error = uicore::translate_fill("Could not save {name}: {e}", {{"name", o.name}, {"e", *o.write_error}});
    return rep;
  }
  // Reached only for a file that was written, so failed and cancelled saves leave no custody line.
  // A source path that is not valid UTF-8 is recorded as empty.
  if (custody) {
    const std::string& src = f.archive_source.native();
    custody->record(f.generation, integrity::kActionSalvageSaveAttachment,
                    uicore::is_valid_utf8(src) ? src : std::string(),
                    salvage_save_custody_detail(o.nid, o.dest, o.bytes, o.sha256));
  }
  // The status line shows a shortened hash; the full digest is in the custody detail.
  rep.status = uicore::LocalText::key(uicore::translatable("Saved {p0} ({p1}) to {p2}. SHA-256 {p3}."),
                                      {{"p0", o.name},
                                       {"p1", uicore::format_byte_size(o.bytes)},
                                       {"p2", o.dest.string()},
                                       {"p3", integrity::short_hash(o.sha256)}});
  return rep;
}

}  // namespace halvoren::salvage_feature
