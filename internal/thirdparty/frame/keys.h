// The table of every channel key: its verifier package (the folder under
// internal/thirdparty), verifier type, family, account-name rule and user-from name. The
// aggregate registration enters every key of this table; tests check against it.
#pragma once

#include <span>
#include <string_view>

namespace brisend::tp {

struct ChannelKey {
  std::string_view key;  // registry key and section name in "thirdparty.yaml"
  std::string_view
      package;            // folder internal/thirdparty/<package> ("trust" holds the trust family)
  std::string_view type;  // verifier type
  std::string_view family;
  std::string_view account;   // how UserName is derived
  std::string_view userFrom;  // "" : the key's own code (UserFrom left 0); else that name's code
};

// All 49 keys, sorted by key.
std::span<const ChannelKey> ChannelKeys();
// The row of a key; null when it is not a channel key.
const ChannelKey* FindChannelKey(std::string_view key);

}  // namespace brisend::tp
