// The registered PDF program as the desktop names it (the real xdg-mime
// over a test XDG folder), its desktop entry, the trust rule, the copy's
// name and the hand-off through the detached starter's seam.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/platform/tool_paths.hpp"
#include "lib/testing/testing.hpp"
#include "src/attachments/pdf_handler.hpp"

namespace halvoren::attachments {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first, since an output stream does not create them. Binary mode keeps
// the line ends exactly as given.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each case gives an entry text and the fields expected from it. A localised key such as Name[de]
// must not stand in for Name, CRLF line ends must leave no CR in the values, and keys with no
// group header above them make no entry at all.
TEST(PdfHandler, DesktopEntryReadsOnlyItsOwnGroupAndUnlocalisedKeys) {
  struct Case {
    std::string_view text;
    bool entry;
    std::string_view name, generic, exec;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nName[de]=Dokumente\nName=Document Viewer\nExec=evince %U\n", true, "Document Viewer", "", "evince %U"},
      {"[Desktop Entry]\r\nGenericName=PDF Reader\r\nExec=/opt/r/bin/reader\r\n", true, "", "PDF Reader", "/opt/r/bin/reader"},
      // Another group's keys are not the entry's; the first value counts.
      {"[Desktop Action new]\nExec=wrong\n[Desktop Entry]\nExec=right\nExec=second\n", true, "", "", "right"},
      {"# comment only\nName=x\n", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto e = parse_desktop_entry(c.text);
    ASSERT_EQ(e.has_value(), c.entry);
    // Cases without an entry end here; the fields below may only be read from a result that holds
    // one.
    if (!e) continue;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->generic_name, c.generic);
    EXPECT_EQ(e->exec, c.exec);
  }
}

// The program ends at the first space or tab outside quotes, and leading blanks are skipped.
// Inside quotes blanks belong to the path and a backslash-quote gives a plain quote, so the third
// input yields a path with both a space and a quote in it.
TEST(PdfHandler, ExecProgramIsTheFirstWordUnquoted) {
  EXPECT_EQ(exec_program("evince %U"), "evince");
  EXPECT_EQ(exec_program("  /usr/bin/okular\t%f"), "/usr/bin/okular");
  EXPECT_EQ(exec_program("\"/opt/My Reader/bin/read \\\"er\" --x %f"), "/opt/My Reader/bin/read \"er");
  EXPECT_EQ(exec_program(""), "");
}

// Entries are written to a temporary applications folder and looked up by id. The results cover
// the trimmed name, the fallback to GenericName, the lower-cased program name and the signature
// text.
TEST(PdfHandler, EntryGivesProgramNameAndTrustDecision) {
  halvoren::testing::TempDir dir;
  const fs::path apps = dir.path() / "applications";
  write_text(apps / "viewer.desktop", "[Desktop Entry]\nName=  Test Viewer  \nExec=/opt/view/Bin/PdfView %f\n");
  write_text(apps / "kde4" / "okular.desktop", "[Desktop Entry]\nGenericName=Okular\nExec=/opt/kde/okular\n");
  // It claims to be the trusted viewer: its signature is checked, and the
  // check cannot be made on this platform, so it is not trusted.
  write_text(apps / "trusted.desktop", "[Desktop Entry]\nName=Safe PDF\nExec=/opt/h/Halvoren-PDF-Viewer.exe %f\n");
  // The first folder does not exist, so the lookup has to pass over it and go on to the next.
  const std::vector<fs::path> dirs{dir.path() / "missing", apps};

  // The id carries a trailing newline, as the output of a command would, and must still match the
  // file viewer.desktop.
  const PdfHandlerInfo v = pdf_handler_from_entry("viewer.desktop\n", dirs);
  EXPECT_EQ(v.display_name, "Test Viewer");
  EXPECT_EQ(v.exe_path, fs::path("/opt/view/Bin/PdfView"));
  EXPECT_EQ(v.exe_name_lower, "pdfview");
  EXPECT_EQ(v.signature_text, "");  // a browser or reader: no check at all
  EXPECT_FALSE(v.is_trusted);

  // A dash in the id can stand for a folder: kde4-okular.desktop is found as kde4/okular.desktop.
  // That entry has no Name, so GenericName is shown.
  EXPECT_EQ(pdf_handler_from_entry("kde4-okular.desktop", dirs).display_name, "Okular");

  const PdfHandlerInfo t = pdf_handler_from_entry("trusted.desktop", dirs);
  EXPECT_EQ(t.exe_name_lower, "halvoren-pdf-viewer.exe");
  // Only the start of the text is compared; what follows it is left open.
  EXPECT_TRUE(t.signature_text.starts_with("UNKNOWN - the signature check could not be performed")) << t.signature_text;
  EXPECT_FALSE(t.is_trusted);

  // Ids that are not plain entry names, or that no folder holds: no handler.
  for (std::string_view id : {"", "../applications/viewer.desktop", "viewer.txt", ".desktop", "absent.desktop"})
    EXPECT_EQ(pdf_handler_from_entry(id, dirs), PdfHandlerInfo{}) << id;
}

// Runs the real xdg-mime against a configuration made for the test, and is skipped where the tool
// is not installed. The variables must be set before the lookup, because the child process takes
// them from the environment.
TEST(PdfHandler, FindsTheDesktopDefaultThroughXdgMime) {
  const fs::path xdg_mime = "/usr/bin/xdg-mime";
  if (!fs::exists(xdg_mime)) GTEST_SKIP() << "xdg-mime (xdg-utils) is not installed";
  halvoren::testing::TempDir dir;
  write_text(dir.path() / "config" / "mimeapps.list", "[Default Applications]\napplication/pdf=test-reader.desktop\n");
  write_text(dir.path() / "data" / "applications" / "test-reader.desktop",
             "[Desktop Entry]\nType=Application\nName=Test Reader\nExec=/opt/test/reader %f\nMimeType=application/pdf;\n");
  // An empty folder as XDG_DATA_DIRS keeps the desktop entries installed on the machine out of the
  // answer.
  fs::create_directories(dir.path() / "none");
  halvoren::testing::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").string());
  halvoren::testing::ScopedEnv data("XDG_DATA_HOME", (dir.path() / "data").string());
  halvoren::testing::ScopedEnv dirs("XDG_DATA_DIRS", (dir.path() / "none").string());
  halvoren::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  const PdfHandlerInfo h = find_pdf_handler(xdg_mime);
  EXPECT_EQ(h.display_name, "Test Reader");
  EXPECT_EQ(h.exe_path, fs::path("/opt/test/reader"));
  EXPECT_FALSE(h.is_trusted);

  // Nothing registered: no handler at all.
  fs::remove(dir.path() / "config" / "mimeapps.list");
  // The entry goes as well as the list: it declares application/pdf in its MimeType, so it could
  // still be found as a handler without any default being set.
  fs::remove(dir.path() / "data" / "applications" / "test-reader.desktop");
  EXPECT_EQ(find_pdf_handler(xdg_mime), PdfHandlerInfo{});
  // No xdg-mime: no handler, no failure.
  EXPECT_EQ(find_pdf_handler(dir.path() / "no-xdg-mime"), PdfHandlerInfo{});
}

// The copy's name is a fixed prefix plus the cleaned attachment name. A double quote, slash,
// backslash, colon or control character becomes an underscore, while &, ;, $ and parentheses stay
// as they are.
TEST(PdfHandler, CopyNameIsSafeAndBounded) {
  EXPECT_EQ(pdf_copy_name("a&b;$(x)\".pdf"), "halvoren-pst-a&b;$(x)_.pdf");
  EXPECT_EQ(pdf_copy_name("dir/..\\x:y\x01.pdf"), "halvoren-pst-dir_.._x_y_.pdf");
  std::string long_name;
  for (int i = 0; i < 150; ++i) long_name += "é";  // two bytes each
  long_name += ".pdf";
  const std::string cut = pdf_copy_name(long_name);
  // The input is 150 * 2 + 4 = 304 bytes. The limit of 200 counts bytes after the 13-byte prefix,
  // giving 213 in all, and the cut falls after 100 whole two-byte letters.
  EXPECT_EQ(cut.size(), std::string("halvoren-pst-").size() + 200);
  EXPECT_TRUE(cut.ends_with("é"));
}

// The launcher is replaced by one that records its calls, so no program is started. The path holds
// characters a shell would act on and must arrive unchanged, without quoting, as the single
// argument.
TEST(PdfHandler, HandOffPassesThePathAsOneArgumentToTheOpener) {
  std::vector<std::pair<fs::path, std::vector<std::string>>> started;
  platform::set_detached_launcher([&](const fs::path& program, const std::vector<std::string>& args)
                                      -> std::expected<void, platform::ProcessError> {
    started.emplace_back(program, args);
    return {};
  });
  const fs::path pdf = "/tmp/halvoren-pdf-x/halvoren-pst-a&b;$(x)_.pdf";
  EXPECT_TRUE(open_pdf_externally(pdf).has_value());
  // The bytes FF FE are not valid UTF-8. The call must fail before it reaches the launcher, which
  // is why just one start is recorded below.
  const auto bad = open_pdf_externally(fs::path(std::string("/tmp/\xff\xfe.pdf")));
  // The recording launcher refers to the local vector, so it is taken out before the assertions: a
  // failing ASSERT returns from the test at once and would leave it installed.
  platform::set_detached_launcher({});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].first, platform::desktop_opener_path());
  EXPECT_EQ(started[0].second, std::vector<std::string>{pdf.string()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "PDF path is not valid UTF-16 / UTF-8");
}

}  // namespace
}  // namespace halvoren::attachments
