#include "sdk/httpclient/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "sdk/base/civil_time.h"
#include "sdk/tls/pem.h"

namespace sdk::httpclient {
namespace {

// forEachPemBlock calls fn(name, header, data, len) for each PEM block of in
// until fn returns false or no further block reads; the block's memory is
// wiped and freed after each call. Clears the errors the reading leaves.
template <typename Fn>
void forEachPemBlock(BIO* in, Fn fn) {
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) break;
    const bool more = fn(std::string_view(name), header, data, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(len));
    if (!more) break;
  }
  ERR_clear_error();
}

using sdk::tls::BioPtr;
using sdk::tls::MemoryBio;

// asn1Seconds gives an ASN1_TIME as seconds since the epoch, in 64 bits.
bool asn1Seconds(const ASN1_TIME* t, int64_t* seconds) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *seconds = sdk::DaysFromCivil(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400 +
             tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return true;
}

std::string civilDate(int64_t seconds) {
  const sdk::CivilTime c = sdk::CivilFromUnixSeconds(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d UTC",
                static_cast<long long>(c.Year), c.Month, c.Day, c.Hour, c.Minute, c.Second);
  return text;
}

// checkKeyBlocks finds the private-key block of PEM text and refuses an encrypted
// one; OpenSSL would ask for a passphrase there is no one to give.
sdk::Error checkKeyBlocks(std::string_view pem) {
  BioPtr in = MemoryBio(pem);
  if (in == nullptr) return sdk::Error::Make("TLS client key: out of memory");
  bool found = false;
  bool encrypted = false;
  forEachPemBlock(in.get(), [&](std::string_view n, const char* header, const unsigned char*, long) {
    const bool key = n.size() >= 11 && n.substr(n.size() - 11) == "PRIVATE KEY";
    found = found || key;
    encrypted = n == "ENCRYPTED PRIVATE KEY" || (key && std::strstr(header, "ENCRYPTED") != nullptr);
    return !encrypted;
  });
  if (encrypted) {
    return sdk::Error::Make(
        "TLS client key: the key is encrypted; save it without a passphrase (e.g. "
        "openssl pkey -in key.pem -out plain-key.pem)");
  }
  if (!found) return sdk::Error::Make("TLS client key: no private key found in the PEM text");
  return sdk::Error();
}

using x509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// checkStrength loads the certificate, its chain and its key as libcurl
// does when it connects (SSL_CTX_use_certificate, SSL_CTX_add1_chain_cert,
// SSL_CTX_use_PrivateKey), so that what OpenSSL's security level refuses
// there (an RSA key below 2048 bits at level 2, Debian's default; a chain
// signed with SHA-1) is a settings fault before any exchange.
sdk::Error checkStrength(X509* leaf, EVP_PKEY* key, const std::vector<x509Ptr>& chain) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (ctx == nullptr) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client certificate: out of memory");
  }
  bool ok = SSL_CTX_use_certificate(ctx.get(), leaf) == 1;
  for (std::size_t i = 0; ok && i < chain.size(); ++i) {
    ok = SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) == 1;
  }
  ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  if (ok) return sdk::Error();
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  ERR_clear_error();
  return sdk::Error::Make(
      "TLS client certificate: the TLS library refuses it at its security level " +
      std::to_string(SSL_CTX_get_security_level(ctx.get())) + " (" +
      (reason != nullptr ? reason : "unusable") +
      "); RSA keys need 2048 bits or more, certificates a signature stronger than SHA-1");
}

}  // namespace

sdk::Result<std::string> ParseCACertificates(std::string_view pem) {
  if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
    return sdk::Error::Make("CA certificate: PEM text too large");
  }
  std::string certs = sdk::tls::PemCertificates(pem);
  if (certs.empty()) return sdk::Error::Make("CA certificate: no certificate found in the PEM text");
  return certs;
}

sdk::Result<ClientIdentity> ParseClientCertificate(std::string_view certPem,
                                                   std::string_view keyPem,
                                                   int64_t nowUnixSeconds) {
  if (certPem.size() > static_cast<std::size_t>(INT_MAX) ||
      keyPem.size() > static_cast<std::size_t>(INT_MAX)) {
    return sdk::Error::Make("TLS client certificate: PEM text too large");
  }
  // The certificate first, then any chain given with it.
  BioPtr certIn = MemoryBio(certPem);
  BioPtr certOut(BIO_new(BIO_s_mem()));
  if (certIn == nullptr || certOut == nullptr) {
    return sdk::Error::Make("TLS client certificate: out of memory");
  }
  x509Ptr leaf(nullptr, X509_free);
  std::vector<x509Ptr> chain;
  while (X509* cert = PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr)) {
    x509Ptr owned(cert, X509_free);
    if (PEM_write_bio_X509(certOut.get(), cert) != 1) {
      ERR_clear_error();
      return sdk::Error::Make("TLS client certificate: out of memory");
    }
    if (leaf == nullptr) {
      leaf = std::move(owned);
    } else {
      chain.push_back(std::move(owned));
    }
  }
  ERR_clear_error();
  if (leaf == nullptr) {
    return sdk::Error::Make("TLS client certificate: no certificate found in the PEM text");
  }
  int64_t notBefore = 0;
  int64_t notAfter = 0;
  if (!asn1Seconds(X509_get0_notBefore(leaf.get()), &notBefore) ||
      !asn1Seconds(X509_get0_notAfter(leaf.get()), &notAfter)) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client certificate: its validity period does not parse");
  }
  if (nowUnixSeconds > notAfter) {
    return sdk::Error::Make("TLS client certificate: expired on " + civilDate(notAfter));
  }
  if (nowUnixSeconds < notBefore) {
    return sdk::Error::Make("TLS client certificate: not valid before " + civilDate(notBefore));
  }

  if (sdk::Error err = checkKeyBlocks(keyPem); !err.Ok()) return err;
  BioPtr keyIn = MemoryBio(keyPem);
  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (keyIn == nullptr || keyOut == nullptr) return sdk::Error::Make("TLS client key: out of memory");
  // No passphrase callback: an encrypted key was refused above, and OpenSSL
  // must never prompt on the terminal.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  if (key == nullptr) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client key: the private key does not parse");
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client key: the key does not belong to the client certificate");
  }
  if (sdk::Error err = checkStrength(leaf.get(), key.get(), chain); !err.Ok()) return err;
  if (PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return sdk::Error::Make("TLS client key: out of memory");
  }
  ClientIdentity id;
  id.CertificatePem = sdk::tls::BioText(certOut.get());
  // The key's text is wiped where OpenSSL wrote it.
  char* text = nullptr;
  const long n = BIO_get_mem_data(keyOut.get(), &text);
  id.KeyPem.assign(text, static_cast<std::size_t>(n));
  OPENSSL_cleanse(text, static_cast<std::size_t>(n));
  return id;
}

}  // namespace sdk::httpclient
