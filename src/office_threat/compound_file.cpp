// The compound-file (OLE) walk, over libgsf's reader on the bytes in place.
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/office_threat/containers.hpp"

namespace halvoren::office_threat {

using threat_findings::new_finding;
using threat_findings::new_warning;
using uicore::translatable;

namespace {

// The root counts too: the list stops at 2000 items, 1999 of them below the root.
constexpr std::size_t kOleEntryLimit = 2000;
// 64 MiB for all streams of one compound file together. At 1 MiB per stream, 64 full reads use it
// up.
constexpr std::uint64_t kOleReadBudget = 67108864;
constexpr std::uint64_t kOleStreamReadLimit = 1048576;

// libgsf has to be initialised before its other calls; call_once keeps that to a single run even
// when several threads scan at once.
void ensure_gsf() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

// Owns one GObject reference and drops it on destruction. It can be moved but not copied, as two
// owners of one reference would drop it twice.
struct GObj {
  gpointer p = nullptr;
  explicit GObj(gpointer q = nullptr) : p(q) {}
  ~GObj() {
    if (p) g_object_unref(p);
  }
  GObj(GObj&& o) noexcept : p(o.p) { o.p = nullptr; }
  GObj& operator=(GObj&& o) noexcept {
    // The swap leaves the old reference with the source, whose destructor drops it. In open_route
    // this releases the parent storage as soon as the child has taken its place.
    std::swap(p, o.p);
    return *this;
  }
  GObj(const GObj&) = delete;
  GObj& operator=(const GObj&) = delete;
};

struct Entry {
  std::string path;  // "/Macros/VBA/dir"; the root is ""
  std::string last;  // the last component
  bool stream = false;
  // Indexes find the entry again even where sanitizing changed its name or two entries share one.
  std::vector<int> route;  // child indexes from the root
};

// The type test alone does not decide: a negative child count marks an object with no directory to
// walk.
bool is_storage(GsfInput* in) { return GSF_IS_INFILE(in) && gsf_infile_num_children(GSF_INFILE(in)) >= 0; }

// Depth first, the root first; false when the entry limit stopped it.
// `here` is a copy: `out` grows while it is in use.
bool collect(GsfInfile* dir, const Entry here, std::vector<Entry>& out) {
  const int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    if (out.size() >= kOleEntryLimit) return false;
    const char* raw = gsf_infile_name_by_index(dir, i);
    GObj child(gsf_infile_child_by_index(dir, i));
    Entry e;
    e.last = platform::sanitize_utf8(raw ? raw : "");
    e.path = here.path + "/" + e.last;
    e.route = here.route;
    e.route.push_back(i);
    // A child that failed to open also counts as a stream, so the stream loop in
    // walk_compound_file tries it again and reports it instead of passing over it.
    e.stream = !(child.p && is_storage(GSF_INPUT(child.p)));
    out.push_back(e);
    // A full list in a subfolder ends the walk at each level above it as well.
    if (!e.stream && !collect(GSF_INFILE(child.p), e, out)) return false;
  }
  return true;
}

// The entry at `route`, opened again (a reference the caller owns).
GObj open_route(GsfInfile* root, const std::vector<int>& route) {
  GObj cur(g_object_ref(root));
  for (int i : route) {
    // Gives an empty GObj when a step failed or met a stream before the route ended, so callers
    // must test p. An empty route returns the root itself.
    if (!cur.p || !is_storage(GSF_INPUT(cur.p))) return GObj();
    GObj next(gsf_infile_child_by_index(GSF_INFILE(cur.p), i));
    cur = std::move(next);
  }
  return cur;
}

}  // namespace

