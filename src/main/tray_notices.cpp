/*
 * Turns failed requests, needed sign-ons and joins that never get listed into sentences for the
 * user. The network ID decoded from a request path ties failed requests, queued posts, listed
 * networks and pending joins together. Two ways lead out of pending_joins here: a failed POST for
 * the network, or PendingJoinWatch giving up on it; both set dirty after the list's mutex is
 * released. Mutexes are held for short scopes only, and the messages are built outside them.
 */
#include "main/tray_notices.h"

#include <algorithm>
#include <set>

#include "main/tray_actions.h"

namespace korvane {
namespace {

std::string describe(const std::string& id, const std::string& name) {
  return name.empty() ? "network " + id : "network " + id + " (" + name + ")";
}

// The name of a listed or saved network, or nothing.
std::string known_name(const ServiceClient& c, const std::string& id) {
  std::string name;
  c.with({"network"}, [&](const Json& list) {
    if (!list.is_array()) return;
    for (const Json& n : list) {
      if (n.is_object() && string_member(n, "id") == id) name = string_member(n, "name");
    }
  });
  // A saved name serves only when the network is not listed or is listed without a name.
  if (!name.empty()) return name;
  for (const SavedNetwork& s : c.saved_networks()) {
    if (s.id == id) return s.name;
  }
  return {};
}

// A setting change posts a body with one "allow..." member; anything else
// posted to a network joins it (the join dialog's "{}", a reconnect's settings).
bool is_setting_body(const std::string& body) {
  const auto value = parse_json(body);
  // rfind from position 0 tests just the start of the key. {"allowX":true} counts as a setting,
  // while "{}" or a body with two members does not.
  return value && value->is_object() && value->size() == 1 && value->begin().key().rfind("allow", 0) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<SsoNotice> take_sso_notices(const TrayContext& ctx) {
  const std::vector<SsoNetwork> needed = ctx.client->with_client(
      [](const ServiceClient& c) { return c.sso_auth_needed_networks(); });
  std::vector<SsoNotice> notices;
  for (const SsoNetwork& n : needed) {
    if (n.status != "AUTHENTICATION_REQUIRED") continue;
    bool fresh;
    {
      std::lock_guard lock(ctx.sso_notified->mutex);
      // insert reports true only for an ID not yet in the set, so testing and marking are one step
      // under the lock.
      fresh = ctx.sso_notified->value.insert(n.id).second;
    }
    if (fresh) {
      notices.push_back(
          {n.id, n.url,
           "Korvane network " + n.id + " requires SSO authentication. Select 'Open SSO Login URL' to proceed."});
    }
  }
  return notices;
}

// Decodes percent escapes by hand: in "network/ab%31" the digits 3 and 1 give 3 * 16 + 1 = 49, so
// the ID is "ab1". A '%' without two hex digits after it is kept as it stands. An empty segment or
// a further '/' gives nothing.
std::optional<std::string> network_id_of_path(std::string_view path) {
  constexpr std::string_view kPrefix = "network/";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view segment = path.substr(kPrefix.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  std::string id;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%' && i + 2 < segment.size()) {
      const int hi = hex_digit(segment[i + 1]), lo = hex_digit(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        id += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    id += segment[i];
  }
  return id;
}

std::string failed_request_message(const FailedRequest& request, const std::string& name) {
  const auto id = network_id_of_path(request.path);
  const std::string what = id ? describe(*id, name) : "\"" + request.path + "\"";
  std::string action;
  if (request.method == FailedRequest::Method::Delete) {
    action = "leave " + what;
  } else if (!id) {
    action = "send a request to " + what;
  } else if (is_setting_body(request.body)) {
    action = "change the settings of " + what;
  } else {
    action = "join " + what;
  }
  const std::string reason = request.status == 0
                                 ? "the service did not answer"
                                 : "the service refused the request (HTTP " + std::to_string(request.status) + ")";
  return "Korvane could not " + action + ": " + reason + ".";
}

std::vector<std::string> take_failed_request_notices(const TrayContext& ctx) {
  std::vector<FailedRequest> failed;
  std::vector<std::string> names;
  // Names are looked up in the same call that takes the requests, and one is pushed for each
  // request, so names[i] belongs to failed[i]. An empty string means no name is known.
  ctx.client->with_client([&](ServiceClient& c) {
    failed = c.take_failed_requests();
    for (const FailedRequest& r : failed) {
      const auto id = network_id_of_path(r.path);
      names.push_back(id ? known_name(c, *id) : std::string());
    }
  });
  if (failed.empty()) return {};
  std::set<std::string> failed_joins;
  std::vector<std::string> messages;
  for (size_t i = 0; i < failed.size(); ++i) {
    messages.push_back(failed_request_message(failed[i], names[i]));
    // A failed leave must not drop a pending join of the same network, so only POSTs go on from
    // here.
    if (failed[i].method != FailedRequest::Method::Post) continue;
    if (const auto id = network_id_of_path(failed[i].path)) failed_joins.insert(*id);
  }
  bool dropped = false;
  {
    std::lock_guard lock(ctx.pending_joins->mutex);
    dropped = std::erase_if(ctx.pending_joins->value, [&](const std::string& id) { return failed_joins.count(id); });
  }
  // Raised only when a join was really erased; other failures do not change the pending list.
  if (dropped) ctx.dirty->store(true);
  return messages;
}

// Works on a copy of the pending list, so its mutex is not held while the client is read. The
// first check that finds an ID neither queued nor listed stores the time, and later ones measure
// from it. With a poll period of 5 s and kPolls at 4, a time stored at 0 s expires at the first
// check from 20 s on.
std::vector<std::string> PendingJoinWatch::check(const TrayContext& ctx, Clock::time_point now) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(ctx.pending_joins->mutex);
    pending = ctx.pending_joins->value;
  }
  // Runs before the early return, so times are forgotten even when nothing is pending. A later
  // join of the same network then starts without an old time.
  std::erase_if(sent_at_, [&](const auto& entry) {
    return std::find(pending.begin(), pending.end(), entry.first) == pending.end();
  });
  if (pending.empty()) return {};

  std::set<std::string> queued, listed;
  ctx.client->with_client([&](const ServiceClient& c) {
    for (const std::string& path : c.queued_post_paths()) {
      if (const auto id = network_id_of_path(path)) queued.insert(*id);
    }
    c.with({"network"}, [&](const Json& list) {
      if (!list.is_array()) return;
      for (const Json& n : list) {
        if (n.is_object()) listed.insert(string_member(n, "id"));
      }
    });
  });
  std::vector<std::string> expired;
  for (const std::string& id : pending) {
    auto& sent = sent_at_[id];
    if (queued.count(id) || listed.count(id)) continue;  // not sent yet, or the next rebuild takes it
    if (!sent) {
      sent = now;
    } else if (now - *sent >= kPolls * poll_period_) {
      expired.push_back(id);
    }
  }
  if (expired.empty()) return {};
  {
    std::lock_guard lock(ctx.pending_joins->mutex);
    // The list may have changed since it was copied, so the expired IDs are erased from the
    // current one instead of writing the copy back.
    std::erase_if(ctx.pending_joins->value, [&](const std::string& id) {
      return std::find(expired.begin(), expired.end(), id) != expired.end();
    });
  }
  ctx.dirty->store(true);
  std::vector<std::string> messages;
  for (const std::string& id : expired) {
    sent_at_.erase(id);
    messages.push_back("Korvane could not join network " + id +
                       ": the service took the request but does not list the network.");
  }
  return messages;
}

}  // namespace korvane
