#include "src/bodies/eml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <filesystem>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"
#include "src/bodies/compressed_rtf.hpp"
#include "src/bodies/digest.hpp"

namespace hb = halvoren::bodies;
namespace prop = halvoren::bodies::prop;

namespace {

std::string eml_text(const hb::ExportMessage& m, const std::vector<hb::ExportAttachment>& atts = {}) {
  const auto bytes = hb::write_eml(hb::message_fields(m, atts));
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> b(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// 2024-03-05 14:07:09 UTC as a FILETIME.
constexpr std::int64_t kMarch5 = (1709647629LL + 11644473600LL) * 10000000LL;

hb::ExportMessage sample_message() {
  hb::ExportMessage m;
  m.subject = "Quarterly figures";
  m.from = "Anna Berg <anna@example.test>";
  m.from_address = "anna@example.test";
  m.to = "Bob Stone";
  m.cc = "Carol; Dave";
  m.message_id = "<abc.123@example.test>";
  m.body_text = "Hello Bob,\n\nthe figures are attached.\n";
  m.body_html = "<p>Hello Bob,</p><p>the figures are attached.</p>";
  m.delivery_time = kMarch5;
  return m;
}

// Parses EML bytes with Python's email package and returns what it read.
std::optional<nlohmann::json> parse_with_python(const std::vector<std::uint8_t>& eml) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) return std::nullopt;
  static const char* kScript = R"PY(
import sys, json, email, email.header, hashlib
from email import policy
data = sys.stdin.buffer.read()
m = email.message_from_bytes(data, policy=policy.default)
def addrs(h):
    v = m[h]
    if v is None:
        return None
    return [[a.display_name, a.addr_spec] for a in v.addresses]
raw = email.message_from_bytes(data, policy=policy.compat32)
def text(h):
    v = raw[h]
    if v is None:
        return None
    return str(email.header.make_header(email.header.decode_header(v)))
out = {"subject": m["Subject"], "from": addrs("From"), "to": text("To"), "cc": text("Cc"),
       "message_id": text("Message-ID"), "date": text("Date"), "keys": list(m.keys()),
       "exporter": m["X-Halvoren-Exporter"], "defects": [], "attachments": []}
for part in m.walk():
    out["defects"] += [type(d).__name__ for d in part.defects]
t = m.get_body(("plain",))
h = m.get_body(("html",))
out["text"] = t.get_content() if t is not None else None
out["html"] = h.get_content() if h is not None else None
for a in m.iter_attachments():
    data = a.get_payload(decode=True) or b""
    out["attachments"].append([a.get_filename(), a.get_content_type(), hashlib.sha256(data).hexdigest()])
print(json.dumps(out))
)PY";
  halvoren::platform::ProcessSpec spec;
  spec.program = python;
  spec.args = {"-c", kScript};
  spec.stdin_data = std::string(eml.begin(), eml.end());
  spec.timeout = std::chrono::milliseconds(60000);
  auto run = halvoren::platform::run_process(spec);
  if (!run || !run->success()) {
    ADD_FAILURE() << "python failed: " << (run ? run->stderr_text : run.error().text);
    return std::nullopt;
  }
  return nlohmann::json::parse(run->stdout_text);
}

