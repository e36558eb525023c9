#include "src/features/reading_pane/register.hpp"

#include "lib/uicore/translate.hpp"

namespace halvoren::reading_pane {

void register_reading_pane_feature(shell::FeatureRegistry& registry) {
  using uicore::translatable;
  const auto row = [&](int section_rank, std::string_view section, int rank, std::string_view key,
                       std::string_view text) {
    registry.add_key_row(
        {section_rank, std::string(section), rank, std::string(key), std::string(text), "reading_pane"});
  };
  // The body scrolls with the list keys once F6 gave it the keyboard.
  row(20, translatable("READING"), 0, translatable("F6 to the body"),
      translatable("Then Up / Down and Page Up / Page Down scroll the message itself, with two lines of overlap so "
                   "you keep your place."));
  row(20, translatable("READING"), 10, translatable("Home / End"), translatable("Top / bottom of the message."));
  // The body's text view: a caret and a selection, copied with Ctrl + C.
  row(30, translatable("QUOTING IT INTO A REPORT"), 0, translatable("Click in the body"),
      translatable("Puts a caret in the message. TEXT view and RAW view both. The text cannot be edited - only "
                   "selected."));
  row(30, translatable("QUOTING IT INTO A REPORT"), 20, translatable("Ctrl + C"),
      translatable("Copy the selection. Or drag over it with the mouse, which works the same."));
  registry.add_forensic_note(
      {20, std::string(translatable("Per-message SHA-256")),
       std::string(translatable("Every selected message shows a SHA-256 of its canonical EML serialization. The same "
                                "hash appears as the per-message entry in any export report.")),
       "reading_pane"});
}

}  // namespace halvoren::reading_pane
