// Trie scan: from each start position follow the tree code point by code point; a miss goes
// back to the root one code point further on. The scan stops at the end of the text, also in
// the middle of an unfinished match.
#include "libs/badwords/filter.h"

namespace badwords {
namespace {

struct Rune {
  char32_t cp;
  size_t off;
  size_t len;
};

// Code points of a UTF-8 text with their byte positions; an invalid byte is U+FFFD of length 1.
std::vector<Rune> Decode(std::string_view s) {
  std::vector<Rune> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    size_t n = 0;
    char32_t cp = 0, min = 0;
    if (c < 0x80) {
      out.push_back({c, i, 1});
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    }
    bool ok = n > 0;
    for (size_t k = 1; ok && k <= n; ++k) {
      if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b(i + k) & 0x3F);
      }
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back({0xFFFD, i, 1});
      ++i;
    } else {
      out.push_back({cp, i, n + 1});
      i += n + 1;
    }
  }
  return out;
}

bool IsNoise(char c) {
  switch (c) {
    case '|':
    case '&':
    case '%':
    case '$':
    case '@':
    case '*':
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return true;
    default:
      return false;
  }
}

}  // namespace

WordFilter::WordFilter() {
  nodes_.emplace_back();
}

const WordFilter::Node* WordFilter::Child(const Node& n, char32_t cp) const {
  auto it = n.next.find(cp);
  return it == n.next.end() ? nullptr : &nodes_[it->second];
}

void WordFilter::AddWord(std::string_view word) {
  if (word.empty()) return;
  uint32_t cur = 0;
  for (const Rune& r : Decode(word)) {
    auto it = nodes_[cur].next.find(r.cp);
    if (it == nodes_[cur].next.end()) {
      uint32_t id = static_cast<uint32_t>(nodes_.size());
      nodes_[cur].next.emplace(r.cp, id);
      nodes_.emplace_back();
      cur = id;
    } else {
      cur = it->second;
    }
  }
  if (!nodes_[cur].end) ++words_;
  nodes_[cur].end = true;
}

std::string WordFilter::RemoveNoise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsNoise(c)) out.push_back(c);
  }
  return out;
}

std::optional<std::string> WordFilter::FindIn(std::string_view text) const {
  std::vector<Rune> runes = Decode(text);
  size_t start = 0, pos = 0;
  const Node* node = &nodes_[0];
  while (pos < runes.size()) {
    const Node* child = Child(*node, runes[pos].cp);
    if (!child) {
      node = &nodes_[0];
      pos = ++start;
      continue;
    }
    if (child->end) {
      size_t from = runes[start].off;
      size_t to = runes[pos].off + runes[pos].len;
      return std::string(text.substr(from, to - from));
    }
    node = child;
    ++pos;
  }
  return std::nullopt;
}

std::string WordFilter::Replace(std::string_view text) const {
  std::vector<Rune> runes = Decode(text);
  std::vector<bool> starred(runes.size(), false);
  size_t start = 0, pos = 0;
  const Node* node = &nodes_[0];
  auto cp_at = [&](size_t i) { return starred[i] ? char32_t{'*'} : runes[i].cp; };
  while (pos < runes.size()) {
    const Node* child = Child(*node, cp_at(pos));
    if (!child) {
      node = &nodes_[0];
      pos = ++start;
      continue;
    }
    if (child->end) {
      for (size_t k = start; k <= pos; ++k) starred[k] = true;
    }
    node = child;
    ++pos;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < runes.size(); ++i) {
    if (starred[i]) {
      out.push_back('*');
    } else {
      out.append(text.substr(runes[i].off, runes[i].len));
    }
  }
  return out;
}

}  // namespace badwords
