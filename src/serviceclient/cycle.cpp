// The send and poll phases of the refresh cycle (see internal.h). Requests run
// between `begin_*` and `finish_*`, without the client's lock.
#include "serviceclient/internal.h"
#include "util/json.h"

namespace korvane::detail {

namespace {

using Clock = std::chrono::steady_clock;
using Method = FailedRequest::Method;

bool rejects_token(uint16_t status) { return status == 401 || status == 403; }

// Callers may fill or clear the queues directly; times that no longer match
// their queue count from now.
void align_times(std::deque<Clock::time_point>& times, size_t count) {
  if (times.size() != count) times.assign(count, Clock::now());
}

void report(ClientState& client, const QueuedRequest& request, uint16_t status) {
  client.failed_requests.push_back({request.method, request.path, request.body, status});
}

// Puts unanswered requests back at the front, in their order, before anything
// queued meanwhile.
void requeue(ClientState& client, const std::vector<QueuedRequest>& again) {
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    if (it->method == Method::Post) {
      client.pending_posts.emplace_front(it->path, it->body);
      client.pending_post_times.push_front(it->queued);
    } else {
      client.pending_deletes.push_front(it->path);
      client.pending_delete_times.push_front(it->queued);
    }
  }
}

std::vector<QueuedRequest> take_queues(ClientState& client) {
  align_times(client.pending_post_times, client.pending_posts.size());
  align_times(client.pending_delete_times, client.pending_deletes.size());
  std::vector<QueuedRequest> out;
  for (size_t i = 0; i < client.pending_posts.size(); ++i) {
    auto& [path, body] = client.pending_posts[i];
    out.push_back({Method::Post, std::move(path), std::move(body), client.pending_post_times[i]});
  }
  for (size_t i = 0; i < client.pending_deletes.size(); ++i) {
    out.push_back({Method::Delete, std::move(client.pending_deletes[i]), {}, client.pending_delete_times[i]});
  }
  client.pending_posts.clear();
  client.pending_deletes.clear();
  client.pending_post_times.clear();
  client.pending_delete_times.clear();
  return out;
}

bool expired(const ClientState& client, const QueuedRequest& request) {
  return Clock::now() - request.queued >= client.retry_window;
}

}  // namespace

void expire_queued(ClientState& client) {
  std::vector<QueuedRequest> keep;
  bool reported = false;
  for (auto& request : take_queues(client)) {
    if (expired(client, request)) {
      report(client, request, 0);
      reported = true;
    } else {
      keep.push_back(std::move(request));
    }
  }
  requeue(client, keep);
  if (reported) client.raise_dirty();
}

SendJob begin_send(ClientState& client) { return {client.auth_token_field, client.base_url, take_queues(client)}; }

std::vector<RequestResult> run_send(const SendJob& job) {
  std::vector<RequestResult> results;
  for (const auto& request : job.requests) {
    const HttpMethod method = request.method == Method::Post ? HttpMethod::Post : HttpMethod::Delete;
    results.push_back(perform_request(method, request_url(job.base_url, request.path), job.token, request.body));
  }
  return results;
}

bool finish_send(ClientState& client, SendJob& job, const std::vector<RequestResult>& results) {
  std::vector<QueuedRequest> again;
  bool answered = false;
  for (size_t i = 0; i < job.requests.size(); ++i) {
    const uint16_t status = i < results.size() ? results[i].status : 0;
    QueuedRequest& request = job.requests[i];
    const bool unanswered = status == 0 || rejects_token(status);
    if (!unanswered && status < 400) {
      answered = true;
    } else if (!unanswered) {
      report(client, request, status);
      answered = true;
    } else if (expired(client, request)) {
      report(client, request, 0);
      answered = true;
    } else {
      again.push_back(std::move(request));
    }
  }
  requeue(client, again);
  if (answered) client.raise_dirty();
  return answered;
}

PollJob begin_poll(const ClientState& client) { return {client.auth_token_field, client.base_url, client.endpoints}; }

std::vector<RequestResult> run_poll(const PollJob& job) {
  std::vector<RequestResult> results;
  for (const auto& path : job.endpoints) {
    results.push_back(perform_request(HttpMethod::Get, request_url(job.base_url, path), job.token, {}));
    // After a rejection the rest would be rejected too.
    if (rejects_token(results.back().status)) break;
  }
  return results;
}

void finish_poll(ClientState& client, const PollJob& job, const std::vector<RequestResult>& results) {
  bool changed = false;
  for (size_t i = 0; i < job.endpoints.size(); ++i) {
    const std::string& path = job.endpoints[i];
    const RequestResult result = i < results.size() ? results[i] : RequestResult{};
    if (result.status == 200) {
      Json value = parse_json(result.body).value_or(nullptr);
      const uint64_t hash = hash_result(value, 0);
      client.online = true;
      uint64_t& stored = client.result_hashes[path];  // 0 when there was none
      const uint64_t previous = stored;
      stored = hash;
      if (hash != previous) {
        client.cache[path] = std::move(value);
        client.raise_dirty();
        changed = true;
      }
    } else if (rejects_token(result.status)) {
      client.online = false;
      // The same token refused again after a rediscovery: nothing better can
      // be found. Said once; the caller decides what follows.
      if (!job.token.empty() && job.token == client.rejected_token) {
        if (!client.refused_again) client.raise_dirty();
        client.refused_again = true;
        return;
      }
      if (client.auth_token_field == job.token) {
        client.rejected_token = job.token;
        client.auth_token_field.clear();
        client.port = 0;
      }
    } else {
      // No answer, or the service failing in another way: not online, but the
      // token stands.
      client.online = false;
    }
  }
  if (changed) client.cache["saved_networks"] = client.saved_network_map;
}

}  // namespace korvane::detail
