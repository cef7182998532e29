// Texts inside little-endian protocol records, and the record writer ToBytes.
//
//   form                        layout                       ends at
//   fixed 16-bit field, N units  N UTF-16LE code units        first zero unit, else field end
//   fixed byte field, N bytes    N bytes                      first zero byte (none: empty)
//   zero-terminated 16-bit       units, then one zero unit    the zero unit
//   zero-terminated bytes        bytes, then one zero byte    the zero byte
//
// Every reader is bounds-checked: it never reads past its input, and a missing terminator,
// short data or a start beyond the end gives the empty result with 0 consumed.
// Writers encode a text (UTF-16 with surrogate pairs, or its UTF-8 bytes), copy it into the
// field from the first position and cut it at the field's width; the rest stays zero.
// Stateless; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace brisend::utils {

using Bytes = std::span<const uint8_t>;

// (units before the zero unit, bytes consumed including it).
std::pair<std::vector<uint16_t>, size_t> GetUint16Slice(Bytes buf, size_t start);
// (view of the bytes before the zero byte, bytes consumed including it).
std::pair<Bytes, size_t> GetUint8Slice(Bytes buf, size_t start);
// The text of GetUint8Slice's bytes and its count consumed.
std::pair<std::string, size_t> GetString(Bytes buf, size_t start);
// The bytes before the first zero byte; empty when buf holds no zero byte.
std::string GetStringEx(Bytes buf);
// Exactly `length` units from start (zeros included) when 2*length bytes remain, else empty.
std::vector<uint16_t> GetUint16SliceWithLength(Bytes buf, size_t start, size_t length);
// Units from start up to the first zero unit, decoded to UTF-8 (lone surrogates -> U+FFFD).
std::string Uint16s2String(std::span<const uint16_t> units, size_t start);

// UTF-16 code units of a UTF-8 text (invalid bytes become U+FFFD).
std::vector<uint16_t> String2Uint16s(std::string_view s);
// A fixed 16-bit field of `units` units holding s, cut at the width, zero-filled.
std::vector<uint16_t> Uint16Field(std::string_view s, size_t units);
// Writes s into a fixed byte field, cut at its width, the rest zeroed.
void PutByteField(std::span<uint8_t> field, std::string_view s);

// The bytes of a text, as a read-only view (no copy).
inline Bytes String2Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

template <class T>
T Ternary(bool b, T true_val, T false_val) {
  return b ? std::move(true_val) : std::move(false_val);
}

// ---- ToBytes ------------------------------------------------------------------------------
// A record is written field by field when it offers `auto Fields() const` returning a tuple
// of its fields (std::tie(a, b, c)); integers in their widths little-endian, bool as one
// byte, enums as their underlying type, std::array element by element, Pad<N> as N zero
// bytes. A value of any other type (a text, a vector, a map) is not of fixed size: the whole
// result is then empty. No value at all gives one zero byte.

template <size_t N>
struct Pad {};

namespace detail {
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsPad : std::false_type {};
template <size_t N>
struct IsPad<Pad<N>> : std::true_type {
  static constexpr size_t size = N;
};
template <class T>
concept HasFields = requires(const T& v) {
  v.Fields();
};

template <class T>
constexpr bool Fixed();

template <class Tuple, size_t... I>
constexpr bool AllFixed(std::index_sequence<I...>) {
  return (Fixed<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>() && ...);
}

template <class T>
constexpr bool Fixed() {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T> || IsPad<T>::value) {
    return true;
  } else if constexpr (IsStdArray<T>::value) {
    return Fixed<typename T::value_type>();
  } else if constexpr (HasFields<T>) {
    using Tup = decltype(std::declval<const T&>().Fields());
    return AllFixed<Tup>(std::make_index_sequence<std::tuple_size_v<Tup>>{});
  } else {
    return false;
  }
}

// The number of bytes Put writes for a fixed-size T.
template <class T>
constexpr size_t FixedSize();

template <class Tuple, size_t... I>
constexpr size_t SumSizes(std::index_sequence<I...>) {
  return (size_t{0} + ... + FixedSize<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>());
}

template <class T>
constexpr size_t FixedSize() {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_enum_v<T>) {
    return sizeof(std::underlying_type_t<T>);
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (IsPad<T>::value) {
    return IsPad<T>::size;
  } else if constexpr (IsStdArray<T>::value) {
    return std::tuple_size_v<T> * FixedSize<typename T::value_type>();
  } else if constexpr (HasFields<T>) {
    using Tup = decltype(std::declval<const T&>().Fields());
    return SumSizes<Tup>(std::make_index_sequence<std::tuple_size_v<Tup>>{});
  } else {
    return 0;
  }
}

template <class T>
void Put(std::vector<uint8_t>& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.push_back(v ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    Put(out, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v);
    for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
  } else if constexpr (IsPad<T>::value) {
    out.insert(out.end(), IsPad<T>::size, 0);
  } else if constexpr (IsStdArray<T>::value) {
    for (const auto& e : v) Put(out, e);
  } else if constexpr (HasFields<T>) {
    std::apply([&](const auto&... f) { (Put(out, f), ...); }, v.Fields());
  }
}
}  // namespace detail

template <class... T>
std::vector<uint8_t> ToBytes(const T&... values) {
  std::vector<uint8_t> out;
  if constexpr (sizeof...(T) == 0) {
    out.push_back(0);
  } else if constexpr ((detail::Fixed<std::remove_cvref_t<T>>() && ...)) {
    // One allocation of the exact size instead of the vector's doublings.
    out.reserve((detail::FixedSize<std::remove_cvref_t<T>>() + ...));
    (detail::Put(out, values), ...);
  }
  return out;
}

}  // namespace brisend::utils
