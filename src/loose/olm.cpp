/*
 * Opens a zip-based mail archive with libzip, indexes its message and calendar members, and turns
 * message XML into ParsedEmail records. A path, an evidence file or a byte buffer becomes a libzip
 * source, and index_archive then sorts the member names into folders and calendars. The resulting
 * index owns the open archive, and later reads go through that one handle. Message reading runs
 * from olm_read_member through parse_xml to attach_refs, which fills in attachment bytes by a
 * second member lookup when asked. Recovered XML enters at parse_xml with a fetch function of the
 * caller's own.
 */
#include "src/loose/olm.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "lib/platform/utf.hpp"
#include "lib/uicore/utc_text.hpp"
#include "src/evidence/evidence_file.hpp"
#include "src/loose/evidence_io.hpp"

namespace halvoren::loose {

// An archive read through a descriptor: libzip asks for its bytes through
// read_descriptor, which reads with pread and never uses the descriptor's
// own offset (so a duplicate of the opened evidence file can be read while
// other workers read theirs); the size is the one fstat gave at open.
struct DescriptorReader {
  int fd = -1;
  std::uint64_t size = 0;
  // Read position kept here instead of in the descriptor. It may lie past size, and reads there
  // yield nothing.
  std::uint64_t pos = 0;
  zip_error_t error{};
};

// Owns everything libzip needs while the archive is open: the handle, and the byte buffer or
// descriptor behind it. Copying is disabled because a second copy would close the same descriptor
// again. The destructor does not touch za, so instances must be destroyed through
// ZipArchiveDeleter.
struct ZipArchive {
  ZipArchive() { zip_error_init(&reader.error); }
  ~ZipArchive() {
    if (reader.fd >= 0) ::close(reader.fd);
    zip_error_fini(&reader.error);
  }
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  zip_t* za = nullptr;
  // The archive bytes when it was opened from memory (libzip reads them in place).
  std::vector<std::uint8_t> bytes;
  // The descriptor it was opened from otherwise (closed after the archive).
  DescriptorReader reader;
};

void ZipArchiveDeleter::operator()(ZipArchive* z) const {
  if (z) {
    // Discard comes before delete because the handle's source still points into this object (bytes
    // or reader), and libzip calls back into it while closing. za is null when opening failed, and
    // then just the descriptor is closed.
    if (z->za) zip_discard(z->za);
    delete z;
  }
}

std::string OlmError::display() const {
  switch (kind) {
    case OlmErrorKind::Open: return "cannot open OLM: " + text;
    case OlmErrorKind::Container: return "not a readable OLM container: " + text;
    case OlmErrorKind::Member: return "cannot read archive member: " + text;
    case OlmErrorKind::Xml: return "message XML did not parse: " + text;
  }
  // Reached just for a value outside the four kinds; the bare text is still returned then.
  return text;
}

namespace {

constexpr std::string_view kMessages = "com.microsoft.__Messages";
constexpr std::string_view kAttachments = "com.microsoft.__Attachments";
constexpr const char* kNotFound = "specified file not found in archive";

// Splits on "/" and keeps empty parts, so "a//b" gives "a", "" and "b". The result has at least
// one part even for an empty name, which lets callers use parts[0] and back() without a check. The
// views point into `name` and must not outlive it.
std::vector<std::string_view> split_parts(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t b = 0;
  for (;;) {
    std::size_t e = name.find('/', b);
    if (e == std::string_view::npos) {
      parts.push_back(name.substr(b));
      return parts;
    }
    parts.push_back(name.substr(b, e - b));
    b = e + 1;
  }
}

// Joins the half-open range [from, to) with "/"; an empty range gives an empty string.
std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// Element name without its namespace prefix, so "x:email" and "email" compare equal.
std::string_view local_name(const pugi::xml_node& n) {
  std::string_view s = n.name();
  std::size_t c = s.find(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

// Next node in document order below `root` (no recursion).
pugi::xml_node next_in_order(pugi::xml_node n, const pugi::xml_node& root) {
  if (n.first_child()) return n.first_child();
  // With no child to enter, climb until some ancestor has a next sibling. The test against root
  // comes before its siblings are looked at, so the walk cannot leave the subtree; reaching root
  // ends it with a null node.
  while (n && n != root) {
    if (n.next_sibling()) return n.next_sibling();
    n = n.parent();
  }
  return {};
}

// Joins the text and CDATA of all descendants in document order, so text split by nested elements
// or by several CDATA sections comes out as one string.
std::string element_text(const pugi::xml_node& el) {
  std::string out;
  for (pugi::xml_node n = el.first_child(); n; n = next_in_order(n, el))
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
  return out;
}

std::string_view trim_ws(std::string_view s) { return trim_unicode(s); }

// Blankness is judged on the trimmed text, but the text is returned untrimmed, keeping a body's
// own leading and trailing whitespace.
std::optional<std::string> nonblank(std::string text) {
  if (trim_ws(text).empty()) return std::nullopt;
  return text;
}

// Looks at direct children only. A missing attribute reads as an empty string in pugixml, so an
// entry is dropped just when it has neither name nor address; one of the two is enough to keep it.
std::vector<AddressEntry> read_olm_address_list(const pugi::xml_node& list) {
  std::vector<AddressEntry> out;
  for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || local_name(c) != "emailAddress") continue;
    AddressEntry e{c.attribute("OPFContactEmailAddressName").value(), c.attribute("OPFContactEmailAddressAddress").value()};
    if (e.name.empty() && e.address.empty()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<OlmAttachmentRef> read_olm_attachment_list(const pugi::xml_node& list) {
  std::vector<OlmAttachmentRef> out;
  for (pugi::xml_node c = list.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || local_name(c) != "messageAttachment") continue;
    OlmAttachmentRef r;
    // Name and URL stay unset when the attribute is absent, which differs from present but empty:
    // attach_refs tries a fetch for any URL that is set.
    if (auto a = c.attribute("OPFAttachmentName")) r.name = a.value();
    r.content_type = c.attribute("OPFAttachmentContentType").value();
    if (auto a = c.attribute("OPFAttachmentURL")) r.url = a.value();
    r.size = olm_parse_size(c.attribute("OPFAttachmentContentFileSize").value());
    out.push_back(std::move(r));
  }
  return out;
}

std::pair<ParsedEmail, std::vector<OlmAttachmentRef>> read_email_element(const pugi::xml_node& email,
                                                                         const std::string& member,
                                                                         std::uint64_t size) {
  ParsedEmail m;
  m.source_path = std::filesystem::path(member);
  m.file_size = size;
  std::vector<OlmAttachmentRef> refs;
  // The walk visits the whole subtree, so a field is found at any depth, and skipping an element
  // does not skip its children. When a field element occurs twice, the later one replaces the
  // earlier, except that an empty sender list changes nothing.
  for (pugi::xml_node n = email.first_child(); n; n = next_in_order(n, email)) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = local_name(n);
    if (!name.starts_with("OPFMessageCopy")) continue;
    if (name == "OPFMessageCopySubject") {
      m.subject = element_text(n);
    } else if (name == "OPFMessageCopyFromAddresses") {
      auto list = read_olm_address_list(n);
      if (!list.empty()) {
        // The first sender is copied out before the list is moved into from_all; the other order
        // would read from a moved-from vector.
        m.from_name = list.front().name;
        m.from_address = list.front().address;
        m.from_all = std::move(list);
      }
    } else if (name == "OPFMessageCopyToAddresses") {
      m.to = read_olm_address_list(n);
    } else if (name.ends_with("Addresses")) {
      // The From and To names are matched exactly above, so this branch sees the remaining address
      // lists and tells them apart by a case-insensitive search.
      std::string low(name);
      for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // "bcc" must be tested first because it contains "cc": with the tests swapped, a Bcc list
      // would land in m.cc. A list matching neither is ignored.
      if (low.contains("bcc")) m.bcc = read_olm_address_list(n);
      else if (low.contains("cc")) m.cc = read_olm_address_list(n);
    } else if (name == "OPFMessageCopyBody") {
      m.text_body = nonblank(element_text(n));
    } else if (name == "OPFMessageCopyHTMLBody") {
      m.html_body = nonblank(element_text(n));
    } else if (name == "OPFMessageCopyMessageID") {
      m.message_id = nonblank(element_text(n));
    } else if (name == "OPFMessageCopySentTime") {
      m.sent_time = olm_parse_time(element_text(n));
    } else if (name == "OPFMessageCopyReceivedTime") {
      m.received_time = olm_parse_time(element_text(n));
    } else if (name == "OPFMessageCopyModDate") {
      m.modified_time = olm_parse_time(element_text(n));
    } else if (name == "OPFMessageCopyAttachmentList") {
      refs = read_olm_attachment_list(n);
    }
  }
  // olm_parse_time gives 0 for text it cannot read, so an unreadable received time falls back to
  // the sent time, and the date is 0 when neither is known.
  m.date = m.received_time != 0 ? m.received_time : m.sent_time;
  // Needs both bodies, which the document may hold in either order, so it waits until the walk is
  // over.
  promote_html_text_body(m.text_body, m.html_body);
  return {std::move(m), std::move(refs)};
}

// Messages paired with their attachment references, still unresolved; attach_refs consumes it.
struct ParsedXml {
  std::vector<std::pair<ParsedEmail, std::vector<OlmAttachmentRef>>> messages;
};

// Number of "<" outside CDATA sections.
std::size_t markup_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = s.find('<'); i != std::string_view::npos; i = s.find('<', i + 1)) {
    // The section's own "<" counts once and its content is skipped: "<a><![CDATA[x<y]]></a>" gives
    // 3. Setting i to the closing ">" makes the next search start just after the section. An
    // unterminated section ends the count, since the rest of the text lies inside it.
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      std::size_t end = s.find("]]>", i + 9);
      if (end == std::string_view::npos) break;
      i = end + 2;
    }
    ++n;
  }
  return n;
}

