// The operator command grammar shared by routed server commands and the local console.
//
//   lua NAME(arg, arg, ...)   NAME one of ADDIP, REMOVEIP, LOCKHALL, UNLOCKHALL (any case)
//   lua ip...=a=b             assignment form: reconnect address (kind 5)
//
// Arguments may be quoted with single or double quotes; blanks around them are dropped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/const/const.h"

namespace brisend::center {

// Command kinds are the SvrCmdType constants of consts.
using consts::SvrCmdTypeAddIP;
using consts::SvrCmdTypeLockHall;
using consts::SvrCmdTypeRemoveIP;
using consts::SvrCmdTypeSetReconnectIP;
using consts::SvrCmdTypeUnlockHall;

struct LuaCmd {
  int cmd = 0;  // 0: not a command
  std::vector<std::string> params;
};

// Parses one command text; never fails, an unknown text gives kind 0.
LuaCmd DecodeLuaCmd(std::string_view str);

}  // namespace brisend::center
