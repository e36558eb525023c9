#include "src/loose/msg.hpp"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/mapi/attachment_name.hpp"
#include "lib/codepage/codepage.hpp"
#include "lib/mapi/property_tags.hpp"
#include "lib/mapi/sender.hpp"
#include "lib/platform/little_endian.hpp"
#include "lib/platform/utf.hpp"
#include "lib/uicore/translate.hpp"
#include "src/loose/compound_file.hpp"
#include "src/loose/eml.hpp"
#include "src/loose/evidence_io.hpp"
#include "src/mail_headers/header_block.hpp"

namespace halvoren::loose {
namespace {

void ensure_gsf() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

struct GObj {
  gpointer p = nullptr;
  explicit GObj(gpointer q) : p(q) {}
  ~GObj() {
    if (p) g_object_unref(p);
  }
  GObj(GObj&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GObj(const GObj&) = delete;
  GObj& operator=(const GObj&) = delete;
};

using platform::le16;
using platform::le32;
using platform::le64;
namespace prop = mapi::prop;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One storage of the compound file, as libgsf or our own bounded reader
// sees it.
class StorageView {
 public:
  struct Child {
    std::string name;  // UTF-8
    bool storage = false;
    std::uint64_t size = 0;  // of a stream
  };
  virtual ~StorageView() = default;
  virtual const std::vector<Child>& children() const = 0;
  virtual std::unique_ptr<StorageView> storage(std::size_t i) const = 0;
  // The whole stream; none when it cannot be read.
  virtual std::optional<std::vector<std::uint8_t>> read(std::size_t i) const = 0;
};

class GsfStorage final : public StorageView {
 public:
  // Each child is opened once and kept: libgsf reads a small stream whole
  // when it opens it, so opening it again to read it would read it twice.
  GsfStorage(GsfInfile* dir, std::uint64_t limit) : dir_(g_object_ref(dir)), limit_(limit) {
    const int n = gsf_infile_num_children(dir);
    for (int i = 0; i < n; ++i) {
      const char* raw_name = gsf_infile_name_by_index(dir, i);
      GObj child(gsf_infile_child_by_index(dir, i));
      Child c;
      c.name = platform::sanitize_utf8(raw_name ? raw_name : "");
      if (child.p) {
        c.storage = GSF_IS_INFILE(child.p) && gsf_infile_num_children(GSF_INFILE(child.p)) >= 0;
        const gsf_off_t size = gsf_input_size(GSF_INPUT(child.p));
        c.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      }
      opened_.push_back(std::move(child));
      children_.push_back(std::move(c));
    }
  }
  const std::vector<Child>& children() const override { return children_; }
  std::unique_ptr<StorageView> storage(std::size_t i) const override {
    gpointer child = opened_[i].p;
    if (!child || !GSF_IS_INFILE(child) || gsf_infile_num_children(GSF_INFILE(child)) < 0) return nullptr;
    return std::make_unique<GsfStorage>(GSF_INFILE(child), limit_);
  }
  // A stream cannot be larger than its container, so a declared size beyond
  // the file is refused before anything is allocated.
  std::optional<std::vector<std::uint8_t>> read(std::size_t i) const override {
    if (!opened_[i].p) return std::nullopt;
    GsfInput* in = GSF_INPUT(opened_[i].p);
    const gsf_off_t size = gsf_input_size(in);
    if (size < 0 || static_cast<std::uint64_t>(size) > limit_) return std::nullopt;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    if (size > 0 && (gsf_input_seek(in, 0, G_SEEK_SET) || !gsf_input_read(in, static_cast<size_t>(size), out.data())))
      return std::nullopt;
    return out;
  }

 private:
  GObj dir_;
  std::uint64_t limit_;
  std::vector<GObj> opened_;
  std::vector<Child> children_;
};

class OwnStorage final : public StorageView {
 public:
  OwnStorage(const CompoundFile& file, std::uint32_t entry) : file_(file) {
    for (std::uint32_t k : file.entries()[entry].children) {
      const CompoundEntry& e = file.entries()[k];
      index_.push_back(k);
      children_.push_back({platform::sanitize_utf8(e.name), e.storage, e.storage ? 0 : e.size});
    }
  }
  const std::vector<Child>& children() const override { return children_; }
  std::unique_ptr<StorageView> storage(std::size_t i) const override {
    if (!children_[i].storage) return nullptr;
    return std::make_unique<OwnStorage>(file_, index_[i]);
  }
  std::optional<std::vector<std::uint8_t>> read(std::size_t i) const override { return file_.read_stream(index_[i]); }