// Parses message XML; `label` prefixes the error text ("" for recovered text).
std::expected<ParsedXml, std::string> parse_xml(std::string_view raw, const std::string& member, std::uint64_t size) {
  // Every element starts with "<" (outside CDATA), and text nodes number at
  // most one more than the elements: the count bounds the tree before any
  // of it is allocated.
  if (markup_count(raw) > kMaxXmlNodes) return std::unexpected(fmt::format("more than {} XML nodes", kMaxXmlNodes));
  // The parser is told the input is UTF-8, so invalid sequences are replaced first and no encoding
  // detection takes place.
  std::string text = platform::sanitize_utf8(raw);
  pugi::xml_document doc;
  // parse_doctype is needed for the refusal below: pugixml's default options drop a DOCTYPE
  // silently, and the loop would have no node to find.
  auto res = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
  if (!res) return std::unexpected(std::string(res.description()));
  std::size_t nodes = 0;
  // A full pass over the tree comes before any message is read, so a refused document yields no
  // partial results. It counts the real nodes, where the earlier count was taken from the raw
  // text.
  for (pugi::xml_node n = doc.first_child(); n; n = next_in_order(n, doc)) {
    if (n.type() == pugi::node_doctype) return std::unexpected(std::string("document has a DOCTYPE, which is refused"));
    if (++nodes > kMaxXmlNodes) return std::unexpected(fmt::format("more than {} XML nodes", kMaxXmlNodes));
  }
  ParsedXml out;
  // Takes "email" elements at any depth, so a member may hold one message or many. The values are
  // copied into the records, which lets the tree go when this function returns.
  for (pugi::xml_node n = doc.first_child(); n; n = next_in_order(n, doc))
    if (n.type() == pugi::node_element && local_name(n) == "email") out.messages.push_back(read_email_element(n, member, size));
  return out;
}

