/*
 * Reads an .xlsx archive into rows of text for each sheet. read_review_workbook opens the archive
 * and then reads the shared strings, the relationships, the sheet list and the sheets, in that
 * order, since the later parts refer to the earlier ones. stream_part runs libxml2's reader over
 * one part and passes elements and texts to the callbacks of an XmlHandler, so no document tree is
 * built. The callbacks keep their place in local flags and can end the read through stop. Failures
 * come back as a message for the user.
 */
#include "src/review_import/workbook.hpp"

#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::review_import {
namespace {

using uicore::translate_fill;

constexpr const char* kRelationshipsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A file name can hold bytes that are not UTF-8, and the result goes into a message.
std::string path_text(const std::filesystem::path& p) { return platform::sanitize_utf8(p.string()); }

// One element or text event of a streamed part.
class XmlCursor {
 public:
  // Borrows the reader and shows the node it stands on now, so a cursor is good for the length of
  // one callback.
  explicit XmlCursor(xmlTextReaderPtr r) : r_(r) {}
  // The view points at the reader's own string; copy it to keep it. A node without a name gives an
  // empty view.
  std::string_view name() const {
    const xmlChar* n = xmlTextReaderConstLocalName(r_);
    return n ? std::string_view(reinterpret_cast<const char*>(n)) : std::string_view();
  }
  // An attribute without a namespace (none: absent).
  std::optional<std::string> attr(const char* local) const { return get(local, nullptr); }
  std::optional<std::string> attr_ns(const char* local, const char* ns) const { return get(local, ns); }

 private:
  std::optional<std::string> get(const char* local, const char* ns) const {
    xmlChar* v = xmlTextReaderGetAttributeNs(r_, reinterpret_cast<const xmlChar*>(local),
                                             reinterpret_cast<const xmlChar*>(ns));
    if (!v) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(v));
    // libxml2 allocates the value for the caller, so it is freed once copied.
    xmlFree(v);
    return out;
  }
  xmlTextReaderPtr r_;
};

// Any callback may be left empty. A self-closing element gets both start and end, so the two can
// be treated as a pair.
struct XmlHandler {
  std::function<void(const XmlCursor&)> start;
  std::function<void(std::string_view name)> end;
  std::function<void(std::string_view text)> text;
  // Set by a handler to end the read with this text.
  std::optional<std::string> stop;
};

// Shared by stream_part and the read callback. The parser learns of a failed read just as -1, so
// the archive's own message is kept here.
struct PartInput {
  zip_file_t* file = nullptr;
  std::uint64_t read = 0;
  std::optional<std::string> zip_error;
};

// The read callback for libxml2: a count of bytes, 0 at the end, -1 on failure. It counts the
// unpacked bytes, so the limit holds even when the archive gives no size or one that is too small.
// At the limit the parser sees the input end.
int read_part(void* ctx, char* buffer, int len) {
  auto* in = static_cast<PartInput*>(ctx);
  // Cannot wrap, because a read never asks for more than what is left.
  const std::uint64_t left = kMaxPartBytes - in->read;
  if (left == 0 || len <= 0) return 0;
  const zip_uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(len), left);
  const zip_int64_t got = zip_fread(in->file, buffer, want);
  if (got < 0) {
    in->zip_error = zip_error_strerror(zip_file_get_error(in->file));
    return -1;
  }
  in->read += static_cast<std::uint64_t>(got);
  return static_cast<int>(got);
}

void capture_error(void* arg, xmlErrorPtr e) {
  auto* first = static_cast<std::optional<std::string>*>(arg);
  if (first->has_value() || !e || !e->message) return;
  std::string m = e->message;
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  *first = m + " (line " + std::to_string(e->line) + ")";
}

