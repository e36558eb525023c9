#pragma once
// What the program's window tests of a sample PST message compare against:
// pypff's reading of its transport headers.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/platform/process.hpp"

namespace halvoren::main::testing {

// The stored transport headers of the first message with this subject, as
// pypff reads them, with the folder it is in and Python's email reading of
// the block: its Received count, and each Received field's first from and by
// words outside comments (RFC 5322 comments nest; a quoted pair escapes),
// oldest first.
inline std::optional<nlohmann::json> pypff_headers(const std::filesystem::path& pst, const std::string& subject) {
  static const char* kScript = R"PY(
import sys, json, pypff, email
f = pypff.file(); f.open(sys.argv[1])
def walk(folder):
    for i in range(folder.number_of_sub_messages):
        m = folder.get_sub_message(i)
        if m.subject == sys.argv[2] and m.transport_headers:
            return folder.name, m.transport_headers
    for i in range(folder.number_of_sub_folders):
        r = walk(folder.get_sub_folder(i))
        if r: return r
    return None
folder, h = walk(f.get_root_folder())
parsed = email.message_from_string(h)
def outside_comments(s):
    out, depth, i = [], 0, 0
    while i < len(s):
        c = s[i]
        if c == '\\': i += 2; continue
        if c == '(': depth += 1
        elif c == ')' and depth: depth -= 1
        elif depth == 0: out.append(c)
        i += 1
    return ''.join(out)
hops = []
for v in reversed(parsed.get_all("Received") or []):
    words = outside_comments(' '.join(str(v).split())).rsplit(';', 1)[0].split()
    clause = {}
    for k, w in zip(words, words[1:]):
        if k.lower() in ('from', 'by') and k.lower() not in clause: clause[k.lower()] = w
    hops.append([clause.get('from', ''), clause.get('by', '')])
print(json.dumps({"folder": folder, "headers": h, "received": len(parsed.get_all("Received") or []), "hops": hops}))
)PY";
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/python3";
  if (!std::filesystem::exists(spec.program)) return std::nullopt;
  spec.args = {"-c", kScript, pst.string(), subject};
  spec.timeout = std::chrono::milliseconds(60000);
  auto run = platform::run_process(spec);
  if (!run || !run->success()) return std::nullopt;
  return nlohmann::json::parse(run->stdout_text);
}

}  // namespace halvoren::main::testing