// Turns each message's attachment references into attachments, reading
// their bytes through `fetch` when one is given (a failed read leaves the
// attachment without data, its reason kept when the fetch gives one).
std::vector<ParsedEmail> attach_refs(ParsedXml parsed, const OlmAttachmentFetch* fetch);

OlmError member_error(const std::string& member, std::string reason) {
  return {OlmErrorKind::Member, member + ": " + reason};
}

}  // namespace

// Decides from the path alone whether a member is a message, a calendar or neither; in the last
// case the place is returned as constructed. For
// "Accounts/X/com.microsoft.__Messages/Inbox/message_1.xml" the marker is part 2 of 5, so the
// account is "X" and the folder is "Inbox".
OlmMemberPlace classify_olm_member(std::string_view name) {
  OlmMemberPlace p;
  if (name.empty() || name.back() == '/' || name.back() == '\\') return p;
  auto parts = split_parts(name);
  // Checked first and at any depth, so an attached file that happens to be called message_1.xml or
  // Calendar.xml is not listed as a message or calendar.
  for (auto part : parts)
    if (part == kAttachments) return p;
  auto it = std::find(parts.begin(), parts.end(), kMessages);
  if (it != parts.end()) {
    std::size_t k = static_cast<std::size_t>(it - parts.begin());
    std::string_view last = parts.back();
    // Three parts are the least that can follow from index k: the marker, one folder and the file
    // name. With fewer, the folder would be empty. A path with the marker returns here or below
    // and never reaches the calendar test.
    if (parts.size() < k + 3 || !last.starts_with("message_") || !last.ends_with(".xml")) return p;
    // A marker at the start of the path means the local account. Otherwise the account is the part
    // after "Accounts", or failing that the whole path before the marker:
    // "Local/com.microsoft.__Messages/..." gives "Local" by that last route.
    if (k == 0) p.account = "Local";
    else if (k >= 2 && parts[0] == "Accounts") p.account = std::string(parts[1]);
    else p.account = join(parts, 0, k);
    p.folder = join(parts, k + 1, parts.size() - 1);
    p.kind = OlmMemberPlace::Kind::Message;
    return p;
  }
  if (parts.back() != "Calendar.xml") return p;
  // The least sizes leave room for one folder part: "Local/F/Calendar.xml" has 3 parts and folder
  // "F", while "Accounts/X/F/Calendar.xml" needs 4.
  if (parts[0] == "Local" && parts.size() >= 3) {
    p.account = "Local";
    p.folder = join(parts, 1, parts.size() - 1);
    p.kind = OlmMemberPlace::Kind::Calendar;
  } else if (parts[0] == "Accounts" && parts.size() >= 4) {
    p.account = std::string(parts[1]);
    p.folder = join(parts, 2, parts.size() - 1);
    p.kind = OlmMemberPlace::Kind::Calendar;
  }
  return p;
}

