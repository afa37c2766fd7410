#include "sdk/tls/pem.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

namespace sdk::tls {

BioPtr MemoryBio(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string EncodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()),
                                      static_cast<int>(data.size()));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

std::string PemCertificates(std::string_view text) {
  BioPtr in = MemoryBio(text);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (in == nullptr || out == nullptr) return std::string();
  for (;;) {
    const long before = static_cast<long>(BIO_pending(in.get()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const bool read = PEM_read_bio(in.get(), &name, &header, &data, &len) == 1;
    if (read && std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        if (p == data + len) PEM_write_bio_X509(out.get(), cert);
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // A block that did not decode was read past; stop at the end of the
    // text (no further BEGIN line) or when nothing was consumed.
    if (!read && ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) break;
    if (static_cast<long>(BIO_pending(in.get())) >= before) break;
  }
  ERR_clear_error();
  return BioText(out.get());
}

}  // namespace sdk::tls
