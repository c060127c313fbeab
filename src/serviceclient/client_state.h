#pragma once
// The client's state, held privately by ServiceClient. The refresh phases
// (internal.h) work on it directly; callers go through ServiceClient.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace korvane {

using DirtyFlag = std::shared_ptr<std::atomic<bool>>;
class Waker;

// A queued request that could not be carried out.
struct FailedRequest {
  enum class Method { Post, Delete };
  Method method;
  std::string path, body;
  uint16_t status;  // the service's error status, or 0 when it never answered within the retry window
  bool operator==(const FailedRequest&) const = default;
};

namespace detail {

struct ClientState {
  std::vector<std::string> endpoints;
  std::string auth_token_field;
  std::string base_url;
  std::map<std::string, uint64_t> result_hashes;
  // For an answer that is an array: each element's hash, in the cache's order
  // (a list whose size differs from its cached array has none that count).
  std::map<std::string, std::vector<uint64_t>> array_element_hashes;
  // The CRC of each element's text in the last array answer, so the next poll
  // parses only the elements whose text changed; 0 for an element the cache no
  // longer holds as that text said (a request's answer replaced it).
  std::map<std::string, std::vector<uint64_t>> raw_element_crcs;
  DirtyFlag dirty;
  Json saved_network_map = Json::object();
  Json cache = Json::object();
  std::deque<std::pair<std::string, std::string>> pending_posts;
  std::deque<std::string> pending_deletes;
  // When each queued entry was queued; a request unsent after `retry_window`
  // is reported in `failed_requests`.
  std::deque<std::chrono::steady_clock::time_point> pending_post_times, pending_delete_times;
  std::vector<FailedRequest> failed_requests;
  std::chrono::milliseconds retry_window = std::chrono::seconds(30);
  int64_t escalation_budget = 2;
  uint16_t port = 0;
  bool online = false;
  uint64_t dirty_raises = 0;
  // The last token the service rejected (401/403): discovery skips a per-user
  // copy that still holds it.
  std::string rejected_token;
  // That same token was refused again after a rediscovery: nothing better can
  // be found. Sticky; the caller decides what to do (the shell ends).
  bool refused_again = false;
  bool elevation_prompted = false;  // the one password prompt has been shown
  // "saved_networks.json" existed but could not be read as an object: it is set
  // aside before the first write replaces it.
  bool saved_file_unreadable = false;
  std::shared_ptr<Waker> waker;
  // Why the service could not be reached, worked out off the UI thread by the
  // refresh that found it so (ServiceClient::last_offline_hint).
  std::string offline_hint_text;

  bool connected() const { return port != 0 && !auth_token_field.empty() && online; }
  bool has_credentials() const { return port != 0 && !auth_token_field.empty(); }
  // Sets `dirty` and counts the raise, so the polling thread can tell that a
  // cycle changed something even when the reader has not cleared the flag yet.
  void raise_dirty() {
    dirty->store(true, std::memory_order_relaxed);
    ++dirty_raises;
  }
};

}  // namespace detail
}  // namespace korvane