namespace {
OlmError container_error(int zerr) {
  zip_error_t e;
  zip_error_init_with_code(&e, zerr);
  // The text is copied before zip_error_fini, because the returned pointer belongs to the error
  // object.
  std::string msg = zip_error_strerror(&e);
  zip_error_fini(&e);
  return OlmError{OlmErrorKind::Container, msg};
}

// Lists the members of an opened archive into its index.
OlmArchiveIndex index_archive(std::unique_ptr<ZipArchive, ZipArchiveDeleter> archive, std::filesystem::path path) {
  // Taken before the archive is moved into the index; the handle stays valid because the move
  // changes its owner, not the object.
  zip_t* za = archive->za;
  OlmArchiveIndex idx;
  idx.path = std::move(path);
  idx.archive = std::move(archive);
  // The map groups members by account and folder, and its key order is also the order of
  // idx.folders.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> groups;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Entries without a readable name are passed over, as are encrypted ones on the next line, so
    // one bad entry does not stop the listing.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) continue;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) continue;
    std::string name = platform::sanitize_utf8(st.name);
    auto place = classify_olm_member(name);
    if (place.kind == OlmMemberPlace::Kind::Message) {
      groups[{place.account, place.folder}].push_back(name);
    } else if (place.kind == OlmMemberPlace::Kind::Calendar) {
      idx.calendars.push_back({place.account, place.folder, name});
    }
  }
  for (auto& [key, members] : groups) {
    // Plain string order, not numeric: message_10.xml comes before message_2.xml.
    std::sort(members.begin(), members.end());
    idx.folders.push_back({key.first, key.second, std::move(members)});
  }
  std::stable_sort(idx.calendars.begin(), idx.calendars.end(),
                   [](const auto& a, const auto& b) { return a.member < b.member; });
  return idx;
}
}  // namespace

