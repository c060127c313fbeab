#pragma once
// The one way to the local Korvane service: discovery, requests, the answer
// cache with change detection, the request queues and saved networks.
// Not internally synchronised: share it through SharedClient.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/json.h"

namespace korvane {

using DirtyFlag = std::shared_ptr<std::atomic<bool>>;

struct RequestResult {
  uint16_t status = 0;  // 0: no answer
  std::string body;
};

// Wakes the polling thread when a request is queued (see SharedClient).
class Waker {
 public:
  void notify();
  // Waits up to `period_ms` or until notified; clears the pending wake-up.
  void wait_for_ms(unsigned period_ms);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool pending_ = false;
};

struct SavedNetwork {
  std::string id, name, settings;
  bool operator==(const SavedNetwork&) const = default;
};

// A queued request that could not be carried out.
struct FailedRequest {
  enum class Method { Post, Delete };
  Method method;
  std::string path, body;
  uint16_t status;  // the service's error status, or 0 when it never answered within the retry window
  bool operator==(const FailedRequest&) const = default;
};

struct SsoNetwork {
  std::string id, url, status;
  bool operator==(const SsoNetwork&) const = default;
};

class ServiceClient {
 public:
  explicit ServiceClient(std::vector<std::string> endpoints);

  // Refresh cycle and queue sending.
  void sync();
  bool do_posts();
  void sync_client_config();

  // Queue a request and wake the polling thread at once.
  void queue_post(std::string path, std::string body);
  void queue_delete(std::string path);

  // Requests that could not be carried out, taken (and cleared) by the caller.
  std::vector<FailedRequest> take_failed_requests();

  // Requests (path with or without a leading "/").
  RequestResult http_get(const std::string& path);
  RequestResult http_post(const std::string& path, const std::string& body);
  RequestResult http_delete(const std::string& path);
  std::optional<Json> http_get_json(const std::string& path);

  // Cache reads by key path.
  void with(const std::vector<std::string>& keys, const std::function<void(const Json&)>& fn) const;
  Json get(const std::vector<std::string>& keys) const;
  std::string get_str(const std::vector<std::string>& keys) const;

  // Typed views.
  std::vector<std::pair<std::string, Json>> networks() const;
  std::string self_address() const;
  std::vector<SsoNetwork> sso_auth_needed_networks() const;

  // Saved networks.
  std::vector<SavedNetwork> saved_networks() const;
  // Both change the in-memory list whatever happens; false when the file
  // could not be rewritten (the old file is then left as it was).
  bool remember_network(const std::string& id, const std::string& name, const std::string& settings);
  bool forget_network(const std::string& id);

  // WebHub discovery.
  std::optional<std::string> webhub_host_from_local_conf() const;
  std::optional<uint16_t> webhub_port_from_local_conf() const;
  std::string webhub_host() const;
  uint16_t webhub_port();
  bool local_webhub_reachable();

  std::string offline_hint() const;
  const std::string& auth_token() const { return auth_token_field; }
  uint16_t http_port() const { return port; }
  bool connected() const { return port != 0 && !auth_token_field.empty() && online; }
  bool has_credentials() const { return port != 0 && !auth_token_field.empty(); }

  // Sets `dirty` and counts the raise, so the polling thread can tell that a
  // cycle changed something even when the reader has not cleared the flag yet.
  void raise_dirty();

  // The record's fields, public as the chat window reads them directly.
  std::vector<std::string> endpoints;
  std::string auth_token_field;
  std::string base_url;
  std::map<std::string, uint64_t> result_hashes;
  DirtyFlag dirty;
  Json saved_network_map = Json::object();
  Json cache = Json::object();
  std::deque<std::pair<std::string, std::string>> pending_posts;
  std::deque<std::string> pending_deletes;
  // When each queued entry was queued (kept beside the queues above, which
  // callers fill and read directly); a request unsent after `retry_window` is
  // reported in `failed_requests`.
  std::deque<std::chrono::steady_clock::time_point> pending_post_times, pending_delete_times;
  std::vector<FailedRequest> failed_requests;
  std::chrono::milliseconds retry_window = std::chrono::seconds(30);
  int64_t escalation_budget = 2;
  uint16_t port = 0;
  bool online = false;
  uint64_t dirty_raises = 0;
  // The last token the service rejected (401/403): discovery skips a per-user
  // copy that still holds it, and a second rejection of it ends the process.
  std::string rejected_token;
  bool elevation_prompted = false;  // the one password prompt has been shown
  // "saved_networks.json" existed but could not be read as an object: it is set
  // aside before the first write replaces it.
  bool saved_file_unreadable = false;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
};

// The client behind its mutex, as the tray shares it between threads.
struct SharedClient {
  explicit SharedClient(std::vector<std::string> endpoints) : client(std::move(endpoints)) {}
  std::mutex mutex;
  ServiceClient client;
  std::atomic<bool> stop{false};     // only tests stop the polling thread
  std::atomic<bool> stopped{false};  // set by the polling thread as it ends
  std::atomic<uint64_t> cycles{0};   // polling cycles completed

  // Asks the polling thread to end after its current step.
  void request_stop();
};

struct StartedClient {
  std::shared_ptr<SharedClient> shared;
  DirtyFlag dirty;
};

// Creates the client, runs the first sync on the calling thread and starts the
// detached polling thread. `on_dirty` (may be empty) runs on the polling thread
// after a cycle that raised `dirty`, so a UI loop can wake up at once.
StartedClient start_client(std::vector<std::string> endpoints, unsigned period_ms, unsigned count,
                           std::function<void()> on_dirty = {});

// CRC-64 (Jones, reflected, init 0, no final xor) and the answer hash.
uint64_t crc64(uint64_t crc, const void* data, size_t size);
uint64_t hash_result(const Json& value, uint64_t crc);

unsigned __int128 ms_since_epoch();

// Discovery.
struct TokenAndPort {
  std::string token;
  uint16_t port = 0;
  bool operator==(const TokenAndPort&) const = default;
};
std::string service_home();  // KORVANE_SERVICE_HOME, else "/Library/Application Support/Korvane"
std::optional<std::string> get_user_home_dir();
std::optional<TokenAndPort> get_auth_token_and_port(bool allow_elevation, const std::optional<std::string>& home);
// The elevated run's work: makes the per-user copy under `home` hold the
// service's token, replacing a copy that differs (a stale one).
void refresh_user_token_copy(const std::string& home);

void set_thread_to_background_priority();

// Encodes outside text as one URL path segment ("/" and ".." can't escape it);
// query values use percent_encode (util/text.h).
std::string encode_path_segment(const std::string& text);

// `base_url` joined with a request path: exactly one "/" between them.
std::string request_url(const std::string& base_url, const std::string& path);

}  // namespace korvane
