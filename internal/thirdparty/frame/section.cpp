#include "internal/thirdparty/frame/section.h"

#include <limits>
#include <type_traits>

#include "configs/yaml_read.h"

namespace brisend::tp {

YAML::Node Section::Child(std::string_view key) const {
  const YAML::Node& n = node_;  // the const lookup never adds the key
  if (!n.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return n[std::string(key)];
}

std::string Section::Path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

namespace {

// Scalars are read here rather than by the configuration reader's templates: the same
// rules, with error texts built by appending (g++ 12 reports a false array-bounds fault on
// the templates' text concatenation when they are inlined here).
template <class T>
bool ScalarValue(const YAML::Node& n, const std::string& path, T& out,
                 configs::yamlread::Ctx& ctx) {
  namespace yr = configs::yamlread;
  std::string what;
  if (!n.IsScalar()) {
    what = "expected a ";
    what += yr::TypeName<T>();
    ctx.Fail(n, path, what);
    return false;
  }
  const std::string& s = n.Scalar();
  bool ok = !yr::IsTextScalar(n);
  if (ok) {
    if constexpr (std::is_same_v<T, bool>) {
      ok = yr::ParseBool(s, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      ok = yr::ParseFloat(s, d);
      if (ok) out = static_cast<T>(d);
    } else {
      bool neg = false;
      uint64_t mag = 0;
      ok = yr::ParseInteger(s, neg, mag);
      if (ok && std::is_signed_v<T>) {
        const uint64_t limit = neg ? uint64_t(std::numeric_limits<T>::max()) + 1
                                   : uint64_t(std::numeric_limits<T>::max());
        ok = mag <= limit;
        if (ok)
          out = neg ? static_cast<T>(-static_cast<int64_t>(mag - 1) - 1) : static_cast<T>(mag);
      } else if (ok) {
        ok = !(neg && mag != 0) && mag <= uint64_t(std::numeric_limits<T>::max());
        if (ok) out = static_cast<T>(mag);
      }
    }
  }
  if (!ok) {
    what = "cannot read \"";
    what += s;
    what += "\" as ";
    what += yr::TypeName<T>();
    ctx.Fail(n, path, what);
  }
  return ok;
}

}  // namespace

template <class T>
void Section::ReadAny(std::string_view key, T& out) {
  if (ctx_->err) return;
  YAML::Node n = Child(key);
  if constexpr (std::is_arithmetic_v<T>) {
    if (!n.IsDefined() || n.IsNull()) return;
    ScalarValue(n, Path(key), out, *ctx_);
  } else {
    configs::yamlread::Read(n, Path(key), out, *ctx_);
  }
}

void Section::Read(std::string_view key, std::string& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, bool& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, int32_t& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, uint32_t& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, int64_t& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, uint64_t& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, uint16_t& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, double& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, std::vector<std::string>& out) {
  ReadAny(key, out);
}
void Section::Read(std::string_view key, std::map<std::string, std::string>& out) {
  ReadAny(key, out);
}

utils::Error Section::Err() const {
  return ctx_->err;
}

void Section::EachEntry(std::string_view key, const EntryFn& fn) {
  if (ctx_->err) return;
  YAML::Node n = Child(key);
  if (!n.IsDefined() || n.IsNull()) return;
  std::string path = Path(key);
  if (!n.IsMap()) return ctx_->Fail(n, path, "expected a mapping");
  for (auto it = n.begin(); it != n.end() && !ctx_->err; ++it) {
    const YAML::Node kn = it->first;
    std::string kpath = path + "." + (kn.IsScalar() ? kn.Scalar() : std::string("?"));
    YAML::Node vn = it->second;
    if (vn.IsNull()) {
      if (!fn(kn, kpath, nullptr)) return;
      continue;
    }
    if (!vn.IsMap()) return ctx_->Fail(vn, kpath, "expected a mapping");
    Section sub(vn, kpath, ctx_);
    if (!fn(kn, kpath, &sub)) return;
  }
}

bool Section::Key(const YAML::Node& n, const std::string& /*path*/, std::string& k) {
  if (!n.IsScalar()) {
    ctx_->Fail(n, path_, "map key is not a text");
    return false;
  }
  k = n.Scalar();
  return true;
}

namespace {
template <class T>
bool NumberKey(const YAML::Node& n, const std::string& path, T& k, configs::yamlread::Ctx& ctx) {
  if (n.IsNull()) {
    ctx.Fail(n, path, "map key is null");
    return false;
  }
  return ScalarValue(n, path, k, ctx);
}
}  // namespace

bool Section::Key(const YAML::Node& n, const std::string& path, uint32_t& k) {
  return NumberKey(n, path, k, *ctx_);
}
bool Section::Key(const YAML::Node& n, const std::string& path, uint64_t& k) {
  return NumberKey(n, path, k, *ctx_);
}
bool Section::Key(const YAML::Node& n, const std::string& path, int64_t& k) {
  return NumberKey(n, path, k, *ctx_);
}
bool Section::Key(const YAML::Node& n, const std::string& path, int32_t& k) {
  return NumberKey(n, path, k, *ctx_);
}

bool Section::Has(std::string_view key) const {
  YAML::Node n = Child(key);
  return n.IsDefined() && !n.IsNull();
}

void Section::Nested(std::string_view key, const std::function<void(Section&)>& fn) {
  if (ctx_->err) return;
  YAML::Node n = Child(key);
  if (!n.IsDefined() || n.IsNull()) return;
  if (!n.IsMap()) return ctx_->Fail(n, Path(key), "expected a mapping");
  Section sub(n, Path(key), ctx_);
  fn(sub);
}

utils::Error DecodeSection(std::string_view text, const std::function<void(Section&)>& fn) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return utils::Error("decode section: " + e.msg + " (line " + std::to_string(e.mark.line + 1) +
                        ")");
  }
  auto ctx = std::make_shared<configs::yamlread::Ctx>();
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    ctx->Fail(root, "", "section is not a mapping");
    return ctx->err;
  }
  Section s(root, "", ctx);
  fn(s);
  return ctx->err;
}

}  // namespace brisend::tp