namespace {

// Opens the archive from the source made for it (null when making it failed,
// with `e` saying why); once open, the archive owns the source.
std::expected<OlmArchiveIndex, OlmError> open_from_source(std::unique_ptr<ZipArchive, ZipArchiveDeleter> archive,
                                                          zip_source_t* src, zip_error_t& e, std::filesystem::path path) {
  if (src) {
    if (zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &e)) {
      zip_error_fini(&e);
      archive->za = za;
      return index_archive(std::move(archive), std::move(path));
    }
    // Needed only on this path: a successful open hands the source to the archive, a failed one
    // leaves it with the caller. The archive object is still alive here, so the free callback has
    // a valid reader to work on.
    zip_source_free(src);
  }
  OlmError err{OlmErrorKind::Container, zip_error_strerror(&e)};
  zip_error_fini(&e);
  return std::unexpected(err);
}

// The libzip source callback. Failures return -1 after storing the cause in r.error, which libzip
// then collects with ZIP_SOURCE_ERROR.
zip_int64_t read_descriptor(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  DescriptorReader& r = *static_cast<DescriptorReader*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      r.pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Clamps the request to what is left: with size 100 and pos 90, asking for 64 gives 10. The
      // comparison guards the unsigned subtraction, which would wrap to a huge count if pos were
      // past the end.
      const zip_uint64_t want = std::min<zip_uint64_t>(len, r.pos < r.size ? r.size - r.pos : 0);
      zip_uint64_t got = 0;
      // pread may return less than asked, so it is repeated until the request is filled, the file
      // ends or an error occurs. An interrupted call is retried, and pos moves only when the whole
      // read succeeds.
      while (got < want) {
        const ssize_t n = ::pread(r.fd, static_cast<std::uint8_t*>(data) + got, static_cast<std::size_t>(want - got),
                                  static_cast<off_t>(r.pos + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          zip_error_set(&r.error, ZIP_ER_READ, errno);
          return -1;
        }
        if (n == 0) break;  // cut short meanwhile
        got += static_cast<zip_uint64_t>(n);
      }
      r.pos += got;
      return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;  // the descriptor is closed with its archive
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&r.error, ZIP_ER_INVAL, 0);
        return -1;
      }
      zip_stat_t* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = r.size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&r.error, data, len);
    case ZIP_SOURCE_SEEK: {
      // Resolves the seek request against the current position and size, and reports a bad one
      // through r.error; pos is left as it was in that case.
      const zip_int64_t at = zip_source_seek_compute_offset(r.pos, r.size, data, len, &r.error);
      if (at < 0) return -1;
      r.pos = static_cast<zip_uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(r.pos);
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;  // an empty file is no archive (as libzip says of an empty file it opens itself)
    case ZIP_SOURCE_SUPPORTS:
      // Must list the commands handled above; -1 ends the list. Seek and tell are required because
      // a zip's directory sits at the end of the file. No write commands are offered, in keeping
      // with the read-only open.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
    default:
      zip_error_set(&r.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Opens the archive on a descriptor it takes over.
std::expected<OlmArchiveIndex, OlmError> open_descriptor(int fd, std::filesystem::path path) {
  std::unique_ptr<ZipArchive, ZipArchiveDeleter> archive(new ZipArchive());
  // Handed over before anything can fail, so each early return below closes the descriptor through
  // the deleter.
  archive->reader.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OlmError{OlmErrorKind::Open, std::strerror(errno)});
  archive->reader.size = static_cast<std::uint64_t>(st.st_size);
  zip_error_t e;
  zip_error_init(&e);
  // libzip keeps this pointer for as long as the source lives. It stays good when the unique_ptr
  // is moved, because the ZipArchive itself does not move on the heap.
  zip_source_t* src = zip_source_function_create(read_descriptor, &archive->reader, &e);
  return open_from_source(std::move(archive), src, e, std::move(path));
}

}  // namespace