 private:
  const CompoundFile& file_;
  std::vector<std::uint32_t> index_;
  std::vector<Child> children_;
};

constexpr int kMaxEmbeddedDepth = 64;

// The bytes stored in the streams of a storage and every storage below it.
std::uint64_t stored_bytes(const StorageView& dir, int depth) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < dir.children().size(); ++i) {
    const auto& c = dir.children()[i];
    if (!c.storage) {
      total += c.size;
    } else if (depth < kMaxEmbeddedDepth) {
      if (auto sub = dir.storage(i)) total += stored_bytes(*sub, depth + 1);
    }
  }
  return total;
}

// Reads the properties of one storage (root, recipient or attachment); the
// paths of streams that could not be read go to `not_read`.
MsgSubstorage read_storage(const StorageView& dir, const std::string& path, std::size_t header,
                           std::vector<std::string>& not_read) {
  MsgSubstorage s;
  for (std::size_t i = 0; i < dir.children().size(); ++i) {
    const auto& c = dir.children()[i];
    const std::string child_path = (path == "/" ? "/" : path + "/") + c.name;
    if (c.storage) {
      s.storages.push_back(child_path);
      // An embedded message: its size is what its streams hold.
      if (c.name == "__substg1.0_3701000D") {
        if (auto sub = dir.storage(i)) s.embedded_bytes = stored_bytes(*sub, 0);
      }
      continue;
    }
    s.streams.push_back(child_path);
    const bool props = c.name == "__properties_version1.0";
    auto idt = props ? std::nullopt : parse_substg_name(c.name);
    if (!props && !idt) continue;
    auto b = dir.read(i);
    if (!b) {
      not_read.push_back(child_path);
      continue;
    }
    if (props) parse_property_stream(*b, header, s.props);
    else insert_stream_property(s.props, idt->first, idt->second, std::move(*b));
  }
  return s;
}

template <class T>
const T* get(const MsgPropertyMap& m, std::uint16_t id) {
  auto it = m.find(id);
  if (it == m.end()) return nullptr;
  return std::get_if<T>(&it->second);
}

bool has(const MsgPropertyMap& m, std::uint16_t id) { return m.contains(id); }

std::string trim(std::string_view s) { return std::string(trim_unicode(s)); }


std::string strip_angles(std::string_view s) {
  s = trim_unicode(s);
  while (!s.empty() && (s.front() == '<')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '>')) s.remove_suffix(1);
  return trim(s);
}

}  // namespace

std::optional<std::pair<std::uint16_t, std::uint16_t>> parse_substg_name(std::string_view path) {
  std::size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kPrefix = "__substg1.0_";
  if (!last.starts_with(kPrefix) || last.size() < kPrefix.size() + 8) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    int h = hexval(last[kPrefix.size() + i]);
    if (h < 0) return std::nullopt;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  return std::pair{static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v & 0xFFFF)};
}

void parse_property_stream(std::span<const std::uint8_t> b, std::size_t header, MsgPropertyMap& map) {
  if (b.size() < header) return;
  for (std::size_t off = header; b.size() - off >= 16; off += 16) {
    const std::uint8_t* e = b.data() + off;
    std::uint16_t type = le16(e);
    std::uint16_t id = le16(e + 2);
    const std::uint8_t* v = e + 8;
    if (map.contains(id)) continue;
    switch (type) {
      case kPtShort: map.emplace(id, MsgInt16{static_cast<std::int16_t>(le16(v))}); break;
      case kPtLong: map.emplace(id, MsgInt32{static_cast<std::int32_t>(le32(v))}); break;
      case kPtBoolean: map.emplace(id, MsgBoolean{v[0] != 0}); break;
      case kPtSystime: map.emplace(id, MsgTime{static_cast<std::int64_t>(le64(v))}); break;
      default: break;
    }
  }
}

void insert_stream_property(MsgPropertyMap& map, std::uint16_t id, std::uint16_t type, std::vector<std::uint8_t> bytes) {
  switch (type) {
    case kPtUnicode: map.insert_or_assign(id, MsgUnicode{std::move(bytes)}); break;
    case kPtString8:
      if (get<MsgUnicode>(map, id)) return;
      map.insert_or_assign(id, MsgString8{std::move(bytes)});
      break;
    case kPtBinary: map.insert_or_assign(id, MsgBytes{std::move(bytes)}); break;
    default: break;
  }
}

