#pragma once
// Pieces shared by the client's source files; not part of the public interface.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "serviceclient/http.h"
#include "serviceclient/service_client.h"

namespace korvane::detail {

// The state behind a client, for the refresh phases and for tests that set up
// a client in a given state.
struct ClientInternals {
  static ClientState& of(ServiceClient& client) { return client; }
  static const ClientState& of(const ServiceClient& client) { return client; }
  // Without the lock: only for a test's single-threaded set-up and checks.
  static ServiceClient& client_of(SharedClient& shared) { return shared.client_; }
};
inline ClientState& state_of(ServiceClient& client) { return ClientInternals::of(client); }
inline const ClientState& state_of(const ServiceClient& client) { return ClientInternals::of(client); }

using HttpMethod = http::Method;

// One request to the local service with the auth header, the 2000 ms overall
// limit and the service answer cap, reduced to (status, body): status 0 when
// no answer came, it was too large or the body is not valid text; the body is
// left empty for statuses of 400 and above.
RequestResult perform_request(HttpMethod method, const std::string& url, const std::string& token,
                              const std::string& body);

inline constexpr int PROBE_TIMEOUT_MS = 1200;

// Bounds of the service's small files.
inline constexpr size_t MAX_PORT_FILE_BYTES = 64;
inline constexpr size_t MAX_TOKEN_FILE_BYTES = 4096;
inline constexpr size_t MAX_LOCAL_CONF_BYTES = 1 << 20;

// A token file's text: trimmed, non-empty, printable (a line break inside
// would add header lines to every request).
std::optional<std::string> token_from_text(const std::string& bytes);

// One refresh of the client in three phases: a job is taken from the client
// under its lock, run without the lock (requests, discovery), and its outcome
// applied under the lock again.
struct DiscoveryJob {
  bool allow_elevation = false;
  std::optional<std::string> home;
  std::string rejected_token;
};
struct DiscoveryOutcome {
  std::optional<TokenAndPort> found;
  bool prompted = false;
};
DiscoveryJob begin_discovery(ClientState& client);
DiscoveryOutcome run_discovery(const DiscoveryJob& job);
void finish_discovery(ClientState& client, const DiscoveryOutcome& outcome);

struct QueuedRequest {
  FailedRequest::Method method;
  std::string path, body;
  std::chrono::steady_clock::time_point queued;
};
struct SendJob {
  std::string token, base_url;
  std::vector<QueuedRequest> requests;  // POSTs first, then DELETEs
};
// Reports queued requests older than the retry window (used while nothing can be sent).
void expire_queued(ClientState& client);
SendJob begin_send(ClientState& client);
std::vector<RequestResult> run_send(const SendJob& job);
// Whether a request got its answer (sent or reported), and whether every
// answer was already put in the cache.
SendOutcome finish_send(ClientState& client, SendJob& job, const std::vector<RequestResult>& results);

struct PollJob {
  std::string token, base_url;
  std::vector<std::string> endpoints;
  std::vector<std::vector<uint64_t>> raw_crcs;  // of each endpoint's last array answer
};
PollJob begin_poll(const ClientState& client);
std::vector<RequestResult> run_poll(const PollJob& job);
// An answer parsed and hashed, without the lock.
struct PolledAnswer {
  uint16_t status = 0;
  Json value;  // status 200, whole: the parsed body (null when it does not parse)
  uint64_t hash = 0;
  std::vector<uint64_t> element_hashes;  // an array's elements, each hashed alone
  std::vector<uint64_t> raw_crcs;        // the CRC of each element's text (none when not split)
  // Only the elements whose text changed since `based_on` were parsed: their
  // index, value and hash. The body stays for a whole parse should the cache
  // have moved on meanwhile.
  bool partial = false;
  std::vector<uint64_t> based_on;
  std::vector<std::pair<size_t, Json>> changed;
  std::vector<uint64_t> changed_hashes;
  std::string body;
};
std::vector<PolledAnswer> digest_poll(const PollJob& job, std::vector<RequestResult> results);
void finish_poll(ClientState& client, const PollJob& job, std::vector<PolledAnswer> answers);
void finish_poll(ClientState& client, const PollJob& job, const std::vector<RequestResult>& results);

// A POST's answer that is the new state of one element of a polled list
// ("<list>/<id>" answered with an object of that "id") replaces that element
// in the cache at once; the next poll of the list still has the last word.
// True when the cache changed.
bool apply_post_answer(ClientState& client, const std::string& path, const std::string& body);

// Why the service cannot be reached: the files' verdict alone, or nothing
// when only a probe of the port can tell; with the probe.
std::optional<std::string> offline_hint_without_probe(const std::string& token, uint16_t port);
std::string offline_hint_for(const std::string& token, uint16_t port);

// After a refresh that left the client unconnected: the hint, worked out
// without the lock (it may probe the port) and kept. A new text raises dirty,
// as the tray shows it.
template <class Locked>
void note_offline_hint(ClientState& client, Locked&& locked) {
  std::string token;
  uint16_t port = 0;
  bool connected = true;
  locked([&] {
    connected = client.connected();
    token = client.auth_token_field;
    port = client.port;
  });
  if (connected) return;
  std::string hint = offline_hint_for(token, port);
  locked([&] {
    if (client.connected() || hint == client.offline_hint_text) return;
    client.offline_hint_text = std::move(hint);
    client.raise_dirty();
  });
}

// `sync` and `do_posts` with the lock taken only around each phase:
// `locked(fn)` runs fn with the client locked.
template <class Locked>
void discover_in_phases(ClientState& client, Locked&& locked) {
  DiscoveryJob job;
  locked([&] { job = begin_discovery(client); });
  const DiscoveryOutcome outcome = run_discovery(job);
  locked([&] { finish_discovery(client, outcome); });
}

template <class Locked>
SendOutcome send_in_phases(ClientState& client, Locked&& locked) {
  bool discover = false;
  locked([&] { discover = !client.connected(); });
  if (discover) discover_in_phases(client, locked);
  SendJob job;
  bool can_send = false;
  locked([&] {
    can_send = client.has_credentials();
    if (can_send) {
      job = begin_send(client);
    } else {
      expire_queued(client);
    }
  });
  if (!can_send || job.requests.empty()) return SendOutcome::nothing;
  const auto results = run_send(job);
  SendOutcome outcome = SendOutcome::nothing;
  locked([&] { outcome = finish_send(client, job, results); });
  return outcome;
}

template <class Locked>
void sync_in_phases(ClientState& client, Locked&& locked) {
  bool was_connected = false;
  locked([&] { was_connected = client.connected(); });
  if (!was_connected) {
    discover_in_phases(client, locked);
    locked([&] { client.cache["saved_networks"] = client.saved_network_map; });
  }
  PollJob job;
  bool can_poll = false;
  locked([&] {
    can_poll = client.has_credentials();
    if (can_poll) job = begin_poll(client);
  });
  if (!can_poll) {
    note_offline_hint(client, locked);
    return;
  }
  auto answers = digest_poll(job, run_poll(job));
  locked([&] {
    finish_poll(client, job, std::move(answers));
    // The connected state is what a UI shows; a service that goes away or
    // comes back with unchanged answers must still be noticed.
    if (client.connected() != was_connected) client.raise_dirty();
  });
  note_offline_hint(client, locked);
}

// Paths of the service's files.
std::string service_file(const char* name);

// The service's "local.conf": its text when it is a readable, bounded regular
// file of valid text; as JSON when that text also parses.
std::optional<std::string> read_local_conf_text();
std::optional<Json> read_local_conf();

// A non-negative JSON integer's low 16 bits; anything else is absent.
std::optional<uint16_t> json_port(const Json& value);

// Decimal 0..65535 after trimming, else nothing.
std::optional<uint16_t> parse_port_text(const std::string& text);

// Runs the elevated token copy and waits for it; an error text when it could not run.
std::optional<std::string> run_elevated_copy(const std::string& home);

// The per-user directory for a home directory.
std::string per_user_dir(const std::string& home);

// Reading the per-user token copy (after creating the directory and locking it
// down to 0700) and writing it (whole, mode 0600). As root, both act with the
// identity of the directory's owner, and only on a real directory that already
// exists: root creates nothing in a user's home.
std::optional<std::string> read_user_token_copy(const std::string& home);
void write_user_token_copy(const std::string& home, const std::string& token);

}  // namespace korvane::detail