std::expected<OlmArchiveIndex, OlmError> olm_open_archive(const std::filesystem::path& path) {
  // Close-on-exec keeps the descriptor out of child processes, and O_NOCTTY stops a terminal path
  // from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(OlmError{OlmErrorKind::Open, std::strerror(errno)});
  return open_descriptor(fd, path);
}

std::expected<OlmArchiveIndex, OlmError> olm_open_archive(const evidence::EvidenceFile& file) {
  // The archive closes the descriptor it is given, so it gets a duplicate and the evidence file
  // keeps its own.
  auto fd = file.duplicate();
  if (!fd) return std::unexpected(OlmError{OlmErrorKind::Open, evidence::evidence_error_value(fd.error(), "reason")});
  return open_descriptor(*fd, file.path());
}

std::expected<OlmArchiveIndex, OlmError> olm_open_archive_bytes(std::vector<std::uint8_t> bytes) {
  // libzip takes an empty buffer for an empty archive but refuses an empty
  // file; refuse both alike.
  if (bytes.empty()) return std::unexpected(container_error(ZIP_ER_NOZIP));
  std::unique_ptr<ZipArchive, ZipArchiveDeleter> archive(new ZipArchive());
  // Moved in before the source is made, since the source points at this buffer and the two must
  // live equally long.
  archive->bytes = std::move(bytes);
  zip_error_t e;
  zip_error_init(&e);
  // libzip frees neither the bytes (they stay with the archive) nor the
  // source once the archive has taken it.
  zip_source_t* src = zip_source_buffer_create(archive->bytes.data(), archive->bytes.size(), 0, &e);
  return open_from_source(std::move(archive), src, e, {});
}