codepage::Text8 decode_string8_checked(std::span<const std::uint8_t> b, std::optional<std::uint32_t> codepage) {
  std::size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return codepage::decode_8bit_checked(b.first(n), codepage);
}

std::string decode_string8(std::span<const std::uint8_t> b, std::optional<std::uint32_t> codepage) {
  return decode_string8_checked(b, codepage).text;
}

std::string decode_unicode_prop(std::span<const std::uint8_t> b) {
  std::size_t n = b.size() & ~std::size_t{1};
  while (n >= 2 && b[n - 1] == 0 && b[n - 2] == 0) n -= 2;
  return platform::utf16le_to_utf8(b.first(n));
}

std::optional<std::string> msg_string_prop(const MsgPropertyMap& m, std::uint16_t id, std::optional<std::uint32_t> cp) {
  if (auto u = get<MsgUnicode>(m, id)) return decode_unicode_prop(u->bytes);
  if (auto s = get<MsgString8>(m, id)) return decode_string8(s->bytes, cp);
  return std::nullopt;
}

ParsedEmail build_msg_record(const MsgPropertyMap& root, const std::vector<MsgSubstorage>& recipients,
                             const std::vector<MsgSubstorage>& attachments) {
  ParsedEmail m;
  m.source_format = LooseMessageKind::Msg;
  // Code page of 8-bit strings, in the order of every reader; none declared
  // means Windows-1252.
  auto number = [&](std::uint16_t id) -> std::optional<std::int64_t> {
    if (auto v = get<MsgInt32>(root, id)) return v->value;
    return std::nullopt;
  };
  const std::optional<std::uint32_t> cp =
      codepage::declared_codepage(number(prop::kMessageCodepage), number(prop::kInternetCodepage));

  if (root.empty()) {
    m.unicode = true;
  } else {
    for (const std::uint16_t id : {prop::kSubject, prop::kBody, prop::kSenderName}) {
      if (get<MsgUnicode>(root, id)) { m.unicode = true; break; }
      if (get<MsgString8>(root, id)) { m.unicode = false; break; }
    }
    if (!m.unicode) m.unicode = get<MsgString8>(root, prop::kDisplayTo) == nullptr;
  }
  // 8-bit text declared as UTF-8 that is not UTF-8 reads as Windows-1252
  // and marks the record's text as suspect.
  auto string8 = [&](std::span<const std::uint8_t> bytes) {
    codepage::Text8 t = decode_string8_checked(bytes, cp);
    m.suspect_text = m.suspect_text || t.suspect;
    return std::move(t.text);
  };
  auto str = [&](const MsgPropertyMap& map, std::uint16_t id) -> std::optional<std::string> {
    if (auto u = get<MsgUnicode>(map, id)) return decode_unicode_prop(u->bytes);
    if (auto s = get<MsgString8>(map, id)) return string8(s->bytes);
    return std::nullopt;
  };

  m.subject = codepage::clean_subject(str(root, prop::kSubject).value_or(""));
  m.from_name = str(root, prop::kSenderName).value_or(str(root, prop::kSentRepresentingName).value_or(""));
  m.raw_headers = str(root, prop::kTransportMessageHeaders);

  // Sender address: the four properties in the order of every reader,
  // then the transport headers' Return-Path and From, then an Exchange
  // distinguished name marked as such.
  {
    std::string addr =
        mapi::sender_address([&](std::uint16_t id) { return str(root, id); }).value_or(std::string());
    if (addr.empty() && m.raw_headers) {
      if (auto rp = mail_headers::header_values(*m.raw_headers, "return-path")) {
        std::string s = strip_angles(*rp);
        if (s.find('@') != std::string::npos) addr = s;
      }
    }
    if (addr.empty() && m.raw_headers) {
      if (auto from = mail_headers::header_values(*m.raw_headers, "from")) {
        std::size_t lt = from->find('<'), gt = from->rfind('>');
        if (lt != std::string::npos && gt != std::string::npos && lt < gt) {
          std::string s = trim(std::string_view(*from).substr(lt + 1, gt - lt - 1));
          if (s.find('@') != std::string::npos) addr = s;
        }
        if (addr.empty()) {
          std::string s = trim(*from);
          if (s.find('@') != std::string::npos) addr = s;
        }
      }
    }
    if (addr.empty()) {
      auto x = str(root, prop::kSenderEmailAddress);
      if (!x || trim_unicode(*x).empty()) x = str(root, prop::kSentRepresentingEmailAddress);
      if (x && !trim_unicode(*x).empty()) addr = "(X.500) " + trim(*x);
    }
    m.from_address = std::move(addr);
    if (!m.from_name.empty() || !m.from_address.empty()) m.from_all = {{m.from_name, m.from_address}};
    // Transport headers whose From names more than one mailbox: every one of
    // them, as an EML's own From gives them.
    if (m.raw_headers)
      if (auto all = header_block_senders(*m.raw_headers); all.size() > 1) m.from_all = std::move(all);
  }

  if (auto b = str(root, prop::kBody); b && !b->empty()) m.text_body = std::move(b);
  if (auto hb = get<MsgBytes>(root, prop::kHtml)) m.html_body = string8(hb->bytes);
  else if (auto hs = get<MsgString8>(root, prop::kHtml)) m.html_body = string8(hs->bytes);
  else if (auto hu = get<MsgUnicode>(root, prop::kHtml)) m.html_body = decode_unicode_prop(hu->bytes);
  promote_html_text_body(m.text_body, m.html_body);
  if (auto rtf = get<MsgBytes>(root, prop::kRtfCompressed)) m.rtf_compressed = rtf->bytes;

  if (has(root, prop::kMessageClass)) m.message_class = str(root, prop::kMessageClass).value_or("");
  if (has(root, prop::kInternetMessageId)) m.message_id = str(root, prop::kInternetMessageId).value_or("");
  if (m.raw_headers) {
    const mail_headers::HeaderBlock block(*m.raw_headers);
    if (!has(root, prop::kInternetMessageId)) m.message_id = mail_headers::header_values(block, "message-id");
    m.return_path = mail_headers::header_values(block, "return-path");
    m.auth_verdicts = mail_headers::explain_authentication(block);
    auto origin = mail_headers::received_from_host(block);
    m.origin_ip = std::move(origin.ip);
    m.origin_host = std::move(origin.host);
    m.received_chain = mail_headers::received_hops(block);
  }
  auto time_of = [&](std::uint16_t id) -> std::int64_t {
    auto t = get<MsgTime>(root, id);
    return t ? t->value : 0;
  };
  m.received_time = time_of(prop::kMessageDeliveryTime);
  m.sent_time = time_of(prop::kClientSubmitTime);
  m.created_time = time_of(prop::kCreationTime);
  m.modified_time = time_of(prop::kLastModificationTime);
  m.date = m.received_time > 0 ? m.received_time : m.sent_time > 0 ? m.sent_time : m.created_time;

  for (const auto& r : recipients) {
    AddressEntry e;
    e.name = str(r.props, prop::kDisplayName).value_or("");
    // A present but empty SMTP address falls back to PR_EMAIL_ADDRESS.
    if (auto smtp = str(r.props, prop::kSmtpAddress); smtp && !trim_unicode(*smtp).empty()) {
      e.address = *smtp;
    } else if (auto ea = str(r.props, prop::kEmailAddress); ea && mapi::is_internet_address(*ea)) {
      e.address = *ea;
    }
    std::int32_t type = 1;
    if (auto t = get<MsgInt32>(r.props, prop::kRecipientType)) type = t->value;
    if (e.name.empty() && e.address.empty()) continue;
    // Flag bits (MAPI_P1, MAPI_SUBMITTED) ride above the base type.
    switch (static_cast<std::uint32_t>(type) & 0xFF) {
      case 2: m.cc.push_back(std::move(e)); break;
      case 3: m.bcc.push_back(std::move(e)); break;
      default: m.to.push_back(std::move(e)); break;
    }
  }
  auto display_fallback = [&](std::vector<AddressEntry>& list, std::uint16_t id) {
    if (!list.empty()) return;
    if (auto d = str(root, id); d && !d->empty()) list.push_back({*d, ""});
  };
  display_fallback(m.to, prop::kDisplayTo);
  display_fallback(m.cc, prop::kDisplayCc);
  display_fallback(m.bcc, prop::kDisplayBcc);

  for (const auto& a : attachments) {
    LooseAttachment la;
    la.name = mapi::attachment_name([&](std::uint16_t id) { return str(a.props, id); }).value_or("(unnamed)");
    la.content_type = str(a.props, prop::kAttachMimeTag).value_or("");
    std::uint64_t declared = 0;
    if (auto s = get<MsgInt32>(a.props, prop::kAttachSize))
      declared = static_cast<std::uint64_t>(static_cast<std::int64_t>(s->value));
    auto method = get<MsgInt32>(a.props, prop::kAttachMethod);
    if (method && method->value == 5) {
      la.is_message = true;
      // Without PR_ATTACH_SIZE: the bytes the embedded message's streams hold.
      la.size = declared > 0 ? declared : a.embedded_bytes.value_or(0);
      la.message = a.embedded;
    } else if (auto d = get<MsgBytes>(a.props, prop::kAttachDataBinary)) {
      la.data = d->bytes;
      la.size = d->bytes.size();
      // The size an attachment declares counts its properties too, so
      // data of 0 bytes under a declared size is data that is missing.
      if (d->bytes.empty() && declared > 0) {
        la.not_read = fmt::format("its data stream holds 0 bytes while the message declares {} bytes", declared);
        m.not_read.push_back({LooseNoteKind::AttachmentDataEmpty, {{"name", la.name}, {"declared", std::to_string(declared)}}});
      }
    } else {
      la.size = declared;
      // Kept by value (or with no method): its data belongs in the storage.
      if (!method || method->value == 1) {
        // A stream that is there but did not read has its own note.
        const bool listed = std::any_of(a.streams.begin(), a.streams.end(),
                                        [](const std::string& p) { return p.ends_with("/__substg1.0_37010102"); });
        if (listed) {
          la.not_read = "its data stream could not be read";
        } else {
          la.not_read = "its data stream is missing";
          m.not_read.push_back({LooseNoteKind::AttachmentDataMissing, {{"name", la.name}}});
        }
      }
    }
    m.attachments.push_back(std::move(la));
  }
  sort_attachments_by_name(m.attachments);
  return m;
}

