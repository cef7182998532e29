// The service's outbound HTTP calls. Get, Post and PostMap succeed only on status 200 and
// read the body for the caller; HTTPRequest and FastGet hand back any response. None of
// them retries or logs. Coroutines; the transfer runs on the caller's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <string>
#include <string_view>

#include "internal/pkg/httpclient/engine.h"
#include "internal/pkg/httpclient/httpclient.h"
#include "libs/utils/error.h"

namespace brisend::utils {

using StrMap = std::map<std::string, std::string>;
using httpclient::Context;

// apiUrl, then "?" and the pairs key=value joined by "&", inserted without escaping (a
// second "?" when apiUrl already holds one); apiUrl unchanged when parm is empty.
std::string BuildGetURL(std::string_view api_url, const StrMap& parm);
// The form text of parm: keys in byte order, form-escaped, "k=v" joined by "&".
std::string EncodeForm(const StrMap& parm);

// GET apiUrl (with parm appended). isHttps has no effect.
boost::asio::awaitable<::utils::Result<std::string>> Get(Context ctx, std::string api_url,
                                                         StrMap parm, StrMap header, bool is_https);
// POST data as the body, with its length. With isHttps a direct connection of its own.
boost::asio::awaitable<::utils::Result<std::string>> Post(Context ctx, std::string api_url,
                                                          std::string data, StrMap header,
                                                          bool is_https);
// POST parm as a form, chunked (no declared length).
boost::asio::awaitable<::utils::Result<std::string>> PostMap(Context ctx, std::string api_url,
                                                             StrMap parm, StrMap header,
                                                             bool is_https);
// A request built by the caller, on the shared tuned client; no status check.
boost::asio::awaitable<::utils::Result<httpclient::Response>> HTTPRequest(httpclient::Request r);
// GET on the fast client with a 4-second limit; no status check. Hand the response back
// with httpclient::PutResponse.
boost::asio::awaitable<::utils::Result<httpclient::ResponsePtr>> FastGet(std::string api_url,
                                                                         StrMap parm,
                                                                         StrMap header);

// Blocking form of Get for the start-up path (not on an I/O thread).
::utils::Result<std::string> GetSync(Context ctx, std::string api_url, StrMap parm, StrMap header);

// The settings of the shared client of HTTPRequest.
httpclient::Transport SharedClientTransport();

}  // namespace brisend::utils