// Unpacks one member into memory. The declared sizes are checked first, so an oversized or
// extremely compressed member is refused before anything is allocated or unpacked, and the loop
// then enforces the limit on the real output.
std::expected<std::vector<std::uint8_t>, OlmError> olm_read_member(const OlmArchiveIndex& index, const std::string& member) {
  if (!index.archive || !index.archive->za) return std::unexpected(member_error(member, "archive is not open"));
  // The index is const, but all reads share this handle and change its state, so calls on the same
  // index must not run at the same time.
  zip_t* za = index.archive->za;
  zip_int64_t i = zip_name_locate(za, member.c_str(), 0);
  if (i < 0) return std::unexpected(member_error(member, kNotFound));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::unexpected(member_error(member, zip_strerror(za)));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxMessageBytes) return std::unexpected(member_error(member, too_large_text(st.size)));
  // Applies only above the size floor, so small members that compress very well still pass. A
  // compressed size of 0 counts as 1 to avoid dividing by zero: 1000 bytes from 0 is a ratio of
  // 1000. Integer division drops the fraction, so a ratio must reach the limit plus one to be
  // refused.
  if ((st.valid & ZIP_STAT_SIZE) && (st.valid & ZIP_STAT_COMP_SIZE) && st.size > kRatioFloorBytes &&
      st.size / std::max<zip_uint64_t>(st.comp_size, 1) > kMaxCompressionRatio)
    return std::unexpected(member_error(
        member, fmt::format("not read: compression ratio above {}:1 ({} bytes from {})", kMaxCompressionRatio, st.size, st.comp_size)));
  zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
  if (!zf) return std::unexpected(member_error(member, zip_strerror(za)));
  std::vector<std::uint8_t> out;
  if (st.valid & ZIP_STAT_SIZE) out.reserve(static_cast<std::size_t>(st.size));
  std::uint8_t buf[1 << 16];
  // The declared size is not trusted: stop at the cap whatever it says.
  const std::uint64_t limit = std::min<std::uint64_t>(kMaxMessageBytes, (st.valid & ZIP_STAT_SIZE) ? st.size : kMaxMessageBytes);
  for (;;) {
    zip_int64_t got = zip_fread(zf, buf, sizeof buf);
    if (got < 0) {
      // Copied before zip_fclose, which frees the file and the error text with it.
      std::string why = zip_error_strerror(zip_file_get_error(zf));
      zip_fclose(zf);
      return std::unexpected(member_error(member, why));
    }
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
    // Output longer than declared is an error, while shorter output is accepted. The check follows
    // each 64 KiB block, so the buffer overshoots the limit by at most one block.
    if (out.size() > limit) {
      zip_fclose(zf);
      return std::unexpected(member_error(member, too_large_text(out.size())));
    }
  }
  zip_fclose(zf);
  return out;
}

namespace {
std::vector<ParsedEmail> attach_refs(ParsedXml parsed, const OlmAttachmentFetch* fetch) {
  std::vector<ParsedEmail> out;
  for (auto& [m, refs] : parsed.messages) {
    for (auto& r : refs) {
      LooseAttachment a;
      a.name = r.name;
      a.content_type = r.content_type;
      a.size = r.size;
      // Three separate cases leave the bytes out: no fetch passed, an empty function object, and a
      // reference without a URL. The attachment is still listed then, with its declared size.
      if (fetch && *fetch && r.url) {
        if (auto data = (*fetch)(*r.url)) {
          // The real length replaces the declared one, and is taken before the data is moved away.
          a.size = data->size();
          a.data = std::move(*data);
        } else if (!data.error().empty()) {
          // An empty reason means the fetch has nothing to say, and not_read is left untouched.
          a.not_read = std::move(data.error());
        }
      }
      m.attachments.push_back(std::move(a));
    }
    out.push_back(std::move(m));
  }
  return out;
}
}  // namespace

std::expected<std::string, OlmError> olm_read_member_text(const OlmArchiveIndex& index, const std::string& member) {
  auto b = olm_read_member(index, member);
  if (!b) return std::unexpected(b.error());
  return platform::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
}

// Reads and parses one message member; each record gets the member name as its source path and the
// unpacked length as its file size. Without attachment bytes the attachments still carry names,
// types and declared sizes, which spares unpacking them for a listing.
std::expected<std::vector<ParsedEmail>, OlmError> olm_parse_message_xml(const OlmArchiveIndex& index,
                                                                       const std::string& member,
                                                                       bool with_attachment_bytes) {
  auto bytes = olm_read_member(index, member);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = parse_xml(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), member, bytes->size());
  if (!parsed) return std::unexpected(OlmError{OlmErrorKind::Xml, member + ": " + parsed.error()});
  if (!with_attachment_bytes) return attach_refs(std::move(*parsed), nullptr);
  // A member the index cannot give leaves the attachment without data, with
  // the reason it was not read.
  const OlmAttachmentFetch fetch = [&index](const std::string& url) -> std::expected<std::vector<std::uint8_t>, std::string> {
    auto data = olm_read_member(index, url);
    if (!data) return std::unexpected(data.error().display());
    return std::move(*data);
  };
  return attach_refs(std::move(*parsed), &fetch);
}

