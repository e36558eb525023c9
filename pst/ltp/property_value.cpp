#include "pst/ltp/property_value.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstring>

#include "lib/platform/utf.hpp"
#include "pst/ltp/string8.hpp"

namespace halvoren::ltp {
namespace {

// A list sized by a stored count reserves at most this many entries up
// front; the rest grows as entries actually arrive.
constexpr std::uint32_t kReserveCap = 1024;

Result<std::uint32_t> read_u32(ByteSource& s) {
  std::uint8_t b[4];
  if (auto r = s.read_exact(b); !r) return std::unexpected(r.error());
  return le32(b);
}

Result<Guid> read_guid(ByteSource& s) {
  std::uint8_t b[16];
  if (auto r = s.read_exact(b); !r) return std::unexpected(r.error());
  Guid g;
  g.data1 = le32(b);
  g.data2 = le16(b + 4);
  g.data3 = le16(b + 6);
  std::memcpy(g.data4.data(), b + 8, 8);
  return g;
}

Bytes cut_at_nul(Bytes b) {
  auto it = std::find(b.begin(), b.end(), std::uint8_t{0});
  b.erase(it, b.end());
  return b;
}

// Fixed-size elements read until the data ends; a partial last element is
// dropped.
template <class T>
std::vector<T> fixed_list(const Bytes& data) {
  std::vector<T> out;
  const std::size_t n = data.size() / sizeof(T);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    T v;
    if constexpr (sizeof(T) == 2) {
      auto raw = le16(data.data() + i * 2);
      std::memcpy(&v, &raw, 2);
    } else if constexpr (sizeof(T) == 4) {
      auto raw = le32(data.data() + i * 4);
      std::memcpy(&v, &raw, 4);
    } else {
      auto raw = le64(data.data() + i * 8);
      std::memcpy(&v, &raw, 8);
    }
    out.push_back(v);
  }
  return out;
}

// UTF-16 units from `data` between [begin, end), read two bytes at a time
// while the position is below `end`; cut at the first zero unit. Returns
// the position after the last unit read. With `to_source_end` the units run
// to the end of the data and a dangling odd byte is ignored.
struct UnitsRead {
  std::u16string units;
  std::size_t end;
};

// Units of two bytes at `p` before the first NUL unit (`count` when there is
// none), looked for 32 units at a time, then four.
std::size_t units_before_nul(const std::uint8_t* p, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const auto zero_units = [&](std::size_t at) {
    return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at * 2)), zero);
  };
  for (; i + 32 <= count; i += 32) {
    const __m128i any = _mm_or_si128(_mm_or_si128(zero_units(i), zero_units(i + 8)),
                                     _mm_or_si128(zero_units(i + 16), zero_units(i + 24)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
#endif
  for (; i + 4 <= count; i += 4) {
    std::uint64_t w;
    std::memcpy(&w, p + i * 2, 8);
    // A lane of 16 zero bits sets its top bit here (a lane above a zero one
    // may too; the unit-wise look below settles which).
    if ((w - 0x0001000100010001ull) & ~w & 0x8000800080008000ull) break;
  }
  for (; i < count; ++i)
    if (p[i * 2] == 0 && p[i * 2 + 1] == 0) return i;
  return count;
}

Result<UnitsRead> read_units(const Bytes& data, std::size_t begin, std::size_t end,
                             bool to_source_end) {
  UnitsRead r;
  const std::size_t limit = to_source_end ? data.size() : end;
  if (begin >= limit) {
    r.end = begin;
    return r;
  }
  // Whole units from `begin` while the position is below `limit`.
  std::size_t count = (limit - begin + 1) / 2;
  if (begin + count * 2 > data.size()) {
    if (!to_source_end) return fail_eof();
    count = (data.size() - begin) / 2;  // an odd last byte is ignored
  }
  const std::uint8_t* p = data.data() + begin;
  // The text ends at the first NUL unit; only the units before it are copied.
  const std::size_t kept = units_before_nul(p, count);
  // Written once: the units are copied over the new string, not over zeros.
  // (The count is the one asked for: g++ 12's library may hand the
  // operation a larger one, the capacity it allocated.)
  r.units.resize_and_overwrite(kept, [p, kept](char16_t* out, std::size_t) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, p, kept * 2);
    } else {
      for (std::size_t i = 0; i < kept; ++i) out[i] = static_cast<char16_t>(p[i * 2] | (p[i * 2 + 1] << 8));
    }
    return kept;
  });
  r.end = begin + count * 2;
  return r;
}

enum class ItemKind { Bytes8, Binary, Utf16 };

