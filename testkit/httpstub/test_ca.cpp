// The run-time test certificate authority (OpenSSL 3): an EC P-256 CA, and leaf
// certificates for loopback names signed by it.
#include <arpa/inet.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "testkit/httpstub/httpstub.h"

namespace testkit {
namespace {

struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("test CA: key generation failed");
  return k;
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test CA: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

KeyCert MakeCA(const char* cn) {
  KeyCert ca;
  ca.key = NewKey();
  ca.cert = MakeCert(ca.key, cn, nullptr, 1);
  AddExt(ca.cert, ca.cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca.cert, ca.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca.cert, ca.cert, NID_subject_key_identifier, "hash");
  X509_sign(ca.cert, ca.key, EVP_sha256());
  return ca;
}

std::string CertPem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

struct State {
  KeyCert trusted;
  KeyCert untrusted;
  std::string pem;
  std::string file;
  long serial = 100;
  std::mutex mu;
};

State& Get() {
  static State* s = [] {
    auto* st = new State();
    st->trusted = MakeCA("brisend test CA");
    st->untrusted = MakeCA("untrusted test CA");
    st->pem = CertPem(st->trusted.cert);
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/brisend-test-ca-" +
                       std::to_string(getpid()) + ".pem";
    std::ofstream(path) << st->pem;
    st->file = path;
    std::atexit([] { std::remove(Get().file.c_str()); });
    return st;
  }();
  return *s;
}

}  // namespace

const std::string& TestCA::File() {
  return Get().file;
}
const std::string& TestCA::CertPEM() {
  return Get().pem;
}

std::pair<std::string, std::string> TestCA::Issue(const std::vector<std::string>& names,
                                                  bool untrusted) {
  State& st = Get();
  std::lock_guard lk(st.mu);
  KeyCert& ca = untrusted ? st.untrusted : st.trusted;
  EVP_PKEY* key = NewKey();
  X509* c = MakeCert(key, names.empty() ? "localhost" : names[0].c_str(), ca.cert, ++st.serial);
  std::string san;
  for (const auto& n : names) {
    in6_addr a6;
    in_addr a4;
    bool ip = inet_pton(AF_INET, n.c_str(), &a4) == 1 || inet_pton(AF_INET6, n.c_str(), &a6) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + n;
  }
  if (!san.empty()) AddExt(c, ca.cert, NID_subject_alt_name, san.c_str());
  AddExt(c, ca.cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, ca.cert, NID_ext_key_usage, "serverAuth");
  AddExt(c, ca.cert, NID_authority_key_identifier, "keyid");
  X509_sign(c, ca.key, EVP_sha256());
  std::pair<std::string, std::string> out{CertPem(c), KeyPem(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace testkit
