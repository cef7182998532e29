// The explicit start-up registration of every package that fills a process-wide table (the
// handler table, the route set, the HTTP routes, the RPC framework's tables, the channel
// registry), and the freezing of those tables.
#pragma once

#include "libs/utils/error.h"

namespace brisend::entry {

// Calls each package's registration. Runs once, first thing in main, before configs::Init
// (the channel parsers must stand before the configuration is read).
utils::Error RegisterPackages();

// Makes the tables read-only: rows registered later are refused.
void FreezeTables();

}  // namespace brisend::entry
