/*
 * Feeds the export tests from memory. An opener shares one list of folders and copies it into a
 * new source at each call; the export then reads rows, messages and attachment blocks from that
 * source, which fails where the test data says so. Row cursors and attachment streams point into
 * the source's own data, so the source must outlive them. A driver starts the export on a job
 * board and drains its events until the job ends, and the remaining helpers read back what was
 * written.
 */
#include "src/export/tests/export_test_support.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace halvoren::exports::testing {

namespace {

evidence::EvidenceError failed(std::string text) {
  return evidence::evidence_error(evidence::EvidenceErrorKind::ReaderFailed, {{"text", std::move(text)}});
}

class FakeRows final : public evidence::SourceRows {
 public:
  FakeRows(const FakeFolder* f) : f_(f) {}
  evidence::SourceRowBatch next(std::size_t max_rows) override {
    evidence::SourceRowBatch b;
    // A folder index past the end arrives here as null and lists as an empty folder, with no error
    // text.
    if (!f_) return evidence::SourceRowBatch{.done = true};
    // A failed table is also marked done, so a caller that loops until done stops after this one
    // batch.
    if (f_->unreadable) {
      b.not_read = "the contents table did not read";
      b.done = true;
      return b;
    }
    while (pos_ < f_->messages.size() && b.rows.size() < max_rows) b.rows.push_back(f_->messages[pos_++].row);
    // The batch that takes the last row already says done: 5 messages read 2 at a time come as 2,
    // 2 and 1, with done on the third.
    b.done = pos_ >= f_->messages.size();
    // Set on the final batch alone, so a caller that adds up its batches counts these rows once.
    if (b.done) b.unreadable = f_->rows_unreadable;
    return b;
  }

