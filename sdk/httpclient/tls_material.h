// The TLS material of a data source's settings, checked and put into the
// form Options takes: CA certificates, and a client certificate with its key.
#ifndef SDK_HTTPCLIENT_TLS_MATERIAL_H_
#define SDK_HTTPCLIENT_TLS_MATERIAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace sdk::httpclient {

// ParseCACertificates reads PEM text for Options::CACertificates: every
// CERTIFICATE block that parses is kept (re-encoded as PEM); blocks of other
// kinds, blocks that do not decode or parse and text between blocks are
// skipped (sdk::tls::PemCertificates). Fails when no certificate is found.
sdk::Result<std::string> ParseCACertificates(std::string_view pem);

// ClientIdentity is a client certificate with its key, for
// Options::ClientCertificate and Options::ClientKey.
struct ClientIdentity {
  std::string CertificatePem;  // the certificate, then any chain given with it
  std::string KeyPem;          // PKCS#8, unencrypted
};

// ParseClientCertificate reads a client certificate (PEM; further
// certificates after it are kept as its chain) and its private key (PEM:
// PKCS#8 "PRIVATE KEY", PKCS#1 "RSA PRIVATE KEY" or SEC1 "EC PRIVATE KEY").
// Fails, with a message that never quotes the PEM, when the certificate does
// not parse, the key is encrypted or does not parse, the key does not belong
// to the certificate, the certificate is not valid at nowUnixSeconds, or
// the TLS library would refuse the certificate, its chain or its key when it
// connects (OpenSSL's security level: at level 2 an RSA key below 2048 bits,
// a signature with SHA-1).
sdk::Result<ClientIdentity> ParseClientCertificate(std::string_view certPem,
                                                   std::string_view keyPem,
                                                   int64_t nowUnixSeconds);

}  // namespace sdk::httpclient

#endif  // SDK_HTTPCLIENT_TLS_MATERIAL_H_
