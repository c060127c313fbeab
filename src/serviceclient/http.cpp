#include <curl/curl.h>
#include <memory>
#include <mutex>

#include "serviceclient/internal.h"
#include "util/text.h"

namespace korvane::detail {

namespace {

constexpr long REQUEST_TIMEOUT_MS = 2000;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Appends one header line; false when libcurl could not take it.
bool add_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

HeaderList build_headers(const std::string& token, bool has_body) {
  HeaderList list;
  bool ok = add_header(list, "X-OD7-Auth: " + token);
  // Only the auth header goes out: suppress libcurl's own additions.
  ok = ok && add_header(list, "Accept:");
  if (has_body) ok = ok && add_header(list, "Content-Type:") && add_header(list, "Expect:");
  if (!ok) list.reset();
  return list;
}

}  // namespace

RequestResult perform_request(HttpMethod method, const std::string& url, const std::string& token,
                              const std::string& body) {
  init_curl_once();
  CurlHandle curl(curl_easy_init());
  if (!curl) return {};
  const bool post = method == HttpMethod::Post;
  HeaderList headers = build_headers(token, post);
  if (!headers) return {};

  std::string received;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // loopback only: never through a proxy
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, REQUEST_TIMEOUT_MS);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  if (post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else if (method == HttpMethod::Delete) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  }

  if (curl_easy_perform(c) != CURLE_OK) return {};
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code <= 0 || code > 0xFFFF) return {};
  const auto status = static_cast<uint16_t>(code);
  if (status >= 400) return {status, {}};
  if (!is_valid_utf8(received)) return {};
  return {status, std::move(received)};
}

}  // namespace korvane::detail
