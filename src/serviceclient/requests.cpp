/*
 * Makes the HTTP requests to the service and reads values back out of the cached answers. GET,
 * POST and DELETE give up early without a token or address, then share one function that folds
 * each outcome into a status and a body. Key-path reads all go through one walk over the cache,
 * and the copying getters are thin wrappers around it. The requests here leave the cache as it is.
 */
#include <chrono>

#include "serviceclient/internal.h"
#include "util/json.h"
#include "util/text.h"

namespace korvane {

RequestResult detail::perform_request(HttpMethod method, const std::string& url, const std::string& token,
                                      const std::string& body) {
  auto answer = http::perform(
      {method, url, token, body, std::chrono::milliseconds(2000), http::kServiceAnswerLimit, false});
  if (!answer) return {};
  // The error body is dropped but the status kept, so a 404 gives {404, ""} and stays distinct
  // from status 0, no answer.
  if (answer->status >= 400) return {answer->status, {}};
  // A body that isn't valid UTF-8 counts as no answer, even under status 200.
  if (!is_valid_utf8(answer->body)) return {};
  return {answer->status, std::move(answer->body)};
}

RequestResult ServiceClient::http_get(const std::string& path) {
  if (auth_token_field.empty() || base_url.empty()) return {};
  return detail::perform_request(detail::HttpMethod::Get, request_url(base_url, path), auth_token_field, {});
}

RequestResult ServiceClient::http_post(const std::string& path, const std::string& body) {
  if (auth_token_field.empty() || base_url.empty()) return {};
  return detail::perform_request(detail::HttpMethod::Post, request_url(base_url, path), auth_token_field, body);
}

RequestResult ServiceClient::http_delete(const std::string& path) {
  if (auth_token_field.empty() || base_url.empty()) return {};
  return detail::perform_request(detail::HttpMethod::Delete, request_url(base_url, path), auth_token_field, {});
}

std::optional<Json> ServiceClient::http_get_json(const std::string& path) {
  const RequestResult result = http_get(path);
  if (result.status != 200) return std::nullopt;
  return parse_json(result.body);
}

// A key that is missing leaves the walk in the same object, so the next key is
// looked up beside it; a scalar or array ends the walk with that value.
void ServiceClient::with(const std::vector<std::string>& keys, const std::function<void(const Json&)>& fn) const {
  // `fn` runs exactly once, with null when nothing was found. Given {"status": {"address": "ab"}},
  // the path status, address yields "ab"; status alone yields null, since stepping into an object
  // sets no result.
  static const Json null_value;
  const Json* current = &cache;
  const Json* result = &null_value;
  for (const auto& key : keys) {
    if (current == nullptr) {
      // A key beyond a scalar or array discards that value, so the result is null again.
      result = &null_value;
      continue;
    }
    const auto it = current->find(key);
    if (it == current->end()) {
      result = &null_value;
    } else if (it->is_object()) {
      current = &*it;
    } else {
      result = &*it;
      current = nullptr;
    }
  }
  fn(*result);
}

Json ServiceClient::get(const std::vector<std::string>& keys) const {
  Json out;
  with(keys, [&out](const Json& value) { out = value; });
  return out;
}

std::string ServiceClient::get_str(const std::vector<std::string>& keys) const {
  std::string out;
  with(keys, [&out](const Json& value) {
    if (value.is_string()) out = value.get<std::string>();
  });
  return out;
}

unsigned __int128 ms_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
  return ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
}

}  // namespace korvane
