// A fake of the object store the avatars are re-hosted in: HTTPS with the test CA (clients
// keep verifying certificates), every PUT's header signature checked against the account's
// key, each accepted object recorded with its key, body and content type.
//
//   testkit::FakeObjectStore oss({.bucket = "b1", .accessKey = "ak", .secret = "sk"});
//   httpclient::SetCAFile(testkit::TestCA::File());
//   ... upload to "https://" + oss.Domain() + "/img/x.jpg" ...
//   oss.Objects()   // {key "img/x.jpg", body, contentType}
//
// A PUT without a Date header or whose Authorization is not "OSS <key>:<signature>" with the
// signature of the scheme (HMAC-SHA1 over "PUT\n\n<type>\n<date>\n/<bucket>/<key>") answers 403
// with an XML error body and is recorded as refused; other methods answer 405.
// Any thread; stops with the object.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/httpstub/httpstub.h"

namespace testkit {

struct StoredObject {
  std::string key;  // without the leading "/"
  std::string body;
  std::string contentType;
};

class FakeObjectStore {
 public:
  struct Account {
    std::string bucket = "dev";
    std::string accessKey = "dev-key";
    std::string secret = "dev-secret";
  };
  explicit FakeObjectStore(Account a);
  FakeObjectStore() : FakeObjectStore(Account{}) {}
  ~FakeObjectStore();

  // "127.0.0.1:port", the domain of the object URLs.
  std::string Domain() const;
  const Account& GetAccount() const { return account_; }

  std::vector<StoredObject> Objects() const;
  size_t Refused() const;
  // Waits until n objects were stored; false on time-out.
  bool WaitObjects(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Every later PUT answers this status (0: back to checking and storing).
  void FailWith(int status);

  // base64(HMAC-SHA1(secret, text)), as the store computes it.
  static std::string Sign(const std::string& secret, const std::string& text);

 private:
  struct State;
  Account account_;
  std::shared_ptr<State> st_;
  HttpStub stub_;
};

}  // namespace testkit
