#include "src/export/pst_export.hpp"

#include <malloc.h>

#include <chrono>
#include <deque>
#include <memory>

#include <fmt/format.h>

#include "lib/integrity/hashing.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/text_util.hpp"
#include "lib/uicore/utc_text.hpp"
#include "pst/ndb/pst_file.hpp"
#include "pst/writer/image.hpp"
#include "src/export/message_file.hpp"
#include "src/export/message_stream.hpp"
#include "src/evidence/attachment/attachment_content.hpp"
#include "src/export/ordered_helpers.hpp"

namespace halvoren::exports {

namespace fs = std::filesystem;

namespace {

std::string trim(std::string_view s) {
  const auto t = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && t(s.front())) s.remove_prefix(1);
  while (!s.empty() && t(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string quoted_debug(std::string_view s) {
  std::string o = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      o += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
      continue;
    }
    o += c;
  }
  return o + "\"";
}

constexpr std::string_view kNotStoredAsBytes = "[attachment content not stored as bytes]";

// The canonical EML of a message hashed from the blocks the PST writer
// reads: each streamed attachment's blocks pass through here on their way
// into the file; an attached message (which the writer takes as a record)
// is hashed as its .eml part when its turn comes.
class EmlTee {
 public:
  EmlTee(StreamedMessage& m) : m_(m), w_([this](std::string_view p) {
    hash_.update(p);
    return std::expected<void, std::string>{};
  }) {
    (void)w_.head(bodies::message_fields(m.message, {}), !m.attachments.empty());
  }
  writer::ByteSource source_for(std::size_t i) {
    return [this, i]() -> writer::IoResult<writer::Bytes> {
      if (!started_ || current_ != i) {
        reach(i);
        (void)w_.begin_attachment(m_.attachments[i].file_name);
        started_ = true;
        current_ = i;
      }
      auto block = m_.attachments[i].next();
      if (!block) {
        error_ = block.error();
        return std::unexpected(ndb::IoError(ndb::IoErrorKind::InvalidData, attachments_not_read(block.error())));
      }
      if (block->empty()) {
        (void)w_.end_attachment();
        started_ = false;
        next_ = i + 1;
      } else {
        (void)w_.bytes(*block);
      }
      return std::move(*block);
    };
  }
  // The hash, once every attachment has passed.
  std::optional<std::string> finish() {
    if (error_) return std::nullopt;
    reach(m_.attachments.size());
    if (error_) return std::nullopt;
    (void)w_.finish();
    return hash_.finish_hex();
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  // Attachments before `i` that the writer did not read (attached messages).
  void reach(std::size_t i) {
    while (next_ < i) {
      const std::size_t k = next_++;
      (void)w_.begin_attachment(m_.attachments[k].file_name);
      for (;;) {
        auto b = m_.attachments[k].next();
        if (!b) {
          error_ = b.error();
          return;
        }
        if (b->empty()) break;
        (void)w_.bytes(*b);
      }
      (void)w_.end_attachment();
    }
  }
  StreamedMessage& m_;
  integrity::Sha256 hash_;
  bodies::EmlStreamWriter w_;
  std::size_t next_ = 0, current_ = 0;
  bool started_ = false;
  std::optional<std::string> error_;
};

// The writer's record of the message attached at `path` below row `id`:
// its own attachments streamed from the evidence as the writer reads them
// (none held whole), an attached message of its own embedded again down to
// the writer's depth limit (below it, and for content with no bytes, the
// fixed text the canonical EML carries). An attachment that does not open
// or was not read fails the record.
std::expected<writer::MessageSpec, std::string> attached_message_spec(evidence::EvidenceSource& source, std::uint64_t id,
                                                                      const std::vector<std::size_t>& path) {
  auto s = source.open_nested_message_listing(id, path);
  if (!s) return std::unexpected(evidence::evidence_error_text(s.error()));
  writer::MessageSpec spec = message_spec_of(bodies::gather_export_message(s->props), *s);
  const auto fixed_text = [] { return writer::Bytes(kNotStoredAsBytes.begin(), kNotStoredAsBytes.end()); };
  for (std::size_t i = 0; i < s->attachments.size(); ++i) {
    const reading_pane::SourceAttachment& a = s->attachments[i];
    if (a.not_read) return std::unexpected(*a.not_read);
    writer::AttachmentSpec as;
    as.file_name = a.name;
    if (a.data) {  // a reader that holds the bytes anyway
      as.data = *a.data;
      spec.attachments.push_back(std::move(as));
      continue;
    }
    std::vector<std::size_t> at = path;
    at.push_back(i);
    auto stream = source.open_nested_attachment(id, at);
    if (!stream) return std::unexpected(evidence::evidence_error_text(stream.error()));
    if (stream->is_message && path.size() < static_cast<std::size_t>(writer::kMaxEmbeddedDepth)) {
      auto inner = attached_message_spec(source, id, at);
      if (!inner) return std::unexpected(inner.error());
      as.message = std::make_shared<writer::MessageSpec>(std::move(*inner));
      as.file_name.clear();
    } else if (stream->is_message || attachments_feature::method_holds_no_bytes(stream->method)) {
      as.data = fixed_text();
    } else {
      as.source = [next = std::move(stream->next)]() -> writer::IoResult<writer::Bytes> {
        auto block = next();
        if (!block)
          return std::unexpected(ndb::IoError(ndb::IoErrorKind::InvalidData,
                                              attachments_not_read(evidence::evidence_error_text(block.error()))));
        return std::move(*block);
      };
    }
    spec.attachments.push_back(std::move(as));
  }
  return spec;
}

// A message made ready for the writer on a helper: its record with every
// attachment's bytes read (replayed to the writer in the blocks they came
// in, so the file is the same as when the writer reads the evidence) and
// its hash taken as they were read. Not ready: the writer makes it itself
// (it did not open or read whole, or it holds more than a helper keeps).
struct PreparedMessage {
  bool ready = false;
  std::size_t held = 0;  // bytes reserved from the helpers' budget for it (released by the writer)
  writer::MessageSpec spec;
  std::optional<writer::PrebuiltContext> context;  // the record's property context, built here too
  std::string hash, date_utc, from_address, subject;
};

// A message prepared ahead holds at most this many attachment bytes, and
// all of them (after the one the writer waits for) at most the budget.
constexpr std::uint64_t kPreparedMessageCap = 32u << 20;
constexpr std::size_t kPreparedMessagesBudget = 64u << 20;

writer::ByteSource replay(std::shared_ptr<std::deque<writer::Bytes>> blocks) {
  return [blocks]() -> writer::IoResult<writer::Bytes> {
    if (blocks->empty()) return writer::Bytes{};
    writer::Bytes b = std::move(blocks->front());
    blocks->pop_front();
    return b;
  };
}

// Every block of `source` read into memory; false when it fails or passes
// the cap.
using Reserve = OrderedHelpers<PreparedMessage>::Reserve;
// Bytes are reserved from the budget this many at a time.
constexpr std::size_t kReserveStep = 1u << 20;
bool read_blocks(const writer::ByteSource& source, std::deque<writer::Bytes>& into, std::size_t& held,
                 std::size_t& reserved, const Reserve& reserve) {
  for (;;) {
    auto b = source();
    if (!b) return false;
    if (b->empty()) return true;
    if (held + b->size() > kPreparedMessageCap) return false;
    while (held + b->size() > reserved) {
      if (!reserve(kReserveStep)) return false;
      reserved += kReserveStep;
    }
    held += b->size();
    into.push_back(std::move(*b));
  }
}

// An attached message's record with its streamed attachments read.
bool hold_attached(writer::MessageSpec& spec, std::size_t& held, std::size_t& reserved, const Reserve& reserve) {
  for (writer::AttachmentSpec& a : spec.attachments) {
    if (a.message) {
      auto inner = std::make_shared<writer::MessageSpec>(*a.message);
      if (!hold_attached(*inner, held, reserved, reserve)) return false;
      a.message = std::move(inner);
    } else if (a.source) {
      auto blocks = std::make_shared<std::deque<writer::Bytes>>();
      if (!read_blocks(a.source, *blocks, held, reserved, reserve)) return false;
      a.source = replay(std::move(blocks));
    }
  }
  return true;
}

// Whatever it returns, `p.held` is what it reserved.
// `nid`: the node id the message is expected to get, for its property
// context built here too (none: the writer builds it).
PreparedMessage prepare_message(evidence::EvidenceSource& source, const evidence::SourceRow& row,
                                const Reserve& reserve, std::optional<std::uint32_t> nid) {
  PreparedMessage p;
  auto msg = open_streamed_message(source, row.id);
  if (!msg) return p;
  p.spec = message_spec_of(msg->message, msg->source);
  EmlTee tee(*msg);
  std::size_t held = 0;
  std::size_t& reserved = p.held;  // what was taken from the budget, released by the writer
  std::vector<std::uint64_t> streamed(msg->attachments.size(), 0);
  for (std::size_t i = 0; i < msg->attachments.size(); ++i) {
    writer::AttachmentSpec a;
    a.file_name = msg->attachments[i].file_name;
    if (msg->embedded[i]) {
      auto inner = attached_message_spec(source, row.id, {i});
      if (!inner || !hold_attached(*inner, held, reserved, reserve)) return p;
      a.message = std::make_shared<writer::MessageSpec>(std::move(*inner));
      a.file_name.clear();
    } else {
      auto blocks = std::make_shared<std::deque<writer::Bytes>>();
      const std::size_t before = held;
      if (!read_blocks(tee.source_for(i), *blocks, held, reserved, reserve)) return p;
      streamed[i] = held - before;
      a.source = replay(std::move(blocks));
    }
    p.spec.attachments.push_back(std::move(a));
  }
  auto hash = tee.finish();
  if (!hash) return p;
  // The writer's own work on the record, done here: it takes this when the
  // message gets the id expected (the writer builds it itself otherwise).
  if (nid)
    if (auto built = writer::prebuild_message_context(p.spec, *nid, streamed)) p.context = std::move(*built);
  p.hash = std::move(*hash);
  p.date_utc = bodies::utc_date_text(msg->message.delivery_time);
  p.from_address = std::move(msg->message.from_address);
  p.subject = std::move(msg->message.subject);
  p.ready = true;
  return p;
}

std::uint64_t time_of(const bodies::MessagePropertySource& p, std::uint16_t id) {
  const bodies::MessageProperty* v = p.find(id);
  return v && v->kind == bodies::MessagePropertyKind::Time && v->integer > 0 ? static_cast<std::uint64_t>(v->integer)
                                                                              : 0;
}

}  // namespace

std::pair<std::string, std::string> parse_address(std::string_view text, std::string_view known) {
  if (!known.empty()) {
    const std::size_t lt = text.find('<');
    if (lt != std::string_view::npos) {
      std::string name = trim(text.substr(0, lt));
      while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.pop_back();
      return {trim(name), std::string(known)};
    }
    std::string name = trim(text);
    if (name == known) name.clear();
    return {name, std::string(known)};
  }
  const std::size_t lt = text.find('<'), gt = text.find('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt)
    return {trim(text.substr(0, lt)), trim(text.substr(lt + 1, gt - lt - 1))};
  return {trim(text), {}};
}

void split_address_list(std::string_view list, std::uint32_t kind, std::vector<writer::RecipientSpec>& into) {
  const std::string whole = trim(list);
  if (whole.empty()) return;
  const char sep = whole.find(';') != std::string::npos ? ';' : ',';
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = whole.find(sep, start);
    const std::string piece = trim(std::string_view(whole).substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (!piece.empty()) {
      auto [name, address] = parse_address(piece, {});
      into.push_back({!name.empty() ? name : !address.empty() ? address : piece, address, kind});
    }
    if (at == std::string::npos) break;
    start = at + 1;
  }
}

std::string subject_file_stem(std::string_view raw) {
  const std::string text = platform::sanitize_utf8(std::string(raw));
  const std::string_view subject = text;
  std::string out;
  std::size_t i = 0;
  while (i < subject.size()) {
    const std::size_t start = i;
    ++i;
    while (i < subject.size() && (static_cast<unsigned char>(subject[i]) & 0xC0) == 0x80) ++i;
    const std::string_view ch = subject.substr(start, i - start);
    const auto c = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 1 && (c < 0x20 || c == 0x7F || std::string_view("\"*/:<>?\\|").find(ch[0]) != std::string_view::npos)) {
      out += '_';
    } else if (ch == " " && !out.empty() && out.back() == ' ') {
      continue;
    } else {
      out += ch;
    }
  }
  std::size_t b = 0, e = out.size();
  while (b < e && (out[b] == '.' || out[b] == ' ')) ++b;
  while (e > b && (out[e - 1] == '.' || out[e - 1] == ' ')) --e;
  out = out.substr(b, e - b);
  out = writer::first_chars(out, 80);
  return out.empty() ? std::string("(no subject)") : out;
}

writer::MessageSpec message_spec_of(const bodies::ExportMessage& e, const reading_pane::MessageSource& source) {
  // The field view's record, then what the source stores in place of its
  // fallbacks: the class, the sender's known address, the recipient rows
  // (Bcc too) and the creation and change times.
  writer::MessageSpec spec = message_from_fields(bodies::message_fields(e, {}));
  const std::string* cls = source.props.text(bodies::prop::kMessageClass);
  // A loose EML names its content type where a store names its class
  // ("text/plain"); readers skip an item of such a class, so it is a note.
  if (cls && !cls->empty() && cls->find('/') == std::string::npos) spec.message_class = *cls;
  auto [name, address] = parse_address(e.from, e.from_address);
  spec.sender_name = std::move(name);
  spec.sender_email = std::move(address);
  if (source.recipients && !source.recipients->empty()) {
    spec.recipients.clear();
    for (const auto& r : *source.recipients) {
      const std::int32_t kind = r.kind.value_or(1);
      spec.recipients.push_back({r.name.empty() ? r.address : r.name, r.address,
                                 kind >= 1 && kind <= 3 ? static_cast<std::uint32_t>(kind) : 1u});
    }
  }
  if (const std::uint64_t created = time_of(source.props, bodies::prop::kCreationTime)) spec.creation_time = created;
  if (const std::uint64_t changed = time_of(source.props, bodies::prop::kLastModificationTime))
    spec.modification_time = changed;
  return spec;
}

std::string pst_stub_body(std::uint32_t node_id, std::string_view folder, std::string_view reason) {
  return fmt::format(
      "[Halvoren PST Viewer] The original message object (source node 0x{:08X}) could not be read from the source "
      "PST folder \"{}\". This stub preserves the contents-table metadata so the message is not silently dropped "
      "from the export.\r\n\r\nReason: {}",
      node_id, folder, reason);
}

std::string export_folder_name(std::string_view folders) {
  std::string t(uicore::trim_end_unicode(uicore::trim_start_unicode(folders)));
  return t.empty() ? std::string("Exported") : t;
}

std::expected<void, std::string> check_saved_pst(const fs::path& path) {
  auto f = ndb::open_pst_file(path);
  if (!f) return std::unexpected(f.error().message());
  if (!(*f)->unicode_header()) return std::unexpected(std::string("the saved file is not a Unicode PST"));
  if (!(*f)->density_list()) return std::unexpected((*f)->density_list().error().message());
  return {};
}

std::expected<std::string, SavePstFailure> save_and_hash_pst(writer::PstWriter writer, const fs::path& path,
                                                             bool check) {
  std::optional<std::expected<std::string, std::error_code>> sha;
  const auto hash_saved = [&sha](const fs::path& written) { sha = integrity::sha256_file_hex(written); };
  if (auto r = writer::commit_pst_file(std::move(writer).take_writer_parts(), hash_saved); !r)
    return std::unexpected(SavePstFailure{false, r.error().message()});
  if (check)
    if (auto r = check_saved_pst(path); !r) return std::unexpected(SavePstFailure{false, r.error()});
  if (!sha) sha = integrity::sha256_file_hex(path);
  if (!*sha) return std::unexpected(SavePstFailure{true, sha->error().message()});
  return std::move(**sha);
}

std::expected<ExportSummary, WriteFailure> write_pst_export(evidence::EvidenceSource& source,
                                                            const ExportList& list,
                                                            const ExportReportDetails& details, const fs::path& output,
                                                            const platform::CancelFlag& cancel,
                                                            const ExportProgressFn& progress,
                                                            std::size_t heap_page_limit, const MboxHelpers& helpers) {
  const std::string folder_name = export_folder_name(details.folders);
  writer::PstWriter w(output, writer::ReplaceMode::NeverReplace);
  w.set_heap_page_limit(heap_page_limit);
  // The folder's table is full: no stub could go in either, and nothing is
  // written.
  const auto full = [] { return WriteFailure{std::string(writer::kTableFullText), false, true}; };
  const std::string stem = platform::sanitize_utf8(output.stem().string());
  if (!stem.empty()) w.set_store_display_name(stem);
  auto folder = w.add_folder({.display_name = folder_name});
  if (!folder)
    return std::unexpected(
        WriteFailure{fmt::format("create export folder {}: {}", quoted_debug(folder_name), folder.error().message())});

  auto side = ExportSideFiles::create(ReportVariant::Pst, details, output);
  if (!side) return std::unexpected(WriteFailure{"write report: " + side.error()});

  std::uint64_t index = 0;
  // Sixteen rows a helper handed out ahead: small messages are made in
  // less time than the writer takes for them, and the budget bounds the
  // large ones.
  // With two helpers or more the writer is what the export waits for, and
  // the helpers also build each message's property context, for the node id
  // it is expected to get: the next in list order (a message the writer
  // refuses takes one more, and the writer then builds those after it
  // itself). One helper is what the writer waits for: it builds none.
  const std::uint32_t first_nid = w.next_message_nid();
  const bool contexts_ahead = helpers.count >= 2;
  OrderedHelpers<PreparedMessage> ahead(
      helpers.opener, helpers.count, 16, kPreparedMessagesBudget,
      OrderedHelpers<PreparedMessage>::PrepareNumbered(
          [first_nid, contexts_ahead](evidence::EvidenceSource& s, const evidence::SourceRow& row,
                                      const Reserve& reserve, std::uint64_t n) {
            return prepare_message(s, row, reserve,
                                   contexts_ahead ? std::optional(first_nid + static_cast<std::uint32_t>(n) * 32)
                                                  : std::nullopt);
          }));
  std::deque<evidence::SourceRow> handed;  // the rows the helpers have, in list order
  bool list_done = false;
  for (;;) {
    if (cancel.cancelled()) return std::unexpected(WriteFailure{std::string(kCancelledNoFile), true});
    auto next = next_row_in_order(list, ahead, handed, list_done);
    if (!next) return std::unexpected(WriteFailure{"read the export list: " + next.error()});
    if (!*next) break;
    evidence::SourceRow row = std::move(**next);
    std::optional<PreparedMessage> prepared = ahead.take_ready();
    ++index;
    std::optional<std::string> stub_reason;
    if (prepared) {
      auto added = prepared->context ? w.add_message(*folder, prepared->spec, std::move(*prepared->context))
                                     : w.add_message(*folder, prepared->spec);
      if (!added && writer::is_folder_full(added.error())) return std::unexpected(full());
      if (!added) {
        stub_reason = fmt::format("the PST writer could not write it: {}", added.error().message());
      } else if (auto r = side->add(IntegrityRow{std::move(prepared->hash), std::move(prepared->date_utc),
                                                 std::move(prepared->from_address), index,
                                                 std::move(prepared->subject)});
                 !r) {
        return std::unexpected(WriteFailure{"write report: " + r.error()});
      }
      ahead.release(prepared->held);
      ahead.spent(std::move(*prepared));
      prepared.reset();
    } else if (auto msg = open_streamed_message(source, row.id); !msg) {
      stub_reason = msg.error().reason;
    } else {
      writer::MessageSpec spec = message_spec_of(msg->message, msg->source);
      EmlTee tee(*msg);
      for (std::size_t i = 0; i < msg->attachments.size() && !stub_reason; ++i) {
        writer::AttachmentSpec a;
        a.file_name = msg->attachments[i].file_name;
        if (msg->embedded[i]) {
          auto inner = attached_message_spec(source, row.id, {i});
          if (!inner) {
            stub_reason = attachments_not_read(inner.error());
            break;
          }
          a.message = std::make_shared<writer::MessageSpec>(std::move(*inner));
          // No file name: the writer names it by its subject, and readers
          // take it as an attached message, not a file.
          a.file_name.clear();
        } else {
          a.source = tee.source_for(i);
        }
        spec.attachments.push_back(std::move(a));
      }
      if (!stub_reason) {
        auto added = w.add_message(*folder, spec);
        if (!added && writer::is_folder_full(added.error())) return std::unexpected(full());
        if (!added) {
          stub_reason = tee.error() ? attachments_not_read(*tee.error())
                                    : fmt::format("the PST writer could not write it: {}", added.error().message());
        } else if (auto hash = tee.finish(); !hash) {
          // The writer took the message; its attachments then failed for the hash.
          stub_reason = attachments_not_read(tee.error().value_or(""));
        } else {
          if (auto r = side->add(IntegrityRow{*hash, bodies::utc_date_text(msg->message.delivery_time),
                                              msg->message.from_address, index, msg->message.subject});
              !r)
            return std::unexpected(WriteFailure{"write report: " + r.error()});
        }
      }
    }
    if (stub_reason) {
      writer::MessageSpec stub;
      stub.subject = row.subject;
      stub.sender_name = row.sender;
      stub.display_to = row.display_to;
      stub.body_text = pst_stub_body(static_cast<std::uint32_t>(row.id), folder_name, *stub_reason);
      const std::uint64_t t = row.received > 0 ? static_cast<std::uint64_t>(row.received) : 0;
      stub.delivery_time = stub.creation_time = stub.modification_time = t;
      if (auto r = w.add_message(*folder, stub); !r && writer::is_folder_full(r.error())) {
        return std::unexpected(full());
      } else if (!r) {
        return std::unexpected(
            WriteFailure{fmt::format("write stub for message {} to PST: {}", index, r.error().message())});
      }
      if (auto r = add_stub_rows(*side, row, index, *stub_reason); !r)
        return std::unexpected(WriteFailure{"write report: " + r.error()});
    }
    if (progress) progress(index, list.total);
    // The writer's many short-lived pieces around its long-lived entries
    // leave freed pages the allocator keeps: given back now and then, so
    // the process stays near what it holds (a million messages: 330 MB
    // resident otherwise).
    if (index % 4096 == 0) ::malloc_trim(0);
  }
  if (cancel.cancelled()) return std::unexpected(WriteFailure{std::string(kCancelledNoFile), true});
  auto sha = save_and_hash_pst(std::move(w), output, true);
  if (!sha) return std::unexpected(WriteFailure{(sha.error().in_hash ? "hash pst: " : "write pst: ") + sha.error().text});

  std::error_code ec;
  const auto out_size = fs::file_size(output, ec);
  auto done = side->finish(ec ? 0 : out_size, *sha);
  if (!done) return std::unexpected(WriteFailure{done.error()});
  return *done;
}

}  // namespace halvoren::exports
