#include "lib/platform/file_dialogs.hpp"

#include <string_view>

namespace halvoren::platform {

std::vector<std::string> zenity_filters_args(const std::string& title, const std::vector<FileFilter>& filters) {
  std::vector<std::string> args{"--file-selection", "--title=" + title};
  for (const FileFilter& filter : filters) {
    if (filter.patterns.empty()) continue;
    std::string f = "--file-filter=" + filter.name + " |";
    for (const auto& p : filter.patterns) f += " " + p;
    args.push_back(f);
  }
  return args;
}

std::vector<std::string> zenity_file_args(const std::string& title, const std::string& filter_name,
                                          const std::vector<std::string>& patterns) {
  return zenity_filters_args(title, {FileFilter{filter_name, patterns}});
}

std::vector<std::string> zenity_files_args(const std::string& title, const std::string& filter_name,
                                           const std::vector<std::string>& patterns) {
  std::vector<std::string> args = zenity_file_args(title, filter_name, patterns);
  args.insert(args.begin() + 1, {"--multiple", "--separator=\n"});
  return args;
}

std::vector<std::string> zenity_folder_args(const std::string& title) {
  return {"--file-selection", "--directory", "--title=" + title};
}

std::vector<std::string> zenity_save_args(const std::string& title, const std::string& suggested_name,
                                          const std::string& filter_name, const std::vector<std::string>& patterns) {
  std::vector<std::string> args = zenity_file_args(title, filter_name, patterns);
  args.insert(args.begin() + 1, {"--save", "--confirm-overwrite", "--filename=" + suggested_name});
  return args;
}

std::expected<std::vector<std::filesystem::path>, std::string> zenity_files_answer(const ProcessResult& r) {
  if (r.signalled) return std::unexpected("the file dialog ended by signal " + std::to_string(r.signal));
  if (r.exit_code == 1) return std::vector<std::filesystem::path>();
  if (r.exit_code != 0) {
    return std::unexpected("the file dialog failed (exit " + std::to_string(r.exit_code) + "): " + r.stderr_text);
  }
  std::vector<std::filesystem::path> paths;
  std::string_view rest = r.stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!line.empty()) paths.emplace_back(std::string(line));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return paths;
}

std::expected<std::optional<std::filesystem::path>, std::string> zenity_answer(const ProcessResult& r) {
  // The same exit codes as several files; the first line is the path.
  auto paths = zenity_files_answer(r);
  if (!paths) return std::unexpected(paths.error());
  const std::string line = r.stdout_text.substr(0, r.stdout_text.find('\n'));
  if (line.empty()) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::filesystem::path(line));
}

namespace {
std::expected<ProcessResult, std::string> run_zenity_process(const std::filesystem::path& program,
                                                             std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto r = run_process(spec);
  if (!r) return std::unexpected("the file dialog could not start: " + r.error().text);
  return *r;
}
std::expected<std::optional<std::filesystem::path>, std::string> run_zenity(const std::filesystem::path& program,
                                                                           std::vector<std::string> args) {
  auto r = run_zenity_process(program, std::move(args));
  if (!r) return std::unexpected(r.error());
  return zenity_answer(*r);
}
}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> ZenityFileDialogs::pick_file(
    const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) {
  return run_zenity(program_, zenity_file_args(title, filter_name, patterns));
}

std::expected<std::optional<std::filesystem::path>, std::string> ZenityFileDialogs::pick_file_filtered(
    const std::string& title, const std::vector<FileFilter>& filters) {
  return run_zenity(program_, zenity_filters_args(title, filters));
}

std::expected<std::vector<std::filesystem::path>, std::string> ZenityFileDialogs::pick_files(
    const std::string& title, const std::string& filter_name, const std::vector<std::string>& patterns) {
  auto r = run_zenity_process(program_, zenity_files_args(title, filter_name, patterns));
  if (!r) return std::unexpected(r.error());
  return zenity_files_answer(*r);
}

std::expected<std::optional<std::filesystem::path>, std::string> ZenityFileDialogs::pick_folder(
    const std::string& title) {
  return run_zenity(program_, zenity_folder_args(title));
}

std::expected<std::optional<std::filesystem::path>, std::string> ZenityFileDialogs::save_file(
    const std::string& title, const std::string& suggested_name, const std::string& filter_name,
    const std::vector<std::string>& patterns) {
  return run_zenity(program_, zenity_save_args(title, suggested_name, filter_name, patterns));
}

}  // namespace halvoren::platform
