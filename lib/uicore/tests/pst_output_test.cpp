// The save dialog of a one-PST export: the name it offers, its one filter
// and the extension a chosen name gets.
#include <gtest/gtest.h>

#include "lib/uicore/pst_output.hpp"
#include "lib/uicore/translate.hpp"

namespace halvoren::uicore {
namespace {

namespace fs = std::filesystem;

// Answers with one path and keeps what it was offered.
struct OfferedDialogs : platform::FileDialogs {
  std::optional<fs::path> answer;
  std::string name, filter;
  std::vector<std::string> patterns;
  std::expected<std::optional<fs::path>, std::string> pick_file(const std::string&, const std::string&,
                                                                const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::expected<std::optional<fs::path>, std::string> pick_file_filtered(
      const std::string&, const std::vector<platform::FileFilter>&) override {
    return std::nullopt;
  }
  std::expected<std::vector<fs::path>, std::string> pick_files(const std::string&, const std::string&,
                                                               const std::vector<std::string>&) override {
    return std::vector<fs::path>();
  }
  std::expected<std::optional<fs::path>, std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::expected<std::optional<fs::path>, std::string> save_file(const std::string&, const std::string& suggested,
                                                                const std::string& filter_name,
                                                                const std::vector<std::string>& p) override {
    name = suggested;
    filter = filter_name;
    patterns = p;
    return answer;
  }
};

TEST(PstOutput, TheOfferedNameTheFilterAndTheChosenExtension) {
  EXPECT_EQ(pst_output_name("findings", 1704164645), "findings-20240102-030405.pst");
  EXPECT_EQ(pst_output_name("marked-emails", 0), "marked-emails-19700101-000000.pst");
  const struct {
    const char* chosen;
    const char* written;
  } cases[] = {{"/out/case.PST", "/out/case.PST"}, {"/out/case", "/out/case.pst"}, {"/out/case.backup", "/out/case.backup"}};
  for (const auto& c : cases) {
    OfferedDialogs d;
    d.answer = fs::path(c.chosen);
    const auto picked = choose_pst_output_file(d, "Save", "findings", 1704164645);
    ASSERT_TRUE(picked && *picked) << c.chosen;
    EXPECT_EQ((*picked)->string(), c.written);
    EXPECT_EQ(d.name, "findings-20240102-030405.pst");
    EXPECT_EQ(d.filter, translate("Outlook data file"));
    EXPECT_EQ(d.patterns, std::vector<std::string>{"*.pst"});
  }
  OfferedDialogs cancelled;
  const auto none = choose_pst_output_file(cancelled, "Save", "findings", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace halvoren::uicore
