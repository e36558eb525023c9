// Speed and peak memory of the two threat engines on generated input: the
// body scan on ordinary and hostile HTML bodies, and the PDF scan on a
// large document with many link annotations and on hostile documents
// (a JavaScript stream that inflates past its limit, an action graph that
// fans out, junk that makes the reader rebuild its cross-reference table).
// Each case runs in its own child process, so its peak RSS is its own.
// Printed per case: MB/s (input bytes over wall time), how many times
// longer a megabyte of it takes than one of the ordinary case of the same
// engine (the first of its kind), and peak MB.
// Goal: every case within 256 MB.
//
//   threat_engines [WORD]   (only the cases whose label holds WORD)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/peak_memory.hpp"
#include "src/html_threat/html_threat.hpp"
#include "src/pdf_threat/pdf_threat.hpp"
#include "src/pdf_threat/tests/pdf_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace pt = halvoren::pdf_threat;

struct Case {
  const char* label;
  bool pdf;
  std::function<std::string()> make;
  int repeat;  // scans of the same input, for a measurable time
};

std::string newsletter(std::size_t target) {
  std::string s = "<html><head><style>p{margin:0}</style></head><body><table>";
  for (int i = 0; s.size() < target; ++i) {
    s += fmt::format(
        "<tr><td><a href=\"https://news{0}.example.com/article/{0}?utm_source=mail\">Story {0}</a>"
        "<img src=\"https://cdn.example.com/img/{0}.jpg\" width=\"600\" height=\"300\" alt=\"\">"
        "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor {0}.</p></td></tr>",
        i % 40);
  }
  return s + "</table><img src=\"https://t.example.com/o.gif?0123456789abcdef0123456789abcdef\" width=1></body></html>";
}

std::string repeated(const std::string& unit, std::size_t target) {
  std::string s;
  while (s.size() < target) s += unit;
  return s;
}

std::string many_links_pdf(int pages) {
  pt::testing::PdfBuilder b;
  std::vector<std::string> extras;
  for (int p = 0; p < pages; ++p) {
    std::string annots;
    for (int k = 0; k < 3; ++k) {
      annots += fmt::format("{} 0 R ", b.add(fmt::format("<< /Type /Annot /Subtype /Link /Rect [10 {} 200 {}] "
                                                       "/A << /S /URI /URI (https://site{}.example/p/{}) >> >>",
                                                       k * 20, k * 20 + 10, k, p)));
    }
    const int content = b.add_stream(pt::testing::zlib_compress(repeated("BT /F1 12 Tf 72 700 Td (text) Tj ET\n", 2000)),
                                     "/Filter /FlateDecode");
    extras.push_back(fmt::format("/Annots [{}] /Contents {} 0 R", annots, content));
  }
  b.pages(extras);
  return b.build_with_catalog(b.catalog());
}

std::string bomb_pdf() {
  pt::testing::PdfBuilder b;
  const int js = b.add_stream(pt::testing::zlib_compress(std::string(20u << 20, ' ')), "/Filter /FlateDecode");
  const int twice = b.add_stream(pt::testing::zlib_compress(pt::testing::zlib_compress(std::string(40u << 20, 'a'))),
                                 "/Filter [/FlateDecode /FlateDecode]");
  b.pages({""});
  return b.build_with_catalog(b.catalog(fmt::format(
      "/OpenAction << /S /JavaScript /JS {} 0 R /Next << /S /JavaScript /JS {} 0 R >> >>", js, twice)));
}

std::string fan_out_pdf() {
  pt::testing::PdfBuilder b;
  b.pages({""});
  int level = b.add("<< /S /URI /URI (https://leaf.example/) >>");
  for (int i = 0; i < 40; ++i) level = b.add(fmt::format("<< /S /Named /N /X /Next [{0} 0 R {0} 0 R {0} 0 R] >>", level));
  return b.build_with_catalog(b.catalog(fmt::format("/OpenAction {} 0 R", level)));
}

std::string junk_pdf(std::size_t size) {
  std::string s = "%PDF-1.7\n";
  for (std::size_t i = 0; s.size() < size; ++i) s += fmt::format("{} 0 obj << /Junk {} >> endobj % no xref\n", i + 1, i);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Case> cases = {
      {"HTML: newsletter body, 200 KB", false, [] { return newsletter(200 << 10); }, 50},
      {"HTML: 512 KiB of remote images", false, [] { return repeated("<img src=http://h.example/a.gif width=1>", 512 << 10); }, 5},
      {"HTML: 512 KiB of event-handler tags", false, [] { return repeated("<a onclick=x() onmousedown=y>", 512 << 10); }, 5},
      {"HTML: 512 KiB of one open tag (no '>')", false, [] { return "<img " + repeated("src=a ", 512 << 10); }, 5},
      {"HTML: 4 MB body (cut at 512 KiB)", false, [] { return newsletter(4 << 20); }, 10},
      {"HTML: 512 KiB of %xx and share links", false, [] { return repeated("%41%42 \\\\203.0.113.5\\s ", 512 << 10); }, 5},
      {"PDF: 2,000 pages, 6,000 link annotations", true, [] { return many_links_pdf(2000); }, 1},
      {"PDF: JavaScript streams inflating to 20 and 40 MB", true, bomb_pdf, 1},
      {"PDF: /Next graph of 3^40 paths", true, fan_out_pdf, 1},
      {"PDF: 30 MB without a cross-reference table", true, [] { return junk_pdf(30 << 20); }, 1},
  };
  std::printf("%-52s %11s %9s %10s %8s %8s\n", "case", "input bytes", "MB/s", "x ordinary", "peak MB", "findings");
  bool ok = true;
  double ordinary[2] = {0, 0};  // MB/s of the first (ordinary) HTML and PDF case
  for (const auto& c : cases) {
    if (argc > 1 && std::string(c.label).find(argv[1]) == std::string::npos) continue;
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      const std::string input = c.make();
      std::size_t findings = 0;
      const auto t = Clock::now();
      for (int r = 0; r < c.repeat; ++r) {
        if (c.pdf) {
          auto res = pt::scan_pdf_threats(pt::testing::bytes_of(input));
          findings = res ? res->size() : 0;
        } else {
          findings = halvoren::html_threat::scan_message_body(input).size();
        }
      }
      const double secs = std::chrono::duration<double>(Clock::now() - t).count();
      const double mb = static_cast<double>(input.size()) * c.repeat / (1024.0 * 1024.0);
      const std::string line = fmt::format("{} {} {} {}", input.size(), mb / secs, halvoren::bench::peak_rss_mb(), findings);
      (void)!write(fds[1], line.data(), line.size());
      _exit(halvoren::bench::peak_rss_mb() <= 256.0 ? 0 : 3);
    }
    close(fds[1]);
    std::string out(256, '\0');
    const ssize_t n = read(fds[0], out.data(), out.size());
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    unsigned long long size = 0, findings = 0;
    double mbps = 0, peak = 0;
    if (n <= 0 || std::sscanf(out.c_str(), "%llu %lf %lf %llu", &size, &mbps, &peak, &findings) != 4) {
      std::printf("%-52s FAILED\n", c.label);
      ok = false;
      continue;
    }
    double& base = ordinary[c.pdf ? 1 : 0];
    if (base == 0) base = mbps;
    // How many times longer a megabyte of this case takes than one of the
    // ordinary case of its engine.
    std::printf("%-52s %11llu %9.1f %10.2f %8.1f %8llu\n", c.label, size, mbps, base / mbps, peak, findings);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::printf("%s\n", ok ? "every case within 256 MB" : "some case over 256 MB or failed");
  return ok ? 0 : 1;
}
