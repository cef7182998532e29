// The channels' avatar hosts as tests meet them: a plain HTTP server on 127.0.0.1 whose
// paths answer an image, a 404, a slow answer, an oversized image, a page that is no image
// and redirects to an image, to loopback and to the cloud metadata address.
//
//   testkit::AvatarServer avatars;
//   avatars.URL(testkit::AvatarServer::kImage)   // "http://127.0.0.1:port/avatar/132"
//   avatars.Hits(testkit::AvatarServer::kImage)
//
// Runs on a thread of its own; stops with the object. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "testkit/httpstub/httpstub.h"

namespace testkit {

class AvatarServer {
 public:
  static constexpr const char* kImage = "/avatar/132";          // a JPEG, 200
  static constexpr const char* kPNG = "/avatar.png";            // a PNG, 200
  static constexpr const char* kMissing = "/missing/132";       // 404
  static constexpr const char* kSlow = "/slow/132";             // a JPEG after SlowDelay()
  static constexpr const char* kOversized = "/big/132";         // a JPEG of 2 MiB + 1 byte
  static constexpr const char* kNotImage = "/page/132";         // 200, an HTML page
  static constexpr const char* kToImage = "/moved/132";         // 302 to kImage (relative)
  static constexpr const char* kToLoopback = "/to-loopback/1";  // 302 to http://localhost:port/
  static constexpr const char* kToMetadata = "/to-metadata/1";  // 302 to 169.254.169.254
  static constexpr const char* kLoop = "/loop/1";               // 302 to itself

  static constexpr size_t kOversizedBytes = (2u << 20) + 1;

  explicit AvatarServer(std::chrono::milliseconds slowDelay = std::chrono::seconds(6));
  ~AvatarServer();

  std::string URL(std::string_view path) const;
  std::string HostPort() const;  // "127.0.0.1:port"
  size_t Hits(std::string_view path) const;
  HttpStub& Stub() { return stub_; }

  // The bytes served at kImage and kPNG.
  static const std::string& JPEG();
  static const std::string& PNG();

 private:
  HttpStub stub_;
};

}  // namespace testkit
