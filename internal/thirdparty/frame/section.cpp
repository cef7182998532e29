#include "internal/thirdparty/frame/section.h"

namespace brisend::tp {

YAML::Node Section::Child(std::string_view key) const {
  const YAML::Node& n = node_;  // the const lookup never adds the key
  if (!n.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return n[std::string(key)];
}

std::string Section::Path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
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
