// Mini-game hall addresses: the hall's address travels scrambled in the URL path of a web
// domain that forwards to it. Built from `mini_game_domains` and `mini_game_agent` of the
// `hall` section and the login domain the client used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "configs/env_opt.h"
#include "internal/server/node_context.h"

namespace brisend::helper {

// The addresses for a mini-game client, never empty: each is a domain, "/" and the hall
// token (Encode2 of "port|ip"). Reads node's Host and GUID. Any thread; the first call
// reads the configuration once.
std::vector<std::string> GetMiniGameHallAddrs(const server::NodeContext& node, std::string_view ip,
                                              std::uint16_t port, std::uint32_t appid);

// Copies `mini_game_domains` and compiles its pattern. Runs once, on the first
// GetMiniGameHallAddrs; concurrent first calls wait for it.
void InitMiniGameDomainConfig();

// Replaces the settings (tests): domains and the mini_game_agent table.
void SetMiniGameDomainsForTest(const configs::MiniGameDomains& d,
                               std::map<std::uint32_t, std::string> agent);

}  // namespace brisend::helper
