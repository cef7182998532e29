// Decoding a channel's section of "thirdparty.yaml" (handed to Config as YAML text) into the
// verifier's record, with the strict rules of the configuration reader: integers checked
// against their field's width, a null leaving the field as it is, the first failure naming
// the key path and line ("key \"apps.x\": cannot read \"x\" as unsigned 32-bit integer").
// Keys the record does not read are ignored.
//
//   utils::Error Config(std::string_view text) override {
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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "configs/yaml_read.h"
#include "libs/utils/error.h"

namespace brisend::tp {

class Section {
 public:
  Section(YAML::Node node, std::string path, std::shared_ptr<configs::yamlread::Ctx> ctx)
      : node_(std::move(node)), path_(std::move(path)), ctx_(std::move(ctx)) {}

  // A text, bool, integer, float, or a list or map of these.
  template <class T>
  void Read(std::string_view key, T& out) {
    if (ctx_->err) return;
    configs::yamlread::Read(Child(key), Path(key), out, *ctx_);
  }

  // A map of records: each entry's key read as K (a number key must be a number), its value
  // by fn. The map is emptied first.
  template <class K, class V>
  void Map(std::string_view key, std::map<K, V>& out, const std::function<void(Section&, V&)>& fn) {
    out.clear();
    if (ctx_->err) return;
    YAML::Node n = Child(key);
    if (!n.IsDefined() || n.IsNull()) return;
    std::string path = Path(key);
    if (!n.IsMap()) return ctx_->Fail(n, path, "expected a mapping");
    for (auto it = n.begin(); it != n.end() && !ctx_->err; ++it) {
      K k{};
      const YAML::Node kn = it->first;
      std::string kpath = path + "." + (kn.IsScalar() ? kn.Scalar() : std::string("?"));
      if constexpr (std::is_same_v<K, std::string>) {
        if (!kn.IsScalar()) return ctx_->Fail(kn, path, "map key is not a text");
        k = kn.Scalar();
      } else {
        if (kn.IsNull()) return ctx_->Fail(kn, path, "map key is null");
        if (!configs::yamlread::ReadScalar(kn, kpath, k, *ctx_)) return;
      }
      V v{};
      YAML::Node vn = it->second;
      if (!vn.IsNull()) {
        if (!vn.IsMap()) return ctx_->Fail(vn, kpath, "expected a mapping");
        Section sub(vn, kpath, ctx_);
        fn(sub, v);
      }
      out[k] = std::move(v);
    }
  }

  // A nested mapping read by fn (nothing when absent).
  void Nested(std::string_view key, const std::function<void(Section&)>& fn);

  bool Has(std::string_view key) const;
  utils::Error Err() const { return ctx_->err; }

 private:
  YAML::Node Child(std::string_view key) const;
  std::string Path(std::string_view key) const;
  YAML::Node node_;
  std::string path_;
  std::shared_ptr<configs::yamlread::Ctx> ctx_;
};

// Parses text (an empty text or null is an empty section) and hands the top mapping to fn;
// returns the first failure.
utils::Error DecodeSection(std::string_view text, const std::function<void(Section&)>& fn);

}  // namespace brisend::tp
