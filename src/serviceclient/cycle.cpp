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

SendOutcome finish_send(ClientState& client, SendJob& job, const std::vector<RequestResult>& results) {
  std::vector<QueuedRequest> again;
  bool answered = false;
  bool all_shown = true;
  for (size_t i = 0; i < job.requests.size(); ++i) {
    const uint16_t status = i < results.size() ? results[i].status : 0;
    QueuedRequest& request = job.requests[i];
    const bool unanswered = status == 0 || rejects_token(status);
    if (!unanswered && status < 400) {
      const bool shown = request.method == Method::Post && status == 200 && i < results.size() &&
                         apply_post_answer(client, request.path, results[i].body);
      all_shown = all_shown && shown;
      answered = true;
    } else if (!unanswered) {
      report(client, request, status);
      answered = true;
      all_shown = false;
    } else if (expired(client, request)) {
      report(client, request, 0);
      answered = true;
      all_shown = false;
    } else {
      again.push_back(std::move(request));
    }
  }
  requeue(client, again);
  if (!answered) return SendOutcome::nothing;
  client.raise_dirty();
  return all_shown ? SendOutcome::shown : SendOutcome::answered;
}

PollJob begin_poll(const ClientState& client) {
  PollJob job{client.auth_token_field, client.base_url, client.endpoints, {}};
  for (const std::string& path : job.endpoints) {
    const auto raw = client.raw_element_crcs.find(path);
    job.raw_crcs.push_back(raw == client.raw_element_crcs.end() ? std::vector<uint64_t>{} : raw->second);
  }
  return job;
}

std::vector<RequestResult> run_poll(const PollJob& job) {
  std::vector<RequestResult> results;
  for (const auto& path : job.endpoints) {
    results.push_back(perform_request(HttpMethod::Get, request_url(job.base_url, path), job.token, {}));
    // After a rejection the rest would be rejected too.
    if (rejects_token(results.back().status)) break;
  }
  return results;
}

namespace {

// An array's hash from its elements' hashes: a change to one element is
// then told apart, and its hash replaced, without hashing the others again.
uint64_t hash_of_elements(const std::vector<uint64_t>& hashes) {
  const unsigned char kind[2] = {0, 'A'};
  uint64_t crc = crc64(0, kind, sizeof kind);
  return crc64(crc, hashes.data(), hashes.size() * sizeof(uint64_t));
}

void digest_whole(PolledAnswer& answer, std::string_view body) {
  answer.partial = false;
  answer.value = parse_json(body).value_or(nullptr);
  answer.element_hashes.clear();
  if (answer.value.is_array()) {
    answer.element_hashes.reserve(answer.value.size());
    for (const Json& element : answer.value) answer.element_hashes.push_back(hash_result(element, 0));
    answer.hash = hash_of_elements(answer.element_hashes);
  } else {
    answer.hash = hash_result(answer.value, 0);
  }
}

// Parses only the elements whose text is not the one of the same place last
// time; false when one of them does not parse (the whole body then decides).
bool digest_changed(PolledAnswer& answer, const std::vector<std::string_view>& parts,
                    const std::vector<uint64_t>& before) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (answer.raw_crcs[i] == before[i]) continue;
    std::optional<Json> element = parse_json(parts[i]);
    if (!element) return false;
    answer.changed_hashes.push_back(hash_result(*element, 0));
    answer.changed.emplace_back(i, std::move(*element));
  }
  answer.partial = true;
  answer.based_on = before;
  return true;
}

PolledAnswer digest(const std::vector<uint64_t>& before, RequestResult result) {
  PolledAnswer answer;
  answer.status = result.status;
  if (result.status != 200) return answer;
  if (const auto parts = split_json_array(result.body)) {
    answer.raw_crcs.reserve(parts->size());
    for (const std::string_view part : *parts) answer.raw_crcs.push_back(crc64(0, part.data(), part.size()));
    if (before.size() == parts->size() && digest_changed(answer, *parts, before)) {
      answer.body = std::move(result.body);  // after the views into it are done with
      return answer;
    }
    answer.changed.clear();
    answer.changed_hashes.clear();
  }
  digest_whole(answer, result.body);
  return answer;
}

