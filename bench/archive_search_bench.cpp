// Search throughput of one archive through the product's own path (the
// coordinator and its workers over the store stack, or the newer layout's
// worker) and the process's peak resident memory.
//
//   archive_search_bench make-store OUT.pst MESSAGES [BODY_BYTES]
//       writes a store with the PST writer: MESSAGES messages with plain
//       bodies of BODY_BYTES (default 30,000) of word text; "zebraword" in
//       every 100th body, "quokka" in every 50th subject
//   archive_search_bench make-text DIR MESSAGES [BODY_BYTES]
//       the same messages as text files (headers and body), a text export
//       of that store made without reading it (for the grep floor when a
//       peer's export is too slow to wait for)
//   archive_search_bench search FILE MODE WORKERS [--cap N] [--modern] TERM...
//       MODE: any | all | phrase | regex | query; WORKERS: 1 or the
//       processor count to plan for (2..8 workers). Prints one line:
//       seconds, MB/s of the file, messages/s, checked, hits, limit flag,
//       unread, VmHWM in MB; with --list every hit first.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pst/writer/image.hpp"
#include "pst/writer/pst_writer.hpp"
#include "src/archive_search/coordinator.hpp"
#include "src/archive_search/hit_list.hpp"
#include "src/archive_search/modern_ost_search.hpp"
#include "src/archive_search/pst_access.hpp"

using namespace halvoren;
using Clock = std::chrono::steady_clock;

static long vm_hwm_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

namespace {
// Message i of the planted store (the generator is shared by the store and
// its text twin, so both hold the same words).
writer::MessageSpec planted_message(long i, long body_bytes, std::mt19937& rng) {
  static const char* words[] = {"market", "energy", "report", "trading", "contract", "review", "pipeline",
                                "meeting", "schedule", "capacity", "please", "forward", "attached", "the",
                                "and", "of", "to", "for", "with", "on", "gas", "power", "deal", "price"};
  writer::MessageSpec m;
  m.subject = "Status " + std::to_string(i) + (i % 50 == 0 ? " quokka" : "");
  m.sender_name = "Sender " + std::to_string(i % 97);
  m.sender_email = "sender" + std::to_string(i % 97) + "@example.org";
  m.display_to = "Desk";
  m.recipients.push_back({"Desk", "desk@example.org", 1});
  std::string body;
  body.reserve(static_cast<std::size_t>(body_bytes) + 16);
  while (static_cast<long>(body.size()) < body_bytes) {
    body += words[rng() % std::size(words)];
    body += (rng() % 12 == 0) ? ".\n" : " ";
  }
  if (i % 100 == 0) body.replace(body.size() / 2, 9, "zebraword");
  m.body_text = std::move(body);
  return m;
}
}  // namespace

static int make_store(const char* out, long messages, long body_bytes) {
  std::mt19937 rng(42);
  writer::PstWriter w(out);
  // At most 50,000 messages a folder (a contents table's row index stays
  // within what the writer builds).
  writer::IoResult<writer::FolderId> folder;
  for (long i = 0; i < messages; ++i) {
    if (i % 50000 == 0) {
      folder = w.add_folder({.display_name = "Inbox " + std::to_string(i / 50000)});
      if (!folder) return std::fprintf(stderr, "%s\n", folder.error().message().c_str()), 1;
    }
    writer::MessageSpec m = planted_message(i, body_bytes, rng);
    if (auto r = w.add_message(*folder, m); !r) return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  }
  if (auto r = writer::commit_pst_file(std::move(w).take_writer_parts()); !r)
    return std::fprintf(stderr, "%s\n", r.error().message().c_str()), 1;
  return 0;
}

// The planted store's text as a text export would hold it: one .eml-like
// file a message (headers, a blank line, the body), for grep to read.
static int make_text(const char* dir, long messages, long body_bytes) {
  std::mt19937 rng(42);
  std::filesystem::create_directories(dir);
  for (long i = 0; i < messages; ++i) {
    const writer::MessageSpec m = planted_message(i, body_bytes, rng);
    std::ofstream out(std::filesystem::path(dir) / (std::to_string(i) + ".eml"), std::ios::binary);
    out << "From: \"" << m.sender_name << "\" <" << m.sender_email << ">\nTo: " << m.display_to
        << "\nSubject: " << m.subject << "\n\n" << m.body_text << "\n";
    if (!out) return std::fprintf(stderr, "cannot write %s\n", dir), 1;
  }
  return 0;
}

