/*
 * Finds the system's CA certificates on disk and points a libcurl handle at them. The places to
 * search come from SSL_CERT_FILE and SSL_CERT_DIR or, where one is unset or empty, from a built-in
 * list put under Root. UseSystemCA applies the result of FindSystemCA, while MissingSystemCA runs
 * the same search to produce an error text. Nothing is cached, so each call reads the environment
 * and the disk again.
 */
#include "sdk/httpclient/ca_bundle.h"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace sdk::httpclient::internal {
namespace {

// stat follows symbolic links, so a link to a regular file counts. Only type and permission are
// tested; the content is not read.
bool isReadableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

// On a directory X_OK means permission to reach entries by name; permission to list them is not
// asked for.
bool isSearchableDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Empty items are dropped: "/a::/b:" gives "/a" and "/b". The break has to come before
// remove_prefix, because npos + 1 wraps to 0 and the last item would be added forever.
std::vector<std::string> splitColons(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    std::string_view item = list.substr(0, colon);
    if (!item.empty()) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// filesLookedAt and dirsLookedAt are the places FindSystemCA tries, in order.
std::vector<std::string> filesLookedAt(const CAPlaces& places) {
  // A set CertFile replaces the built-in list and is used as given, without Root in front.
  if (!places.CertFile.empty()) return {places.CertFile};
  std::vector<std::string> out;
  for (const char* f : kBundleFiles) out.push_back(places.Root + f);
  return out;
}

std::vector<std::string> dirsLookedAt(const CAPlaces& places) {
  if (!places.CertDir.empty()) return splitColons(places.CertDir);
  std::vector<std::string> out;
  for (const char* d : kBundleDirs) out.push_back(places.Root + d);
  return out;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

CAPlaces CAPlacesFromEnvironment() {
  CAPlaces p;
  p.CertFile = envText("SSL_CERT_FILE");
  p.CertDir = envText("SSL_CERT_DIR");
  return p;
}

SystemCA FindSystemCA(const CAPlaces& places) {
  SystemCA found;
  for (const std::string& f : filesLookedAt(places)) {
    if (isReadableFile(f)) {
      found.File = f;
      break;
    }
  }
  // A bundle file holds what the default directories hold on every
  // distribution listed: reading both would only load each root twice.
  if (!found.File.empty() && places.CertDir.empty()) return found;
  // Files stop at the first match, but every searchable directory is kept, joined as "/a:/b". With
  // CertDir set this runs even when a file was found, so both can be filled.
  for (const std::string& d : dirsLookedAt(places)) {
    if (!isSearchableDir(d)) continue;
    if (!found.Dirs.empty()) found.Dirs.push_back(':');
    found.Dirs += d;
  }
  return found;
}

std::string NoSystemCAMessage(const CAPlaces& places) {
  std::string out = "no system CA bundle found (looked at ";
  if (!places.CertFile.empty()) {
    out += "SSL_CERT_FILE=" + places.CertFile;
  } else {
    out += "SSL_CERT_FILE (not set)";
    for (const std::string& f : filesLookedAt(places)) out += ", " + f;
  }
  if (!places.CertDir.empty()) {
    out += ", SSL_CERT_DIR=" + places.CertDir;
  } else {
    out += ", SSL_CERT_DIR (not set)";
    for (const std::string& d : dirsLookedAt(places)) out += ", " + d;
  }
  out +=
      "); give the server's CA certificate in the data source's settings (\"With CA "
      "certificate\") or install the system's CA certificates";
  return out;
}

void UseSystemCA(void* easy) {
  const SystemCA ca = FindSystemCA(CAPlacesFromEnvironment());
  auto* h = static_cast<CURL*>(easy);
  // These pointers refer into ca, which must outlive the calls below. An empty part is passed as
  // null, not as an empty path.
  const char* file = ca.File.empty() ? nullptr : ca.File.c_str();
  const char* dirs = ca.Dirs.empty() ? nullptr : ca.Dirs.c_str();
  // libcurl copies the strings.
  curl_easy_setopt(h, CURLOPT_CAINFO, file);
  curl_easy_setopt(h, CURLOPT_CAPATH, dirs);
  // libcurl keeps separate settings for the TLS connection to an HTTPS proxy, so the same places
  // are set again.
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dirs);
}

std::string MissingSystemCA() {
  // Read once, so that the search and the message describe the same places. An empty result means
  // something was found.
  const CAPlaces places = CAPlacesFromEnvironment();
  return FindSystemCA(places).Found() ? std::string() : NoSystemCAMessage(places);
}

}  // namespace sdk::httpclient::internal
