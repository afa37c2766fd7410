// OpenSSL's memory BIOs, PEM certificates and base64 as the SDK uses them:
// one reading of PEM certificates and one base64 encoder, for the HTTP
// client's TLS settings and the plug-in's own TLS alike.
//
// Every function here is free of shared state and may run on any thread.
#ifndef SDK_TLS_PEM_H_
#define SDK_TLS_PEM_H_

#include <openssl/bio.h>

#include <memory>
#include <string>
#include <string_view>

namespace sdk::tls {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// MemoryBio reads text where it lies (text must outlive the BIO); null when
// text is too large for OpenSSL (over INT_MAX bytes) or memory runs out.
BioPtr MemoryBio(std::string_view text);

// BioText gives what a memory BIO holds.
std::string BioText(BIO* bio);

// EncodeBase64 gives data in standard base64 with '=' padding.
std::string EncodeBase64(std::string_view data);

// PemCertificates keeps every CERTIFICATE block of text that parses as an
// X.509 certificate, re-encoded as PEM, in order; blocks of other kinds,
// blocks with headers, blocks that do not decode or parse, and the text
// around them are skipped, as Go's x509.CertPool.AppendCertsFromPEM does.
// Empty when there is none. OpenSSL's error queue is left empty.
std::string PemCertificates(std::string_view text);

}  // namespace sdk::tls

#endif  // SDK_TLS_PEM_H_
