// qpdf behind the small reader view (kept to C++17: see pdf_reader.hpp).
#include "src/pdf_threat/pdf_reader.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/Constants.h>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <stdexcept>

namespace halvoren::pdf_threat::reader {

// Keeps the qpdf handle out of the header. Copies of an Object share one Impl through the shared
// pointer.
struct Object::Impl {
  QPDFObjectHandle h;
};

namespace {

Object wrap(QPDFObjectHandle h) { return Object(std::make_shared<Object::Impl>(Object::Impl{std::move(h)})); }

// qpdf gives names with their leading slash, the view without it. One slash at most is removed,
// and an empty name stays empty.
std::string without_slash(const std::string& name) {
  return !name.empty() && name[0] == '/' ? name.substr(1) : name;
}

// Collects decoded bytes up to a limit; one byte more and it stops the
// decoding by throwing (qpdf then reports the stream as not decoded).
class BoundedSink : public Pipeline {
 public:
  explicit BoundedSink(std::size_t limit) : Pipeline("bounded sink", nullptr), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    // The stored size stays at or below the limit, so the subtraction cannot wrap. With a limit of
    // 10 and 8 bytes held, a block of 2 is taken and a block of 3 is refused whole.
    if (over_ || len > limit_ - out_.size()) {
      // Set before the throw, because decoded_data drops the exception itself; over() is how it
      // tells a passed limit from a failed decoding.
      over_ = true;
      throw std::length_error("stream output over its limit");
    }
    out_.append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool over() const { return over_; }
  std::string take() { return std::move(out_); }

