/*
 * Runs two external PST readers, pffexport and readpst, and turns the files they write into a
 * temporary directory into maps from folder path to messages. The first gives subjects, header
 * lines, recipients and attachment hashes, the second subjects only. expected_copy rewrites a tree
 * of the first kind by the removal rows, so it can be compared with one read from the copy. Each
 * list is sorted before it is handed out, because directory iteration has no fixed order. csv_rows
 * splits ledger text back into cells.
 */
#include "src/cleaned_copy/tests/read_back.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "lib/platform/process.hpp"
#include "lib/testing/testing.hpp"

namespace halvoren::cleaned_copy::test {

namespace fs = std::filesystem;

namespace {

// Takes the first line that starts with the key and a colon. A missing file, a missing key and a
// blank value all give an empty string, so callers can't tell them apart.
std::string header_value(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      // For a value of blanks only, find_first_not_of gives npos and the erase empties the string.
      v.erase(0, v.find_first_not_of("\t "));
      return v;
    }
  }
  return {};
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of OutlookHeaders.txt that a copy keeps as they are (the PST
// writer stores the delivery time as the submit time too, so that one is
// not among them).
std::string record_lines(const fs::path& file) {
  // Every key gets a line even when the file lacks it, so records of different messages line up.
  std::string out;
  for (const char* key : {"Delivery time", "Creation time", "Modification time", "Flags",
                          "Importance", "Sensitivity"})
    out += std::string(key) + ": " + header_value(file, key) + "\n";
  return out;
}

bool run(const std::string& program, std::vector<std::string> args, const fs::path& dir) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.working_dir = dir;
  spec.timeout = std::chrono::minutes(5);
  auto r = platform::run_process(spec);
  return r && r->success();
}

// Attachments/N_name, by N.
std::vector<std::pair<std::string, std::string>> attachments_in(const fs::path& dir) {
  // N is kept as a number so that 10 sorts after 2; as text, "10_" would come before "2_".
  std::vector<std::pair<int, std::pair<std::string, std::string>>> found;
  if (!fs::is_directory(dir)) return {};
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    const std::size_t us = f.find('_');
    if (us == std::string::npos || !e.is_regular_file()) continue;
    // Only the first underscore splits: "3_my_file.txt" gives 3 and "my_file.txt". stoi throws
    // when no number leads the name.
    found.push_back({std::stoi(f.substr(0, us)), {f.substr(us + 1), halvoren::testing::sha256_hex_of_file(e.path())}});
  }
  std::sort(found.begin(), found.end());
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const PeerMessage& m) {
  out << "\n{subject: " << m.subject << "\n" << m.record << m.recipients;
  for (const auto& [name, sha] : m.attachments) out << "attachment: " << name << " " << sha << "\n";
  return out << "}";
}

bool pffexport_tree(const fs::path& pst, PeerTree& out) {
  if (!fs::exists("/usr/bin/pffexport")) return false;
  halvoren::testing::TempDir tmp;
  if (!run("/usr/bin/pffexport", {"-q", "-m", "all", "-t", (tmp / "x").string(), pst.string()}, tmp.path()))
    return false;
  const fs::path top = tmp / "x.export" / "Top of Outlook data file";
  fs::path root = fs::exists(top) ? top : tmp / "x.export" / "Top of Personal Folders";
  // The iterator is explicit because disable_recursion_pending below has to be called on it.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind("Message", 0) != 0 || !fs::exists(it->path() / "OutlookHeaders.txt")) {
      if (name != "Attachments" && name.rfind("Message", 0) != 0)
        out[fs::relative(it->path(), root).string()];  // the folder, even when empty
      continue;
    }
    // Without this, the walk would enter the message's own directory and list messages nested in
    // it as folder content.
    it.disable_recursion_pending();
    PeerMessage m;
    m.subject = header_value(it->path() / "OutlookHeaders.txt", "Subject");
    m.record = record_lines(it->path() / "OutlookHeaders.txt");
    m.recipients = text_of(it->path() / "Recipients.txt");
    m.attachments = attachments_in(it->path() / "Attachments");
    // A message directly under the root gets the key ".", a case expected_copy handles.
    out[fs::relative(it->path().parent_path(), root).string()].push_back(std::move(m));
  }
  for (auto& [_, v] : out) std::sort(v.begin(), v.end());
  return true;
}

bool readpst_tree(const fs::path& pst, std::map<std::string, std::vector<std::string>>& out) {
  if (!fs::exists("/usr/bin/readpst")) return false;
  halvoren::testing::TempDir tmp;
  if (!run("/usr/bin/readpst", {"-q", "-D", "-e", "-j", "0", "-o", tmp.path().string(), pst.string()}, tmp.path()))
    return false;
  // One folder holds the store: its name is the store's display name.
  for (const auto& store : fs::directory_iterator(tmp.path())) {
    if (!store.is_directory()) continue;
    // Unlike in pffexport_tree, a folder without .eml files gets no entry here.
    for (const auto& e : fs::recursive_directory_iterator(store.path())) {
      if (!e.is_regular_file() || e.path().extension() != ".eml") continue;
      out[fs::relative(e.path().parent_path(), store.path()).string()].push_back(header_value(e.path(), "Subject"));
    }
  }
  for (auto& [_, v] : out) std::sort(v.begin(), v.end());
  return true;
}

PeerTree expected_copy(const PeerTree& source, const std::vector<RemovalRow>& removals, const std::string& top) {
  PeerTree out;
  for (const auto& [folder, messages] : source) {
    const std::string path = folder == "." ? folder : folder;
    // With top "Copy", "." becomes "Copy" and "Inbox" becomes "Copy/Inbox"; with an empty top the
    // paths stay as they are.
    auto& into = out[top.empty() ? path : path == "." ? top : top + "/" + path];
    for (PeerMessage m : messages) {
      for (auto& [name, sha] : m.attachments) {
        // The label is built from the source folder, without top: folder "Inbox" and subject
        // "Hello" match "Inbox / Hello".
        const bool removed = std::any_of(removals.begin(), removals.end(), [&](const RemovalRow& r) {
          return r.sha256 == sha && std::string(file_name_part(r.filename)) == name &&
                 r.message_label == folder + " / " + m.subject;
        });
        if (removed) {
          name += ".REMOVED.txt";
          sha.clear();  // the notice's bytes carry the time of the copy
        }
      }
      into.push_back(std::move(m));
    }
    // Attachments take part in the message order, so a changed name or hash can move a message
    // among those with the same subject.
    std::sort(into.begin(), into.end());
  }
  if (!top.empty()) out[top];
  return out;
}

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted cell stands for one quote, and the extra increment skips
      // its second half.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += '"', ++i;
      else if (c == '"') quoted = false;
      else cell += c;
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
    } else if (c == '\n') {
      row.push_back(std::move(cell));
      cell.clear();
      // Only a newline outside quotes ends a row, so "a,b\n" gives one row and no empty one after
      // it.
      rows.push_back(std::move(row));
      row.clear();
    } else {
      cell += c;
    }
  }
  (void)any;
  return rows;
}

}  // namespace halvoren::cleaned_copy::test
