// Speed of the offline header analysis over a whole archive, with reading
// timed apart: every message's stored transport headers (0x007D) are read
// through the store stack, then parsed and analysed as the Headers tab does
// each frame (the summary of the block and the offline findings). Prints
// the header bytes, the reading time, the analysis time and rate against
// the 100 MB/s goal on one core, the Received fields counted, and the peak
// resident set size against the 256 MB limit.
//
//   header_analysis make OUT.pst MESSAGES   a store whose every message has a
//       hostile block of about 270 KB: 70 Received fields with HELO and
//       reverse-DNS names that disagree, folded Authentication-Results,
//       Received-SPF and DKIM-Signature, mixed-script and punycode domains,
//       an address in the display name and 5,000 filler fields (past the
//       262,144-byte and 4,096-field limits). 2,000 messages make ~1.1 GB.
//   header_analysis run FILE                the figures above; the Received
//       count is what `grep -c '^Received:'` over readpst's export counts
//       for an archive whose blocks stay within the limits (see
//       header_analysis_vs_readpst.sh)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "lib/platform/utf.hpp"
#include "pst/ltp/table_context.hpp"
#include "pst/messaging/folder.hpp"
#include "pst/messaging/message.hpp"
#include "pst/writer/image.hpp"
#include "src/mail_headers/analysis.hpp"
#include "src/mail_headers/block.hpp"
#include "src/mail_headers/transport.hpp"

