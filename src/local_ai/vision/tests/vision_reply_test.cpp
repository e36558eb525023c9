// The loopback reply reader and the chat request's texts, by tables: HTTP
// replies (status line, Content-Length, chunked bodies, limits), base URLs,
// the request body, the two instructions, and answers read as JSON, fenced
// JSON, labelled sections or prose.
#include <gtest/gtest.h>

#include "src/local_ai/vision/describe.hpp"
#include "src/local_ai/vision/loopback_http.hpp"
#include "src/local_ai/vision/vision_chat.hpp"

namespace halvoren::local_ai {
namespace {

// Copies the characters as raw bytes. A string literal passed here ends at its first NUL, because
// it becomes a string_view on the way.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Feeds whole replies to read_http_reply without a socket. Each case holds either the status and
// body expected or the exact error text, so rewording an error means changing this table too.
TEST(LoopbackReply, StatusHeadersAndBodies) {
  struct Case {
    std::string reply;
    std::expected<std::pair<int, std::string>, std::string> want;
  };
  // Ends right after the zero-size line, without the blank line that normally closes a chunked
  // body. The reader must accept that, as the zero size alone ends the body.
  const std::string chunk5 = "5\r\nhello\r\n0\r\n";
  // Headers end only at CRLF CRLF, so bare line feeds count as truncated. A status may carry a
  // plus sign but must fit 16 bits, hence 70000 is refused. An unreadable or empty Content-Length
  // is treated as absent and the whole rest is the body; this also holds when it follows a good
  // one (5, then x, gives all 10 bytes). A good length cuts off surplus bytes, 12 down to 10, and
  // too few is an error. Chunked wins over a Content-Length, whatever its letter case or place in
  // the list.
  const std::vector<Case> cases = {
      {"", std::unexpected(std::string("the reply was truncated before the end of its headers"))},
      {"HTTP/1.1 200 OK\n\nbody", std::unexpected(std::string("the reply was truncated before the end of its headers"))},
      {"HTTP/1.1 OK\r\n\r\n", std::unexpected(std::string("the reply did not start with a status line: \"HTTP/1.1 OK\""))},
      {"\r\n\r\n", std::unexpected(std::string("the reply did not start with a status line: \"\""))},
      {"HTTP/1.1 +200 OK\r\n\r\n", std::pair(200, std::string())},
      {"HTTP/1.1 70000 X\r\n\r\n", std::unexpected(std::string("the reply did not start with a status line: \"HTTP/1.1 70000 X\""))},
      {"HTTP/1.1 200 OK\r\n\r\n", std::pair(200, std::string())},
      {"HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nall of it", std::pair(200, std::string("all of it"))},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\nall of it", std::pair(200, std::string("all of it"))},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789ab", std::pair(200, std::string("0123456789"))},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234567",
       std::unexpected(std::string("the reply was truncated: 8 of 10 declared bytes arrived"))},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\n0123456789", std::pair(200, std::string("0123456789"))},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n",
       std::unexpected(std::string("the reply declared 4194305 bytes, over the 4194304 byte limit"))},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n" + chunk5, std::pair(200, std::string("hello"))},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 2\r\n\r\n" + chunk5,
       std::pair(200, std::string("hello"))},
      {"HTTP/1.1 503 Busy\r\n\r\nlater", std::pair(503, std::string("later"))},
  };
  for (const Case& c : cases) {
    auto r = read_http_reply(bytes_of(c.reply));
    if (c.want) {
      // The ASSERT leaves the test on failure, which keeps the lines below from dereferencing an
      // expected that holds an error.
      ASSERT_TRUE(r) << c.reply << ": " << r.error();
      EXPECT_EQ(r->status, c.want->first) << c.reply;
      EXPECT_EQ(text_of(r->body), c.want->second) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error(), c.want.error()) << c.reply;
    }
  }
  // The limit itself, and one byte over it.
  std::string exact = "HTTP/1.1 200 OK\r\n\r\n";
  // The limit counts the whole reply, headers included: 19 bytes of status line and blank line
  // leave room for a body of 4194285 bytes.
  exact.resize(kReplyLimit, 'x');
  EXPECT_TRUE(read_http_reply(bytes_of(exact)));
  exact.push_back('x');
  EXPECT_EQ(read_http_reply(bytes_of(exact)).error(), "the reply exceeded the 4194304 byte limit");
}

