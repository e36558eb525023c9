#pragma once
// CSV files read back by Python's csv module: no cell may hold a C0 byte or
// DEL, every record is one line of the header's width, and the cell that
// held kCsvControls reads kCsvControlsShown (TAB a space, each line break
// one U+2424, the other control bytes their pictures). Shared by the tests
// of every CSV writer, each in the folder of the code that writes it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/testing/python_peer.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::testing {

using namespace std::string_literals;

inline const std::string kCsvControls = "a\0b\tc\rd\ne\r\nf\x7fg"s;
inline const std::string kCsvControlsShown = "a\u2400b c\u2424d\u2424e\u2424f\u2421g";

struct CsvWriterCase {
  const char* name;
  std::function<std::string()> write;  // the CSV text, with kCsvControls in a cell
};

// Lines starting with "#" (a companion's preamble) are not records.
inline void expect_csv_read_back_clean(const std::vector<CsvWriterCase>& writers) {
  TempDir tmp;
  std::vector<std::string> files;
  for (const auto& w : writers) {
    const auto path = tmp.path() / (std::string(w.name) + ".csv");
    std::ofstream(path, std::ios::binary) << w.write();
    files.push_back(path.string());
  }
  const char* script = R"PY(
import csv, json, sys
out = []
for name in sys.argv[1:]:
    rows = list(csv.reader(l for l in open(name, newline='', encoding='utf-8') if not l.startswith('#')))
    cells = [c for r in rows for c in r]
    out.append({"rows": len(rows), "widths": sorted({len(r) for r in rows}),
                "bad": [c for c in cells if any(ord(ch) < 0x20 or ord(ch) == 0x7f for ch in c)],
                "cells": cells})
print(json.dumps(out))
)PY";
  auto peer = python_json(script, files);
  if (!peer) GTEST_SKIP() << "python3 missing: the CSV files are not read back";
  ASSERT_EQ(peer->size(), writers.size());
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const auto& got = (*peer)[i];
    SCOPED_TRACE(writers[i].name);
    EXPECT_TRUE(got["bad"].empty()) << got["bad"].dump();
    EXPECT_GE(got["rows"].get<int>(), 2);  // the header and the row
    EXPECT_EQ(got["widths"].size(), 1u) << "every record one line of the header's width: " << got["widths"].dump();
    bool shown = false;
    for (const auto& c : got["cells"]) shown = shown || c.get<std::string>() == kCsvControlsShown;
    EXPECT_TRUE(shown) << "no cell reads " << kCsvControlsShown << ": " << got["cells"].dump();
  }
}

}  // namespace halvoren::testing
