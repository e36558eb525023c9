#pragma once
// Native file dialogs behind one interface. The Linux implementation runs
// /usr/bin/zenity by absolute path with an argument vector (never a shell);
// tests use FakeFileDialogs. A dialog blocks its caller until the examiner
// answers, so the window runs it on a worker thread.
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/process.hpp"

namespace halvoren::platform {

// One entry of an open dialog's filter list: its name and its patterns.
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
  bool operator==(const FileFilter&) const = default;
};

class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // A file to open; none when the examiner cancelled. The error text when
  // the dialog could not be shown.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
      const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) = 0;
  // The same with a list of filters the examiner chooses among, the first
  // one in force when the dialog opens.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_file_filtered(
      const std::string& title, const std::vector<FileFilter>& filters) = 0;
  // Several files to open, in the order the dialog gave them; empty when
  // the examiner cancelled.
  virtual std::expected<std::vector<std::filesystem::path>, std::string> pick_files(
      const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) = 0;
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) = 0;
  // A file to write, offered under `suggested_name`; none when cancelled.
  // The caller still passes the answer through the output guard.
  virtual std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& title, const std::string& suggested_name, const std::string& filter_name,
      const std::vector<std::string>& patterns) = 0;
};

inline constexpr const char* kZenityPath = "/usr/bin/zenity";

// The argument vectors zenity is given.
std::vector<std::string> zenity_file_args(const std::string& title, const std::string& filter_name,
                                          const std::vector<std::string>& patterns);
// One --file-filter argument a filter, in the list's order.
std::vector<std::string> zenity_filters_args(const std::string& title, const std::vector<FileFilter>& filters);
// Several files: one path a line (the dialog gives absolute paths).
std::vector<std::string> zenity_files_args(const std::string& title, const std::string& filter_name,
                                           const std::vector<std::string>& patterns);
std::vector<std::string> zenity_folder_args(const std::string& title);
std::vector<std::string> zenity_save_args(const std::string& title, const std::string& suggested_name,
                                          const std::string& filter_name, const std::vector<std::string>& patterns);
// The chosen path from zenity's result: exit 0 gives its first output line,
// exit 1 (cancel) gives none, anything else an error.
std::expected<std::optional<std::filesystem::path>, std::string> zenity_answer(const ProcessResult& r);
// The chosen paths from a several-files answer: every non-empty output line
// in order; cancel gives none.
std::expected<std::vector<std::filesystem::path>, std::string> zenity_files_answer(const ProcessResult& r);

class ZenityFileDialogs : public FileDialogs {
 public:
  explicit ZenityFileDialogs(std::filesystem::path program = kZenityPath) : program_(std::move(program)) {}
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
      const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) override;
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file_filtered(
      const std::string& title, const std::vector<FileFilter>& filters) override;
  std::expected<std::vector<std::filesystem::path>, std::string> pick_files(
      const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) override;
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override;
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& title, const std::string& suggested_name, const std::string& filter_name,
      const std::vector<std::string>& patterns) override;

 private:
  std::filesystem::path program_;
};

// Answers queued by a test, in order; records what was asked. The
// several-files dialog takes its answers from a queue of its own (none
// queued: cancelled).
class FakeFileDialogs : public FileDialogs {
 public:
  void push_answer(std::optional<std::filesystem::path> p) {
    std::lock_guard lk(mu_);
    answers_.push_back(std::move(p));
  }
  void push_files_answer(std::vector<std::filesystem::path> paths) {
    std::lock_guard lk(mu_);
    files_answers_.push_back(std::move(paths));
  }
  std::vector<std::string> asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file(
      const std::string& title, const std::string&, const std::vector<std::string>&) override {
    return next("file:" + title);
  }
  // Asked as "file:<title>" too; the filter lists are kept in order.
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file_filtered(
      const std::string& title, const std::vector<FileFilter>& filters) override {
    {
      std::lock_guard lk(mu_);
      filter_lists_.push_back(filters);
    }
    return next("file:" + title);
  }
  std::vector<std::vector<FileFilter>> filter_lists() const {
    std::lock_guard lk(mu_);
    return filter_lists_;
  }
  std::expected<std::vector<std::filesystem::path>, std::string> pick_files(
      const std::string& title, const std::string&, const std::vector<std::string>&) override {
    std::lock_guard lk(mu_);
    asked_.push_back("files:" + title);
    if (files_answers_.empty()) return std::vector<std::filesystem::path>();
    auto a = std::move(files_answers_.front());
    files_answers_.pop_front();
    return a;
  }
  std::expected<std::optional<std::filesystem::path>, std::string> pick_folder(const std::string& title) override {
    return next("folder:" + title);
  }
  std::expected<std::optional<std::filesystem::path>, std::string> save_file(
      const std::string& title, const std::string& suggested_name, const std::string&,
      const std::vector<std::string>&) override {
    return next("save:" + title + ":" + suggested_name);
  }

 private:
  std::optional<std::filesystem::path> next(std::string what) {
    std::lock_guard lk(mu_);
    asked_.push_back(std::move(what));
    if (answers_.empty()) return std::nullopt;
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  mutable std::mutex mu_;
  std::deque<std::optional<std::filesystem::path>> answers_;
  std::deque<std::vector<std::filesystem::path>> files_answers_;
  std::vector<std::string> asked_;
  std::vector<std::vector<FileFilter>> filter_lists_;
};

}  // namespace halvoren::platform