 private:
  std::size_t limit_;
  std::string out_;
  bool over_ = false;
};

}  // namespace

// Holds a qpdf null instead of no handle, so the methods can use impl_->h without a check and
// failed lookups can return a plain Object().
Object::Object() : impl_(std::make_shared<Impl>(Impl{QPDFObjectHandle::newNull()})) {}
Object::Object(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Kind Object::kind() const {
  try {
    auto& h = impl_->h;
    if (h.isNull()) return Kind::Null;
    if (h.isBool()) return Kind::Boolean;
    if (h.isInteger()) return Kind::Integer;
    if (h.isReal()) return Kind::Real;
    if (h.isName()) return Kind::Name;
    if (h.isString()) return Kind::String;
    if (h.isArray()) return Kind::Array;
    if (h.isStream()) return Kind::Stream;
    if (h.isDictionary()) return Kind::Dictionary;
  } catch (...) {
    return Kind::Null;
  }
  // Reached when no test matched and nothing was thrown; a handle that throws reads as Null
  // instead.
  return Kind::Other;
}

bool Object::is_reference() const {
  try {
    return impl_->h.isIndirect();
  } catch (...) {
    return false;
  }
}

std::optional<ObjectId> Object::id() const {
  try {
    // Direct objects have no number of their own, so callers that keep sets of visited ids cannot
    // track them.
    if (!impl_->h.isIndirect()) return std::nullopt;
    const QPDFObjGen og = impl_->h.getObjGen();
    return ObjectId{og.getObj(), og.getGen()};
  } catch (...) {
    return std::nullopt;
  }
}

std::string Object::name() const {
  try {
    if (impl_->h.isName()) return without_slash(impl_->h.getName());
  } catch (...) {
  }
  return {};
}

std::string Object::string_bytes() const {
  try {
    if (impl_->h.isString()) return impl_->h.getStringValue();
  } catch (...) {
  }
  return {};
}

// Zero also stands for an object that is not a number, so callers need is_number to tell the two
// apart.
double Object::number() const {
  try {
    if (impl_->h.isNumber()) return impl_->h.getNumericValue();
  } catch (...) {
  }
  return 0;
}

std::size_t Object::array_size() const {
  try {
    if (impl_->h.isArray()) {
      // qpdf counts in int; anything not positive becomes 0, as a negative value cast to size_t
      // would turn into a huge count.
      const int n = impl_->h.getArrayNItems();
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  } catch (...) {
  }
  return 0;
}

Object Object::array_item(std::size_t i) const {
  try {
    if (impl_->h.isArray() && i < array_size()) return wrap(impl_->h.getArrayItem(static_cast<int>(i)));
  } catch (...) {
  }
  return Object();
}

std::vector<std::string> Object::keys() const {
  std::vector<std::string> out;
  try {
    QPDFObjectHandle d = impl_->h.isStream() ? impl_->h.getDict() : impl_->h;
    if (!d.isDictionary()) return out;
    for (const auto& k : d.getKeys()) out.push_back(without_slash(k));
  } catch (...) {
    // Drops the keys gathered before the failure, so the caller gets the whole list or none.
    out.clear();
  }
  return out;
}

bool Object::has(const std::string& key) const {
  try {
    QPDFObjectHandle d = impl_->h.isStream() ? impl_->h.getDict() : impl_->h;
    return d.isDictionary() && d.hasKey("/" + key);
  } catch (...) {
    return false;
  }
}

Object Object::get(const std::string& key) const {
  try {
    QPDFObjectHandle d = impl_->h.isStream() ? impl_->h.getDict() : impl_->h;
    if (d.isDictionary() && d.hasKey("/" + key)) return wrap(d.getKey("/" + key));
  } catch (...) {
  }
  return Object();
}

// An empty list means a stream without a filter, which differs from no value: not a stream, an odd
// /Filter or a failed read. [/ASCII85Decode /FlateDecode] gives both names in that order.
std::optional<std::vector<std::string>> Object::filter_names() const {
  try {
    if (!impl_->h.isStream()) return std::nullopt;
    QPDFObjectHandle f = impl_->h.getDict().getKey("/Filter");
    std::vector<std::string> out;
    if (f.isNull()) return out;
    if (f.isName()) {
      out.push_back(without_slash(f.getName()));
      return out;
    }
    if (!f.isArray()) return std::nullopt;
    const int n = f.getArrayNItems();
    for (int i = 0; i < n; ++i) {
      QPDFObjectHandle e = f.getArrayItem(i);
      if (!e.isName()) return std::nullopt;
      out.push_back(without_slash(e.getName()));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> Object::raw_data() const {
  try {
    if (!impl_->h.isStream()) return std::nullopt;
    std::shared_ptr<Buffer> b = impl_->h.getRawStreamData();
    if (!b) return std::string();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> Object::decoded_data(std::size_t limit, bool& too_large) const {
  too_large = false;
  try {
    if (!impl_->h.isStream()) return std::nullopt;
    BoundedSink sink(limit);
    bool attempted = false;
    bool ok = false;
    try {
      // qpdf_dl_generalized asks for general-purpose filters such as Flate, LZW and ASCII85 and
      // not for image codecs such as DCT. The 0 asks for no re-encoding.
      ok = impl_->h.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true, false);
    } catch (...) {
      ok = false;
    }
    // Tested before ok, since the sink's throw also ends the decoding without success and would
    // otherwise look like damaged data.
    if (sink.over()) {
      too_large = true;
      return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return sink.take();
  } catch (...) {
    return std::nullopt;
  }
}

struct Document::Impl {
  QPDF q;
  bool loaded = false;
};

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::~Document() = default;

const char* Document::name() { return "qpdf"; }

LoadStatus Document::load(const unsigned char* data, std::size_t size, std::string& error) {
  try {
    // Must come before the parsing, which can already raise warnings.
    impl_->q.setSuppressWarnings(true);
    impl_->q.processMemoryFile("attachment", reinterpret_cast<const char*>(data), size, "");
    // Reached only when the parsing did not throw; until then encrypted answers false and trailer
    // a null object.
    impl_->loaded = true;
    clear_warnings();
    return LoadStatus::Ok;
  } catch (const QPDFExc& e) {
    error = e.what();
    return e.getErrorCode() == qpdf_e_password ? LoadStatus::PasswordFailed : LoadStatus::Failed;
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  return LoadStatus::Failed;
}

bool Document::encrypted() const {
  try {
    return impl_->loaded && impl_->q.isEncrypted();
  } catch (...) {
    return false;
  }
}

Object Document::trailer() const {
  try {
    if (impl_->loaded) return wrap(impl_->q.getTrailer());
  } catch (...) {
  }
  return Object();
}

// qpdf's getWarnings hands over its list and empties it, so calling it and dropping the result is
// what clears the warnings.
void Document::clear_warnings() {
  try {
    (void)impl_->q.getWarnings();
  } catch (...) {
  }
}

}  // namespace halvoren::pdf_threat::reader