static int search(int argc, char** argv) {
  const std::string file = argv[2], mode = argv[3];
  const unsigned workers = static_cast<unsigned>(std::atoi(argv[4]));
  std::uint64_t cap = archive_search::kDefaultHitCap;
  bool modern = false, list = false;
  std::vector<std::string> terms;
  for (int i = 5; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cap") == 0 && i + 1 < argc) {
      cap = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--modern") == 0) {
      modern = true;
    } else if (std::strcmp(argv[i], "--list") == 0) {
      list = true;
    } else {
      terms.emplace_back(argv[i]);
    }
  }
  archive_search::SearchOptions o;
  bool all = false;
  if (mode == "all") {
    all = true;
  } else if (mode == "phrase") {
    o.mode = archive_search::QuerySyntax::Phrase;
  } else if (mode == "regex") {
    o.mode = archive_search::QuerySyntax::Regex;
  } else if (mode == "query") {
    o.mode = archive_search::QuerySyntax::Advanced;
  }
  auto [tx, rx] = platform::make_channel<archive_search::SearchEvent>();
  auto access = archive_search::pst_archive_access_path(file);
  // Hits are taken in as they come and kept as the window keeps them (a
  // compact list whose texts are made again for the rows in view).
  archive_search::HitList kept;
  archive_search::SearchFinished fin;
  std::string failed;
  std::thread drain([&] {
    while (true) {
      auto v = rx.try_recv();
      if (v.closed()) return;
      if (!v.has_value()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (auto* f = std::get_if<archive_search::SearchFinished>(&*v.value)) fin = *f;
      if (auto* f = std::get_if<archive_search::SearchFailed>(&*v.value)) failed = f->text;
      if (auto* b = std::get_if<archive_search::SearchBatch>(&*v.value)) kept.add(b->hits);
      if (auto* b = std::get_if<archive_search::SearchBatch>(&*v.value); b && list)
        for (const auto& h : b->hits)
          std::printf("hit 0x%08x %s %s\n", h.node_id, std::string(archive_search::hit_badge_label(h.badge)).c_str(),
                      h.snippet.c_str());
    }
  });
  const auto start = Clock::now();
  if (modern) {
    archive_search::ModernOstSearchRequest r;
    r.options = o;
    r.events = std::move(tx);
    r.archive = access;
    r.terms = terms;
    r.all_words = all;
    r.hit_cap = cap;
    archive_search::modern_ost_search_worker(std::move(r));
  } else {
    archive_search::SearchRequest r;
    r.options = o;
    r.events = std::move(tx);
    r.archive = access;
    r.terms = terms;
    r.all_words = all;
    r.hit_cap = cap;
    r.processors = workers <= 1 ? 0u : workers;
    archive_search::run_archive_search(std::move(r));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  drain.join();
  if (!failed.empty()) return std::fprintf(stderr, "failed: %s\n", failed.c_str()), 1;
  struct stat st{};
  stat(file.c_str(), &st);
  const double mb = static_cast<double>(st.st_size) / 1048576.0;
  std::printf("seconds=%.3f mb_per_s=%.1f messages_per_s=%.0f checked=%llu hits=%llu limit=%d unread=%llu vmhwm_mb=%.1f\n",
              secs, mb / secs, static_cast<double>(fin.checked) / secs, static_cast<unsigned long long>(fin.checked),
              static_cast<unsigned long long>(fin.hits), fin.limit_reached ? 1 : 0,
              static_cast<unsigned long long>(fin.unread), vm_hwm_kb() / 1024.0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "make-store") == 0)
    return make_store(argv[2], std::atol(argv[3]), argc > 4 ? std::atol(argv[4]) : 30000);
  if (argc >= 4 && std::strcmp(argv[1], "make-text") == 0)
    return make_text(argv[2], std::atol(argv[3]), argc > 4 ? std::atol(argv[4]) : 30000);
  if (argc >= 6 && std::strcmp(argv[1], "search") == 0) return search(argc, argv);
  std::fprintf(stderr,
               "usage: archive_search_bench make-store OUT.pst MESSAGES [BODY_BYTES]\n"
               "       archive_search_bench make-text DIR MESSAGES [BODY_BYTES]\n"
               "       archive_search_bench search FILE MODE WORKERS [--cap N] [--modern] [--list] TERM...\n");
  return 2;
}
