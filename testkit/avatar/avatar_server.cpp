// The scripted avatar host.
#include "testkit/avatar/avatar_server.h"

namespace testkit {

const std::string& AvatarServer::JPEG() {
  static const std::string b = std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00", 14) +
                               std::string(64, '\x11') + "\xFF\xD9";
  return b;
}

const std::string& AvatarServer::PNG() {
  static const std::string b =
      std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR", 16) + std::string(32, '\x22');
  return b;
}

AvatarServer::AvatarServer(std::chrono::milliseconds slowDelay) {
  HeaderList jpeg = {{"Content-Type", "image/jpeg"}};
  stub_.Set(kImage, {.status = 200, .headers = jpeg, .body = JPEG()});
  stub_.Set(kPNG, {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = PNG()});
  stub_.Set(kMissing, {.status = 404, .body = "not found"});
  stub_.Set(kSlow, {.status = 200, .headers = jpeg, .body = JPEG(), .delay = slowDelay});
  std::string big = JPEG();
  big.resize(kOversizedBytes, '\x33');
  stub_.Set(kOversized, {.status = 200, .headers = jpeg, .body = std::move(big)});
  // Claims to be an image; the bytes say otherwise.
  stub_.Set(kNotImage, {.status = 200, .headers = jpeg, .body = "<html><body>hi</body></html>"});
  stub_.Set(kToImage, {.status = 302, .headers = {{"Location", "/avatar/132"}}});
  stub_.Set(kToLoopback,
            {.status = 302,
             .headers = {{"Location",
                          "http://localhost:" + std::to_string(stub_.Port()) + "/avatar/132"}}});
  stub_.Set(kToMetadata,
            {.status = 302,
             .headers = {{"Location", "http://169.254.169.254/latest/meta-data/iam/info"}}});
  stub_.Set(kLoop, {.status = 302, .headers = {{"Location", kLoop}}});
}

AvatarServer::~AvatarServer() = default;

std::string AvatarServer::URL(std::string_view path) const {
  return stub_.URL(path);
}
std::string AvatarServer::HostPort() const {
  return stub_.HostPort();
}
size_t AvatarServer::Hits(std::string_view path) const {
  return stub_.Count(path);
}

}  // namespace testkit
