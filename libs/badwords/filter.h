// The sensitive-word filter: a trie of code points whose nodes may end a word.
// Built once, then only read: a published filter is never changed, so any number of threads
// may check texts against it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace badwords {

class WordFilter {
 public:
  WordFilter();

  // Adds one word (taken byte for byte; invalid UTF-8 bytes count as U+FFFD). Not
  // thread-safe: only while the filter is being built.
  void AddWord(std::string_view word);
  size_t WordCount() const { return words_; }

  // Deletes every run of the noise characters | & % $ @ * and space, tab, LF, FF, CR.
  static std::string RemoveNoise(std::string_view text);

  // The first dictionary word found in text as it is (no noise removal); nullopt when none.
  std::optional<std::string> FindIn(std::string_view text) const;
  // text with every code point of each dictionary word found replaced by "*".
  std::string Replace(std::string_view text) const;

 private:
  struct Node {
    std::unordered_map<char32_t, uint32_t> next;
    bool end = false;
  };
  const Node* Child(const Node& n, char32_t cp) const;
  std::vector<Node> nodes_;
  size_t words_ = 0;
};

}  // namespace badwords
