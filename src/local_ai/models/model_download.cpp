/*
 * Downloads model files with an external curl process, checks them and puts them in place, one row
 * after another. Each transfer goes to a part file beside the target; its size is compared first,
 * then its SHA-256 if the row pins one, and only then is it renamed or unpacked. Failures travel
 * as a kind with a text, which a separate function turns into the message for the user. During a
 * run a second thread polls the part file's size and sends progress, and it is joined before the
 * next row starts or the end is reported.
 */
#include "src/local_ai/models/model_download.hpp"

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/child_process.hpp"
#include "lib/platform/curl_request.hpp"
#include "lib/platform/folders.hpp"
#include "lib/platform/utf.hpp"
#include "src/attachments/safe_untar.hpp"

namespace halvoren::local_ai {

namespace fs = std::filesystem;

namespace {

// Returns the unexpected wrapper itself, so `return error(...)` works in functions whose expected
// types differ.
std::unexpected<ModelDownloadError> error(ModelDownloadErrorKind kind, std::string text = {}) {
  return std::unexpected(ModelDownloadError{kind, std::move(text)});
}

std::string first_two_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Stops early when the text runs out, so "a\n" gives "a" without a dangling separator, and
  // "a\r\nb\nc" gives "a / b".
  for (int n = 0; n < 2 && start < text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (n > 0) out += " / ";
    out += line;
    start = end + 1;
  }
  return out;
}

// Compares hex digests without regard to case, as a pinned value may be written in either. The
// casts matter: std::tolower is undefined for negative char values.
bool same_digest(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A verified archive row: its bytes unpacked below the model folder, the
// part deleted, and the file the row names required.
std::expected<std::string, ModelDownloadError> unpack_model_archive(const ModelFile& file, const fs::path& part,
                                                                    const fs::path& folder, const std::string& digest) {
  std::ifstream in(part, std::ios::binary);
  // The whole archive is held in memory while it is unpacked. The caller must have checked its
  // size and digest, and `file.archive` must be set.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Catches a part that could not be opened. This return comes before the removal below, so the
  // part stays.
  if (!in.eof() && in.fail()) return error(ModelDownloadErrorKind::WriteFailed, "could not read " + part.string());
  in.close();
  auto written = attachments::unpack_tar_safely(bytes, folder, file.archive->strip);
  std::error_code ec;
  // The part goes either way: a refused archive is never kept to be used.
  fs::remove(part, ec);
  if (!written) {
    using K = attachments::UntarError::Kind;
    const attachments::UntarError& e = written.error();
    const char* prefix = e.kind == K::NotGzip   ? "archive is not readable gzip: {}"
                         : e.kind == K::Malformed ? "malformed archive: {}"
                         : e.kind == K::Unsafe    ? "refused unsafe archive entry: {}"
                                                  : "writing the archive out: {}";
    // The prefix is chosen at run time, so fmt can't check it at compile time and needs
    // fmt::runtime.
    return error(ModelDownloadErrorKind::UnpackFailed, fmt::format(fmt::runtime(prefix), e.message));
  }
  if (!fs::is_regular_file(folder / file.archive->expected, ec))
    return error(ModelDownloadErrorKind::UnpackFailed,
                 fmt::format("{} unpacked {} files but not {}", file.file_name, written->size(), file.archive->expected));
  return digest;
}

}  // namespace

std::string download_error_message(const ModelDownloadError& e) {
  switch (e.kind) {
    case ModelDownloadErrorKind::NoDownloader:
      return fmt::format(
          "no system downloader found ({}). The model can still be installed by hand - see the offline instructions - "
          "and NOTHING was fetched.",
          e.text);
    case ModelDownloadErrorKind::EvidenceOpen:
      return "an evidence file is open. Models are downloaded as a SETUP step only, with no evidence loaded, so that "
             "no network activity can ever coincide with examining a case. Close the archive and try again.";
    case ModelDownloadErrorKind::WriteFailed: return fmt::format("could not write the model file: {}", e.text);
    case ModelDownloadErrorKind::Incomplete: return fmt::format("the download did not complete: {}", e.text);
    case ModelDownloadErrorKind::NotExpected:
      return fmt::format(
          "the downloaded file is NOT what was expected ({}). It has been deleted rather than installed - a model that "
          "is not the one we published must never be used to produce evidence.",
          e.text);
    case ModelDownloadErrorKind::Cancelled:
      return "cancelled. Partial files are kept, so starting again resumes rather than restarting.";
    case ModelDownloadErrorKind::NoModelHost: return "No model host is set, so nothing can be downloaded.";
    // The text is already a complete message here, built where the unpacking failed.
    case ModelDownloadErrorKind::UnpackFailed: return e.text;
  }
  return e.text;
}

std::string host_name(std::string_view url) {
  if (auto at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  // The path is cut off before the '@' is looked for, so an '@' in the path is not taken for the
  // end of a user name. A port stays: "u@h:8443/engine" gives "h:8443".
  url = url.substr(0, url.find('/'));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// Gives 0 when there is no part file or its size can't be read, so it can be polled before curl
// has created the file and after the part has been renamed or removed.
std::uint64_t part_file_size(const ModelFile& file) {
  auto p = model_file_path(file);
  if (!p) return 0;
  fs::path part = *p;
  // `+=` appends to the file name itself, whereas `/=` would add a path component.
  part += ".part";
  std::error_code ec;
  const auto s = fs::file_size(part, ec);
  return ec ? 0 : s;
}

// The setup, the curl program and the target folder are checked before any process starts. A part
// survives cancellation and a failed transfer, so the next call can resume it; a wrong size or
// digest deletes it.
std::expected<std::string, ModelDownloadError> download_model_file(const ModelFile& file, const DownloadSetup& setup,
                                                                   const platform::CancelFlag& cancel) {
  if (setup.base_url.empty()) return error(ModelDownloadErrorKind::NoModelHost);
  std::error_code ec;
  if (!fs::is_regular_file(setup.curl, ec))
    return error(ModelDownloadErrorKind::NoDownloader, platform::sanitize_utf8(setup.curl.string()));
  auto target = model_file_path(file);
  if (!target) return error(ModelDownloadErrorKind::WriteFailed, "no per-user data directory");
  if (!target->has_parent_path()) return error(ModelDownloadErrorKind::WriteFailed, "bad install path");
  if (auto made = platform::ensure_private_dir(target->parent_path()); !made)
    return error(ModelDownloadErrorKind::WriteFailed, made.error());
  fs::path part = *target;
  part += ".part";
  std::string url = setup.base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/" + file.file_name;
  std::vector<std::string> args = platform::curl_leading_args(url, setup.ca_file);
  // "-C -" makes curl continue from the part's present length. "--fail" turns an HTTP error into a
  // failing exit instead of saving the error page as the model. The speed options end a transfer
  // that stays below 1024 bytes a second for 30 seconds. "-o" must stay last, because the part's
  // path is added right after it.
  for (const char* a : {"--fail", "--location", "--tlsv1.2", "-C", "-", "--connect-timeout", "30", "--speed-limit", "1024",
                        "--speed-time", "30", "--retry", "3", "--retry-delay", "5", "--silent", "--show-error", "-o"})
    args.emplace_back(a);
  args.push_back(part.string());
  args.push_back(url);
  auto child = platform::ChildProcess::start(setup.curl, args);
  if (!child) return error(ModelDownloadErrorKind::Incomplete, "could not start the downloader: " + child.error().text);
  const auto r = child->wait(&cancel, std::nullopt);
  if (r.end == platform::ChildProcess::End::Cancelled) return error(ModelDownloadErrorKind::Cancelled);
  if (r.signalled || r.exit_code != 0) {
    const std::string detail = first_two_lines(platform::sanitize_utf8(r.stderr_text));
    // 28 is curl's exit code for a timeout, which the speed limit also produces.
    if (!r.signalled && r.exit_code == 28) {
      std::string t = fmt::format(
          "the connection stalled - no data arrived for 30 seconds. What downloaded so far is kept, so Download and "
          "install will resume from there. If it stalls again, check whether a firewall, proxy or VPN on this machine "
          "is blocking {}.",
          host_name(setup.base_url));
      if (!detail.empty()) t += "  (" + detail + ")";
      return error(ModelDownloadErrorKind::Incomplete, t);
    }
    // Death by a signal shows as a negative number: signal 9 reads "exit -9".
    return error(ModelDownloadErrorKind::Incomplete,
                 fmt::format("exit {}: {}", r.signalled ? -r.signal : r.exit_code, detail));
  }
  const auto size = fs::file_size(part, ec);
  if (ec) return error(ModelDownloadErrorKind::WriteFailed, ec.message());
  // A clean exit from curl is not enough. The part is deleted because a later call would otherwise
  // resume from the wrong bytes. The size also comes first because it is far cheaper than hashing
  // a large file.
  if (size != file.size_bytes) {
    fs::remove(part, ec);
    return error(ModelDownloadErrorKind::NotExpected,
                 fmt::format("expected {} bytes, received {}", file.size_bytes, size));
  }
  auto digest = integrity::sha256_file_hex(part);
  if (!digest) return error(ModelDownloadErrorKind::WriteFailed, digest.error().message());
  // A row without a pinned digest is accepted on its size alone; its digest is still computed and
  // returned.
  if (file.sha256 && !same_digest(*digest, *file.sha256)) {
    fs::remove(part, ec);
    return error(ModelDownloadErrorKind::NotExpected,
                 fmt::format("SHA-256 {} does not match the published {}", *digest, *file.sha256));
  }
  if (file.archive) return unpack_model_archive(file, part, target->parent_path(), *digest);
  // The part lies in the same folder as the target, so the rename copies no data and the final
  // name appears only with a complete, checked file.
  fs::rename(part, *target, ec);
  if (ec) return error(ModelDownloadErrorKind::WriteFailed, ec.message());
  record_sha256(*target, *digest);
  return *digest;
}

std::uint64_t StallCounter::seconds_after(std::uint64_t size) {
  // `previous` starts at the largest 64-bit value, so the first poll of a real size counts as a
  // change. Four polls that all read 500 leave `polls` at 3, which is 1200 ms and returns 1.
  polls = size == previous ? polls + 1 : 0;
  previous = size;
  // The 400 must match the watcher's wait below. Multiplying before dividing keeps the fractions:
  // two unchanged polls are 800 ms, still 0 seconds, and a third makes 1.
  return polls * 400 / 1000;
}

// `send` is called on the watcher's thread as well as on the caller's, though never on both at
// once. The first error ends the run, and rows finished before it stay installed. An empty list
// sends just the successful end.
void provision_models(const std::vector<ModelFile>& files, const DownloadSetup& setup,
                      const platform::CancelFlag& cancel, const std::function<void(ProvisionEvent)>& send) {
  std::uint64_t total = 0, done = 0;
  for (const auto& f : files) total += f.size_bytes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (cancel.cancelled()) {
      send(ProvisionFinished{ModelDownloadError{ModelDownloadErrorKind::Cancelled, {}}});
      return;
    }
    // The watcher: the part file's size every 400 ms until the row ends.
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    // The lambda refers to locals of this loop pass, so the thread must be joined before the pass
    // ends. `done` is copied, giving the watcher a fixed base for the row.
    std::thread watcher([&, i, done] {
      StallCounter stall;
      // The lock is held except while waiting, so `stop` can't be set between the check and the
      // wait and its notification can't be missed. A slow `send` therefore also delays the end of
      // the row.
      std::unique_lock lk(mu);
      while (!stop) {
        const std::uint64_t size = part_file_size(files[i]);
        send(ProvisionProgress{files[i].file_name, done + size, total, i, files.size(), stall.seconds_after(size)});
        // The predicate ends the wait as soon as `stop` is set, and keeps a spurious wakeup from
        // shortening the interval the stall count relies on.
        cv.wait_for(lk, std::chrono::milliseconds(400), [&] { return stop; });
      }
    });
    auto r = download_model_file(files[i], setup, cancel);
    {
      // The inner block releases the lock before the join. Joining with it held would deadlock,
      // since the watcher needs the mutex to leave its wait.
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    // Joined before the result is looked at, so no progress event can arrive after
    // ProvisionFinished.
    watcher.join();
    if (!r) {
      send(ProvisionFinished{r.error()});
      return;
    }
    // Adds the row's listed size, in step with `total`. With rows of 100 and 300 bytes, the second
    // starts at 100 of 400 plus whatever its part already holds.
    done += files[i].size_bytes;
  }
  send(ProvisionFinished{});
}

}  // namespace halvoren::local_ai
