// Runtime diagnostics pages under "/debug/pprof/": an index, the command line, a CPU profile
// for N seconds in the format the pprof tool reads (gperftools; absent in builds without
// it), and the symbol lookup the pprof tool uses for remote profiles.
#pragma once

#include "internal/httpserver/mux.h"

namespace brisend::pprof {

// Enters the pages on mux. Any thread, before the listener serves mux.
void Register(httpserver::Mux& mux);

// The table of the diagnostics listener ("0.0.0.0:6060"): these pages, and everything else
// from the default route table. The public client port never serves them.
httpserver::Mux& DiagnosticsMux();

// Whether this build can take CPU profiles.
bool CPUProfileSupported();

}  // namespace brisend::pprof
