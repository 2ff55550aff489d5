#include "server/authority.hpp"

#include <ctime>
#include <functional>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quorvella_server::authority {

namespace {

using Fail = std::string;
// The freeing function is a template argument, so the deleter holds no state and a unique_ptr is
// made from the raw pointer alone.
template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

// Takes the oldest queued error and clears the rest, so that leftovers of this failure aren't
// reported with a later one on the same thread.
std::string openssl_error(const char* what) {
  unsigned long e = ERR_get_error();
  char text[256] = {};
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + (e != 0 ? std::string(": ") + text : std::string());
}

// Empty on failure, which written() tests for. The text is copied out because the memory belongs
// to the BIO and goes with it.
std::string pem_of(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The context lets "hash" be worked out from the certificate's own public key and "keyid" be taken
// from the issuer, so the key must be set before this is called. X509_add_ext adds a copy, hence
// the free on success and failure alike.
bool extend(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// A certificate of `key` named `cn`, its serial random, from an hour ago for `days`.
Cert blank(EVP_PKEY* key, const char* cn, long days) {
  // The issuer, the extensions and the signature are left to the caller.
  Cert cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) return nullptr;
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The hour back lets a client whose clock runs a little behind accept a certificate made just
  // now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvella local server"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

quorvella_base::Outcome<Pem, Fail> written(X509* cert, EVP_PKEY* key) {
  Pem pem{pem_of([&](BIO* b) { return PEM_write_bio_X509(b, cert); }),
          pem_of([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); })};
  if (pem.cert.empty() || pem.key.empty()) return openssl_error("couldn't write the certificate");
  return pem;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

quorvella_base::Outcome<Pem, std::string> make_ca() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return openssl_error("couldn't make the CA's key");
  Cert cert = blank(key.get(), "Quorvella local server CA", 3650);
  if (!cert) return openssl_error("couldn't make the CA");
  // Issuer and subject are the same name: the CA signs itself.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  // With pathlen:0 this CA can sign leaves but no further CA below it. Its subject key identifier
  // is needed later, as the leaf's "keyid:always" copies it.
  if (!extend(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !extend(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !extend(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return openssl_error("couldn't sign the CA");
  return written(cert.get(), key.get());
}

quorvella_base::Outcome<Pem, std::string> make_leaf(const Pem& ca) {
  Cert issuer = read_cert(ca.cert);
  Key issuer_key = read_key(ca.key);
  if (!issuer || !issuer_key) return openssl_error("the kept CA can't be read");
  Key key(EVP_EC_gen("P-256"));
  if (!key) return openssl_error("couldn't make the certificate's key");
  Cert cert = blank(key.get(), "127.0.0.1", 397);
  if (!cert) return openssl_error("couldn't make the certificate");
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.get()));
  if (!extend(cert.get(), issuer.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !extend(cert.get(), issuer.get(), NID_key_usage, "critical,digitalSignature") ||
      !extend(cert.get(), issuer.get(), NID_ext_key_usage, "serverAuth") ||
      !extend(cert.get(), issuer.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !extend(cert.get(), issuer.get(), NID_subject_key_identifier, "hash") ||
      !extend(cert.get(), issuer.get(), NID_authority_key_identifier, "keyid:always") ||
      X509_sign(cert.get(), issuer_key.get(), EVP_sha256()) == 0)
    return openssl_error("couldn't sign the certificate");
  return written(cert.get(), key.get());
}

// False also for a text that can't be read, and for an end date that can't be compared, where
// X509_cmp_time gives 0. A leaf made for 397 days passes until about day 367.
bool lasts(const std::string& cert_pem) {
  Cert cert = read_cert(cert_pem);
  if (!cert) return false;
  time_t month = time(nullptr) + 30L * 86400;
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &month) > 0;
}

}  // namespace quorvella_server::authority
