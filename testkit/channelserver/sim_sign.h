// Signing pieces the channel simulators compute on their own side of the wire, written
// apart from the verifiers' signers so that a fault in one is not repeated in the other
// (beside the digests and encodings of sim_digest.h).
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "testkit/channelserver/channelserver.h"
#include "testkit/channelserver/sim_digest.h"

namespace testkit::sim {

// First values of a parsed form or query.
std::map<std::string, std::string> Flat(const Values& v);

// The channels' canonical pair string: names in byte order except those skipped, empty
// values left out, each value with spaces made "+" and then percent-escaped (unreserved
// bytes kept, upper-case hex), joined by "&".
std::string CanonicalEscaped(const std::map<std::string, std::string>& m,
                             std::initializer_list<std::string_view> skip);
// Names in byte order, name=value with values as they are, joined by "&".
std::string CanonicalRaw(const std::map<std::string, std::string>& m,
                         std::initializer_list<std::string_view> skip = {});

std::string HmacSha1Hex(std::string_view data, std::string_view key);
std::string HmacSha256Hex(std::string_view data, std::string_view key);
// RSA PKCS#1 v1.5 SHA-256 signature check with a PKIX public key given as a bare body.
bool RsaSha256Verify(std::string_view pubKeyBody, std::string_view text, std::string_view sigB64);

}  // namespace testkit::sim