std::string display_entry_path(std::string_view path) {
  std::string s = platform::sanitize_utf8(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return display_safe_text(s);
}

// Returns a note only when the file cannot be opened at all. Later trouble goes into `out` as
// warnings and the result is nullopt.
Note walk_compound_file(Bytes bytes, std::string_view prefix, Findings& out) {
  ensure_gsf();
  // FALSE leaves ownership of the buffer with the caller, so `bytes` must outlive the objects made
  // from it.
  GObj input(gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
  std::string why;
  auto opened = guarded_parse("OLE compound file", [&] {
    GError* err = nullptr;
    GObj ole(gsf_infile_msole_new(GSF_INPUT(input.p), &err));
    // The message is copied out before g_error_free releases it.
    if (!ole.p) why = err && err->message ? platform::sanitize_utf8(err->message) : "not a compound file";
    if (err) g_error_free(err);
    return ole;
  });
  if (!opened) return opened.error();
  GObj ole = std::move(*opened);
  if (!ole.p) return fmt::format("the OLE compound file could not be opened ({}) - contents NOT examined", why);
  const std::string pre(prefix);
  const auto where = [&](const std::string& path) { return pre + display_entry_path(path); };

  std::vector<Entry> entries;
  // The root has an empty route and is no stream, which is how both loops below skip it.
  entries.push_back(Entry{});  // the root
  if (!collect(GSF_INFILE(ole.p), entries.front(), entries)) {
    out.push_back(new_warning(translatable("Enumeration incomplete"), "whole file",
                              fmt::format("the directory has more than {} entries; enumeration stopped there", kOleEntryLimit),
                              {translatable("a scanning limit was reached, so this attachment was only PARTIALLY examined"),
                               translatable("the items reported cover the part that was read and nothing beyond it")}));
  }
  for (const Entry& e : entries) {
    if (e.stream || e.route.empty()) continue;
    const std::string lower = ascii_lower(e.last);
    // Excel keeps its project under _VBA_PROJECT_CUR and Word under Macros; lower case makes the
    // test independent of how the name was written.
    if (lower == "_vba_project_cur" || lower == "macros") {
      out.push_back(new_warning(
          translatable("VBA macro project"), where(e.path), "the document carries a VBA macro project storage",
          {translatable("macros do not run until the recipient clicks Enable Content, unless an auto-run entry point is present (reported separately)"),
           translatable("a document that has no business carrying code is the signal here")}));
    }
  }
  std::uint64_t budget = kOleReadBudget;
  std::vector<std::uint8_t> buf;
  for (const Entry& e : entries) {
    if (!e.stream) continue;
    // Tested only when another stream is waiting, so a budget used up exactly by the last stream
    // gives no warning.
    if (budget == 0) {
      out.push_back(new_warning(translatable("Enumeration incomplete"), "whole file",
                                fmt::format("the {}-byte read budget for one attachment was exhausted; the remaining streams were NOT examined", kOleReadBudget),
                                {translatable("a scanning limit was reached, so this attachment was only PARTIALLY examined"),
                                 translatable("the items reported cover the part that was read and nothing beyond it")}));
      break;
    }
    GObj stream = open_route(GSF_INFILE(ole.p), e.route);
    if (!stream.p) {
      out.push_back(new_warning(translatable("Stream NOT examined"), where(e.path),
                                "the stream could not be opened (the directory entry does not resolve) - its contents were NOT examined",
                                {translatable("a read failure is an unexamined stream, not an empty one")}));
      continue;
    }
    GsfInput* in = GSF_INPUT(stream.p);
    const gsf_off_t size = gsf_input_size(in);
    // The smallest of three bounds, a negative size counting as 0. With 524288 bytes of budget
    // left, a 2 MiB stream gives want = 524288.
    const std::uint64_t want = std::min({budget, kOleStreamReadLimit, static_cast<std::uint64_t>(std::max<gsf_off_t>(size, 0))});
    buf.resize(static_cast<std::size_t>(want));
    // An empty stream skips the read, so it is not mistaken for a failed one. A failed read leaves
    // the budget untouched.
    if (want > 0 && gsf_input_read(in, static_cast<size_t>(want), buf.data()) == nullptr) {
      out.push_back(new_warning(translatable("Stream NOT examined"), where(e.path),
                                "the stream could not be read (its sectors do not resolve) - its contents were NOT examined",
                                {translatable("a read failure is an unexamined stream, not an empty one")}));
      continue;
    }
    budget -= want;
    // The budget is already reduced, so `want` is added back to name the limit that applied: in
    // the example above 0 + 524288, not the 1 MiB per-stream limit.
    if (want < static_cast<std::uint64_t>(std::max<gsf_off_t>(size, 0)))
      out.push_back(partly_read_finding(translatable("Stream PARTLY EXAMINED"), where(e.path), want,
                                        static_cast<std::uint64_t>(size), std::min(budget + want, kOleStreamReadLimit)));
    find_vba_autorun_entry_points(buf, where(e.path), out);
    check_embedded_object(buf, where(e.path), out);
  }
  return std::nullopt;
}

}  // namespace halvoren::office_threat
