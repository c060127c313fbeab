#include <cstdlib>

#include "serviceclient/internal.h"
#include "util/app_paths.h"
#include "util/files.h"

namespace korvane {

namespace {

Json load_saved_network_map() {
  const auto text = read_file(NETWORK_CACHE_PATH);
  if (!text) return Json::object();
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : Json::object();
}

}  // namespace

ServiceClient::ServiceClient(std::vector<std::string> endpoint_list)
    : endpoints(std::move(endpoint_list)),
      dirty(std::make_shared<std::atomic<bool>>(true)),
      saved_network_map(load_saved_network_map()) {}

void ServiceClient::raise_dirty() {
  dirty->store(true, std::memory_order_relaxed);
  ++dirty_raises;
}

void ServiceClient::queue_post(std::string path, std::string body) {
  pending_posts.emplace_back(std::move(path), std::move(body));
  waker->notify();
}

void ServiceClient::queue_delete(std::string path) {
  pending_deletes.push_back(std::move(path));
  waker->notify();
}

std::vector<FailedRequest> ServiceClient::take_failed_requests() { return std::exchange(failed_requests, {}); }

void ServiceClient::sync() {
  const bool was_connected = connected();
  if (!was_connected) {
    sync_client_config();
    cache["saved_networks"] = saved_network_map;
  }
  if (!has_credentials()) return;

  bool changed = false;
  for (const auto& path : endpoints) {
    const RequestResult result = http_get(path);
    if (result.status == 200) {
      Json value = Json::parse(result.body, nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) value = nullptr;
      const uint64_t hash = hash_result(value, 0);
      online = true;
      uint64_t& stored = result_hashes[path];  // 0 when there was none
      const uint64_t previous = stored;
      stored = hash;
      if (hash != previous) {
        cache[path] = std::move(value);
        raise_dirty();
        changed = true;
      }
    } else if (result.status == 0) {
      online = false;
    } else {
      // The token was rejected: rediscover it, unless the prompts are spent.
      online = false;
      if (escalation_budget == 0) std::_Exit(1);
      auth_token_field.clear();
      port = 0;
    }
  }
  if (changed) cache["saved_networks"] = saved_network_map;
  // The connected state is what a UI shows; a service that goes away or comes
  // back with unchanged answers must still be noticed.
  if (connected() != was_connected) raise_dirty();
}

bool ServiceClient::do_posts() {
  if (!connected()) sync_client_config();
  if (!has_credentials()) return false;

  bool took = false;
  while (!pending_posts.empty()) {
    const auto [path, body] = std::move(pending_posts.front());
    pending_posts.pop_front();
    (void)http_post(path, body);
    took = true;
  }
  while (!pending_deletes.empty()) {
    const std::string path = std::move(pending_deletes.front());
    pending_deletes.pop_front();
    (void)http_delete(path);
    took = true;
  }
  if (took) raise_dirty();
  return took;
}

}  // namespace korvane
