#include <sys/stat.h>

#include "serviceclient/internal.h"
#include "util/app_paths.h"
#include "util/files.h"
#include "util/json.h"

namespace korvane {

namespace {

constexpr size_t MAX_SAVED_NETWORKS_BYTES = size_t{64} << 20;

struct LoadedMap {
  Json map = Json::object();
  bool unreadable = false;  // present, but not readable as a JSON object
};

LoadedMap load_saved_network_map() {
  LoadedMap out;
  if (NETWORK_CACHE_PATH.empty()) return out;
  struct stat st {};
  if (::lstat(NETWORK_CACHE_PATH.c_str(), &st) != 0) return out;  // missing: nothing to keep
  const auto text = read_small_file(NETWORK_CACHE_PATH, MAX_SAVED_NETWORKS_BYTES);
  // Empty holds nothing to keep: the first start writes it unsynced, and a
  // power cut may leave it so.
  if (text && text->empty()) return out;
  auto value = text ? parse_json(*text) : std::nullopt;
  if (value && value->is_object()) {
    out.map = std::move(*value);
  } else {
    out.unreadable = true;
  }
  return out;
}

}  // namespace

ServiceClient::ServiceClient(std::vector<std::string> endpoint_list) {
  endpoints = std::move(endpoint_list);
  dirty = std::make_shared<std::atomic<bool>>(true);
  waker = std::make_shared<Waker>();
  LoadedMap loaded = load_saved_network_map();
  saved_network_map = std::move(loaded.map);
  saved_file_unreadable = loaded.unreadable;
}

void ServiceClient::queue_post(std::string path, std::string body) {
  pending_posts.emplace_back(std::move(path), std::move(body));
  pending_post_times.push_back(std::chrono::steady_clock::now());
  waker->notify();
}

void ServiceClient::queue_delete(std::string path) {
  pending_deletes.push_back(std::move(path));
  pending_delete_times.push_back(std::chrono::steady_clock::now());
  waker->notify();
}

std::vector<std::string> ServiceClient::queued_post_paths() const {
  std::vector<std::string> out;
  for (const auto& post : pending_posts) out.push_back(post.first);
  return out;
}

std::vector<FailedRequest> ServiceClient::take_failed_requests() { return std::exchange(failed_requests, {}); }

namespace {
// A client of its own: no other thread to keep out.
const auto already_locked = [](auto&& fn) { fn(); };
}  // namespace

void ServiceClient::sync_client_config() { detail::discover_in_phases(*this, already_locked); }

void ServiceClient::sync() { detail::sync_in_phases(*this, already_locked); }

SendOutcome ServiceClient::send_queued() { return detail::send_in_phases(*this, already_locked); }

}  // namespace korvane
