// Object store client: one signed HTTPS PUT per object (header signature, scheme version 1).
//   string to sign = "PUT\n" + "\n" (no content MD5) + content type + "\n" + date + "\n"
//                    + "/" + bucket + "/" + key
//   Authorization  = "OSS " + access key ID + ":" + base64(HMAC-SHA1(secret, string to sign))
// The access key ID and secret never appear in a log line or an error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/utils/error.h"

namespace brisend::oss {

class Oss {
 public:
  Oss(std::string access_key_id, std::string access_key_secret, std::string domain,
      std::string bucket);
  // Uploads b as "https://domain/key" within 2 seconds; gives that URL. The first mime type,
  // when given, is the content type (else the key's extension decides). Any thread.
  boost::asio::awaitable<::utils::Result<std::string>> Putobject(
      std::string key, std::string b, std::vector<std::string> mime_type = {}) const;

 private:
  std::string accessKeyID;
  std::string accessKeySecret;
  std::string domain;
  std::string bucket;
};

// Makes the process's client (start-up, before any login).
void Init(std::string access_key_id, std::string access_key_secret, std::string domain,
          std::string bucket);
// The process's client; null before Init.
const Oss* Obj();

// Pieces of the request, for tests and tools.
std::string StringToSign(std::string_view content_type, std::string_view date,
                         std::string_view bucket, std::string_view key);
std::string Signature(std::string_view secret, std::string_view string_to_sign);
// The MIME type of the key's extension (from the last "." after the last "/"); "" if none.
std::string TypeByExtension(std::string_view key);
// "Mon, 02 Jan 2006 15:04:05 GMT" in UTC.
std::string HTTPDate(std::chrono::system_clock::time_point t);

}  // namespace brisend::oss
