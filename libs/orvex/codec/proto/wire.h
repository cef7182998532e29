// Protocol Buffers wire helpers shared by the hand-written records (Header, namepb::Data):
// varints, lengths and skipping of unknown fields, with the framework's error texts.
// Pure; every reader is bounded by its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/utils/error.h"

namespace orvex::proto {

inline constexpr const char* kErrInvalidLength = "proto: negative length found during unmarshaling";
inline constexpr const char* kErrIntOverflow = "proto: integer overflow";
inline constexpr const char* kErrUnexpectedEndOfGroup = "proto: unexpected end of group";
inline constexpr const char* kErrShortRead = "unexpected EOF";

std::size_t SizeVarint(uint64_t v);
void AppendVarint(std::string& out, uint64_t v);
// Appends tag, length and bytes of a length-delimited field.
void AppendBytesField(std::string& out, uint8_t tag, std::string_view b);

// Reads a varint at d[i..] (at most 10 bytes); advances i.
utils::Error ReadVarint(std::string_view d, std::size_t& i, uint64_t& v);
// Reads a length varint and checks the bytes are there; gives [i, end) of the payload.
utils::Error ReadLength(std::string_view d, std::size_t& i, std::size_t& end);
// Length of the field that starts at d[0] (its tag included), groups counted.
utils::Error SkipField(std::string_view d, std::size_t& n);

// Quotes a text as the compact text format does.
std::string QuoteText(std::string_view s);

}  // namespace orvex::proto
