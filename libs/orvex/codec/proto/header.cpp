// Hand-written wire encoding of the RPC header.
#include "libs/orvex/codec/proto/header.h"

#include <fmt/format.h>

#include <cstring>

#include "libs/orvex/codec/proto/descriptor.h"
#include "libs/orvex/codec/proto/wire.h"

namespace orvex::proto {
namespace {

// One tag byte is enough because field numbers here stay below 16. A 3-byte text takes 1 + 1 + 3 =
// 5 bytes; a 200-byte one takes 1 + 2 + 200 = 203, as its length needs two varint bytes.
std::size_t BytesFieldSize(std::size_t n) {
  return 1 + SizeVarint(n) + n;
}

// Counts key and value even when they are empty, because Marshal writes both for each entry. {"k",
// ""} gives 3 + 2 = 5.
std::size_t EntrySize(const std::string& k, const std::string& v) {
  return BytesFieldSize(k.size()) + BytesFieldSize(v.size());
}

utils::Error WrongWire(const char* field, uint64_t wt) {
  return utils::Error(fmt::format("proto: wrong wireType = {} for field {}", wt, field));
}

}  // namespace

std::string Header::GetMeta(const std::string& key) const {
  auto it = MetaData.find(key);
  return it == MetaData.end() ? std::string() : it->second;
}

// Unmarshal merges into what is already set, so a reused header needs this first. Leftover unknown
// bytes would otherwise be written out again.
void Header::Reset() {
  Service.clear();
  Method.clear();
  Error.clear();
  MetaData.clear();
  Seq = 0;
  Type = 0;
  Status = 0;
  XXX_unrecognized.clear();
}

// Must follow Marshal condition by condition: it supplies the entry lengths' counterpart in the
// total and the capacity reserved there. Empty and zero fields count nothing, so a default header
// has size 0.
std::size_t Header::Size() const {
  std::size_t n = 0;
  if (!Service.empty()) n += BytesFieldSize(Service.size());
  if (!Method.empty()) n += BytesFieldSize(Method.size());
  if (!Error.empty()) n += BytesFieldSize(Error.size());
  for (const auto& [k, v] : MetaData) n += BytesFieldSize(EntrySize(k, v));
  if (Seq != 0) n += 1 + SizeVarint(Seq);
  if (Type != 0) n += 1 + SizeVarint(Type);
  if (Status != 0) n += 1 + SizeVarint(Status);
  return n + XXX_unrecognized.size();
}

std::string Header::Marshal() const {
  std::string out;
  out.reserve(Size());
  // A tag is the field number shifted left by 3, plus the wire type: 1 << 3 | 2 = 0x0A for a text,
  // 5 << 3 | 0 = 0x28 for the Seq varint.
  if (!Service.empty()) AppendBytesField(out, 0x0A, Service);
  if (!Method.empty()) AppendBytesField(out, 0x12, Method);
  if (!Error.empty()) AppendBytesField(out, 0x1A, Error);
  // The map iterates in key order, so equal headers give equal bytes.
  for (const auto& [k, v] : MetaData) {
    out.push_back(0x22);
    AppendVarint(out, EntrySize(k, v));
    AppendBytesField(out, 0x0A, k);
    AppendBytesField(out, 0x12, v);
  }
  if (Seq != 0) {
    out.push_back(0x28);
    AppendVarint(out, Seq);
  }
  if (Type != 0) {
    out.push_back(0x30);
    AppendVarint(out, Type);
  }
  if (Status != 0) {
    out.push_back(0x38);
    AppendVarint(out, Status);
  }
  out.append(XXX_unrecognized);
  return out;
}

long Header::MarshalToSizedBuffer(char* buf, std::size_t len) const {
  std::string b = Marshal();
  if (b.size() > len) return -1;
  // The bytes are right-aligned: 4 bytes in a 10-byte buffer start at offset 6, and the first 6
  // are left untouched.
  std::memcpy(buf + (len - b.size()), b.data(), b.size());
  return static_cast<long>(b.size());
}

// Reads fields in any order and merges them into the current values. On an error it stops at once
// and keeps the fields already stored, so a failed header is only partly filled.
utils::Error Header::Unmarshal(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size()) {
    // Start of the tag, kept so that an unknown field can be copied whole, tag included.
    std::size_t pre = i;
    uint64_t wire = 0;
    if (auto e = ReadVarint(d, i, wire)) return e;
    auto field = static_cast<int32_t>(wire >> 3);
    uint64_t wt = wire & 7;
    // A start-group tag reaches SkipField, which consumes the group with its end, so an end tag
    // seen here has no partner. This check comes before the field switch and so wins over the
    // wrong-type error.
    if (wt == 4) return utils::Error("proto: Header: wiretype end group for non-group");
    if (field <= 0)
      return utils::Error(fmt::format("proto: Header: illegal tag {} (wire type {})", field, wt));
    switch (field) {
      case 1:
      case 2:
      case 3: {
        static const char* names[] = {"", "Service", "Method", "Error"};
        if (wt != 2) return WrongWire(names[field], wt);
        std::size_t end = 0;
        if (auto e = ReadLength(d, i, end)) return e;
        std::string v(d.substr(i, end - i));
        (field == 1 ? Service : field == 2 ? Method : Error) = std::move(v);
        i = end;
        break;
      }
      case 4: {
        if (wt != 2) return WrongWire("MetaData", wt);
        std::size_t end = 0;
        if (auto e = ReadLength(d, i, end)) return e;
        std::string_view entry = d.substr(0, end);  // bounded by the entry
        // Both start empty, so an entry that lacks its key or value is stored with an empty text
        // in that place.
        std::string key, value;
        // The view starts at offset 0 of the input and is cut only at its end, so i means the same
        // position in both.
        while (i < end) {
          std::size_t epre = i;
          uint64_t ew = 0;
          if (auto e = ReadVarint(entry, i, ew)) return e;
          auto ef = static_cast<int32_t>(ew >> 3);
          if (ef == 1 || ef == 2) {
            std::size_t send = 0;
            if (auto e = ReadLength(entry, i, send)) return e;
            (ef == 1 ? key : value) = std::string(entry.substr(i, send - i));
            i = send;
          } else {
            std::size_t n = 0;
            if (auto e = SkipField(entry.substr(epre), n)) return e;
            i = epre + n;
          }
        }
        // Assignment replaces the old value, so the last entry for a key wins.
        MetaData[std::move(key)] = std::move(value);
        i = end;
        break;
      }
      case 5:
      case 6:
      case 7: {
        static const char* names[] = {"", "", "", "", "", "Seq", "Type", "Status"};
        if (wt != 0) return WrongWire(names[field], wt);
        uint64_t v = 0;
        if (auto e = ReadVarint(d, i, v)) return e;
        if (field == 5) {
          Seq = v;
        } else if (field == 6) {
          Type = static_cast<uint32_t>(v);
        } else {
          Status = static_cast<uint32_t>(v);
        }
        break;
      }
      default: {
        std::size_t n = 0;
        if (auto e = SkipField(d.substr(pre), n)) return e;
        XXX_unrecognized.append(d.substr(pre, n));
        // SkipField counts from the tag, so the next position is measured from pre, not from i,
        // which has already passed the tag.
        i = pre + n;
      }
    }
  }
  return {};
}

const google::protobuf::Descriptor* Header::Descriptor() {
  return HeaderDescriptor();
}

// Leaves out empty and zero fields and puts one space between the rest, so a default header gives
// an empty text.
std::string Header::String() const {
  std::string out;
  auto add = [&out](std::string s) {
    if (!out.empty()) out.push_back(' ');
    out += s;
  };
  if (!Service.empty()) add("Service:" + QuoteText(Service));
  if (!Method.empty()) add("Method:" + QuoteText(Method));
  if (!Error.empty()) add("Error:" + QuoteText(Error));
  for (const auto& [k, v] : MetaData)
    add("MetaData:{key:" + QuoteText(k) + " value:" + QuoteText(v) + "}");
  if (Seq != 0) add(fmt::format("Seq:{}", Seq));
  if (Type != 0) add(fmt::format("Type:{}", Type));
  if (Status != 0) add(fmt::format("Status:{}", Status));
  return out;
}

}  // namespace orvex::proto