// Runs the parser's set-up once per process, even when several threads read workbooks.
void init_libxml() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Streams one part through the handler. Absent part: false with no error.
std::expected<bool, std::string> stream_part(zip_t* za, const std::string& part, const std::string& display,
                                             XmlHandler& h) {
  const zip_int64_t index = zip_name_locate(za, part.c_str(), 0);
  if (index < 0) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    return std::unexpected(part + ": " + zip_strerror(za));
  // Refuses a part by its declared size before unpacking any of it. The size may be unknown, hence
  // the flag; read_part then applies the limit.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxPartBytes)
    return std::unexpected(translate_fill("{name} is too large to read ({p0} bytes).",
                                          {{"name", part}, {"p0", std::to_string(st.size)}}));
  PartInput in;
  in.file = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
  if (!in.file) return std::unexpected(part + ": " + zip_strerror(za));
  init_libxml();
  // NONET stops libxml2 from fetching anything over the network, and NOERROR and NOWARNING stop it
  // printing. HUGE lifts the parser's built-in limits, which leaves the byte limit in read_part.
  // No close callback is given, so the file is closed here on every path.
  xmlTextReaderPtr r = xmlReaderForIO(read_part, nullptr, &in, nullptr, nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (!r) {
    zip_fclose(in.file);
    return std::unexpected(translate_fill("{name} is not valid XML: {e}", {{"name", display}, {"e", "no reader"}}));
  }
  std::optional<std::string> xml_error;
  // The reader writes through this pointer, so xml_error must live until the reader is freed.
  xmlTextReaderSetStructuredErrorHandler(r, capture_error, &xml_error);
  std::optional<std::string> failure;
  for (;;) {
    const int step = xmlTextReaderRead(r);
    if (step == 0) break;
    if (step < 0) {
      // Checked first, since a failed unpacking would otherwise be reported as bad XML.
      if (in.zip_error) failure = part + ": " + *in.zip_error;
      else
        failure = translate_fill("{name} is not valid XML: {e}",
                                 {{"name", display}, {"e", xml_error.value_or("unreadable document")}});
      break;
    }
    const int type = xmlTextReaderNodeType(r);
    // The read ends at the declaration, before any element, so entities defined there never reach
    // a cell.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
      failure = translate_fill("{name} is not valid XML: {e}",
                               {{"name", display}, {"e", "a document type declaration is not allowed"}});
      break;
    }
    XmlCursor c(r);
    if (type == XML_READER_TYPE_ELEMENT) {
      if (h.start) h.start(c);
      // The reader reports no end for an element such as <c/>, so it is made up here. Without it a
      // cell with no content would never be stored.
      if (xmlTextReaderIsEmptyElement(r) == 1 && h.end) h.end(c.name());
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (h.end) h.end(c.name());
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
               type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE || type == XML_READER_TYPE_WHITESPACE) {
      // White space is passed on too, as a run may consist of a single space. One element's text
      // can arrive in several pieces, so handlers append.
      const xmlChar* v = xmlTextReaderConstValue(r);
      if (v && h.text) h.text(reinterpret_cast<const char*>(v));
    }
    // Looked at after each event, so a handler that sets stop gets no further calls.
    if (h.stop) {
      failure = h.stop;
      break;
    }
  }
  // The reader goes before the file it reads from.
  xmlFreeTextReader(r);
  zip_fclose(in.file);
  if (failure) return std::unexpected(*failure);
  return true;
}

// An unsigned decimal: an optional "+", then digits only; none when empty
// or too large.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying. With v = 1844674407370955161 a last digit 5 just fits into 64
    // bits, and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Returns a view into the input, which must outlive it; text of white space alone gives an empty
// view.
std::string_view trim_ascii(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// The column of a cell reference's leading letters; none without letters
// or on overflow.
std::optional<std::uint64_t> reference_column(std::string_view ref) {
  std::uint64_t v = 0;
  std::size_t n = 0;
  for (char ch : ref) {
    int d = 0;
    if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 1;
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 1;
    else break;
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 26) return std::nullopt;
    // Letters are digits from 1 to 26. For AB12, A gives 1, B gives 1 * 26 + 2 = 28, the loop
    // stops at the 1, and the index is 27.
    v = v * 26 + static_cast<std::uint64_t>(d);
    ++n;
  }
  if (n == 0) return std::nullopt;
  return v - 1;
}

// Rich-text runs of a string item (si, is): the t texts, phonetic runs left out.
struct RunText {
  int depth = 0;  // inside the item
  // A count of open rPh elements; while it is above zero, a t does not open for text.
  int phonetic = 0;
  bool in_t = false;
  std::string text;
  void start(std::string_view n) {
    if (n == "rPh") ++phonetic;
    else if (n == "t" && phonetic == 0) in_t = true;
  }
  void end(std::string_view n) {
    if (n == "rPh" && phonetic > 0) --phonetic;
    else if (n == "t") in_t = false;
  }
  // Text outside a t, such as line breaks between runs, is dropped.
  void add(std::string_view t) {
    if (in_t) text.append(t);
  }
};

}  // namespace

// Accepts "1" or "true" in any letter case, without trimming; anything else means the default date
// system.
bool parse_date1904(std::string_view t) {
  if (t == "1") return true;
  if (t.size() != 4) return false;
  const char* w = "true";
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(t[i])) != w[i]) return false;
  return true;
}

