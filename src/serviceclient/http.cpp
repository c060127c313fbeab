#include "serviceclient/http.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace korvane::http {

namespace {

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

struct Sink {
  CURL* curl = nullptr;
  std::string received;
  size_t limit = 0;
  bool read_error_body = true;
};

long response_code(CURL* c) {
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
  return code;
}

// Returning less than offered makes libcurl stop the transfer: an answer
// past the cap is abandoned as soon as it crosses it, and an unwanted error
// body at its first byte.
size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->read_error_body && response_code(sink->curl) >= 400) return 0;
  if (n > sink->limit - sink->received.size()) return 0;
  sink->received.append(data, n);
  return n;
}

// Appends one header line; false when libcurl could not take it.
bool add_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::optional<HeaderList> build_headers(const Request& request) {
  HeaderList list;
  bool ok = true;
  if (request.auth_token) ok = add_header(list, std::string(kAuthHeader) + ": " + *request.auth_token);
  // Only the auth header goes out: suppress libcurl's own additions.
  ok = ok && add_header(list, "Accept:");
  if (request.method == Method::Post) ok = ok && add_header(list, "Content-Type:") && add_header(list, "Expect:");
  if (!ok) return std::nullopt;
  return list;
}

}  // namespace

std::optional<Answer> perform(const Request& request) {
  init_curl_once();
  CurlHandle curl(curl_easy_init());
  if (!curl) return std::nullopt;
  auto headers = build_headers(request);
  if (!headers) return std::nullopt;

  CURL* c = curl.get();
  Sink sink{c, {}, request.max_answer_bytes, request.read_error_body};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the token must never pass through a proxy
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers->get());
  // A declared length past the cap is refused before any of it is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_answer_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.method == Method::Post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method == Method::Delete) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  }

  const CURLcode done = curl_easy_perform(c);
  const long code = response_code(c);
  if (code <= 0 || code > 0xFFFF) return std::nullopt;
  const auto status = static_cast<uint16_t>(code);
  if (!request.read_error_body && status >= 400) {
    // Stopped on purpose at the body, or refused for its declared length: the status stands.
    const bool answered = done == CURLE_OK || done == CURLE_WRITE_ERROR || done == CURLE_FILESIZE_EXCEEDED;
    return answered ? std::optional<Answer>(Answer{status, {}}) : std::nullopt;
  }
  if (done != CURLE_OK) return std::nullopt;
  return Answer{status, std::move(sink.received)};
}

}  // namespace korvane::http