std::optional<std::vector<std::uint8_t>> without_root_siblings(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
  if (bytes.size() < 512) return std::nullopt;
  const std::uint16_t shift = le16(bytes.data() + 0x1E);
  if (shift != 9 && shift != 12) return std::nullopt;
  // The first directory sector; sector n starts at (n + 1) << shift.
  const std::uint64_t at = (std::uint64_t{le32(bytes.data() + 0x30)} + 1) << shift;
  if (at > bytes.size() || bytes.size() - at < 128) return std::nullopt;
  if (le32(bytes.data() + at + 0x44) == kNoStream && le32(bytes.data() + at + 0x48) == kNoStream) return std::nullopt;
  std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < 8; ++i) out[at + 0x44 + i] = 0xFF;
  return out;
}

LooseError damaged_msg_error(std::string_view what) {
  return loose_error(LooseErrorKind::DamagedMsg, {{"what", std::string(what)}});
}

// A compound file holds a message when its root has a property stream or
// property value streams, or recipient, attachment or named-property
// storages. A Word document or a spreadsheet has none of them.
static bool holds_a_message(const StorageView& root) {
  for (const auto& c : root.children()) {
    if (c.name == "__properties_version1.0" || c.name.starts_with("__substg1.0_") ||
        c.name.starts_with("__recip_version1.0") || c.name.starts_with("__attach_version1.0") ||
        c.name.starts_with("__nameid_version1.0"))
      return true;
  }
  return false;
}