// A partial answer applied to the cached array it was based on. False when
// the cache has moved on since: the caller then takes the body whole.
bool apply_partial(ClientState& client, const std::string& path, PolledAnswer& answer, bool& changed) {
  const auto cached = client.cache.find(path);
  const auto hashes = client.array_element_hashes.find(path);
  const auto raw = client.raw_element_crcs.find(path);
  if (cached == client.cache.end() || !cached->is_array() || hashes == client.array_element_hashes.end() ||
      raw == client.raw_element_crcs.end() || raw->second != answer.based_on ||
      hashes->second.size() != cached->size() || cached->size() != answer.based_on.size()) {
    return false;
  }
  std::vector<uint64_t> element_hashes = hashes->second;
  for (size_t k = 0; k < answer.changed.size(); ++k) element_hashes[answer.changed[k].first] = answer.changed_hashes[k];
  const uint64_t hash = hash_of_elements(element_hashes);
  uint64_t& stored = client.result_hashes[path];
  if (hash != stored) {
    for (auto& [index, value] : answer.changed) (*cached)[index] = std::move(value);
    hashes->second = std::move(element_hashes);
    client.raise_dirty();
    changed = true;
  }
  stored = hash;
  raw->second = std::move(answer.raw_crcs);
  return true;
}

// The element of `list` whose "id" is `id`, or nothing.
Json* element_with_id(Json& list, const std::string& id, size_t& index) {
  for (index = 0; index < list.size(); ++index) {
    Json& element = list[index];
    if (const Json* own = member(element, "id"); element.is_object() && own && own->is_string() && *own == id) {
      return &element;
    }
  }
  return nullptr;
}

}  // namespace

std::vector<PolledAnswer> digest_poll(const PollJob& job, std::vector<RequestResult> results) {
  static const std::vector<uint64_t> none;
  std::vector<PolledAnswer> out;
  out.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    out.push_back(digest(i < job.raw_crcs.size() ? job.raw_crcs[i] : none, std::move(results[i])));
  }
  return out;
}

void finish_poll(ClientState& client, const PollJob& job, const std::vector<RequestResult>& results) {
  finish_poll(client, job, digest_poll(job, results));
}

void finish_poll(ClientState& client, const PollJob& job, std::vector<PolledAnswer> answers) {
  bool changed = false;
  for (size_t i = 0; i < job.endpoints.size(); ++i) {
    const std::string& path = job.endpoints[i];
    PolledAnswer answer = i < answers.size() ? std::move(answers[i]) : PolledAnswer{};
    if (answer.status == 200) {
      client.online = true;
      if (answer.partial && apply_partial(client, path, answer, changed)) continue;
      if (answer.partial) digest_whole(answer, answer.body);
      client.raw_element_crcs[path] = std::move(answer.raw_crcs);
      uint64_t& stored = client.result_hashes[path];  // 0 when there was none
      const uint64_t previous = stored;
      stored = answer.hash;
      if (answer.hash != previous) {
        client.cache[path] = std::move(answer.value);
        client.array_element_hashes[path] = std::move(answer.element_hashes);
        client.raise_dirty();
        changed = true;
      }
    } else if (rejects_token(answer.status)) {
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

bool apply_post_answer(ClientState& client, const std::string& path, const std::string& body) {
  const std::string_view request = std::string_view(path).substr(path.starts_with('/') ? 1 : 0);
  const size_t slash = request.rfind('/');
  if (slash == std::string_view::npos) return false;
  const std::string list_path(request.substr(0, slash));
  const auto cached = client.cache.find(list_path);
  if (cached == client.cache.end() || !cached->is_array()) return false;
  std::optional<Json> answer = parse_json(body);
  const Json* id = answer ? member(*answer, "id") : nullptr;
  if (!answer || !answer->is_object() || !id || !id->is_string()) return false;
  // The answer must be about the element the request named.
  const std::string id_text = id->get<std::string>();
  if (request.substr(slash + 1) != encode_path_segment(id_text)) return false;
  size_t index = 0;
  Json* element = element_with_id(*cached, id_text, index);
  if (!element) return false;  // a join: the list shows it once the service lists it
  const uint64_t hash = hash_result(*answer, 0);
  std::vector<uint64_t>& hashes = client.array_element_hashes[list_path];
  if (hashes.size() != cached->size()) {
    // Hashes that no longer follow the list: the next poll replaces it whole.
    hashes.clear();
    client.result_hashes.erase(list_path);
  } else if (hashes[index] == hash) {
    return false;
  } else {
    hashes[index] = hash;
    client.result_hashes[list_path] = hash_of_elements(hashes);
  }
  // The element no longer is what the list's text said: the next poll parses it.
  if (auto raw = client.raw_element_crcs.find(list_path);
      raw != client.raw_element_crcs.end() && index < raw->second.size()) {
    raw->second[index] = 0;
  }
  *element = std::move(*answer);
  client.raise_dirty();
  return true;
}

}  // namespace korvane::detail
