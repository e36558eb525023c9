#pragma once
// The message with attached messages that the read-back and peer tests
// write: an outer message with a file and an attached message, which has a
// file of its own (in a sub-node) and another attached message.
#include <memory>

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

}  // namespace halvoren::writer::testing
