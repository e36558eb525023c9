#pragma once
// The PDF object reader of the PDF scan, a small view over qpdf. Only this
// header's .cpp sees qpdf, and both keep to C++17 so that a build whose
// compiler cannot take qpdf's headers in a later standard (clang in the
// fuzz build) compiles that one file as C++17. Every call catches what
// qpdf throws and answers with an empty value instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvoren::pdf_threat::reader {

enum class Kind : std::uint8_t { Null, Boolean, Integer, Real, Name, String, Array, Dictionary, Stream, Other };

// Object number and generation of an indirect object.
struct ObjectId {
  int number = 0;
  int generation = 0;
  bool operator<(const ObjectId& o) const {
    return number != o.number ? number < o.number : generation < o.generation;
  }
  bool operator==(const ObjectId& o) const { return number == o.number && generation == o.generation; }
};

class Object {
 public:
  Object();  // null
  Kind kind() const;
  bool is_dictionary() const { return kind() == Kind::Dictionary; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_name() const { return kind() == Kind::Name; }
  bool is_stream() const { return kind() == Kind::Stream; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_number() const { return kind() == Kind::Integer || kind() == Kind::Real; }
  // Whether the object was reached through an indirect reference ("n g R").
  bool is_reference() const;
  std::optional<ObjectId> id() const;
  // A name without its leading '/', as bytes; empty for other kinds.
  std::string name() const;
  // A string's bytes (decrypted); empty for other kinds.
  std::string string_bytes() const;
  double number() const;
  std::size_t array_size() const;
  Object array_item(std::size_t i) const;
  // The keys of a dictionary (or of a stream's dictionary), without '/', in
  // the order the reader keeps them.
  std::vector<std::string> keys() const;
  bool has(const std::string& key) const;
  // The value of a key (null when missing); for a stream, of its dictionary.
  Object get(const std::string& key) const;

  // Streams. The filter names (without '/'); none when /Filter is neither
  // missing, a name nor an array of names.
  std::optional<std::vector<std::string>> filter_names() const;
  // The stored (decrypted, still encoded) bytes; none when unreadable.
  std::optional<std::string> raw_data() const;
  // The decoded bytes, at most `limit` of them: none when decoding fails or
  // the output would pass the limit (`too_large` then says which).
  std::optional<std::string> decoded_data(std::size_t limit, bool& too_large) const;

  struct Impl;
  explicit Object(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

enum class LoadStatus : std::uint8_t { Ok, Failed, PasswordFailed };

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Loads from a buffer that must outlive the document; the empty user
  // password is tried on an encrypted file. Warnings are kept quiet.
  LoadStatus load(const unsigned char* data, std::size_t size, std::string& error);
  bool encrypted() const;
  Object trailer() const;
  // Drops the warnings the reader has collected (they are not used, and a
  // damaged file could make many).
  void clear_warnings();
  // The reader's name, for error texts.
  static const char* name();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvoren::pdf_threat::reader
