// Automatic mutual TLS between the host and a plug-in, as the plug-in process
// library does it: each side makes a fresh self-signed certificate per start
// (ECDSA P-521, CN=localhost O=HashiCorp, SAN localhost, CA, client and server
// authentication, ECDSA-SHA512, valid from 30 s ago for 262980 hours). The
// host passes its certificate in PLUGIN_CLIENT_CERT (PEM); the plug-in puts
// its own, as unpadded base64 DER, in the sixth field of the handshake line.
//
// Every function here is free of shared state and may run on any thread.
#ifndef SDK_TLS_AUTOTLS_H_
#define SDK_TLS_AUTOTLS_H_

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sdk/base/error.h"

namespace sdk::tls {

// A key pair with its self-signed certificate.
struct Certificate {
  std::string KeyPem;         // PKCS#8 private key, PEM
  std::string CertPem;        // the certificate, PEM
  std::string CertDerBase64;  // the certificate's DER, base64 without '=' padding
};

// GenerateCertificate makes a fresh key and certificate. Fails only when
// OpenSSL does (no entropy, out of memory); the error names the step.
Result<Certificate> GenerateCertificate();

// GenerateCertificateAt does the same for a certificate made at unixSeconds:
// valid from 30 s before it for 262980 hours. Instants are taken in 64 bits
// everywhere, so a board with a 32-bit time_t gets a right certificate past
// 2038 too.
Result<Certificate> GenerateCertificateAt(int64_t unixSeconds);

// ServerTls is what the serving layer needs to offer automatic mTLS.
struct ServerTls {
  // Requires and verifies a client certificate issued by the pool.
  std::shared_ptr<grpc::ServerCredentials> Credentials;
  // The server's certificate for the handshake line.
  std::string HandshakeCert;
  // Non-empty when the client certificate did not parse: the caller logs it
  // ("client cert provided but failed to parse", with the cert) and serves on,
  // refusing every client.
  std::string ClientCertError;
};

// NewServerTls makes the server's certificate and credentials that trust
// exactly the certificates in clientCertPem (the value of PLUGIN_CLIENT_CERT).
// A clientCertPem holding no certificate that parses is not a failure (see
// ClientCertError); the pool then holds only an unrelated throwaway
// certificate whose key is gone, so no client can present a matching one.
// Fails only when a certificate cannot be made.
Result<ServerTls> NewServerTls(std::string_view clientCertPem);

// NewClientCredentials gives the host side's channel credentials: it
// presents client's certificate and trusts exactly the server certificate of
// the handshake line (base64 DER, padding optional). The channel must be
// made with grpc::ChannelArguments::SetSslTargetNameOverride(kServerName).
// Fails when the server certificate is not valid base64 DER of a certificate.
Result<std::shared_ptr<grpc::ChannelCredentials>> NewClientCredentials(
    const Certificate& client, std::string_view serverCertBase64);

// kServerName is the name the host verifies in the server certificate.
inline constexpr const char* kServerName = "localhost";

// DecodeBase64 reads standard-alphabet base64 with or without '=' padding.
// Fails on any other character or a length that cannot be base64.
Result<std::string> DecodeBase64(std::string_view text);

// DerToPem wraps a DER certificate as PEM; fails when it is not a certificate.
Result<std::string> DerToPem(std::string_view der);

}  // namespace sdk::tls

#endif  // SDK_TLS_AUTOTLS_H_