// Targets are relative to xl/, where workbook.xml lies. A leading slash means the archive's root,
// and it is cut off because entry names are looked up without one.
std::string sheet_part_path(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// Gives a complete workbook or an error, never a part of one. The one thing passed over is a
// listed sheet whose part is absent.
std::expected<ReviewWorkbook, std::string> read_review_workbook(const std::filesystem::path& path) {
  // Opened by hand so that a missing or locked file gives the system's reason, apart from the
  // message for a file that is no archive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        translate_fill("Could not open {p0}: {e}", {{"p0", path_text(path)}, {"e", std::strerror(errno)}}));
  int zerr = 0;
  // On success the archive owns fd and closes it; on failure it is still ours, hence the close
  // below.
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &zerr);
  if (!za) {
    ::close(fd);
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return std::unexpected(translate_fill(
        "Not an .xlsx workbook ({e}). Save the spreadsheet as Excel Workbook (.xlsx) and try again.", {{"e", text}}));
  }
  // Lets go of the archive on every return below, without writing anything back.
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};
  // stream_part treats an absent part as no error, so without this check the user would be told
  // that there are no worksheets.
  if (zip_name_locate(za, "xl/workbook.xml", 0) < 0)
    return std::unexpected(std::string(uicore::translate("Not an .xlsx workbook: xl/workbook.xml is missing.")));

  // Shared strings.
  std::vector<std::string> shared;
  {
    RunText run;
    bool in_si = false;
    XmlHandler h;
    h.start = [&](const XmlCursor& c) {
      const auto n = c.name();
      if (n == "si") {
        in_si = true;
        // A fresh state for each item, so nothing carries over from the one before.
        run = RunText{};
      } else if (in_si) {
        run.start(n);
      }
    };
    h.end = [&](std::string_view n) {
      if (n == "si" && in_si) {
        // Each item adds one entry, even an empty one, because cells refer to the strings by
        // position.
        shared.push_back(std::move(run.text));
        in_si = false;
      } else if (in_si) {
        run.end(n);
      }
    };
    h.text = [&](std::string_view t) {
      if (in_si) run.add(t);
    };
    // A workbook without shared strings is accepted and leaves the list empty.
    if (auto r = stream_part(za, "xl/sharedStrings.xml", "sharedStrings.xml", h); !r) return std::unexpected(r.error());
  }
  // Relationships.
  std::map<std::string, std::string> rels;
  {
    XmlHandler h;
    h.start = [&](const XmlCursor& c) {
      if (c.name() != "Relationship") return;
      auto id = c.attr("Id");
      auto target = c.attr("Target");
      // An entry without an id or a target is skipped, which sends its sheet to the lookup by
      // position. For a repeated id the last target stands.
      if (id && target) rels[*id] = *target;
    };
    if (auto r = stream_part(za, "xl/_rels/workbook.xml.rels", "workbook.xml.rels", h); !r)
      return std::unexpected(r.error());
  }
  // The workbook's sheet list and date system.
  ReviewWorkbook wb;
  struct SheetRef {
    std::string name;
    std::string part;
  };
  std::vector<SheetRef> refs;
  {
    // Makes the first workbookPr the one that counts.
    bool seen_pr = false;
    XmlHandler h;
    h.start = [&](const XmlCursor& c) {
      const auto n = c.name();
      if (n == "workbookPr" && !seen_pr) {
        seen_pr = true;
        if (auto v = c.attr("date1904")) wb.date1904 = parse_date1904(*v);
      } else if (n == "sheet") {
        SheetRef s;
        s.name = c.attr("name").value_or(std::string(uicore::translate("Sheet")));
        auto rid = c.attr_ns("id", kRelationshipsNs);
        // Without a known relationship the part is guessed from the place in the list: the third
        // sheet is read from sheet3.xml. That number is refs.size() + 1, so it must be worked out
        // before the push.
        if (auto it = rid ? rels.find(*rid) : rels.end(); it != rels.end()) s.part = sheet_part_path(it->second);
        else s.part = "xl/worksheets/sheet" + std::to_string(refs.size() + 1) + ".xml";
        refs.push_back(std::move(s));
      }
    };
    if (auto r = stream_part(za, "xl/workbook.xml", "workbook.xml", h); !r) return std::unexpected(r.error());
  }
  const std::string true_text(uicore::translate("TRUE")), false_text(uicore::translate("FALSE"));
  // The state below is declared inside the loop, so each sheet starts clean and has its own cell
  // limit.
  for (const SheetRef& ref : refs) {
    ReviewSheet sheet;
    sheet.name = ref.name;
    // Counts the slots the rows take up, empty fillers included, as those cost memory too.
    std::uint64_t cells = 0;
    bool in_row = false, in_cell = false, in_v = false, v_done = false, in_is = false, is_done = false;
    std::size_t row_index = 0;
    // running is the column for the next cell without a reference; column is that of the cell
    // being read.
    std::uint64_t running = 0, column = 0;
    std::string cell_type, v_text;
    RunText inline_run;
    XmlHandler h;
    h.start = [&](const XmlCursor& c) {
      const auto n = c.name();
      if (n == "row") {
        in_row = true;
        running = 0;
        std::optional<std::uint64_t> r;
        if (auto a = c.attr("r")) r = parse_unsigned(*a);
        // Row numbers start at 1, so r="5" is index 4; 0 is taken as the first row, and a row
        // without a number goes after the last. Capping at kMaxRows keeps a huge number in range
        // and still trips the check below.
        row_index = r ? (*r == 0 ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(*r - 1, kMaxRows)))
                      : sheet.rows.size();
        if (row_index >= kMaxRows) {
          h.stop = translate_fill("{name} has more than {MAX_ROWS} rows.",
                                  {{"name", sheet.name}, {"MAX_ROWS", std::to_string(kMaxRows)}});
          return;
        }
        // Grows and never shrinks, so a row number that goes back adds to the row already there.
        if (sheet.rows.size() <= row_index) sheet.rows.resize(row_index + 1);
      } else if (n == "c" && in_row) {
        in_cell = true;
        v_done = is_done = false;
        v_text.clear();
        inline_run = RunText{};
        cell_type = c.attr("t").value_or("");
        std::optional<std::uint64_t> col;
        if (auto a = c.attr("r")) col = reference_column(*a);
        // A reference moves the count along: after D2 the next cell without one is column 4.
        column = col ? *col : running;
        running = column + 1;
      } else if (in_cell && n == "v" && !v_done && !in_is) {
        in_v = true;
      } else if (in_cell && n == "is" && !is_done) {
        in_is = true;
      } else if (in_is) {
        inline_run.start(n);
      }
    };
    h.end = [&](std::string_view n) {
      // Tested before the others, so that the elements within an inline string go to its runs and
      // cannot end the value or the cell.
      if (in_is && n == "is") {
        in_is = false;
        is_done = true;
      } else if (in_is) {
        inline_run.end(n);
      } else if (in_v && n == "v") {
        in_v = false;
        v_done = true;
      } else if (in_cell && n == "c") {
        in_cell = false;
        // A cell too far right is left out without an error. This also keeps a reference with many
        // letters from asking for an enormous row.
        if (column > kMaxColumn) return;
        std::string text;
        if (cell_type == "b") {
          // A boolean cell without a value counts as FALSE.
          text = trim_ascii(v_text) == "1" ? true_text : false_text;
        } else if (cell_type == "s") {
          auto i = parse_unsigned(trim_ascii(v_text));
          // A bad or too large index leaves the cell empty. The string is copied, as other cells
          // may use it too.
          if (i && *i < shared.size()) text = shared[*i];
        } else if (cell_type == "inlineStr") {
          text = std::move(inline_run.text);
        } else {
          // Numbers, formula results and error values are kept as written; dates are still serial
          // numbers at this point.
          text = std::move(v_text);
        }
        auto& row = sheet.rows[row_index];
        if (row.size() <= column) {
          // Adds what the row will grow by: from 2 slots to column 4 adds 3. The limit is checked
          // before the resize, so the memory is not taken first.
          cells += column + 1 - row.size();
          if (cells > kMaxCells) {
            h.stop = translate_fill("{name} holds more cells than can be read ({p0}).",
                                    {{"name", sheet.name}, {"p0", std::to_string(kMaxCells)}});
            return;
          }
          row.resize(column + 1);
        }
        // A second cell for the same place replaces the first.
        row[column] = std::move(text);
      } else if (in_row && n == "row") {
        in_row = false;
      }
    };
    h.text = [&](std::string_view t) {
      if (in_is) inline_run.add(t);
      else if (in_v) v_text.append(t);
    };
    // Errors in a sheet name it as the user sees it, not by its part.
    auto r = stream_part(za, ref.part, ref.name, h);
    if (!r) return std::unexpected(r.error());
    if (!*r) continue;  // its part is missing
    wb.sheets.push_back(std::move(sheet));
  }
  // Reached when the list is empty and also when none of the listed sheets has its part.
  if (wb.sheets.empty()) return std::unexpected(std::string(uicore::translate("The workbook contains no worksheets.")));
  return wb;
}

}  // namespace halvoren::review_import