static std::string joined_names(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Embedded messages are read this many levels deep; below that they keep
// their size only.
constexpr int kMaxEmbeddedMessages = 8;

// A message's storage (the file's root, or an embedded message's storage,
// whose property stream has a 24-byte header) read into a record.
static ParsedEmail read_message_storage(const StorageView& root, std::size_t header, int depth) {
  std::vector<std::string> not_read;
  MsgSubstorage root_props = read_storage(root, "/", header, not_read);
  std::vector<MsgSubstorage> recips, attachments;
  for (std::size_t i = 0; i < root.children().size(); ++i) {
    const auto& c = root.children()[i];
    bool is_recip = c.name.starts_with("__recip_version1.0");
    bool is_attach = !is_recip && c.name.starts_with("__attach_version1.0");
    if ((!is_recip && !is_attach) || !c.storage) continue;
    auto dir = root.storage(i);
    if (!dir) continue;
    auto sub = read_storage(*dir, "/" + c.name, 8, not_read);
    if (is_attach && depth < kMaxEmbeddedMessages) {
      for (std::size_t k = 0; k < dir->children().size(); ++k) {
        if (dir->children()[k].name != "__substg1.0_3701000D" || !dir->children()[k].storage) continue;
        if (auto inner = dir->storage(k))
          sub.embedded = std::make_shared<const ParsedEmail>(read_message_storage(*inner, 24, depth + 1));
      }
    }
    (is_recip ? recips : attachments).push_back(std::move(sub));
  }
  ParsedEmail m = build_msg_record(root_props.props, recips, attachments);
  if (!not_read.empty()) {
    m.not_read.push_back({LooseNoteKind::StreamsNotRead,
                          {{"count", std::to_string(not_read.size())}, {"names", joined_names(not_read)}}});
  }
  return m;
}

std::expected<ParsedEmail, LooseError> parse_msg_bytes(std::span<const std::uint8_t> original,
                                                        std::optional<std::filesystem::path> source_path) {
  ensure_gsf();
  const auto mended = without_root_siblings(original);
  const std::span<const std::uint8_t> bytes = mended ? std::span<const std::uint8_t>(*mended) : original;
  GObj input(gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
  if (!input.p) return std::unexpected(loose_error(LooseErrorKind::NotCompoundFile, {{"reason", "cannot open the bytes"}}));
  GError* err = nullptr;
  GObj ole(gsf_infile_msole_new(GSF_INPUT(input.p), &err));
  std::string gsf_why;
  if (!ole.p) gsf_why = err && err->message ? err->message : "not an OLE2 compound file";
  if (err) g_error_free(err);

  // libgsf first; a file it refuses is read by our own bounded reader, as
  // far as its structures are valid.
  // Our reader also says which structures are damaged when libgsf opens
  // the file: libgsf opens a file cut short without a word.
  std::unique_ptr<StorageView> root;
  // A file cut short is named as one, when what is left holds no message.
  const auto cut_short = [&]() -> std::optional<LooseError> {
    const auto needed = compound_file_needed_bytes(bytes);
    if (!needed || *needed <= bytes.size()) return std::nullopt;
    return loose_error(LooseErrorKind::DamagedMsg,
                       {{"what", std::string(uicore::translatable("the file ends at {size} bytes, its structure needs {n}"))},
                        {"size", std::to_string(bytes.size())},
                        {"n", std::to_string(*needed)}});
  };
  auto cf = CompoundFile::open(bytes);
  std::optional<CompoundFile> own;
  std::vector<std::string> damaged;
  if (cf) damaged = cf->damaged_structures();
  if (ole.p && gsf_infile_num_children(GSF_INFILE(ole.p)) >= 0) {
    root = std::make_unique<GsfStorage>(GSF_INFILE(ole.p), bytes.size());
  } else {
    if (!cf) {
      if (cf.error() == CompoundFileFault::NoSignature)
        return std::unexpected(loose_error(LooseErrorKind::NotCompoundFile, {{"reason", platform::sanitize_utf8(gsf_why)}}));
      if (auto cut = cut_short()) return std::unexpected(std::move(*cut));
      return std::unexpected(damaged_msg_error(compound_file_fault_text(cf.error())));
    }
    own = std::move(*cf);
    if (own->entries().front().children.empty()) {
      if (auto cut = cut_short()) return std::unexpected(std::move(*cut));
      return std::unexpected(damaged_msg_error(uicore::translatable("its directory lists no streams")));
    }
    root = std::make_unique<OwnStorage>(*own, 0);
  }

  if (!holds_a_message(*root)) {
    if (auto cut = cut_short()) return std::unexpected(std::move(*cut));
    return std::unexpected(loose_error(LooseErrorKind::NotOutlookMessage));
  }
  ParsedEmail m = read_message_storage(*root, 32, 0);
  m.source_path = std::move(source_path);
  if (!damaged.empty())
    m.not_read.insert(m.not_read.begin(), {LooseNoteKind::StructuresNotRead, {{"names", joined_names(damaged)}}});
  return m;
}

std::expected<ParsedEmail, LooseError> read_msg_file(const std::filesystem::path& path) {
  return read_and_parse<ParsedEmail>(path, [](const auto& b, const auto& p) { return parse_msg_bytes(b, p); });
}

}  // namespace halvoren::loose
