#include <climits>
#include <curl/curl.h>
#include <memory>

#include "serviceclient/service_client.h"

namespace korvane {

std::string encode_query_value(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return {};
  // The handle argument is ignored by libcurl's escaping.
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), &curl_free);
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string encode_path_segment(const std::string& text) {
  std::string out = encode_query_value(text);
  // "." and ".." survive escaping but would be read as dot segments.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

std::string request_url(const std::string& base_url, const std::string& path) {
  if (!path.empty() && path.front() == '/') return base_url + path.substr(1);
  return base_url + path;
}

}  // namespace korvane
