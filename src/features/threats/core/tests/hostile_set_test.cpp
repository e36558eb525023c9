// A hostile set scanned as an examiner would meet it: one writer-built
// archive whose messages carry a ZIP holding a program, a program named
// invoice.pdf inside a ZIP, a macro-enabled .docm and a PDF whose
// /OpenAction runs JavaScript (both small files in tests/data), a legacy
// .doc with an OLE package, a twenty-deep chain of ZIPs and a ZIP bomb of
// ten members of 512 MiB of zeros each. The ZIPs are written by minizip
// here; the bomb's members are handed to it already deflated, so nothing
// ever holds 5 GiB. What was read only part-way is said to be, never clean;
// the bomb's scan time and peak memory are printed.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "lib/testing/testing.hpp"
#include "pst/writer/fixture.hpp"
#include "src/evidence/context/evidence_context.hpp"
#include "src/evidence/context/tests/context_fixture.hpp"
#include "src/features/threats/core/scan_job.hpp"
#include "src/office_threat/analysis.hpp"
#include "src/office_threat/tests/hostile_fixtures.hpp"
#include "src/shell/job_board.hpp"

using namespace halvoren;
using namespace halvoren::threats;
namespace fs = std::filesystem;
namespace fx = halvoren::office_threat::fixtures;

namespace {

writer::Bytes bytes_of(const fx::Blob& b) { return writer::Bytes(b.begin(), b.end()); }

fx::Blob read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return fx::Blob(std::istreambuf_iterator<char>(in), {});
}

// A member for minizip: its bytes to deflate, or a raw deflate stream with
// the size and CRC of what it inflates to.
struct Member {
  std::string name;
  fx::Blob data;
  bool raw = false;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// The ZIP minizip writes at `path`, read back.
fx::Blob minizip_zip(const fs::path& path, const std::vector<Member>& members) {
  zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zf, nullptr);
  if (!zf) return {};
  for (const Member& m : members) {
    zip_fileinfo info{};
    EXPECT_EQ(zipOpenNewFileInZip2_64(zf, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6,
                                      m.raw ? 1 : 0, 0),
              ZIP_OK);
    EXPECT_EQ(zipWriteInFileInZip(zf, m.data.data(), static_cast<unsigned>(m.data.size())), ZIP_OK);
    EXPECT_EQ(m.raw ? zipCloseFileInZipRaw64(zf, m.size, m.crc) : zipCloseFileInZip(zf), ZIP_OK);
  }
  EXPECT_EQ(zipClose(zf, nullptr), ZIP_OK);
  return read_file(path);
}

// A raw deflate stream of `mib` MiB of zeros: one MiB deflated and flushed
// to a byte boundary with a fresh dictionary, repeated, then the final
// block. Its CRC is combined from the one MiB's.
Member zeros_member(std::string name, std::uint64_t mib) {
  const fx::Blob one(1u << 20, 0);
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  fx::Blob chunk(deflateBound(&z, one.size()) + 64), tail(64);
  z.next_in = const_cast<Bytef*>(one.data());
  z.avail_in = static_cast<uInt>(one.size());
  z.next_out = chunk.data();
  z.avail_out = static_cast<uInt>(chunk.size());
  deflate(&z, Z_FULL_FLUSH);
  chunk.resize(chunk.size() - z.avail_out);
  z.next_out = tail.data();
  z.avail_out = static_cast<uInt>(tail.size());
  deflate(&z, Z_FINISH);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);
  Member m{std::move(name), {}, true, mib << 20, 0};
  const uLong one_crc = crc32(0, one.data(), static_cast<uInt>(one.size()));
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t i = 0; i < mib; ++i) {
    m.data.insert(m.data.end(), chunk.begin(), chunk.end());
    crc = crc32_combine(crc, one_crc, static_cast<z_off_t>(one.size()));
  }
  m.data.insert(m.data.end(), tail.begin(), tail.end());
  m.crc = static_cast<std::uint32_t>(crc);
  return m;
}

// The process's peak resident memory in KiB (VmHWM), and its reset.
std::uint64_t peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  return 0;
}
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

const ScanFinding* finding(const ThreatScanResults& r, std::string_view file, std::string_view title) {
  for (const auto& f : r.findings)
    if (f.filename == file && f.item.title == title) return &f;
  return nullptr;
}

std::size_t count(const ThreatScanResults& r, std::string_view file, std::string_view title) {
  std::size_t n = 0;
  for (const auto& f : r.findings) n += f.filename == file && f.item.title == title;
  return n;
}

