// The fake object store.
#include "testkit/avatar/object_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>

namespace testkit {

struct FakeObjectStore::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<StoredObject> objects;
  size_t refused = 0;
  int failWith = 0;
};

std::string FakeObjectStore::Sign(const std::string& secret, const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

FakeObjectStore::FakeObjectStore(Account a)
    : account_(std::move(a)),
      st_(std::make_shared<State>()),
      stub_(HttpStub::Options{.tls = true}) {
  // Runs on the stub's thread under its lock: it only touches this store's own state.
  stub_.SetDefaultHandler([acc = account_, st = st_](const LoggedRequest& req) -> StubReply {
    if (req.method != "PUT") return {.status = 405, .body = "method not allowed"};
    std::string key = req.path.size() > 1 ? req.path.substr(1) : "";
    std::string type = req.Header("Content-Type");
    std::string date = req.Header("Date");
    std::string want =
        "OSS " + acc.accessKey + ":" +
        Sign(acc.secret, "PUT\n\n" + type + "\n" + date + "\n/" + acc.bucket + "/" + key);
    std::lock_guard lk(st->mu);
    if (st->failWith != 0) return {.status = st->failWith, .body = "<Error>scripted</Error>"};
    if (date.empty() || key.empty() || req.Header("Authorization") != want) {
      ++st->refused;
      return {.status = 403,
              .headers = {{"Content-Type", "application/xml"}},
              .body = "<Error><Code>SignatureDoesNotMatch</Code></Error>"};
    }
    st->objects.push_back({key, req.body, type});
    st->cv.notify_all();
    return {.status = 200};
  });
}

FakeObjectStore::~FakeObjectStore() = default;

std::string FakeObjectStore::Domain() const {
  return stub_.HostPort();
}

std::vector<StoredObject> FakeObjectStore::Objects() const {
  std::lock_guard lk(st_->mu);
  return st_->objects;
}

size_t FakeObjectStore::Refused() const {
  std::lock_guard lk(st_->mu);
  return st_->refused;
}

bool FakeObjectStore::WaitObjects(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, limit, [&] { return st_->objects.size() >= n; });
}

void FakeObjectStore::FailWith(int status) {
  std::lock_guard lk(st_->mu);
  st_->failWith = status;
}

}  // namespace testkit