// Line ends as LF, without trailing line ends (the line end before a MIME
// boundary belongs to the boundary).
std::string lf(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

TEST(CanonicalEml, EmptyMessage) {
  EXPECT_EQ(eml_text({}),
            "Subject: \r\n"
            "MIME-Version: 1.0\r\n"
            "X-Halvoren-Exporter: halvoren-rov-urirav\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "\r\n");
  hb::MessagePropertyTable none;
  auto s = hb::message_to_eml(none, {});
  EXPECT_EQ(std::string(s.eml.begin(), s.eml.end()), eml_text({}));
  EXPECT_EQ(s.date_utc, "");
}

TEST(CanonicalEml, FixedBoundaries) {
  EXPECT_EQ(hb::mime_boundary("mixed"), "----=mixed_" + hb::sha256_hex("halvoren-pst-mixed-boundary-marker").substr(0, 16));
  EXPECT_EQ(hb::mime_boundary("body"), "----=body_" + hb::sha256_hex("halvoren-pst-body-boundary-marker").substr(0, 16));
}

TEST(CanonicalEml, FullMessageBytes) {
  const std::string body = hb::mime_boundary("body");
  const std::string mixed = hb::mime_boundary("mixed");
  std::vector<hb::ExportAttachment> atts{{"report.PDF", b("%PDF-1.4")}, {"empty.bin", {}}};
  EXPECT_EQ(eml_text(sample_message(), atts),
            "From: Anna Berg <anna@example.test>\r\n"
            "To: Bob Stone\r\n"
            "Cc: Carol; Dave\r\n"
            "Subject: Quarterly figures\r\n"
            "Date: Tue, 5 Mar 2024 14:07:09 +0000\r\n"
            "Message-ID: <abc.123@example.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "X-Halvoren-Exporter: halvoren-rov-urirav\r\n"
            "Content-Type: multipart/mixed; boundary=\"" + mixed + "\"\r\n"
            "\r\n"
            "--" + mixed + "\r\n"
            "Content-Type: multipart/alternative; boundary=\"" + body + "\"\r\n"
            "\r\n"
            "--" + body + "\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "Hello Bob,\r\n\r\nthe figures are attached.\r\n"
            "--" + body + "\r\n"
            "Content-Type: text/html; charset=utf-8\r\n"
            "Content-Transfer-Encoding: quoted-printable\r\n"
            "\r\n"
            "<p>Hello Bob,</p><p>the figures are attached.</p>\r\n"
            "--" + body + "--\r\n"
            "--" + mixed + "\r\n"
            "Content-Type: application/pdf; name=\"report.PDF\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"report.PDF\"\r\n"
            "\r\n"
            "JVBERi0xLjQ=\r\n"
            "--" + mixed + "\r\n"
            "Content-Type: application/octet-stream; name=\"empty.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n"
            "Content-Disposition: attachment; filename=\"empty.bin\"\r\n"
            "\r\n"
            "--" + mixed + "--\r\n");
}

TEST(CanonicalEml, SingleBodyForms) {
  hb::ExportMessage html_only;
  html_only.body_html = "<p>x</p>";
  EXPECT_NE(eml_text(html_only).find("Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: "
                                     "quoted-printable\r\n\r\n<p>x</p>\r\n"),
            std::string::npos);
  hb::ExportMessage with_att;
  with_att.body_text = "";
  std::vector<hb::ExportAttachment> one{{"a.txt", b("x")}};
  const std::string mixed = hb::mime_boundary("mixed");
  EXPECT_NE(eml_text(with_att, one).find("--" + mixed + "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                         "Content-Transfer-Encoding: quoted-printable\r\n\r\n\r\n--" + mixed),
            std::string::npos);
}

TEST(CanonicalEml, TransportHeaders) {
  hb::ExportMessage m = sample_message();
  m.transport_headers =
      "Received: from a by b\r\n\tfor c\r\nSubject: Stored\r\nFrom: x@y.test\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
      "Content-Type: multipart/related;\r\n\tboundary=\"zzz\"\r\nX-Kept: yes\r\n\r\n";
  m.body_html.clear();
  const std::string out = eml_text(m);
  EXPECT_TRUE(out.starts_with("Received: from a by b\r\n\tfor c\r\nSubject: Stored\r\nFrom: x@y.test\r\n"
                              "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nX-Kept: yes\r\nTo: Bob Stone\r\n"))
      << out;
  EXPECT_EQ(out.find("Subject: Quarterly"), std::string::npos);
  EXPECT_EQ(out.find("boundary=\"zzz\""), std::string::npos);
  EXPECT_EQ(out.find("Date: Tue"), std::string::npos);
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
}

TEST(CanonicalEml, TransportHeadersCannotEndTheHeaderBlock) {
  hb::ExportMessage m;
  m.subject = "S";
  m.body_text = "real body";
  m.transport_headers =
      "Microsoft Mail Internet Headers Version 2.0\r\nReceived: from a\r\n\r\nX-After-Gap: 1\r\n"
      "X-Bare: a\rX-Second: b\r\n";
  const std::string out = eml_text(m);
  EXPECT_TRUE(out.starts_with(" Microsoft Mail Internet Headers Version 2.0\r\nReceived: from a\r\n"
                              "X-After-Gap: 1\r\nX-Bare: a\r\nX-Second: b\r\nSubject: S\r\n"))
      << out;
  auto parsed = parse_with_python(std::vector<std::uint8_t>(out.begin(), out.end()));
  if (!parsed) GTEST_SKIP() << "/usr/bin/python3 not available";
  EXPECT_EQ((*parsed)["subject"], "S");
  EXPECT_EQ(lf((*parsed)["text"]), "real body");
  const auto keys = (*parsed)["keys"];
  EXPECT_NE(std::find(keys.begin(), keys.end(), "X-After-Gap"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "X-Second"), keys.end());
}

TEST(CanonicalEml, SubjectAndHeaderValues) {
  hb::ExportMessage m;
  hb::MessagePropertyTable p;
  p.set_text(prop::kSubject, "\x01XHello");
  EXPECT_EQ(hb::gather_export_message(p).subject, "Hello");
  p.set_text(prop::kSubject, "\x01\u00e9Hi");
  EXPECT_EQ(hb::gather_export_message(p).subject, "Hi");
  m.subject = "Grüße";
  EXPECT_NE(eml_text(m).find("Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"), std::string::npos);
  m.subject = "one\r\ntwo";
  EXPECT_NE(eml_text(m).find("Subject: onetwo\r\n"), std::string::npos);
}

TEST(CanonicalEml, SenderRules) {
  hb::MessagePropertyTable p;
  p.set_text(prop::kSenderName, "Ex User")
      .set_text(prop::kSenderSmtpAddress, "not-an-address")
      .set_text(prop::kSentRepresentingSmtpAddress, "rep@x.test")
      .set_text(prop::kSenderEmailAddress, "/O=EXCH/OU=FIRST/CN=RECIPIENTS/CN=USER");
  auto g = hb::gather_export_message(p);
  EXPECT_EQ(g.from_address, "");
  EXPECT_EQ(g.from, "Ex User");
  p.set_text(prop::kSenderEmailAddress, "user@x.test");
  g = hb::gather_export_message(p);
  EXPECT_EQ(g.from, "Ex User <user@x.test>");
  EXPECT_EQ(g.from_address, "user@x.test");
  hb::MessagePropertyTable rep;
  rep.set_text(prop::kSentRepresentingName, "Rep").set_text(prop::kSentRepresentingSmtpAddress, "rep@x.test");
  EXPECT_EQ(hb::gather_export_message(rep).from, "Rep <rep@x.test>");
}

TEST(CanonicalEml, FromDisplayNameKeepsTheAddressParseable) {
  hb::ExportMessage m;
  m.from = "Jürgen Müller <j@x.test>";
  EXPECT_NE(eml_text(m).find("From: =?utf-8?B?SsO8cmdlbiBNw7xsbGVy?= <j@x.test>\r\n"), std::string::npos);
  m.from = "Smith, John <js@x.test>";
  EXPECT_NE(eml_text(m).find("From: \"Smith, John\" <js@x.test>\r\n"), std::string::npos);
  m.from = "Plain Name <p@x.test>";
  EXPECT_NE(eml_text(m).find("From: Plain Name <p@x.test>\r\n"), std::string::npos);
  m.from = "Только имя";
  EXPECT_NE(eml_text(m).find("From: =?utf-8?B?"), std::string::npos);
}

TEST(CanonicalEml, Dates) {
  EXPECT_EQ(hb::rfc2822_date((11644473600LL + 1) * 10000000LL), "Thu, 1 Jan 1970 00:00:01 +0000");
  EXPECT_EQ(hb::utc_date_text((11644473600LL + 1) * 10000000LL), "1970-01-01T00:00:01Z");
  EXPECT_EQ(hb::utc_date_text(kMarch5 + 9999999), "2024-03-05T14:07:09Z");
  hb::ExportMessage m;
  m.delivery_time = 11644473600LL * 10000000LL + 5000000;  // 1970-01-01 00:00:00.5
  EXPECT_NE(eml_text(m).find("Date: \r\n"), std::string::npos);
  m.delivery_time = 0;
  EXPECT_EQ(eml_text(m).find("Date:"), std::string::npos);
  EXPECT_EQ(hb::rfc2822_date(INT64_MAX), "");
  EXPECT_EQ(hb::rfc2822_date((11644473600LL + 951782400LL) * 10000000LL), "Tue, 29 Feb 2000 00:00:00 +0000");
}

TEST(CanonicalEml, QuotedPrintable) {
  EXPECT_EQ(hb::quoted_printable(std::string(80, 'a')), std::string(75, 'a') + "=\r\n" + std::string(5, 'a') + "\r\n");
  EXPECT_EQ(hb::quoted_printable("end "), "end=20\r\n");
  EXPECT_EQ(hb::quoted_printable("tab\t"), "tab=09\r\n");
  EXPECT_EQ(hb::quoted_printable("a=b"), "a=3Db\r\n");
  EXPECT_EQ(hb::quoted_printable("\u00e9"), "=C3=A9\r\n");
  EXPECT_EQ(hb::quoted_printable("x\n\n\n\n"), "x\r\n");
  EXPECT_EQ(hb::quoted_printable(""), "\r\n");
  EXPECT_EQ(hb::quoted_printable("a\r\nb\r\r\n"), "a\r\nb\r\n");
  // An encoded byte is never split: 74 letters then "=" needs a soft break.
  EXPECT_EQ(hb::quoted_printable(std::string(74, 'a') + "="), std::string(74, 'a') + "=\r\n=3D\r\n");
}

TEST(CanonicalEml, AttachmentMediaTypes) {
  EXPECT_EQ(hb::attachment_media_type("X.PDF"), "application/pdf");
  EXPECT_EQ(hb::attachment_media_type("pdf"), "application/pdf");
  EXPECT_EQ(hb::attachment_media_type("name."), "application/octet-stream");
  EXPECT_EQ(hb::attachment_media_type("a.docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(hb::attachment_media_type("mail.eml"), "message/rfc822");
  EXPECT_EQ(hb::attachment_media_type(""), "application/octet-stream");
  hb::ExportMessage m;
  std::vector<hb::ExportAttachment> quoted{{"say \"hi\".txt", b("x")}};
  const std::string out = eml_text(m, quoted);
  EXPECT_NE(out.find("Content-Type: text/plain; name=\"say hi.txt\"\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Disposition: attachment; filename=\"say hi.txt\"\r\n"), std::string::npos);
  std::vector<hb::ExportAttachment> b57{{"b.bin", std::vector<std::uint8_t>(57, 0xAB)}};
  const std::string out57 = eml_text(m, b57);
  const std::size_t at = out57.find("filename=\"b.bin\"\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  const std::string after = out57.substr(at + 20);
  EXPECT_EQ(after.find("\r\n"), 76u);
  EXPECT_EQ(after.substr(78, 2), "--");
}

TEST(CanonicalEml, NonAsciiFileNamesUseExtendedParameters) {
  hb::ExportMessage m;
  m.body_text = "see attachments";
  std::vector<hb::ExportAttachment> atts{{"Отчёт 2024.pdf", b("%PDF")}, {"日本語.txt", b("x")}};
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "文";
  long_name += ".txt";
  atts.push_back({long_name, b("y")});
  atts.push_back({"back\\slash.txt", b("z")});
  const std::string out = eml_text(m, atts);
  EXPECT_NE(out.find("Content-Type: application/pdf; name*=utf-8''%D0%9E%D1%82%D1%87%D1%91%D1%82%202024.pdf\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("Content-Disposition: attachment; filename*=utf-8''%D0%9E"), std::string::npos);
  EXPECT_EQ(out.find("Content-Type: =?utf-8"), std::string::npos);
  // No line of the output passes 998 characters.
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t nl = out.find("\r\n", start);
    EXPECT_LE(nl - start, 998u);
    start = nl + 2;
  }
  auto parsed = parse_with_python(std::vector<std::uint8_t>(out.begin(), out.end()));
  if (!parsed) GTEST_SKIP() << "/usr/bin/python3 not available";
  const auto& a = (*parsed)["attachments"];
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0][0], "Отчёт 2024.pdf");
  EXPECT_EQ(a[0][1], "application/pdf");
  EXPECT_EQ(a[1][0], "日本語.txt");
  EXPECT_EQ(a[2][0], long_name);
  EXPECT_EQ(a[3][0], "back\\slash.txt");
  EXPECT_TRUE((*parsed)["defects"].empty()) << (*parsed)["defects"].dump();
}

TEST(CanonicalEml, ParsesBackWithPythonEmail) {
  hb::ExportMessage m = sample_message();
  m.subject = "Итоги квартала — 日本";
  m.from = "Анна Берг <anna@example.test>";
  m.body_text = "Строка один\nline two with = sign and a very long line that goes on and on beyond seventy-six "
                "characters for sure\n";
  std::vector<hb::ExportAttachment> atts{{"figures.xlsx", std::vector<std::uint8_t>(1000, 7)},
                                         {"notes.txt", b("plain notes\r\n")}};
  const auto eml = hb::write_eml(hb::message_fields(m, atts));
  auto parsed = parse_with_python(eml);
  if (!parsed) GTEST_SKIP() << "/usr/bin/python3 not available";
  const auto& j = *parsed;
  EXPECT_EQ(j["subject"], m.subject);
  ASSERT_EQ(j["from"].size(), 1u);
  EXPECT_EQ(j["from"][0][0], "Анна Берг");
  EXPECT_EQ(j["from"][0][1], "anna@example.test");
  EXPECT_EQ(j["to"], "Bob Stone");
  EXPECT_EQ(j["cc"], "Carol; Dave");
  EXPECT_EQ(j["message_id"], "<abc.123@example.test>");
  EXPECT_EQ(j["date"], "Tue, 5 Mar 2024 14:07:09 +0000");
  EXPECT_EQ(j["exporter"], "halvoren-rov-urirav");
  EXPECT_EQ(lf(j["text"]), lf(m.body_text));
  EXPECT_EQ(lf(j["html"]), lf(m.body_html));
  ASSERT_EQ(j["attachments"].size(), 2u);
  EXPECT_EQ(j["attachments"][0][0], "figures.xlsx");
  EXPECT_EQ(j["attachments"][0][1], "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(j["attachments"][0][2], hb::sha256_hex(atts[0].bytes));
  EXPECT_EQ(j["attachments"][1][2], hb::sha256_hex(atts[1].bytes));
  EXPECT_TRUE(j["defects"].empty()) << j["defects"].dump();
}

TEST(CanonicalEml, GatheredFromPropertiesParsesBack) {
  hb::MessagePropertyTable p;
  p.set_text(prop::kSubject, "From the store")
      .set_text(prop::kSenderName, "Eve")
      .set_text(prop::kSenderSmtpAddress, "eve@x.test")
      .set_text(prop::kDisplayTo, "Frank")
      .set_time(prop::kMessageDeliveryTime, kMarch5)
      .set_bytes(prop::kRtfCompressed, hb::wrap_uncompressed_rtf(b("{\\rtf1\\ansi\\ansicpg1251 \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2\\par}")));
  auto s = hb::message_to_eml(p, {});
  EXPECT_EQ(s.subject, "From the store");
  EXPECT_EQ(s.from, "Eve <eve@x.test>");
  EXPECT_EQ(s.from_address, "eve@x.test");
  EXPECT_EQ(s.date_utc, "2024-03-05T14:07:09Z");
  auto parsed = parse_with_python(s.eml);
  if (!parsed) GTEST_SKIP() << "/usr/bin/python3 not available";
  EXPECT_EQ((*parsed)["subject"], "From the store");
  EXPECT_EQ((*parsed)["from"][0][1], "eve@x.test");
  EXPECT_EQ(lf((*parsed)["text"]), "Привет");
}

TEST(CanonicalEml, HashIsStableAndDependsOnAttachments) {
  const hb::ExportMessage m = sample_message();
  std::vector<hb::ExportAttachment> atts{{"a.txt", b("attachment")}};
  const auto first = hb::sha256_hex(hb::write_eml(hb::message_fields(m, atts)));
  const auto second = hb::sha256_hex(hb::write_eml(hb::message_fields(m, atts)));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, hb::sha256_hex(hb::write_eml(hb::message_fields(m, {}))));
  // Pinned: the byte form does not change between runs, builds or machines.
  EXPECT_EQ(first, "4b8aac61dfba4bce29de00326c273941c6188395fb64fb5505294295d4820456");
}

namespace {

// The pull stream's pieces joined, each attachment handed over in blocks of
// `block` bytes; every piece is bounded.
std::string pulled(const hb::ExportMessage& m, const std::vector<hb::ExportAttachment>& atts, std::size_t block) {
  std::vector<std::string> names;
  for (const auto& a : atts) names.push_back(a.file_name);
  hb::EmlPullStream stream(m, names, [&](std::size_t i) -> std::expected<hb::EmlPullStream::Blocks, std::string> {
    auto at = std::make_shared<std::size_t>(0);
    const std::vector<std::uint8_t>* bytes = &atts[i].bytes;
    return [bytes, at, block]() -> std::expected<std::vector<std::uint8_t>, std::string> {
      const std::size_t n = std::min(block, bytes->size() - *at);
      std::vector<std::uint8_t> out(bytes->begin() + static_cast<std::ptrdiff_t>(*at),
                                    bytes->begin() + static_cast<std::ptrdiff_t>(*at + n));
      *at += n;
      return out;
    };
  });
  std::string out;
  for (;;) {
    auto piece = stream.next();
    EXPECT_TRUE(piece) << piece.error();
    if (!piece || piece->empty()) break;
    EXPECT_LE(piece->size(), std::size_t{1} << 20);
    out.append(piece->begin(), piece->end());
  }
  return out;
}

}  // namespace

// Pulled a piece at a time, the canonical EML is byte for byte what
// write_eml gives the same message: without attachments, with an empty
// one, with blocks cutting lines anywhere, and with one larger than a piece.
TEST(CanonicalEml, PulledInPiecesEqualsTheWholeSerialisation) {
  std::vector<std::uint8_t> large(3u << 20);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const std::vector<std::vector<hb::ExportAttachment>> cases = {
      {},
      {{"empty.txt", {}}},
      {{"notes.txt", b("line one\r\nline two\n")}, {"a&b;$(x)\".pdf", b("%PDF-1.4 ...")}},
      {{"large.bin", large}, {"tail.csv", b("a,b\n1,2\n")}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (const std::size_t block : {std::size_t{1}, std::size_t{57}, std::size_t{1} << 16}) {
      if (block == 1 && c == 3) continue;  // three million one-byte blocks add nothing
      SCOPED_TRACE(testing::Message() << "case " << c << ", blocks of " << block);
      EXPECT_EQ(pulled(sample_message(), cases[c], block), eml_text(sample_message(), cases[c]));
    }
  }
}

// An attachment that does not open, or stops part-way, ends the stream with
// its error, given again on the next call; attachments after it are never
// opened.
TEST(CanonicalEml, PulledStreamStopsAtAnAttachmentThatFails) {
  for (const bool fail_open : {true, false}) {
    SCOPED_TRACE(fail_open ? "open fails" : "second block fails");
    std::vector<std::size_t> opened;
    hb::EmlPullStream stream(sample_message(), {"a.txt", "b.txt", "c.txt"},
                             [&](std::size_t i) -> std::expected<hb::EmlPullStream::Blocks, std::string> {
                               opened.push_back(i);
                               if (i == 1 && fail_open) return std::unexpected(std::string("b.txt did not open"));
                               auto calls = std::make_shared<int>(0);
                               return [i, calls]() -> std::expected<std::vector<std::uint8_t>, std::string> {
                                 const int n = (*calls)++;
                                 if (i == 1 && n == 1) return std::unexpected(std::string("b.txt stopped"));
                                 return n == 0 ? b("bytes") : std::vector<std::uint8_t>{};
                               };
                             });
    std::optional<std::string> error;
    for (int guard = 0; guard < 100 && !error; ++guard) {
      auto piece = stream.next();
      if (!piece) error = piece.error();
      else ASSERT_FALSE(piece->empty()) << "the stream ended without its error";
    }
    const std::string expected = fail_open ? "b.txt did not open" : "b.txt stopped";
    EXPECT_EQ(error, expected);
    auto again = stream.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), expected);
    EXPECT_EQ(opened, (std::vector<std::size_t>{0, 1}));
  }
}

// The base64 of every length from 0 to 300 bytes (all three tails, whole
// and part lines) is OpenSSL's, and an attachment's part holds it in lines
// of 76 characters, each ended by CR LF, the last one shorter.
TEST(CanonicalEml, Base64IsOpenSslsInLinesOf76) {
  std::vector<std::uint8_t> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 197 + 11 + (i >> 3));
  const auto openssl = [](std::span<const std::uint8_t> in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  for (std::size_t len = 0; len <= bytes.size(); ++len) {
    SCOPED_TRACE(testing::Message() << len << " bytes");
    const std::span<const std::uint8_t> in(bytes.data(), len);
    EXPECT_EQ(hb::base64_encode(in), openssl(in));
    std::string lines;
    for (std::size_t at = 0; at < len; at += 57) lines += openssl(in.subspan(at, std::min<std::size_t>(57, len - at))) + "\r\n";
    const std::string eml = eml_text(sample_message(), {{"data.bin", std::vector<std::uint8_t>(in.begin(), in.end())}});
    const std::size_t head = eml.find("filename=\"data.bin\"\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    const std::size_t body = head + std::string_view("filename=\"data.bin\"\r\n\r\n").size();
    EXPECT_EQ(eml.substr(body, lines.size()), lines);
    EXPECT_EQ(eml.substr(body + lines.size(), 2), "--");
  }
}

// An attachment's base64 lines, whatever their count and the last line's
// length, are the plain encoding of its bytes cut every 76 characters (the
// vector path writes whole lines, the table the rest).
TEST(CanonicalEml, AttachmentBase64LinesOfEverySize) {
  std::uint32_t x = 2463534242u;
  for (const std::size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 113u, 114u, 115u, 171u, 1000u, 65536u + 7u}) {
    std::vector<std::uint8_t> bytes(size);
    for (auto& v : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      v = static_cast<std::uint8_t>(x);
    }
    const std::string all = hb::base64_encode(bytes);
    std::string expected;
    for (std::size_t at = 0; at < all.size(); at += 76) expected += all.substr(at, 76) + "\r\n";
    const std::string out = eml_text(sample_message(), {{"data.bin", bytes}});
    const std::size_t head = out.find("filename=\"data.bin\"\r\n\r\n");
    ASSERT_NE(head, std::string::npos) << size;
    const std::size_t from = head + std::string_view("filename=\"data.bin\"\r\n\r\n").size();
    EXPECT_EQ(out.substr(from, expected.size()), expected) << size;
    EXPECT_EQ(out.substr(from + expected.size(), 2), "--") << size;
  }
}
