#pragma once
// The message with attached messages that the read-back and peer tests
// write: an outer message with a file and an attached message, which has a
// file of its own (in a sub-node) and another attached message. And the
// messages of a written store's top folders, read back by our reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/writer/pst_writer.hpp"

namespace halvoren::writer::testing {

inline MessageSpec nested_message() {
  auto second = std::make_shared<MessageSpec>();
  second->subject = "Second attached";
  second->body_text = "Second body";
  second->recipients = {{"Dee", "dee@example.com", 1}};
  second->display_to = "Dee";
  second->attachments = {{"deep.txt", Bytes{'d', 'e', 'e', 'p'}}};
  auto first = std::make_shared<MessageSpec>();
  first->subject = "First attached";
  first->body_text = "First body " + std::string(9000, 'f');  // in a sub-node of the attached message
  first->sender_name = "Bob";
  first->sender_email = "bob@example.com";
  first->recipients = {{"Bob", "bob@example.com", 1}, {"Cy", "cy@example.com", 2}};
  first->display_to = "Bob";
  first->display_cc = "Cy";
  Bytes inner(20000);
  for (std::size_t i = 0; i < inner.size(); ++i) inner[i] = static_cast<std::uint8_t>(i * 7);
  first->attachments = {{"inner.bin", inner}, {"", {}, {}, second}};
  MessageSpec outer;
  outer.subject = "Outer message";
  outer.body_text = "Outer body";
  outer.recipients = {{"Ann", "ann@example.com", 1}};
  outer.display_to = "Ann";
  outer.attachments = {{"outer.txt", Bytes{'o'}}, {"forwarded.msg", {}, {}, first}};
  return outer;
}

// Every message of the folders directly under the IPM subtree, in table order.
inline std::vector<std::shared_ptr<messaging::PstMessage>> top_folder_messages(const std::filesystem::path& pst) {
  namespace msg = messaging;
  std::vector<std::shared_ptr<msg::PstMessage>> out;
  auto store = msg::open_store_at(pst);
  EXPECT_TRUE(store) << store.error().message();
  if (!store) return out;
  auto root = msg::ipm_sub_tree_entry_id((*store)->store_properties());
  auto top = (*store)->store_open_folder(*root);
  EXPECT_TRUE(top);
  if (!top || !(*top)->folder_hierarchy_table()) return out;
  for (const auto& frow : (*top)->folder_hierarchy_table()->rows()) {
    auto folder = (*store)->store_open_folder(msg::EntryId{root->record_key, msg::NodeId{frow.id}});
    EXPECT_TRUE(folder);
    if (!folder) continue;
    auto contents = (*folder)->folder_contents_table();
    if (!contents) continue;
    for (const auto& mrow : contents->rows()) {
      auto m = (*store)->store_open_message(msg::EntryId{root->record_key, msg::NodeId{mrow.id}});
      EXPECT_TRUE(m) << m.error().message();
      if (m) out.push_back(*m);
    }
  }
  return out;
}

}  // namespace halvoren::writer::testing
