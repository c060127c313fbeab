#include "serviceclient/service_client.h"
#include "util/text.h"

namespace korvane {

std::string encode_path_segment(const std::string& text) {
  std::string out = percent_encode(text);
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
