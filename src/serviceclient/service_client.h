#pragma once
// The one way to the local Korvane service: discovery, requests, the answer
// cache with change detection, the request queues and saved networks.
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

#include "serviceclient/client_state.h"
#include "util/json.h"

namespace korvane {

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

struct SsoNetwork {
  std::string id, url, status;
  bool operator==(const SsoNetwork&) const = default;
};

class SharedClient;
namespace detail {
struct ClientInternals;
}

// What sending the queued requests came to.
enum class SendOutcome {
  nothing,   // nothing was answered: none queued, or none reached the service
  answered,  // what the service made of them shows at the next poll
  shown,     // every answer was a changed element, already in the cache
};

// Not internally synchronised: a client used by several threads lives in a
// SharedClient. Copies share the dirty flag and the waker.
class ServiceClient : private detail::ClientState {
 public:
  explicit ServiceClient(std::vector<std::string> endpoints);

  // Refresh cycle and queue sending, with the network reached from the
  // calling thread (a SharedClient runs them without its lock held).
  void sync();
  SendOutcome send_queued();
  bool do_posts() { return send_queued() != SendOutcome::nothing; }
  void sync_client_config();

  // Queue a request and wake the polling thread at once.
  void queue_post(std::string path, std::string body);
  void queue_delete(std::string path);
  // Paths of the POSTs still queued, oldest first.
  std::vector<std::string> queued_post_paths() const;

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

  // The hashes of the cached array answer at `path`, one an element in its
  // order, as the last poll or request answer left them; nothing when there
  // are none that match the cached array.
  const std::vector<uint64_t>* element_hashes(const std::string& path) const;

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

  // Why the service cannot be reached; may probe its port (up to 1.2 s).
  std::string offline_hint() const;
  // The hint as the last refresh that found the service unreachable left it,
  // for a UI thread: never probes. Before any refresh, only what the files tell.
  std::string last_offline_hint() const;
  // Works out the hint again and keeps it (the probe runs on the calling thread).
  void refresh_offline_hint();
  const std::string& auth_token() const { return auth_token_field; }
  uint16_t http_port() const { return port; }
  // "http://127.0.0.1:<port>/", or empty before the service was found.
  const std::string& service_url() const { return base_url; }
  // The last token the service refused (401/403), or empty.
  const std::string& refused_token() const { return rejected_token; }
  // The refused token came back from a rediscovery and was refused again:
  // nothing better can be found. The caller decides (the shell ends).
  bool token_refused_again() const { return refused_again; }
  DirtyFlag dirty_flag() const { return dirty; }
  // Counts the changes that raised the dirty flag: equal counts, the same cache.
  uint64_t change_count() const { return dirty_raises; }
  using detail::ClientState::connected;
  using detail::ClientState::has_credentials;

 private:
  friend class SharedClient;
  friend struct detail::ClientInternals;
};

// The one client of a process shared between threads. Readers and writers go
// through `with_client`, which holds the lock only while `fn` runs: `fn` must
// not reach the network. Refreshes take the lock only to take their job and to
// apply its outcome, so a reader never waits behind a slow service; refreshes
// take turns among themselves.
class SharedClient {
 public:
  explicit SharedClient(std::vector<std::string> endpoints) : client_(std::move(endpoints)) {}
  explicit SharedClient(ServiceClient client) : client_(std::move(client)) {}
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  template <class Fn>
  decltype(auto) with_client(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<Fn>(fn)(client_);
  }
  template <class Fn>
  decltype(auto) with_client(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<Fn>(fn)(static_cast<const ServiceClient&>(client_));
  }

  // A copy to make requests with (they read only the address and the token).
  ServiceClient snapshot() const;

  void sync();
  SendOutcome send_queued();
  bool do_posts() { return send_queued() != SendOutcome::nothing; }
  ServiceClient sync_and_snapshot();
  // After the service refused `rejected`: forgets it (unless a newer token
  // has been found meanwhile) and syncs, which discovers the service anew,
  // with the one password prompt when the files can't give a token.
  ServiceClient rediscover(const std::string& rejected);

  bool token_refused_again() const { return refused_again_.load(); }
  DirtyFlag dirty_flag() const;

  std::atomic<bool> stop{false};     // only tests stop the polling thread
  std::atomic<bool> stopped{false};  // set by the polling thread as it ends
  std::atomic<uint64_t> cycles{0};   // polling cycles completed

  // Asks the polling thread to end after its current step.
  void request_stop();

 private:
  template <class Refresh>
  auto refresh(Refresh&& phases);

  friend struct detail::ClientInternals;

  mutable std::mutex mutex_;
  std::mutex refresh_turn_;
  ServiceClient client_;
  std::atomic<bool> refused_again_{false};
};

struct StartedClient {
  std::shared_ptr<SharedClient> shared;
  DirtyFlag dirty;
};

// Creates the client, runs the first sync on the calling thread and starts the
// detached polling thread. `on_dirty` (may be empty) runs on the polling thread
// after a cycle that raised `dirty`, so a UI loop can wake up at once. The
// thread ends once the service refused the same token twice (see
// SharedClient::token_refused_again), after a last `on_dirty`.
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