TEST(LoopbackReply, ChunkedBodies) {
  struct Case {
    std::string data;
    std::expected<std::string, std::string> want;
  };
  const std::string z26(26, 'z');
  // Sizes are hexadecimal in either case, so 1a is 26. Surrounding spaces, leading zeros and
  // anything after a semicolon do not matter. The data of a chunk must be followed by CRLF, and a
  // bare line feed there is reported as truncation. The size ffffffffffffffff is the largest
  // 64-bit value; it must be compared with the 2 bytes left without adding to it, or the sum would
  // wrap. Data that stops before a zero-size line is an error even when the chunks so far were
  // whole.
  const std::vector<Case> cases = {
      {"1a;name=value\r\n" + z26 + "\r\n0\r\n", z26},
      {"1A\r\n" + z26 + "\r\n0\r\n\r\n", z26},
      {"  1a  \r\n" + z26 + "\r\n0\r\n", z26},
      {"0000000000000001a\r\n" + z26 + "\r\n0\r\n", z26},
      {"5\r\nhello\r\n0\r\n", std::string("hello")},
      {"5\r\nhello\n0\r\n", std::unexpected(std::string("the chunked reply was truncated after a chunk"))},
      {"5\r\nhel", std::unexpected(std::string("the chunked reply was truncated: a 5 byte chunk had only 3 bytes"))},
      {"ffffffffffffffff\r\nab", std::unexpected(std::string(
                                    "the chunked reply was truncated: a 18446744073709551615 byte chunk had only 2 bytes"))},
      {"zz\r\n", std::unexpected(std::string("a chunk size was not hexadecimal: \"zz\""))},
      {"+\r\n", std::unexpected(std::string("a chunk size was not hexadecimal: \"+\""))},
      {"5", std::unexpected(std::string("the chunked reply ended mid-header"))},
      {"5\r\nhello\r\n", std::unexpected(std::string("the chunked reply ended mid-header"))},
  };
  for (const Case& c : cases) {
    auto r = read_chunked_body(bytes_of(c.data), kReplyLimit);
    if (c.want) {
      ASSERT_TRUE(r) << c.data << ": " << r.error();
      EXPECT_EQ(text_of(*r), *c.want);
    } else {
      ASSERT_FALSE(r) << c.data;
      EXPECT_EQ(r.error(), c.want.error());
    }
  }
  // The chunk of 5 is over the limit of 4. The missing zero-size line is not what gets reported,
  // so the limit is checked before the reader looks for the next header.
  EXPECT_EQ(read_chunked_body(bytes_of("5\r\nhello\r\n"), 4).error(), "the chunked reply exceeded the 4 byte limit");
}