// MultipleString8, MultipleBinary, MultipleUnicode: a count, count offsets
// from the start of the value, then the items back to back.
template <class Item>
Result<std::vector<Item>> variable_list(ByteSource& s, ItemKind kind) {
  auto count = read_u32(s);
  if (!count) return std::unexpected(count.error());
  std::vector<Item> items;
  if (*count == 0) return items;
  std::vector<std::uint32_t> offsets;
  offsets.reserve(std::min(*count, kReserveCap));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto off = read_u32(s);
    if (!off) return std::unexpected(off.error());
    offsets.push_back(*off);
  }
  auto rest = s.read_to_end();
  if (!rest) return std::unexpected(rest.error());
  const Bytes& data = *rest;
  // Positions below are counted from the start of the value; `data` starts
  // after the offsets.
  const std::uint64_t base = 4 + 4 * static_cast<std::uint64_t>(*count);
  items.reserve(std::min(*count, kReserveCap));
  std::uint64_t expected = base;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::uint64_t start = offsets[i];
    if (start != expected) return fail(LtpErrorKind::InvalidMultiValuePropertyOffset, start);
    const bool last = i + 1 == *count;
    std::uint64_t end = 0;
    if (!last) {
      end = offsets[i + 1];
      if (end < start) return fail(LtpErrorKind::InvalidMultiValuePropertyOffset, end);
    }
    const std::size_t rel = static_cast<std::size_t>(start - base);
    if (kind == ItemKind::Utf16) {
      const std::size_t rel_end = last ? data.size() : static_cast<std::size_t>(end - base);
      if (!last && rel_end > data.size() + 1) return fail_eof();
      if (rel > data.size()) return fail_eof();
      auto u = read_units(data, rel, rel_end, last);
      if (!u) return std::unexpected(u.error());
      if constexpr (std::is_same_v<Item, std::u16string>) items.push_back(std::move(u->units));
      expected = base + u->end;
    } else {
      std::size_t rel_end;
      if (last) {
        if (rel > data.size()) return fail_eof();
        rel_end = data.size();
      } else {
        if (end - base > data.size()) return fail_eof();
        rel_end = static_cast<std::size_t>(end - base);
      }
      if constexpr (std::is_same_v<Item, Bytes>) {
        Bytes item(data.begin() + static_cast<std::ptrdiff_t>(rel),
                   data.begin() + static_cast<std::ptrdiff_t>(rel_end));
        if (kind == ItemKind::Bytes8) item = cut_at_nul(std::move(item));
        items.push_back(std::move(item));
      }
      expected = base + rel_end;
    }
  }
  return items;
}

}  // namespace

const PropertyValue* find_property(const PropertyMap& map, std::uint16_t id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : &it->second;
}

std::expected<PropertyType, LtpError> property_type_from_code(std::uint16_t code) {
  for (int i = 0; i < kPropertyTypeCount; ++i) {
    const auto t = static_cast<PropertyType>(i);
    if (property_type_code(t) == code) return t;
  }
  return std::unexpected(LtpError::number(LtpErrorKind::InvalidPropertyType, code));
}