struct HostileArchive {
  halvoren::testing::TempDir dir;
  halvoren::testing::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "appdata").string()};
  shell::JobBoard board;
  evidence::EvidenceContext context;
  fs::path pst = dir.path() / "hostile.pst";

  void write(const std::vector<std::vector<writer::AttachmentSpec>>& messages) {
    context.set_job_board(&board);
    writer::FixtureStore store;
    const auto inbox = store.folder("Inbox");
    int n = 0;
    for (const auto& atts : messages) {
      writer::MessageSpec m{.subject = "hostile " + std::to_string(++n), .body_text = "see attached"};
      m.attachments = atts;
      store.message(inbox, m);
    }
    store.save(pst);
    context.open(pst);
    evidence::testing_support::settle(context);
  }

  ThreatScanResults scan() {
    ThreatScanRequest rq;
    rq.scope = ScanScope::WholeArchive;
    rq.opener = context.source_opener();
    if (auto fd = context.worker_handle()) rq.evidence_fd = *fd;
    rq.evidence_path = pst;
    rq.fresh = true;
    std::optional<ThreatScanResults> done;
    run_threat_scan(rq, [&](ThreatScanEvent e) {
      if (auto* d = std::get_if<ScanDone>(&e)) done = std::move(d->results);
    }, {});
    EXPECT_TRUE(done.has_value());
    return done ? std::move(*done) : ThreatScanResults{};
  }
};

}  // namespace