TEST(VisionChat, BaseUrlsBodyAndPrompts) {
  struct Case {
    const char* url;
    std::expected<std::uint16_t, std::string> want;
  };
  // One trailing slash is dropped, so a second one is still there to be refused. A plus sign
  // before the port is allowed, a minus is not, and the port must lie in 1 to 65535. The host is
  // compared as text, which is why localhost fails although it usually means the same machine.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/", 8080},
      {"http://127.0.0.1:+8080", 8080},
      {"http://127.0.0.1:8080//", std::unexpected(std::string("a base URL must be host and port only"))},
      {"http://user@127.0.0.1:8080", std::unexpected(std::string("a base URL must be host and port only"))},
      {"http://localhost:8080", std::unexpected(std::string("only the literal loopback address 127.0.0.1 is permitted"))},
      {"https://127.0.0.1:8080", std::unexpected(std::string("only the plain http scheme on loopback is supported"))},
      {"http://127.0.0.1", std::unexpected(std::string("a port is required"))},
      {"http://127.0.0.1:0", std::unexpected(std::string("the port is not a usable number"))},
      {"http://127.0.0.1:70000", std::unexpected(std::string("the port is not a usable number"))},
      {"http://127.0.0.1:-1", std::unexpected(std::string("the port is not a usable number"))},
  };
  for (const Case& c : cases) EXPECT_EQ(loopback_base_url_port(c.url), c.want) << c.url;
  // The address is refused before a connection is tried, so this needs no engine. The image bytes
  // must not be empty, or that check would answer first.
  auto refused = vision_chat_request("http://localhost:1", bytes_of("jpeg"), "p", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text,
            "refusing to connect to http://localhost:1: only the literal loopback address 127.0.0.1 is permitted. This "
            "build only ever connects to 127.0.0.1, to the vision engine it started itself.");
  // The URL is acceptable here, and the empty image is reported before anything is sent to port 1.
  EXPECT_EQ(vision_chat_request("http://127.0.0.1:1", {}, "p", 1).error().text, "there were no image bytes to send");

  // The whole body is compared as one string, so key order and number format count as well. The
  // bytes "abc" become YWJj in base64, and the line feed and quotes of the prompt arrive escaped.
  EXPECT_EQ(vision_request_body(bytes_of("abc"), "line one\nline \"two\"", 400),
            R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,YWJj"}},)"
            R"({"type":"text","text":"line one\nline \"two\""}]}],"temperature":0,"repeat_penalty":1.12,"repeat_last_n":128,)"
            R"("frequency_penalty":0.25,"max_tokens":400,"stream":false})");
  EXPECT_EQ(kImagePrompt.size(), 1119u);
  EXPECT_EQ(kFramePrompt.size(), 652u);
  EXPECT_TRUE(kImagePrompt.starts_with("You are describing an image attached to an email"));
  EXPECT_NE(kImagePrompt.find("\nDESCRIPTION: describe what is plainly visible"), std::string_view::npos);
  EXPECT_TRUE(kImagePrompt.ends_with("If there is no legible text, write: none"));
  // The frame instruction asks for the text before the description, and this order is held here.
  EXPECT_LT(kFramePrompt.find("\nTEXT: "), kFramePrompt.find("\nDESCRIPTION: ONE short sentence"));
  EXPECT_TRUE(kFramePrompt.ends_with("Never invent details to sound specific."));
}

TEST(VisionChat, AnswersReadAsDescriptionAndText) {
  struct Case {
    std::string answer;
    VisionResult want;
  };
  // A "text" field that is present but empty keeps "ocr" from being used. Array entries that are
  // not strings are skipped. A fence with no line feed after it yields nothing. The number 7 is no
  // usable field, so that answer is read again as labelled sections and gives "7}". Labels match
  // inside longer words, so "context:" opens a text section. Marks are trimmed from the end of a
  // section but not from its start, which leaves the "** " in two results.
  const std::vector<Case> cases = {
      {R"({"description": "A red car.", "text": "ABC 123"})", {"A red car.", "ABC 123"}},
      {"```json\n{\"Caption\": \"a cat\", \"OCR\": [\"STOP\", 5, \"here\"]}\n```", {"a cat", "STOP here"}},
      {R"({"description": "a dog", "text": "none"})", {"a dog", ""}},
      {R"({"text": "", "ocr": "HELLO"})", {"", ""}},
      {"DESCRIPTION: a parked bus\nTEXT: none", {"a parked bus", ""}},
      {"**Description:** a street", {"** a street", ""}},
      {"Description: a street with a sign. **Text:** EXIT", {"a street with a sign.", "** EXIT"}},
      {"TEXT: OPEN\nTEXT: open", {"", "OPEN"}},
      {"TEXT: OPEN\nTEXT: CLOSED", {"", "OPEN CLOSED"}},
      {"The context: an office", {"", "an office"}},
      {"A kitchen with a kettle.", {"A kitchen with a kettle.", ""}},
      {"```{\"description\": \"x\"}```", {"", ""}},
      {R"({"description": 7})", {"7}", ""}},
      {"none", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_vision_reply(c.answer), c.want) << c.answer;
  // "A" repeats "a" apart from case, so the first spelling stays; "none." and the empty entry add
  // nothing, not even a space.
  EXPECT_EQ(join_distinct_texts({" a ", "A", "none.", "", "b"}), "a b");
  EXPECT_EQ(join_vision_texts({"a cat", "STOP"}), "a cat\nSTOP");
  EXPECT_EQ(join_vision_texts({"a cat", ""}), "a cat");
  EXPECT_EQ(join_vision_texts({"", "STOP"}), "STOP");
  // Frames with nothing to say keep their heading, so the numbers still match the positions in the
  // clip.
  EXPECT_EQ(video_description_text({{"one", ""}, {"", ""}, {"three", ""}}), "[frame 1]\none\n\n[frame 2]\n\n\n[frame 3]\nthree");
}

}  // namespace
}  // namespace halvoren::local_ai