Result<PropertyValue> read_property_value(ByteSource& s, PropertyType type) {
  using T = PropertyType;
  switch (type) {
    case T::Null:
    case T::Integer16:
    case T::Integer32:
    case T::Floating32:
    case T::ErrorCode:
    case T::Boolean:
      return fail(LtpError::property_type(LtpErrorKind::InvalidVariableLengthPropertyType, type));
    case T::Floating64:
    case T::FloatingTime:
    case T::Currency:
    case T::Integer64:
    case T::Time: {
      std::uint8_t b[8];
      if (auto r = s.read_exact(b); !r) return std::unexpected(r.error());
      const std::uint64_t raw = le64(b);
      if (type == T::Floating64) return PropertyValue::floating64(std::bit_cast<double>(raw));
      if (type == T::FloatingTime) return PropertyValue::floating_time(std::bit_cast<double>(raw));
      const auto v = static_cast<std::int64_t>(raw);
      if (type == T::Currency) return PropertyValue::currency(v);
      if (type == T::Integer64) return PropertyValue::integer64(v);
      return PropertyValue::time(v);
    }
    case T::Guid: {
      auto g = read_guid(s);
      if (!g) return std::unexpected(g.error());
      return PropertyValue::guid(*g);
    }
    case T::Object: {
      auto nid = read_u32(s);
      if (!nid) return std::unexpected(nid.error());
      auto size = read_u32(s);
      if (!size) return std::unexpected(size.error());
      return PropertyValue::object({*nid, *size});
    }
    case T::String8: {
      auto data = s.read_to_end();
      if (!data) return std::unexpected(data.error());
      return PropertyValue::string8(cut_at_nul(std::move(*data)));
    }
    case T::Unicode: {
      auto data = s.read_to_end();
      if (!data) return std::unexpected(data.error());
      auto u = read_units(*data, 0, data->size(), true);
      if (!u) return std::unexpected(u.error());
      return PropertyValue::unicode(std::move(u->units));
    }
    case T::Binary: {
      auto data = s.read_to_end();
      if (!data) return std::unexpected(data.error());
      return PropertyValue::binary(std::move(*data));
    }
    case T::MultipleInteger16:
    case T::MultipleInteger32:
    case T::MultipleFloating32:
    case T::MultipleFloating64:
    case T::MultipleCurrency:
    case T::MultipleFloatingTime:
    case T::MultipleInteger64:
    case T::MultipleTime: {
      auto data = s.read_to_end();
      if (!data) return std::unexpected(data.error());
      switch (type) {
        case T::MultipleInteger16:
          return PropertyValue::multiple_integer16(fixed_list<std::int16_t>(*data));
        case T::MultipleInteger32:
          return PropertyValue::multiple_integer32(fixed_list<std::int32_t>(*data));
        case T::MultipleFloating32:
          return PropertyValue::multiple_floating32(fixed_list<float>(*data));
        case T::MultipleFloating64:
          return PropertyValue::multiple_floating64(fixed_list<double>(*data));
        case T::MultipleFloatingTime:
          return PropertyValue::multiple_floating_time(fixed_list<double>(*data));
        case T::MultipleCurrency:
          return PropertyValue::multiple_currency(fixed_list<std::int64_t>(*data));
        case T::MultipleInteger64:
          return PropertyValue::multiple_integer64(fixed_list<std::int64_t>(*data));
        default:
          return PropertyValue::multiple_time(fixed_list<std::int64_t>(*data));
      }
    }
    case T::MultipleGuid: {
      auto data = s.read_to_end();
      if (!data) return std::unexpected(data.error());
      SpanReader r(*data);
      std::vector<Guid> out;
      // A count, then that many GUIDs; Outlook's own files also store the
      // GUIDs alone, back to back, like the other fixed-size multi-values:
      // taken so when the bytes are whole GUIDs and no count fits them.
      const std::uint32_t count = data->size() >= 4 ? le32(data->data()) : 0;
      const bool counted = data->size() >= 4 && std::uint64_t{count} * 16 + 4 == data->size();
      if (!counted && !data->empty() && data->size() % 16 == 0) {
        for (std::size_t i = 0; i < data->size() / 16; ++i) {
          auto g = read_guid(r);
          if (!g) return std::unexpected(g.error());
          out.push_back(*g);
        }
        return PropertyValue::multiple_guid(std::move(out));
      }
      auto n = read_u32(r);
      if (!n) return std::unexpected(n.error());
      out.reserve(std::min(*n, kReserveCap));
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto g = read_guid(r);
        if (!g) return std::unexpected(g.error());
        out.push_back(*g);
      }
      return PropertyValue::multiple_guid(std::move(out));
    }
    case T::MultipleString8: {
      auto items = variable_list<Bytes>(s, ItemKind::Bytes8);
      if (!items) return std::unexpected(items.error());
      return PropertyValue::multiple_string8(std::move(*items));
    }
    case T::MultipleBinary: {
      auto items = variable_list<Bytes>(s, ItemKind::Binary);
      if (!items) return std::unexpected(items.error());
      return PropertyValue::multiple_binary(std::move(*items));
    }
    case T::MultipleUnicode: {
      auto items = variable_list<std::u16string>(s, ItemKind::Utf16);
      if (!items) return std::unexpected(items.error());
      return PropertyValue::multiple_unicode(std::move(*items));
    }
  }
  return fail(LtpError::property_type(LtpErrorKind::InvalidVariableLengthPropertyType, type));
}

Result<PropertyValue> read_property_value(std::span<const std::uint8_t> bytes, PropertyType type) {
  SpanReader r(bytes);
  return read_property_value(r, type);
}

void format_string8_value(std::span<const std::uint8_t> bytes, std::string& out,
                          std::optional<std::uint32_t> codepage) {
  out += decode_string8(bytes, codepage);
}

void format_unicode_value(std::u16string_view units, std::string& out) {
  out += platform::utf16_to_utf8(units);
}

std::optional<std::string> property_value_text(const PropertyValue& value,
                                               std::optional<std::uint32_t> codepage) {
  std::string out;
  if (value.type() == PropertyType::String8) {
    format_string8_value(*value.get<Bytes>(), out, codepage);
    return out;
  }
  if (value.type() == PropertyType::Unicode) {
    format_unicode_value(*value.get<std::u16string>(), out);
    return out;
  }
  return std::nullopt;
}

}  // namespace halvoren::ltp