TEST(HostileSet, EveryPlantedItemIsFoundAndNothingHalfReadIsClean) {
  HostileArchive a;
  const fs::path tmp = a.dir.path() / "zips";
  fs::create_directories(tmp);
  const fs::path data = halvoren::testing::source_dir() / "src/features/threats/core/tests/data";

  const fx::Blob program = fx::blob("MZ\x90 This program cannot be run in DOS mode.");
  const fx::Blob with_exe = minizip_zip(tmp / "tools.zip", {{"setup.exe", program}, {"readme.txt", fx::blob("run it")}});
  const fx::Blob disguised = minizip_zip(tmp / "invoice-pack.zip", {{"invoice.pdf", program}});
  // Twenty ZIPs deep, a program at the bottom.
  fx::Blob chain = minizip_zip(tmp / "level20.zip", {{"payload.exe", program}});
  for (int level = 19; level >= 1; --level)
    chain = minizip_zip(tmp / fmt::format("level{}.zip", level), {{fmt::format("level{}.zip", level + 1), chain}});
  const fx::Blob outer = minizip_zip(tmp / "outer.zip", {{"level1.zip", chain}});
  std::vector<Member> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(zeros_member(fmt::format("zeros{}.bin", i), 512));
  const fx::Blob bomb = minizip_zip(tmp / "bomb.zip", ten);
  ASSERT_LT(bomb.size(), 6u << 20);  // about 5 MB on disk
  const fx::Blob doc = fx::ole_of({{"Macros/", {}},
                                   {"WordDocument", fx::blob("Sub AutoOpen()\nShell \"cmd\"")},
                                   {"ObjectPool/_1/\x01Ole10Native", fx::Blob{0x20, 0, 0, 0, 2, 0, 'r', 'u', 'n', '.', 'e', 'x', 'e', 0}}});

  a.write({{{"tools.zip", bytes_of(with_exe), {}, nullptr}, {"invoice-pack.zip", bytes_of(disguised), {}, nullptr}},
           {{"invoice.docm", bytes_of(read_file(data / "invoice.docm")), {}, nullptr},
            {"openaction.pdf", bytes_of(read_file(data / "openaction.pdf")), {}, nullptr},
            {"legacy.doc", bytes_of(doc), {}, nullptr}},
           {{"outer.zip", bytes_of(outer), {}, nullptr}},
           {{"bomb.zip", bytes_of(bomb), {}, nullptr}}});

  const bool peak_known = reset_peak();
  const std::uint64_t before = peak_kib();
  const auto t0 = std::chrono::steady_clock::now();
  const ThreatScanResults r = a.scan();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  const std::uint64_t peak = peak_kib();
  std::printf("hostile set scan: %lld ms, peak resident %.1f MB (%.1f MB at the start)\n", static_cast<long long>(ms),
              peak / 1024.0, before / 1024.0);
  ::testing::Test::RecordProperty("scan_ms", static_cast<int>(ms));
  ::testing::Test::RecordProperty("peak_kib", static_cast<int>(peak));

  // The bomb alone, as the scan's content analysis reads it.
  reset_peak();
  const std::uint64_t bomb_before = peak_kib();
  const auto b0 = std::chrono::steady_clock::now();
  const auto bomb_alone = office_threat::analyse_attachment_bytes("bomb.zip", bomb);
  const auto bomb_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - b0).count();
  std::printf("bomb.zip (%zu bytes, 10 x 512 MiB declared): %lld ms, peak resident +%.1f MB, %zu findings\n",
              bomb.size(), static_cast<long long>(bomb_ms), (peak_kib() - bomb_before) / 1024.0,
              bomb_alone.findings.size());
  EXPECT_TRUE(bomb_alone.examined);

  std::set<std::string> got;
  for (const auto& f : r.findings) got.insert(f.filename + " | " + f.item.title + " @ " + f.item.location);
  const std::string all = ::testing::PrintToString(got);

  EXPECT_NE(finding(r, "tools.zip", "Executable in archive"), nullptr) << all;
  // A program named invoice.pdf: the name and the content disagree, in an
  // archive's words, not a document's.
  const auto* mismatch = finding(r, "invoice-pack.zip", "Archive member name and content disagree");
  ASSERT_NE(mismatch, nullptr) << all;
  EXPECT_EQ(mismatch->item.location, "invoice.pdf");
  EXPECT_EQ(mismatch->item.severity, threat_findings::ThreatSeverity::Critical);
  EXPECT_NE(mismatch->item.detail.find("stored inside this archive"), std::string::npos) << mismatch->item.detail;
  EXPECT_EQ(finding(r, "invoice-pack.zip", "Embedded executable"), nullptr) << all;

  EXPECT_NE(finding(r, "invoice.docm", "VBA macro project"), nullptr) << all;
  EXPECT_NE(finding(r, "invoice.docm", "VBA auto-run entry point"), nullptr) << all;
  EXPECT_NE(finding(r, "legacy.doc", "VBA macro project"), nullptr) << all;
  EXPECT_NE(finding(r, "legacy.doc", "Embedded OLE package"), nullptr) << all;
  const auto* js = finding(r, "openaction.pdf", "JavaScript");
  ASSERT_NE(js, nullptr) << all;
  EXPECT_EQ(js->item.location, "Catalog /OpenAction");

  // The chain named whole, from the attachment to the ZIP not opened.
  const auto* deep = finding(r, "outer.zip", "Nested archive NOT EXAMINED");
  ASSERT_NE(deep, nullptr) << all;
  EXPECT_EQ(deep->item.location,
            "outer.zip \u203a level1.zip \u203a level2.zip \u203a level3.zip \u203a level4.zip");
  EXPECT_EQ(finding(r, "outer.zip", "Executable in archive"), nullptr);

  // The bomb: judged by what it declares, and each member said to be read
  // only to its first MiB.
  const auto* declared = finding(r, "bomb.zip", "Decompression bomb suspected");
  ASSERT_NE(declared, nullptr) << all;
  EXPECT_EQ(declared->item.severity, threat_findings::ThreatSeverity::Critical);
  EXPECT_NE(declared->item.detail.find("10 member(s) declare more than 1000 times their compressed size"),
            std::string::npos)
      << declared->item.detail;
  EXPECT_NE(declared->item.detail.find("5368709120 bytes in all"), std::string::npos) << declared->item.detail;
  EXPECT_EQ(count(r, "bomb.zip", "Archive member PARTLY EXAMINED"), 10u) << all;
  const auto* partly = finding(r, "bomb.zip", "Archive member PARTLY EXAMINED");
  ASSERT_NE(partly, nullptr);
  EXPECT_EQ(partly->item.location, "zeros0.bin");
  EXPECT_EQ(partly->item.detail,
            "only the first 1048576 of its 536870912 declared bytes were read (the scan reads at most 1048576 bytes "
            "of one member or stream); the rest was NOT examined");
  EXPECT_EQ(partly->item.explanation,
            (std::vector<std::string>{"a scanning limit was reached, so this attachment was only PARTIALLY examined",
                                      "the items reported cover the part that was read and nothing beyond it"}));
  // Counted as partly examined, never as a clean examined item: the bomb,
  // and the chain whose fourth ZIP was not opened.
  EXPECT_EQ(threat_findings::partly_examined_count(r), 2u);
  EXPECT_EQ(r.examined + r.partly_examined + threat_findings::attachments_not_examined(r), 7u);
  EXPECT_NE(threat_findings::threat_scan_summary(r).find("2 PARTLY EXAMINED"), std::string::npos)
      << threat_findings::threat_scan_summary(r);
  EXPECT_TRUE(r.skips.empty()) << r.skips.front().filename << ": " << r.skips.front().reason;
  // Bounded: the read limits hold whatever the members declare.
  if (peak_known && before > 0) {
    EXPECT_LT(peak - before, 256u * 1024) << "KiB";
  }
}
