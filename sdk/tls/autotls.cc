#include "sdk/tls/autotls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "sdk/base/civil_time.h"
#include "sdk/tls/pem.h"

namespace sdk::tls {

namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct bnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using x509Ptr = std::unique_ptr<X509, x509Free>;
using bnPtr = std::unique_ptr<BIGNUM, bnFree>;

// Valid from 30 s before it was made for 262980 hours.
constexpr int64_t kValidBeforeSeconds = 30;
constexpr int64_t kValidSeconds = int64_t{262980} * 3600;

// setTime sets t to the instant unixSeconds, computed in 64 bits: OpenSSL's
// own clock is time(), which has 32 bits on 32-bit ARM and would give a
// certificate that expired long ago once 2038 has passed. The text form
// lets OpenSSL pick UTCTime or GeneralizedTime as RFC 5280 asks.
bool setTime(ASN1_TIME* t, int64_t unixSeconds) {
  const CivilTime c = CivilFromUnixSeconds(unixSeconds);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld%02d%02d%02d%02d%02dZ", static_cast<long long>(c.Year),
                c.Month, c.Day, c.Hour, c.Minute, c.Second);
  return ASN1_TIME_set_string_X509(t, text) == 1;
}

bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// encodeBase64NoPad gives data in base64 without '=' padding.
std::string encodeBase64NoPad(const unsigned char* data, size_t n) {
  std::string out = EncodeBase64(std::string_view(reinterpret_cast<const char*>(data), n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<x509Ptr> parseDer(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  x509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::Make("not a DER certificate");
  }
  return cert;
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || PEM_write_bio_X509(bio.get(), cert) != 1) {
    return Error::Make("write certificate PEM");
  }
  return BioText(bio.get());
}

}  // namespace

Result<Certificate> GenerateCertificate() {
  return GenerateCertificateAt(UnixNanosNow() / 1000000000);
}

Result<Certificate> GenerateCertificateAt(int64_t unixSeconds) {
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521"));
  if (key == nullptr) return Error::Make("generate P-521 key");

  x509Ptr cert(X509_new());
  if (cert == nullptr || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Error::Make("new certificate");
  }
  bnPtr serial(BN_new());
  if (serial == nullptr || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return Error::Make("certificate serial number");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* org = reinterpret_cast<const unsigned char*>("HashiCorp");
  const auto* cn = reinterpret_cast<const unsigned char*>("localhost");
  if (X509_NAME_add_entry_by_NID(name, NID_organizationName, MBSTRING_ASC, org, -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_ASC, cn, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Error::Make("certificate name");
  }

  if (!setTime(X509_getm_notBefore(cert.get()), unixSeconds - kValidBeforeSeconds) ||
      !setTime(X509_getm_notAfter(cert.get()), unixSeconds + kValidSeconds)) {
    return Error::Make("certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return Error::Make("certificate key");

  if (!addExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !addExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return Error::Make("certificate extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) return Error::Make("sign certificate");

  Certificate out;
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  if (keyBio == nullptr ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return Error::Make("write key PEM");
  }
  out.KeyPem = BioText(keyBio.get());
  Result<std::string> pem = certPem(cert.get());
  if (!pem.Ok()) return pem.error();
  out.CertPem = std::move(*pem);

  unsigned char* der = nullptr;
  int derLen = i2d_X509(cert.get(), &der);
  if (derLen <= 0) return Error::Make("write certificate DER");
  out.CertDerBase64 = encodeBase64NoPad(der, static_cast<size_t>(derLen));
  OPENSSL_free(der);
  return out;
}

Result<ServerTls> NewServerTls(std::string_view clientCertPem) {
  Result<Certificate> own = GenerateCertificate();
  if (!own.Ok()) return own.error();
  ServerTls out;
  std::string pool = PemCertificates(clientCertPem);
  if (pool.empty()) {
    out.ClientCertError = "no certificate in PEM text";
    Result<Certificate> throwaway = GenerateCertificate();
    if (!throwaway.Ok()) return throwaway.error();
    pool = throwaway->CertPem;
  }
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = std::move(pool);
  options.pem_key_cert_pairs.push_back({own->KeyPem, own->CertPem});
  out.Credentials = grpc::SslServerCredentials(options);
  out.HandshakeCert = own->CertDerBase64;
  if (out.Credentials == nullptr) return Error::Make("server TLS credentials");
  return out;
}

Result<std::shared_ptr<grpc::ChannelCredentials>> NewClientCredentials(
    const Certificate& client, std::string_view serverCertBase64) {
  Result<std::string> der = DecodeBase64(serverCertBase64);
  if (!der.Ok()) return Error::Make("server certificate: " + der.error().Message());
  Result<std::string> pem = DerToPem(*der);
  if (!pem.Ok()) return Error::Make("server certificate: " + pem.error().Message());
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = std::move(*pem);
  options.pem_private_key = client.KeyPem;
  options.pem_cert_chain = client.CertPem;
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::SslCredentials(options);
  if (creds == nullptr) return Error::Make("client TLS credentials");
  return creds;
}

Result<std::string> DecodeBase64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return Error::Make("invalid base64 length");
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else {
      return Error::Make("invalid base64 character");
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Result<std::string> DerToPem(std::string_view der) {
  Result<x509Ptr> cert = parseDer(der);
  if (!cert.Ok()) return cert.error();
  return certPem(cert->get());
}

}  // namespace sdk::tls
