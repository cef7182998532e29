// The verifier aggregate: enters every channel key into the channel registry. Called once
// from the process's registrations, before configs::Init.
#pragma once

namespace brisend::tp {

// Every key of ChannelKeys() gets the Unavailable verifier first; then each verifier package
// built into this server registers its own keys, replacing those entries.
void RegisterAll();

}  // namespace brisend::tp
