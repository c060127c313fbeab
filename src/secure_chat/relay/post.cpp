#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "secure_chat/relay/relay.h"
#include "util/text.h"

namespace korvane::secure_chat::relay {

namespace {

constexpr long kRelayTimeoutMs = 4000;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool add_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Host names and IPv4/IPv6 literals only: a peer-supplied text with "@", "/",
// "?" or "#" could otherwise point the request somewhere else.
bool plain_host(const std::string& host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

std::string relay_url(const std::string& host, uint16_t port) {
  const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + authority + ":" + std::to_string(port) + "/controller/comms/chat/relay";
}

}  // namespace

RequestResult post_relay_url(const std::string& host, uint16_t port, const std::optional<std::string>& token,
                             const std::string& body) {
  if (!plain_host(host)) return {};
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {};
  HeaderList headers;
  bool ok = true;
  if (token && !token->empty()) ok = add_header(headers, std::string(kAuthHeader) + ": " + *token);
  // The body goes out as it is, with no content type of the program's own.
  ok = ok && add_header(headers, "Content-Type:") && add_header(headers, "Expect:");
  if (!ok) return {};

  const std::string url = relay_url(host, port);
  std::string received;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the token must never pass through a proxy
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kRelayTimeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  if (curl_easy_perform(c) != CURLE_OK) return {};
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK || code <= 0 || code > 0xFFFF) return {};
  const auto status = static_cast<uint16_t>(code);
  if (!is_valid_utf8(received)) return {status, {}};
  return {status, std::move(received)};
}

bool relay_delivered(const RequestResult& answer) {
  return answer.status == 200 && answer.body.find("\"queued\":true") != std::string::npos;
}

}  // namespace korvane::secure_chat::relay
