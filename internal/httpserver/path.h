// Request-target helpers: split a target into its decoded path and query, and clean a path
// ("/a/../b//c" -> "/b/c") so the route table never matches a path that walks out of a subtree.
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisend::httpserver {

struct Target {
  std::string path;       // percent-decoded path, starts with "/" (or "*" for OPTIONS *)
  std::string raw_query;  // the text after "?", still encoded
};

// Parses an origin-form ("/p?q"), absolute-form ("http://h/p?q") or "*" target. Nothing when
// the target is malformed (bad percent-encoding, not a URI).
std::optional<Target> ParseTarget(std::string_view target);

// The canonical form of a path: one "/" between segments, no "." or ".." segments, a trailing
// "/" kept. An empty path gives "/".
std::string CleanPath(std::string_view path);

// Query parameters in order, names and values percent-decoded ("+" is a blank).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

// The first value of a query parameter, or an empty text.
std::string QueryValue(std::string_view raw_query, std::string_view name);

}  // namespace brisend::httpserver
