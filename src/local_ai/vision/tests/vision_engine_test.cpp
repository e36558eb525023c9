// Where the vision engine and its model pair are looked for, and the
// error texts.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/testing/testing.hpp"
#include "src/local_ai/vision/vision_engine.hpp"

namespace halvoren::local_ai {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, then writes a single byte, so a test model or engine
// is a regular file with no usable content.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(VisionEngineLocation, FoldersEnginePairsAndTexts) {
  testing::TempDir dir;
  const fs::path env = dir.path() / "env", user = dir.path() / "local" / "Halvoren" / "vision";
  testing::ScopedEnv l("LOCALAPPDATA", (dir.path() / "local").string());
  testing::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  // An empty value and the relative name "vision" are both passed over, which leaves the user
  // folder as the only candidate.
  for (const char* skipped : {"", "vision"}) {
    testing::ScopedEnv v("HALVOREN_VISION_DIR", std::string(skipped));
    EXPECT_EQ(vision_candidate_dirs(), std::vector<fs::path>{user}) << '"' << skipped << '"';
  }
  testing::ScopedEnv v("HALVOREN_VISION_DIR", env.string());
  EXPECT_EQ(vision_candidate_dirs(), (std::vector<fs::path>{env, user}));
  auto none = locate_vision_engine();
  ASSERT_FALSE(none);
  EXPECT_EQ(vision_error_message(none.error()),
            "local vision engine not found (" + (env / "llama-server").string() + " or " +
                (user / "llama-server").string() +
                "). No image or video was analysed - this is NOT a finding that the attachments are empty or harmless.");
  fs::create_directories(env / "llama-server");  // a folder is no engine
  touch(user / "llama-server");
  // The engine search goes past the folder named llama-server in env and finds the file in user,
  // so the error is now about the model.
  auto no_model = locate_vision_engine();
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().kind, VisionErrorKind::ModelNotFound);
  // The first " or " sits exactly one path length into the text, so the text opens with a path as
  // long as env's high model, with no words before it.
  EXPECT_EQ(no_model.error().text.find(" or "), (env / "vision-hi-v1.bin").string().size());
  // The folder comes before the tier: a low pair first beats a high pair second.
  touch(user / "vision-hi-v1.bin");
  touch(user / "vision-hi-proj-v1.bin");
  touch(env / "vision-lo-v1.bin");
  // env holds a low model alone at this point. An incomplete pair does not count, so the complete
  // high pair in user is taken.
  EXPECT_EQ(locate_vision_engine()->model, user / "vision-hi-v1.bin") << "a model without its projector";
  touch(env / "vision-lo-proj-v1.bin");
  // Engine and pair are searched for separately: the engine still comes from user while both model
  // files come from env.
  EXPECT_EQ(*locate_vision_engine(),
            (VisionEngineSetup{user / "llama-server", env / "vision-lo-v1.bin", env / "vision-lo-proj-v1.bin"}));

  // The third member carries the converter's own error, and its reason and file name end up inside
  // the sentence.
  VisionError prep{VisionErrorKind::CouldNotPrepare, {}, {media::MediaConvertErrorKind::NoOutput, "a.mkv"}};
  EXPECT_EQ(vision_error_message(prep),
            "this attachment could not be prepared for the vision model: the converter produced no output for this "
            "attachment (a.mkv), so it was NOT analysed. Nothing was analysed, which is NOT a finding about its "
            "content.");
  EXPECT_EQ(vision_error_message({VisionErrorKind::TimedOut, "no reply after 300s", {}}),
            "the local vision engine did not answer in time (no reply after 300s). This attachment was NOT analysed - "
            "that is NOT a finding about its content.");
}

}  // namespace
}  // namespace halvoren::local_ai
