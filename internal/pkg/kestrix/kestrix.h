// Login data: a sealed open-ID record standing for a login ("method" virtual, "ext" the user
// ID), sealed with the key of the application and channel. A key the open-ID library does
// not hold yet is loaded once from the application record "app.<appID>_<channelID>".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/env/app_info.h"
#include "libs/utils/error.h"

namespace brisend::kestrix {

struct LoginData {
  std::string text;  // the sealed record; may be empty
  utils::Error err;  // see GenerateVirtualLoginData
};

using AppInfoLookup =
    std::function<boost::asio::awaitable<utils::Result<env::AppInfo>>(std::string)>;

// Results: a text and no error (key registered already, or loaded on this call from the
// application record and the record resealed); an empty text and an error ("appkey not
// exists" when no usable key can be had, else the seal's error). Callers log any error and
// still answer with the text.
// `lookup` defaults to env::GetAppInfo. [thread-safe]
boost::asio::awaitable<LoginData> GenerateVirtualLoginData(std::string traceID, uint32_t appID,
                                                           uint32_t channelID, uint32_t userID,
                                                           AppInfoLookup lookup = {});

}  // namespace brisend::kestrix