namespace msg = halvoren::messaging;
namespace ltp = halvoren::ltp;
namespace mh = halvoren::mail_headers;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalMbPerSecond = 100.0;
constexpr double kPeakLimitMb = 256.0;
constexpr std::uint16_t kTransportHeaders = 0x007D;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One hostile block: every limit of the parser is reached, and every check
// of the analysis has something to look at.
std::string hostile_block(int n) {
  std::string h;
  h.reserve(280'000);
  for (int i = 0; i < 70; ++i)
    h += fmt::format(
        "Received: from mail{0}.example.net (relay{0}.example.org [192.0.2.{1}])\r\n\tby mx{0}.example.com "
        "(helo=gw{0}.example.biz) with ESMTPS id {2}{0}\r\n\tfor <to@example.com>; Tue, 1 Jul 2025 10:{3:02}:{4:02} "
        "+0000\r\n",
        i, i % 250 + 1, n, i % 60, (i * 7) % 60);
  h += "Authentication-Results: mx.example.com; spf=softfail smtp.mailfrom=b.example;\r\n\tdkim=fail "
       "header.d=b.example header.s=sel1; dmarc=none header.from=b.example; arc=pass\r\n";
  h += "ARC-Authentication-Results: i=1; mx.example.com; spf=pass; dkim=pass\r\n";
  h += "Received-SPF: Pass (mailfrom) identity=mailfrom; client-ip=192.0.2.1\r\n";
  h += "DKIM-Signature: v=1; a=rsa-sha256; d=b.example; s=sel1;\r\n";
  for (int i = 0; i < 40; ++i) h += "\tb=" + std::string(70, static_cast<char>('A' + i % 26)) + "\r\n";
  h += fmt::format("From: \"ceo@pаypal.com (CEO)\" <boss{}@xn--80ak6aa92e.com>\r\n", n);
  h += "Reply-To: Payments <pay@vendor-exanple.com>\r\nSender: bulk@mailer.example\r\n";
  h += fmt::format("Message-ID: <{}@b.example>\r\nSubject: Invoice {}\r\n", n, n);
  for (int i = 0; h.size() < 270'000; ++i) h += fmt::format("X-Filler-{}: value {} of the padding\r\n", i, i);
  return h;
}

int make(const std::filesystem::path& out, int messages) {
  const auto t0 = Clock::now();
  halvoren::writer::PstWriter w(out);
  auto inbox = w.add_folder({"Inbox"});
  if (!inbox) return 1;
  for (int i = 0; i < messages; ++i) {
    halvoren::writer::MessageSpec m;
    m.subject = "Invoice " + std::to_string(i);
    m.sender_name = "ceo@pаypal.com (CEO)";
    m.sender_email = "boss" + std::to_string(i) + "@xn--80ak6aa92e.com";
    m.body_text = "See the attached invoice.";
    m.transport_headers = hostile_block(i);
    if (auto r = w.add_message(*inbox, m); !r) {
      std::fprintf(stderr, "add_message failed: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  if (auto r = halvoren::writer::commit_pst_file(std::move(w).take_writer_parts()); !r) {
    std::fprintf(stderr, "write failed: %s\n", r.error().message().c_str());
    return 1;
  }
  fmt::print("built {}: {} messages, {:.1f} MB in {:.1f} s (peak RSS {:.1f} MB)\n", out.string(), messages,
             std::filesystem::file_size(out) / 1e6, seconds_since(t0), peak_rss_mb());
  return 0;
}

struct Totals {
  std::uint64_t messages = 0, with_headers = 0, header_bytes = 0, analysed_bytes = 0, received = 0, findings = 0,
                hops = 0, errors = 0;
  double read_s = 0, analysis_s = 0;
};

std::string headers_of(const msg::PstMessage& m) {
  for (const auto& [id, v] : m.message_properties()) {
    if (id != kTransportHeaders) continue;
    if (const auto* s = v.get<std::u16string>()) return halvoren::platform::utf16_to_utf8(*s);
    if (const auto* b = v.get<ltp::Bytes>()) return std::string(b->begin(), b->end());
  }
  return {};
}

void analyse(const std::string& headers, const std::string& name, const std::string& address, Totals& t) {
  const auto a = Clock::now();
  const mh::HeaderSummary summary = mh::authentication_findings(headers);
  std::string reply_to, sender;
  for (const auto& [n, v] : summary.fields) {
    if (reply_to.empty() && mh::lower_ascii(n) == "reply-to") reply_to = v;
    if (sender.empty() && mh::lower_ascii(n) == "sender") sender = v;
  }
  const auto findings = mh::analyze_message_headers({headers, name, address, reply_to, sender}, {});
  t.analysis_s += seconds_since(a);
  t.findings += findings.size();
  t.hops += summary.hops.size();
  t.received += mh::parse_transport_headers(headers).received_count;
  t.analysed_bytes += std::min<std::size_t>(headers.size(), mh::kMaxBlockBytes);
}

std::string text_property(const msg::PstMessage& m, std::uint16_t id) {
  for (const auto& [pid, v] : m.message_properties()) {
    if (pid != id) continue;
    if (const auto* s = v.get<std::u16string>()) return halvoren::platform::utf16_to_utf8(*s);
  }
  return {};
}

void walk_folder(msg::PstStore& store, const msg::EntryId& id, Totals& t) {
  auto folder = store.store_open_folder(id);
  if (!folder) {
    ++t.errors;
    return;
  }
  if (auto contents = (*folder)->folder_contents_table())
    for (const auto& row : contents->rows()) {
      const auto r = Clock::now();
      auto m = store.store_open_message(msg::EntryId{id.record_key, msg::NodeId{row.id}});
      if (!m) {
        ++t.errors;
        t.read_s += seconds_since(r);
        continue;
      }
      ++t.messages;
      const std::string headers = headers_of(**m);
      const std::string name = text_property(**m, 0x0C1A), address = text_property(**m, 0x5D01);
      t.read_s += seconds_since(r);
      if (headers.empty()) continue;
      ++t.with_headers;
      t.header_bytes += headers.size();
      analyse(headers, name, address, t);
    }
  if (auto sub = (*folder)->folder_hierarchy_table())
    for (const auto& row : sub->rows()) walk_folder(store, msg::EntryId{id.record_key, msg::NodeId{row.id}}, t);
}

int run(const char* path) {
  auto store = msg::open_store_at(path);
  if (!store) {
    std::fprintf(stderr, "cannot open: %s\n", store.error().message().c_str());
    return 1;
  }
  auto root = msg::make_store_entry_id((*store)->store_properties(), msg::NodeId{0x122});
  if (!root) {
    std::fprintf(stderr, "no root folder: %s\n", root.error().message().c_str());
    return 1;
  }
  Totals t;
  walk_folder(**store, *root, t);
  const double mb = t.header_bytes / 1e6, analysed_mb = t.analysed_bytes / 1e6;
  const double rate = t.analysis_s > 0 ? mb / t.analysis_s : 0;
  fmt::print("messages {} with_headers {} errors {}\n", t.messages, t.with_headers, t.errors);
  fmt::print("header_MB {:.1f} (analysed within the limits {:.1f}) received_fields {} hops {} findings {}\n", mb,
             analysed_mb, t.received, t.hops, t.findings);
  fmt::print("read_s {:.3f} analysis_s {:.3f} analysis_MB/s {:.1f} ({:.2f} of the {:.0f} MB/s goal; within the limits "
             "{:.1f} MB/s)\n",
             t.read_s, t.analysis_s, rate, rate / kGoalMbPerSecond, kGoalMbPerSecond,
             t.analysis_s > 0 ? analysed_mb / t.analysis_s : 0);
  const double peak = peak_rss_mb();
  fmt::print("peak_rss_mb {:.1f} ({:.2f} of the {:.0f} MB limit)\n", peak, peak / kPeakLimitMb, kPeakLimitMb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make") == 0) return make(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) return run(argv[2]);
  std::fprintf(stderr, "usage: %s make OUT.pst MESSAGES | %s run FILE\n", argv[0], argv[0]);
  return 2;
}
