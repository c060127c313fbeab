/*
 * Sends a chat message to a relay endpoint by HTTP POST and judges the answer. post_relay_url
 * checks the host, relay_url builds the address, and post_relay does the exchange with a time and
 * size limit. Failures are not thrown but come back as a RequestResult that relay_delivered does
 * not accept.
 */
#include "secure_chat/relay/relay.h"
#include "serviceclient/http.h"
#include "util/text.h"

namespace korvane::secure_chat::relay {

namespace {

constexpr auto kRelayTimeout = std::chrono::milliseconds(4000);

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

}  // namespace

std::string relay_url(const std::string& host, uint16_t port) {
  const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + authority + ":" + std::to_string(port) + kRelayPath;
}

RequestResult post_relay(const std::string& url, const std::optional<std::string>& token, const std::string& body) {
  http::Request request;
  request.method = http::Method::Post;
  request.url = url;
  if (token && !token->empty()) request.auth_token = *token;
  request.body = body;
  request.limit = kRelayTimeout;
  request.max_answer_bytes = kRelayAnswerLimit;
  auto answer = http::perform(request);
  if (!answer) return {};
  // The status is kept but the body dropped, so even a 200 then does not count as delivered.
  if (!is_valid_utf8(answer->body)) return {answer->status, {}};
  return {answer->status, std::move(answer->body)};
}

RequestResult post_relay_url(const std::string& host, uint16_t port, const std::optional<std::string>& token,
                             const std::string& body) {
  if (!plain_host(host)) return {};
  return post_relay(relay_url(host, port), token, body);
}

bool relay_delivered(const RequestResult& answer) {
  // Matches the exact bytes without a space after the colon, so the answer must be compact JSON.
  return answer.status == 200 && answer.body.find("\"queued\":true") != std::string::npos;
}

}  // namespace korvane::secure_chat::relay