std::expected<ParsedEmail, OlmError> olm_parse_first_message(const OlmArchiveIndex& index, const std::string& member) {
  // The whole member is parsed even though one message is kept; only the attachment bytes are
  // spared.
  auto all = olm_parse_message_xml(index, member, false);
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::unexpected(OlmError{OlmErrorKind::Xml, member + ": no <email> element"});
  return std::move(all->front());
}

namespace {
// Takes the index by value, so an archive opened for this one message is closed on return. The
// record owns its data and does not depend on it.
std::expected<ParsedEmail, OlmError> read_first_message(std::expected<OlmArchiveIndex, OlmError> idx,
                                                        const std::string& member) {
  if (!idx) return std::unexpected(idx.error());
  auto all = olm_parse_message_xml(*idx, member, true);
  if (!all) return std::unexpected(all.error());
  if (all->empty()) return std::unexpected(OlmError{OlmErrorKind::Xml, member + ": no <email> element"});
  return std::move(all->front());
}
}  // namespace

// Opens and indexes the archive on each call; to read many messages, open the index once and use
// olm_parse_message_xml.
std::expected<ParsedEmail, OlmError> olm_read_message(const std::filesystem::path& path, const std::string& member) {
  return read_first_message(olm_open_archive(path), member);
}

std::expected<ParsedEmail, OlmError> olm_read_message(const evidence::EvidenceFile& file, const std::string& member) {
  return read_first_message(olm_open_archive(file), member);
}

std::expected<std::vector<ParsedEmail>, OlmError> olm_parse_recovered_message(std::string_view xml,
                                                                             const OlmAttachmentFetch& fetch) {
  // This text did not come through olm_read_member, so the size limit is applied here.
  if (xml.size() > kMaxMessageBytes) return std::unexpected(OlmError{OlmErrorKind::Xml, too_large_text(xml.size())});
  auto parsed = parse_xml(xml, "(recovered)", xml.size());
  if (!parsed) return std::unexpected(OlmError{OlmErrorKind::Xml, parsed.error()});
  return attach_refs(std::move(*parsed), &fetch);
}

// Accepts exactly "YYYY-MM-DDThh:mm:ss" after trimming and returns a FILETIME, with 0 for anything
// else. A trailing "Z" or a fraction makes the text longer than 19 characters and so gives 0. No
// time zone offset is applied.
std::int64_t olm_parse_time(std::string_view text) {
  std::string_view s = trim_ws(text);
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return 0;
  // Digits only, so signs and spaces inside a field are refused.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se)) return 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked first because kDays[mo - 1] would otherwise be read out of bounds.
  // 2024-02-29 passes since 28 + 1 days are allowed, while 2023-02-29 gives 0. Second 60 is let
  // through for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) || h > 23 || mi > 59 || se > 60) return 0;
  return unix_to_filetime(uicore::unix_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d),
                                                  static_cast<unsigned>(h), static_cast<unsigned>(mi),
                                                  static_cast<unsigned>(se)));
}

// Parses a decimal size with an optional leading "+". Any other character makes the whole result 0
// instead of a partial number: "+42" gives 42, "12KB" gives 0. Callers cannot tell a bad size from
// a real 0.
std::uint64_t olm_parse_size(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. 18446744073709551615 is still accepted: its last
    // digit 5 meets v equal to the bound. With a last digit of 6 the bound drops by one and the
    // result is 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// Flattens the groups into (account/folder, member) pairs in the order given, so account "X" and
// folder "Inbox" give "X/Inbox" for each of its members.
std::vector<std::pair<std::string, std::string>> join_member_paths(const std::vector<OlmFolderGroup>& folders) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& g : folders)
    for (const auto& m : g.members) out.emplace_back(g.account + "/" + g.folder, m);
  return out;
}

}  // namespace halvoren::loose
