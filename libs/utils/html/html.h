// HTML tag stripper on a context-tracking scanner (tags, attribute values, comments, and the
// raw-text content of script, style, textarea and title), plus context-specific escapers and
// filters for HTML, attribute, CSS, script and URL output. Stateless; any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace utils::html {

// The text content of an HTML snippet: ordinary text and the content of textarea and title
// kept byte for byte; tags, comments and script/style content dropped. A fault inside a tag,
// or an attribute value never closed, drops everything from that tag on.
std::string StripTags(std::string_view html);

// What a value already is, for the escapers: 0 plain text, 1 CSS, 2 HTML, 3 HTMLAttr, 4 JS,
// 5 JSStr, 6 URL, 7 unsafe.
enum class ContentType { Plain = 0, CSS, HTML, HTMLAttr, JS, JSStr, URL, Unsafe };

struct Value {
  std::string text;
  ContentType type = ContentType::Plain;
  Value(std::string t, ContentType ct = ContentType::Plain)
      : text(std::move(t)), type(ct) {}  // NOLINT
  Value(const char* t) : text(t) {}      // NOLINT
};

std::string htmlEscaper(const Value& v);
std::string rcdataEscaper(const Value& v);
std::string attrEscaper(const Value& v);
std::string htmlNospaceEscaper(const Value& v);
std::string commentEscaper(const Value& v);
std::string htmlNameFilter(const Value& v);
std::string cssEscaper(const Value& v);
std::string cssValueFilter(const Value& v);
std::string jsValEscaper(const Value& v);
std::string jsStrEscaper(const Value& v);
std::string jsRegexpEscaper(const Value& v);
std::string urlFilter(const Value& v);
std::string urlEscaper(const Value& v);
std::string urlNormalizer(const Value& v);

// The fourteen escapers and filters by name.
using Escaper = std::string (*)(const Value&);
const std::map<std::string, Escaper, std::less<>>& FuncMap();

// The attribute kind of a name, as a content type.
ContentType attrType(std::string_view name);

}  // namespace utils::html
