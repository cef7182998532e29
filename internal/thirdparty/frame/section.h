// Decoding a channel's section of "thirdparty.yaml" (handed to Config as YAML text) into the
// verifier's record, with the strict rules of the configuration reader: integers checked
// against their field's width, a null leaving the field as it is, the first failure naming
// the key path and line ("key \"apps.x\": cannot read \"x\" as unsigned 32-bit integer").
// Keys the record does not read are ignored.
//
//   ::utils::Error Config(std::string_view text) override {
//     return tp::DecodeSection(text, [&](tp::Section& s) {
//       s.Read("verify_url", verifyURL_);
//       s.Map("apps", apps_, [](tp::Section& a, App& app) {   // std::map<uint32_t, App>
//         a.Read("id", app.id);
//         a.Read("secret", app.secret);
//       });
//     });
//   }
//
// On an error the record keeps what was read before it. Start-up only.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::configs::yamlread {
struct Ctx;
}

namespace brisend::tp {

class Section {
 public:
  Section(YAML::Node node, std::string path, std::shared_ptr<configs::yamlread::Ctx> ctx)
      : node_(std::move(node)), path_(std::move(path)), ctx_(std::move(ctx)) {}

  // A text (any scalar), a boolean, an integer (checked against its width), a float, or a
  // list or map of texts. Absent or null: out keeps its value.
  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, bool& out);
  void Read(std::string_view key, int32_t& out);
  void Read(std::string_view key, uint32_t& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, uint64_t& out);
  void Read(std::string_view key, uint16_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, std::vector<std::string>& out);
  void Read(std::string_view key, std::map<std::string, std::string>& out);

  // A map of records: each entry's key read as K (a number key must be a number), its value
  // by fn (a null value gives a default record). The map is emptied first.
  template <class K, class V>
  void Map(std::string_view key, std::map<K, V>& out, const std::function<void(Section&, V&)>& fn) {
    out.clear();
    EachEntry(key, [&](const YAML::Node& keyNode, const std::string& keyPath, Section* value) {
      K k{};
      if (!Key(keyNode, keyPath, k)) return false;
      V v{};
      if (value) fn(*value, v);
      out[k] = std::move(v);
      return true;
    });
  }

  // A nested mapping read by fn (nothing when absent).
  void Nested(std::string_view key, const std::function<void(Section&)>& fn);

  bool Has(std::string_view key) const;
  ::utils::Error Err() const;

 private:
  using EntryFn = std::function<bool(const YAML::Node&, const std::string&, Section*)>;
  void EachEntry(std::string_view key, const EntryFn& fn);
  bool Key(const YAML::Node& n, const std::string& path, std::string& k);
  bool Key(const YAML::Node& n, const std::string& path, uint32_t& k);
  bool Key(const YAML::Node& n, const std::string& path, uint64_t& k);
  bool Key(const YAML::Node& n, const std::string& path, int64_t& k);
  bool Key(const YAML::Node& n, const std::string& path, int32_t& k);
  template <class T>
  void ReadAny(std::string_view key, T& out);
  YAML::Node Child(std::string_view key) const;
  std::string Path(std::string_view key) const;
  YAML::Node node_;
  std::string path_;
  std::shared_ptr<configs::yamlread::Ctx> ctx_;
};

// Parses text (an empty text or null is an empty section) and hands the top mapping to fn;
// returns the first failure.
::utils::Error DecodeSection(std::string_view text, const std::function<void(Section&)>& fn);

}  // namespace brisend::tp