 private:
  const FakeFolder* f_;
  std::size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<evidence::SourceRows> FakeSource::rows(std::size_t folder) {
  return std::make_unique<FakeRows>(folder < data_.size() ? &data_[folder] : nullptr);
}

// Searches folder by folder and returns the first match, so an id used twice hides the later
// message. The pointer leads into data_ and lives as long as the source.
const FakeMessage* FakeSource::find(std::uint64_t id) const {
  for (const auto& f : data_)
    for (const auto& m : f.messages)
      if (m.row.id == id) return &m;
  return nullptr;
}

std::expected<reading_pane::MessageSource, evidence::EvidenceError> FakeSource::open_message(std::uint64_t id) {
  const FakeMessage* m = find(id);
  // The hook runs before the failure check, so a test also sees the attempt to open a message that
  // fails. An unknown id has no hook to run.
  if (m && m->on_open) m->on_open();
  if (!m || m->fails) return std::unexpected(failed("the message node did not read"));
  reading_pane::MessageSource s = m->source;
  for (const auto& a : m->attachments) {
    reading_pane::SourceAttachment sa;
    sa.name = a.name;
    sa.size = a.data.size();
    // An attached message is listed without bytes; its content comes through open_attached_message
    // instead.
    if (!a.message) sa.data = a.data;
    s.attachments.push_back(std::move(sa));
  }
  return s;
}

std::expected<evidence::AttachmentStream, evidence::EvidenceError> FakeSource::open_attachment(std::uint64_t message,
                                                                                               std::size_t index) {
  const FakeMessage* m = find(message);
  if (!m || index >= m->attachments.size()) return std::unexpected(failed("no such attachment"));
  const FakeAttachment& a = m->attachments[index];
  if (a.fail_open) return std::unexpected(failed("the attachment node did not read"));
  evidence::AttachmentStream s;
  s.name = a.name;
  s.declared_size = a.data.size();
  s.is_message = a.message.has_value();
  // An attached message reports 5 whatever method the test set. Otherwise the test's value is
  // used, or 1 when it set none.
  s.method = a.message ? std::optional<std::int32_t>(5) : a.method.value_or(1);
  // The position and the call count are held by shared pointers, so they outlast this function and
  // copies of the callback go on from the same place.
  auto pos = std::make_shared<std::size_t>(0);
  auto calls = std::make_shared<std::size_t>(0);
  s.next = [&a, pos, calls]() -> std::expected<Bytes, evidence::EvidenceError> {
    // Calls count from 0: with fail_at_block at 2, two blocks are delivered and the third call
    // fails. The position does not move on a failure.
    if (a.fail_at_block && (*calls)++ == *a.fail_at_block) return std::unexpected(failed("a data block did not read"));
    // 10000 bytes in blocks of 4096 come as 4096, 4096 and 1808; after that n is 0 and the empty
    // block marks the end.
    const std::size_t n = std::min(a.block, a.data.size() - *pos);
    Bytes b(a.data.begin() + static_cast<std::ptrdiff_t>(*pos), a.data.begin() + static_cast<std::ptrdiff_t>(*pos + n));
    *pos += n;
    return b;
  };
  return s;
}

std::expected<reading_pane::MessageSource, evidence::EvidenceError> FakeSource::open_attached_message(
    std::uint64_t message, std::size_t index) {
  const FakeMessage* m = find(message);
  if (!m || index >= m->attachments.size() || !m->attachments[index].message)
    return std::unexpected(failed("no attached message"));
  return *m->attachments[index].message;
}

FakeMessage fake_message(std::uint64_t id, std::string subject, std::string from_address, std::int64_t received,
                         std::string body) {
  FakeMessage m;
  m.row.id = id;
  m.row.subject = subject;
  // The row and the properties below must tell the same story. With no address the row's sender is
  // empty and both sender properties stay absent, rather than being set to empty text.
  m.row.sender = from_address.empty() ? "" : "Sender " + subject;
  m.row.sender_email_address = from_address;
  m.row.display_to = "Bob";
  m.row.received = received;
  m.source.props.set_text(bodies::prop::kSubject, subject);
  if (!from_address.empty()) {
    m.source.props.set_text(bodies::prop::kSenderName, "Sender " + subject);
    m.source.props.set_text(bodies::prop::kSenderEmailAddress, from_address);
  }
  m.source.props.set_text(bodies::prop::kDisplayTo, "Bob");
  m.source.props.set_text(bodies::prop::kBody, body);
  // The row keeps a time of zero or less as given, but the message then has no delivery time
  // property at all.
  if (received > 0) m.source.props.set_time(bodies::prop::kMessageDeliveryTime, received);
  return m;
}

evidence::SourceOpener fake_opener(std::vector<FakeFolder> folders) {
  auto shared = std::make_shared<std::vector<FakeFolder>>(std::move(folders));
  return [shared]() -> std::expected<std::unique_ptr<evidence::EvidenceSource>, evidence::EvidenceError> {
    // Copies the folders, so each opened source owns its data and can be dropped without touching
    // the others.
    return std::make_unique<FakeSource>(*shared);
  };
}

ExportContext evidence_export_context(const evidence::EvidenceContext& context, const std::filesystem::path& path) {
  ExportContext ctx;
  ctx.opener = context.source_opener();
  ctx.generation = context.generation();
  ctx.evidence_path = path;
  ctx.session_id = "0123456789abcdef";
  ctx.under_examination.evidence_file = path;
  return ctx;
}

ExportJob every_folder_job(const evidence::EvidenceSource& source) {
  ExportJob job;
  // A folder's key is its position in folders(), the same index that rows() takes.
  for (std::size_t i = 0; i < source.folders().size(); ++i) job.folder_keys.push_back(i);
  job.uncounted_count = job.folder_keys.size();
  return job;
}

JobRun run_on_board(ExportContext context, ExportJob job,
                    std::function<void(const ExportProgress&, platform::CancelFlag&)> on_progress) {
  // Declared before the job handle, so the board is destroyed after it.
  shell::JobBoard board;
  // The generation is read here because the context is moved away on the next line.
  shell::JobPlace place{&board, context.generation, "export"};
  auto j = start_folder_export(place, std::move(context), std::move(job));
  JobRun run;
  for (;;) {
    auto r = j.events.try_recv();
    // A channel that closes without a final event leaves run.done as it was default-constructed.
    if (r.closed()) break;
    if (!r.has_value()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (auto* failed = std::get_if<platform::JobFailed>(&*r.value)) {
      run.done.status_line = uicore::LocalText("job failed: " + failed->text);
      break;
    }
    auto& e = std::get<ExportEvent>(*r.value);
    if (auto* p = std::get_if<ExportProgress>(&e)) {
      run.progress.push_back(*p);
      // Runs on the test's own thread between two events, so a test can cancel the job at a
      // progress step of its choice.
      if (on_progress) on_progress(*p, j.cancel);
    } else {
      run.done = std::get<ExportDone>(std::move(e));
      break;
    }
  }
  // The last event can arrive before the worker has finished, so the board gets up to 60 seconds
  // to wind down before it is destroyed.
  board.wait_all(std::chrono::milliseconds(60000));
  return run;
}

std::string slurp(const std::filesystem::path& p) {
  // Binary mode keeps CRLF as written, which the byte comparisons need. A file that does not open
  // reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const std::string& t) {
  std::vector<std::string> out;
  std::istringstream in(t);
  // Splits at LF alone, so a CR stays at the end of its line, and a final line break adds no empty
  // line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

evidence::SourceOpener counting_opener(evidence::SourceOpener opener, std::shared_ptr<std::atomic<int>> opened) {
  return [opener = std::move(opener), opened = std::move(opened)] {
    // Counted before the call, so an open that fails counts too.
    ++*opened;
    return opener();
  };
}

ExportReportDetails helper_test_details() {
  ExportReportDetails details;
  details.source_path = "/cases/a.pst";
  details.session_id = "0123456789abcdef";
  details.folders = "Inbox";
  return details;
}

std::vector<std::string> integrity_rows(const std::string& report) {
  std::vector<std::string> out;
  // In "[    1] " the bracket closes at position 6, after an index padded to five columns. A
  // six-digit index moves it to 7, and such a row is not picked.
  for (const std::string& line : lines_of(report))
    if (line.starts_with("[") && line.find("] ") == 6) out.push_back(line);
  return out;
}

std::optional<platform::ProcessResult> run_python(const std::string& script, const std::vector<std::string>& args) {
  auto tool = platform::system_tool_path("python3");
  if (!tool) return std::nullopt;
  // With -c, Python puts "-c" in sys.argv[0], so the script finds the first of args at
  // sys.argv[1].
  std::vector<std::string> a = {"-c", script};
  a.insert(a.end(), args.begin(), args.end());
  auto r = platform::run_process({*tool, a, std::nullopt, true, true, std::chrono::milliseconds(120000), {}, {}});
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace halvoren::exports::testing
