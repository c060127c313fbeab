// Marking contacts online: each contact is probed on a worker of its own (up
// to a bound), and the views come back in the order a sequential pass gives.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "secure_chat/contacts/contacts.h"
#include "secure_chat/state/chat_text.h"
#include "secure_chat/state/discovery.h"
#include "util/tcp_probe.h"

namespace korvane::secure_chat::contacts {

namespace {

constexpr int kTcpTimeoutMs = 1500;
constexpr size_t kMaxProbeThreads = 64;

}  // namespace

bool tcp_port_open(std::string_view host, uint16_t port) {
  const std::string h = address_host(host);
  if (h.empty()) return false;
  return tcp_connect_succeeds(h + ":" + std::to_string(port), kTcpTimeoutMs);
}

bool verify_contact_reachable(ServiceClient& client, std::string_view ip, uint16_t port) {
  const std::string host = address_host(ip);
  if (host.empty() || host == kNoAddress) return false;
  if (state::ping_reachable(host)) return true;
  if (state::ping_reachable_via_api(client, host)) return true;
  return tcp_port_open(host, port);
}

std::vector<ContactView> refresh_contact_status(ServiceClient& client, const std::vector<SecureContact>& contacts) {
  std::vector<ContactView> views(contacts.size());
  std::atomic<size_t> next{0};
  // Requests only read the client's token and address, so workers may share it.
  const auto work = [&] {
    for (size_t i = next++; i < contacts.size(); i = next++) {
      views[i] = ContactView{contacts[i], verify_contact_reachable(client, contacts[i].ip, contacts[i].port)};
    }
  };
  std::vector<std::jthread> workers;
  const size_t extra = std::min(contacts.size(), kMaxProbeThreads) - (contacts.empty() ? 0 : 1);
  for (size_t i = 0; i < extra; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads that started, and this one, share the rest
    }
  }
  work();
  workers.clear();  // joins

  std::stable_sort(views.begin(), views.end(), [](const ContactView& a, const ContactView& b) {
    if (a.online != b.online) return a.online;
    return lower_text(a.contact.name) < lower_text(b.contact.name);
  });
  return views;
}

}  // namespace korvane::secure_chat::contacts
