// The chat window's controller without a display: its jobs run on its pool
// against a stand-in service, and their results come back through a queue
// that one "user-interface" thread drains, the way the window hands them over
// with uiQueueMain. Alongside, the hub worker delivers directly and other
// threads sync the shared client. Under ThreadSanitizer (scripts/ci/tsan.sh)
// this is where a race between them shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "secure_chat/crypto/identity.h"
#include "secure_chat/crypto/received.h"
#include "secure_chat/history/history_store.h"
#include "secure_chat/qr/contact_qr.h"
#include "secure_chat/relay/relay.h"
#include "secure_chat/state/session.h"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/webhub/hub_worker.h"
#include "secure_chat/window/background.h"
#include "secure_chat/window/controller.h"
#include "secure_chat/window/jobs.h"
#include "secure_chat/window/window_state.h"
#include "standin_process.hpp"
#include "test_support/scoped_env.h"
#include "test_support/wait_until.h"
#include "test_support/temp_dir.h"
#include "util/unique_fd.h"
#include "util/app_paths.h"

namespace korvane::secure_chat::window {
namespace {

using namespace std::chrono_literals;
using webhub::HubCommand;
using webhub::HubEvent;

constexpr const char* kSelf = "8f3e2a91c4";
constexpr const char* kEcho = "e60c4a7d21";       // its hub answers and echoes
constexpr const char* kRelayOnly = "7a7a7a7a7a";  // no hub: echoes what is relayed to it
constexpr const char* kNet = "c7d3a1f0e8b24a61";

std::string scenario() {
  using Json = nlohmann::json;
  return Json{{"node", {{"address", kSelf}}},
              {"peers", Json::array({{{"address", kEcho}, {"ip", "127.0.0.2"}, {"name", "Echo"}},
                                     {{"address", kRelayOnly}, {"ip", "127.0.0.4"}, {"behavior", "relay-only"}}})},
              {"networks",
               Json::array({{{"id", kNet}, {"joined", true}, {"members", Json::array({kEcho, kRelayOnly})}}})}}
      .dump();
}

// What uiQueueMain is to the window: closures posted from any thread, run in
// order on the one thread that drains the queue.
class UiQueue {
 public:
  void post(std::function<void()> fn) {
    // Notified under the lock: once the last closure has run, the queue may go.
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_one();
  }
  // Runs what is posted, and `tick` about every 20 ms, on this thread until
  // `done` holds; false when `limit` passed first.
  bool run_until(const std::function<bool()>& done, const std::function<void()>& tick,
                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 20ms, [this] { return !queue_.empty(); });
      std::deque<std::function<void()>> batch;
      batch.swap(queue_);
      lock.unlock();
      for (auto& fn : batch) fn();
      if (tick) tick();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// What the window's widgets would show, as the controller tells them.
struct Screen {
  std::vector<std::string> statuses;  // each change of the status line
  std::string thread;                 // the thread view, from whole texts and appended lines
  size_t whole_threads = 0, appended = 0, contact_fills = 0;
  // The list's rows and the selector's items as the edits of each fill
  // leave them, and the selector's items after each fill.
  std::vector<std::string> list_rows, items;
  std::vector<std::vector<std::string>> contact_lists;
  std::vector<std::vector<RowEdit>> edit_lists;  // the edits of each fill
  std::vector<std::string> networks;             // the network selector's items, as its edits leave them
  size_t network_fills = 0;
  std::vector<std::string> errors;
  std::vector<std::string> messages;  // what was told in a message box
  std::optional<size_t> unread_total;

  ControllerView view() {
    ControllerView v;
    v.show_status = [this](const std::string& text) {
      if (statuses.empty() || statuses.back() != text) statuses.push_back(text);
    };
    v.show_contacts = [this](const ContactListUpdate& update) {
      ++contact_fills;
      apply_row_edits(list_rows, update.rows.list_texts, update.edits, [](const auto& t, size_t i) { return t[i]; });
      apply_row_edits(items, update.rows.item_texts, update.edits, [](const auto& t, size_t i) { return t[i]; });
      EXPECT_EQ(list_rows, update.rows.list_texts);
      EXPECT_EQ(items, update.combo().items);
      contact_lists.push_back(items);
      edit_lists.push_back(update.edits);
    };
    v.show_networks = [this](const SelectorUpdate& update) {
      ++network_fills;
      apply_row_edits(networks, update.items.texts, update.edits, [](const auto& t, size_t i) { return t[i]; });
      EXPECT_EQ(networks, update.items.texts);
    };
    v.show_thread = [this](const std::string& text) {
      thread = text;
      ++whole_threads;
    };
    v.append_thread = [this](const std::string& text) {
      thread += text;
      ++appended;
    };
    v.show_error = [this](const std::string& title, const std::string& text) { errors.push_back(title + ": " + text); };
    v.show_msg = [this](const std::string& title, const std::string& text) { messages.push_back(title + ": " + text); };
    v.show_unread_total = [this](size_t total) { unread_total = total; };
    return v;
  }
  bool status_starts(std::string_view prefix) const {
    return !statuses.empty() && statuses.back().rfind(prefix, 0) == 0;
  }
};

// The window's side of the hand-off, driven through the real controller.
class WindowThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = APPLICATION_HOME;
    APPLICATION_HOME = dir_.path() + "/app";
    test::StandinOptions o;
    o.scenario_json = scenario_text();
    o.extra_args = {"--request-log", dir_.path() + "/requests.log"};
    standin_ = std::make_unique<test::StandinProcess>(o);
    // The client finds the stand-in the way the window finds its service.
    service_home_.emplace("KORVANE_SERVICE_HOME", standin_->home());
    home_.emplace("HOME", dir_.path() + "/home");
    ServiceClient first({"status", "network", "peer"});
    start_ = read_start_facts(first);
    ASSERT_TRUE(start_.facts.connected) << standin_->output();
    client_ = std::make_shared<GuardedClient>(first);
    ASSERT_TRUE(contacts::save_contacts({
                                            {kEcho, "Echo", "127.0.0.2", standin_->webhub_port(), kNet, 1},
                                            {kRelayOnly, "Relay only", "127.0.0.4", standin_->webhub_port(), kNet, 2},
                                            {"0123456789", "Nowhere", "", 9994, kNet, 3},
                                        })
                    .ok());
  }
  void TearDown() override {
    // Joins the pool; whatever it still posts finds the controller gone.
    controller_.reset();
    ui_.run_until([] { return true; }, {}, 1s);
    restarted_.reset();
    standin_.reset();
    home_.reset();
    service_home_.reset();
    APPLICATION_HOME = saved_home_;
  }

  virtual std::string scenario_text() { return scenario(); }

  // The window as it opens: the hub worker started, the networks listed and
  // the first full refresh asked for.
  void open_window(ControllerOptions options = {}) {
    // A new window starts with an empty list; its first fill inserts every row.
    screen_.list_rows.clear();
    screen_.items.clear();
    screen_.networks.clear();
    controller_ = std::make_unique<Controller>(
        client_, [this](std::function<void()> fn) { ui_.post(std::move(fn)); }, screen_.view(), std::move(options));
    controller_->start(start_);
    controller_->refill_networks();
    ASSERT_EQ(state().selected_network_id(), kNet);
  }
  WindowState& state() { return controller_->state(); }
  bool run(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return ui_.run_until(
        done, [this] { controller_->on_tick(); }, limit);
  }
  void send(const std::string& peer, const std::string& text) {
    state().selected_peer = peer;
    ASSERT_EQ(controller_->send(text), Controller::SendResult::Sent) << peer;
  }
  size_t lines_in(const std::string& peer, const std::string& text) {
    const auto& thread = state().session.thread_for(peer);
    return static_cast<size_t>(
        std::count_if(thread.begin(), thread.end(), [&](const state::ChatLine& l) { return l.text == text; }));
  }
  bool online_and_connected() {
    return state().link == ServiceLink::Online && state().session.webhub_connected && state().contacts.size() == 3;
  }
  // Stops the stand-in and waits until the window says the service is gone.
  void take_service_down() {
    ASSERT_TRUE(standin_->running());
    standin_->stop();
    ASSERT_TRUE(run([&] { return screen_.status_starts("Korvane offline"); })) << screen_.statuses.back();
  }
  // The service back on its ports and directory; `new_token` makes it start with another token.
  void bring_service_back(bool new_token) {
    if (new_token) {
      ASSERT_EQ(::unlink((standin_->home() + "/authtoken.secret").c_str()), 0);
    }
    test::StandinOptions o;
    o.scenario_json = scenario();
    o.home = standin_->home();
    o.port = standin_->port();
    o.webhub_port = standin_->webhub_port();
    restarted_ = std::make_unique<test::StandinProcess>(o);
    if (new_token) {
      ASSERT_NE(restarted_->token(), standin_->token());
    }
  }

  test::TempDir dir_;
  std::string saved_home_;
  std::unique_ptr<test::StandinProcess> standin_, restarted_;
  std::optional<test::ScopedEnv> service_home_, home_;
  StartFacts start_;
  std::shared_ptr<GuardedClient> client_;
  UiQueue ui_;
  Screen screen_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(WindowThreads, SyncsFromSeveralThreadsEachSeeAWholeClient) {
  std::atomic<int> whole{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        ServiceClient view = (t + i) % 2 == 0 ? client_->sync_and_snapshot() : client_->snapshot();
        const ServiceFacts f = facts_of(view);
        if (f.connected && f.has_token && f.self_address == kSelf && !view.networks().empty()) ++whole;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(whole, 6 * 8);
}

// An import saves its contact on a thread of its own while the user may add
// or remove one; each reads the whole book and writes it back.
TEST_F(WindowThreads, ContactsSavedFromSeveralThreadsAtOnceAreAllKept) {
  constexpr int kThreads = 6, kEach = 5;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        char id[11];
        std::snprintf(id, sizeof id, "%02x%02x0000ff", t, i);
        const auto added = contacts::add_contact({id, "Friend " + std::string(id), "10.0.0.9", 9994, kNet, 0});
        if (!added) {
          ADD_FAILURE() << added.error();
          ++failures;
        }
      }
      if (!contacts::remove_contact(t % 2 == 0 ? kEcho : kRelayOnly)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  // Two removals of each peer: the second finds it gone.
  EXPECT_EQ(failures, kThreads - 2);
  const auto book = contacts::load_contacts();
  EXPECT_EQ(book.size(), 1u + kThreads * kEach);  // "Nowhere" stays
}

TEST_F(WindowThreads, JobsHandBackToTheUiThreadWhileTheHubAndSyncsRun) {
  open_window();
  // Other windows' syncs and snapshots keep the shared client busy throughout.
  std::atomic<bool> stop{false};
  std::vector<std::thread> syncers;
  for (int t = 0; t < 3; ++t) {
    syncers.emplace_back([&, t] {
      while (!stop) {
        ServiceClient view = t == 0 ? client_->sync_and_snapshot() : client_->snapshot();
        (void)facts_of(view);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  struct StopSyncers {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopSyncers() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } stop_syncers{stop, syncers};

  for (int i = 0; i < 5; ++i) controller_->request_contacts(i % 2 == 0);
  std::optional<PickerLoad> picker;
  controller_->in_background<std::optional<PickerLoad>>(
      [client = client_, network = state().selected_network_id()] {
        return std::optional(load_picker(*client, network));
      },
      [&](std::optional<PickerLoad> load) { picker = std::move(load); }, std::nullopt);
  const auto all_probed = [&] {
    return std::all_of(state().contacts.begin(), state().contacts.end(), [](const auto& c) { return c.probed; });
  };
  ASSERT_TRUE(run([&] { return online_and_connected() && picker && all_probed(); })) << screen_.statuses.back();
  EXPECT_EQ(state().banner, (BannerCounts{3, 2}));  // members: the two peers and this node
  for (const auto& c : state().contacts) EXPECT_EQ(c.online, c.contact.peer_id != "0123456789") << c.contact.name;
  EXPECT_EQ(picker->webhub_port, standin_->webhub_port());
  EXPECT_EQ(picker->peers.size(), 2u);
  EXPECT_TRUE(screen_.status_starts("Korvane online: 8f3e2a91c4")) << screen_.statuses.back();

  // Messages to both: the echo peer's hub takes its own, the other's are
  // relayed after the direct send fails; every echo comes back once, by the
  // hub or by the poll, while refreshes keep running.
  const int kRounds = 4;
  for (int i = 0; i < kRounds; ++i) {
    send(kEcho, "to echo " + std::to_string(i));
    send(kRelayOnly, "to relay " + std::to_string(i));
    controller_->request_contacts(i % 2 == 0);
  }
  const auto all_echoed = [&] {
    for (int i = 0; i < kRounds; ++i) {
      if (lines_in(kEcho, "echo: to echo " + std::to_string(i)) == 0) return false;
      if (lines_in(kRelayOnly, "echo: to relay " + std::to_string(i)) == 0) return false;
    }
    return state().unconfirmed.empty();
  };
  ASSERT_TRUE(run(all_echoed, 90s)) << standin_->output();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(lines_in(kEcho, "echo: to echo " + std::to_string(i)), 1u);
    EXPECT_EQ(lines_in(kRelayOnly, "echo: to relay " + std::to_string(i)), 1u);
  }
  EXPECT_EQ(lines_in(kRelayOnly, kDeliveryFailureNotice), 0u);
  EXPECT_EQ(lines_in(kEcho, kDeliveryFailureNotice), 0u);
}

// A listening port on the IPv6 loopback. A silent one never completes a
// handshake: its accept queue is filled and nothing accepts, so further
// connection attempts go unanswered until the caller gives up.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool silent) : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof a;
    if (fd_.get() < 0 || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 0) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin6_port);
    if (!silent) return;
    // On loopback a handshake the queue takes completes at once.
    for (int i = 0; i < 8; ++i) {
      const UniqueFd& c = fillers_.emplace_back(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return;
      pollfd p{c.get(), POLLOUT, 0};
      const bool joined = ::poll(&p, 1, 300) == 1;
      if (!joined) return;
    }
    port = 0;  // the queue never filled: not silent
  }
  uint16_t port = 0;

 private:
  UniqueFd fd_;
  std::deque<UniqueFd> fillers_;
};

// Each probe result reaches the list as it comes: a contact whose port
// answers is shown online (and first) while another's probe still waits, and
// the list never waits for any probe.
TEST_F(WindowThreads, ContactsShowUnknownThenEachProbeResultAsItComes) {
  LoopbackPort answering(false), silent(true);
  ASSERT_NE(answering.port, 0);
  ASSERT_NE(silent.port, 0);
  // An IPv6 address: no system ping, and the service's ping answers
  // "unreachable" at once, so only the connection decides.
  ASSERT_TRUE(contacts::save_contacts({{"0a0a0a0a0a", "Zed", "[::1]", answering.port, kNet, 1},
                                       {"0b0b0b0b0b", "Amy", "[::1]", silent.port, kNet, 2}})
                  .ok());
  const std::string zed = " Zed \u00b7 [::1]:" + std::to_string(answering.port);
  const std::string amy = " Amy \u00b7 [::1]:" + std::to_string(silent.port);
  const auto shown = [&](const std::vector<std::string>& items) {
    return !screen_.contact_lists.empty() && screen_.contact_lists.back() == items;
  };
  open_window();

  ASSERT_TRUE(run([&] { return shown({"\u25cf" + zed, "\u25cc" + amy}); }));
  // The first list came before any result, by name; Zed's result came alone.
  const auto first = std::find_if(screen_.contact_lists.begin(), screen_.contact_lists.end(),
                                  [](const auto& items) { return items.size() == 2; });
  ASSERT_NE(first, screen_.contact_lists.end());
  EXPECT_EQ(*first, (std::vector<std::string>{"\u25cc" + amy, "\u25cc" + zed}));
  EXPECT_EQ(controller_->state().contacts.size(), 2u);
  EXPECT_EQ(selected_label_text(controller_->state()),
            "Selected: Amy \u00b7 [::1]:" + std::to_string(silent.port) + " \u00b7 Checking\u2026");

  ASSERT_TRUE(run([&] { return shown({"\u25cf" + zed, "\u25cb" + amy}); }));
  // Amy's result touched her row alone, and she is still the one selected.
  const auto last = std::find(screen_.contact_lists.begin(), screen_.contact_lists.end(), screen_.contact_lists.back());
  EXPECT_EQ(screen_.edit_lists[static_cast<size_t>(last - screen_.contact_lists.begin())],
            (std::vector<RowEdit>{{RowEdit::Kind::Change, 1}}));
  EXPECT_EQ(state().selected_peer, "0b0b0b0b0b");
  EXPECT_EQ(screen_.list_rows[1],
            "\u25cb Amy (0b0b0b0b0b)\n  [::1]:" + std::to_string(silent.port) + " \u00b7 Offline");
}

// Finding the same networks again edits nothing and tells the selector
// nothing, and the selection stays where it was.
TEST_F(WindowThreads, TheNetworkSelectorIsLeftAloneWhenTheNetworksAreTheSame) {
  open_window();
  ASSERT_EQ(screen_.network_fills, 1u);
  EXPECT_EQ(screen_.networks.size(), 1u);
  EXPECT_EQ(screen_.networks, controller_->shown_networks().texts);
  controller_->refill_networks();
  controller_->select_network(0);
  EXPECT_EQ(screen_.network_fills, 1u);
  EXPECT_EQ(state().selected_network_id(), kNet);
}

// Status asks on every turn of the loop, as a slow service makes them land
// while each refresh still runs: the full refresh is still shown, and a full
// ask made meanwhile runs after it.
TEST_F(WindowThreads, RefreshesAreShownWhileStatusAsksKeepComing) {
  open_window();
  const auto ask_status = [this] { controller_->request_contacts(false); };
  ASSERT_TRUE(ui_.run_until([&] { return state().contacts.size() == 3 && state().banner; }, ask_status, 30s));
  EXPECT_EQ(state().banner, (BannerCounts{3, 2}));
  const size_t fills = screen_.contact_fills;

  ASSERT_TRUE(contacts::remove_contact("0123456789").ok());
  controller_->request_contacts(true);
  controller_->request_contacts(true);  // while the first runs
  ASSERT_TRUE(ui_.run_until([&] { return state().contacts.size() == 2 && screen_.contact_fills >= fills + 2; },
                            ask_status, 30s));
}

// The service comes back with a new token: the window notices the refusal,
// finds the new token the way the tray does, restarts its hub worker with it
// and carries on; the status line tells each state as it happens.
TEST_F(WindowThreads, NewTokenAfterARestartIsFoundAndTheHubReconnects) {
  open_window();
  ASSERT_TRUE(run([&] { return online_and_connected(); })) << screen_.statuses.back();
  send(kEcho, "before");
  ASSERT_TRUE(run([&] { return lines_in(kEcho, "echo: before") == 1; }));

  take_service_down();
  bring_service_back(true);
  ASSERT_TRUE(run([&] { return online_and_connected() && screen_.status_starts("Korvane online"); }, 90s))
      << screen_.statuses.back() << restarted_->output();
  // Offline, then the refusal seen and the new token looked for, then online.
  const auto seen = [&](std::string_view prefix) {
    return std::find_if(screen_.statuses.begin(), screen_.statuses.end(),
                        [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }) -
           screen_.statuses.begin();
  };
  const auto offline = seen("Korvane offline"), rediscovering = seen(kRediscoveringStatus);
  const auto online_again = static_cast<ptrdiff_t>(screen_.statuses.size()) - 1;
  EXPECT_LT(offline, rediscovering);
  EXPECT_LT(rediscovering, online_again);
  EXPECT_NE(screen_.statuses.back().find("auth token OK"), std::string::npos);

  // Both paths work with the new token: the hub, and the relay whose echo
  // waits in the service's queue for the poll.
  send(kEcho, "after");
  send(kRelayOnly, "after relay");
  ASSERT_TRUE(
      run([&] { return lines_in(kEcho, "echo: after") == 1 && lines_in(kRelayOnly, "echo: after relay") == 1; }, 60s))
      << restarted_->output();
  EXPECT_EQ(lines_in(kEcho, kDeliveryFailureNotice) + lines_in(kRelayOnly, kDeliveryFailureNotice), 0u);
}

// A message sent while the service is down waits, says so, and goes out when
// the service is back; one that waits past the limit fails naming the service.
TEST_F(WindowThreads, MessagesWaitForAnUnreachableServiceWithinALimit) {
  open_window();
  ASSERT_TRUE(run([&] { return online_and_connected(); })) << screen_.statuses.back();
  take_service_down();
  send(kEcho, "while down");
  EXPECT_EQ(lines_in(kEcho, kWaitingForServiceNotice), 1u);
  EXPECT_EQ(state().waiting.size(), 1u);
  // The thread on screen grew by the own line and the notice.
  EXPECT_NE(screen_.thread.find(kWaitingForServiceNotice), std::string::npos) << screen_.thread;

  bring_service_back(false);
  ASSERT_TRUE(run([&] { return lines_in(kEcho, "echo: while down") == 1; }, 60s)) << restarted_->output();
  EXPECT_TRUE(state().waiting.empty());
  EXPECT_EQ(lines_in(kEcho, kServiceUnreachableNotice) + lines_in(kEcho, kDeliveryFailureNotice), 0u);
}

TEST_F(WindowThreads, AMessageWaitingPastTheLimitFailsNamingTheService) {
  {
    test::ScopedEnv limit("KORVANE_CHAT_SEND_WAIT_S", "1");
    open_window();
  }
  ASSERT_TRUE(run([&] { return online_and_connected(); })) << screen_.statuses.back();
  take_service_down();
  send(kRelayOnly, "never out");
  ASSERT_TRUE(run([&] { return lines_in(kRelayOnly, kServiceUnreachableNotice) == 1; }, 30s));
  EXPECT_TRUE(state().waiting.empty());
  EXPECT_EQ(lines_in(kRelayOnly, kDeliveryFailureNotice), 0u);
  // It stays given up when the service comes back.
  bring_service_back(false);
  ASSERT_TRUE(run([&] { return state().link == ServiceLink::Online; }, 60s));
  EXPECT_EQ(lines_in(kRelayOnly, "echo: never out"), 0u);
}

// ---- without a service: the rules, and the hub's events on real channels ----

TEST(JobGateTest, ARefreshResultIsAppliedEvenWhenAskedAgain) {
  struct Case {
    const char* what;
    bool ask_again;
    bool applying;
    JobGate::Finish expected;
    bool running_after;
  };
  const Case cases[] = {
      {"plain, nobody asked", false, false, {true, false}, false},
      {"plain, asked again: dropped and rerun", true, false, {false, true}, true},
      {"applying, nobody asked", false, true, {true, false}, false},
      {"applying, asked again: shown and rerun", true, true, {true, true}, true},
  };
  for (const auto& c : cases) {
    JobGate gate;
    ASSERT_TRUE(gate.ask()) << c.what;
    if (c.ask_again) {
      EXPECT_FALSE(gate.ask()) << c.what;
    }
    const auto finish = c.applying ? gate.finish_applying() : gate.finish();
    EXPECT_EQ(finish.apply, c.expected.apply) << c.what;
    EXPECT_EQ(finish.rerun, c.expected.rerun) << c.what;
    EXPECT_EQ(gate.running(), c.running_after) << c.what;
  }
}

TEST(JobPoolTest, RunsEveryJobOnItsFewThreadsAndJoinsThem) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> done{0};
  {
    JobPool pool(3);
    ASSERT_EQ(pool.workers(), 3u);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(pool.run([&] {
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        ++done;
      }));
    }
    ASSERT_TRUE(test::wait_until([&] { return done == 200; }, 30s));
  }
  EXPECT_LE(threads.size(), 3u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

TEST(SendRules, OwnMessagesAreLimitedInBytesNotCharacters) {
  const std::string limit(kMaxMessageBytes, 'a');
  struct Case {
    std::string text;
    bool fits;
  };
  std::vector<Case> cases = {
      {limit, true},
      {limit + "a", false},
      {"  \n" + limit + "\t\n ", true},  // surrounding blanks are trimmed, not sent
  };
  std::string two_byte;
  for (size_t i = 0; i < kMaxMessageBytes / 2; ++i) two_byte += "\u00e9";
  cases.push_back({two_byte, true});
  cases.push_back({two_byte + "\u00e9", false});  // half the limit in characters, over it in bytes
  for (const auto& c : cases) {
    EXPECT_EQ(message_fits(c.text), c.fits) << c.text.size();
    WindowState s;
    apply_networks(s, {{"net1", "net1"}});
    s.contacts = {ContactView{{"aaaa000001", "Alice", "10.0.0.2", 9994, "net1", 1}, true}};
    refill_contacts_filtered(s);
    EXPECT_EQ(begin_send(s, c.text, 1).has_value(), c.fits) << c.text.size();
    EXPECT_EQ(s.session.thread_for("aaaa000001").size(), c.fits ? 1u : 0u);
  }
}

TEST(SendRules, WaitingMessagesGoOutTogetherOrFailAfterTheLimit) {
  WindowState s;
  const auto message = [](uint64_t id, const char* peer, int64_t at) {
    OutgoingMessage m;
    m.id = id;
    m.peer_id = peer;
    m.text = "m" + std::to_string(id);
    m.composed_ms = at;
    return m;
  };
  s.unconfirmed.emplace(1, message(1, "aaaa000001", 1000));
  hold_for_service(s, message(1, "aaaa000001", 1000), 1000);
  hold_for_service(s, message(2, "bbbb000002", 5000), 5000);
  EXPECT_TRUE(s.unconfirmed.empty());  // a held message expects no report
  EXPECT_EQ(s.session.thread_for("aaaa000001").back().text, kWaitingForServiceNotice);

  EXPECT_TRUE(expire_waiting(s, 1000 + 3999, 4000).empty());
  const auto expired = expire_waiting(s, 1000 + 4000, 4000);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].id, 1u);
  EXPECT_EQ(s.session.thread_for("aaaa000001").back().text, kServiceUnreachableNotice);
  EXPECT_EQ(s.session.thread_for("bbbb000002").back().text, kWaitingForServiceNotice);

  const auto back = take_waiting(s);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, "m2");
  EXPECT_TRUE(s.waiting.empty());
}

TEST(SendRules, StatusLineTellsTheServiceState) {
  WindowState s;
  apply_networks(s, {{"net1", "net1"}});
  s.facts = ServiceFacts{true, true, "selfnode01", "selfnode01", 9994};
  const struct {
    ServiceLink link;
    std::string starts;
  } cases[] = {
      {ServiceLink::Online, "Korvane online: selfnode01"},
      {ServiceLink::Unreachable, "Korvane offline \u2014 start the korvane service"},
      {ServiceLink::Rediscovering, kRediscoveringStatus},
  };
  for (const auto& c : cases) {
    s.link = c.link;
    EXPECT_EQ(core_status_text(s).rfind(c.starts, 0), 0u) << core_status_text(s);
  }
}

// A controller whose hub worker is the test: it holds the worker's ends of
// the two channels. The service is absent; only the hub's events matter.
class HubFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    service_home_.emplace("KORVANE_SERVICE_HOME", dir_.path() + "/none");
    home_.emplace("HOME", dir_.path() + "/home");
    ControllerOptions o;
    o.spawn_hub = [this](std::string, std::string, uint16_t) {
      auto [commands_tx, commands_rx] = webhub::make_channel<HubCommand>();
      auto [events_tx, events_rx] = webhub::make_channel<HubEvent>();
      commands_.emplace(std::move(commands_rx));
      events_.emplace(std::move(events_tx));
      return std::optional(webhub::HubChannels{std::move(commands_tx), std::move(events_rx), std::nullopt});
    };
    o.hub_events_per_turn = 16;
    o.hub_drain_budget = 10s;  // the count decides here, not the clock
    o.identity_path = dir_.path() + "/secure_chat_identity.key";
    controller_ = std::make_unique<Controller>(
        std::make_shared<GuardedClient>(ServiceClient({"status"})),
        [this](std::function<void()> fn) { ui_.post(std::move(fn)); }, screen_.view(), std::move(o));
    StartFacts start;
    start.facts = ServiceFacts{true, true, kSelf, "Me", 9994};
    start.token = "t";
    start.hub_answers = true;
    controller_->start(start);
    ASSERT_TRUE(events_);
    // Incoming lines wait for the key pair; the flood starts once it is read.
    bool key_ready = false;
    controller_->when_identity_ready([&] { key_ready = true; });
    ASSERT_TRUE(ui_.run_until([&] { return key_ready; }, {}, 10s));
    auto& s = controller_->state();
    apply_networks(s, {{kNet, kNet}});
    s.contacts = {ContactView{{kEcho, "Echo", "127.0.0.2", 9994, kNet, 1}, true}};
    controller_->contacts_changed();
  }
  void TearDown() override {
    controller_.reset();
    service_home_.reset();
    home_.reset();
  }
  HubEvent chat(int i) {
    return HubEvent{HubEvent::Chat{webhub::ChatIncoming{kNet, kEcho, "Echo", "line " + std::to_string(i), 1000 + i}}};
  }

  test::TempDir dir_;
  std::optional<test::ScopedEnv> service_home_, home_;
  UiQueue ui_;
  Screen screen_;
  std::optional<webhub::Receiver<HubCommand>> commands_;
  std::optional<webhub::Sender<HubEvent>> events_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(HubFlood, EventsAreHandledAFewPerTurnAndEachLineIsAppended) {
  constexpr int kLines = 500;
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) events_->send(chat(i));
  });
  worker.join();
  const auto lines = [&] { return controller_->state().session.thread_for(kEcho).size(); };
  // One turn handles its share and hands the rest to later turns.
  controller_->drain_hub_events();
  EXPECT_EQ(lines(), 16u);
  size_t turns = 1;
  ASSERT_TRUE(ui_.run_until([&] { return lines() == kLines; }, [&] { ++turns; }, 30s));
  EXPECT_GE(turns, kLines / 16 / 2);
  // The first line replaced the placeholder; every later one was appended.
  EXPECT_EQ(screen_.appended, kLines - 1u);
  EXPECT_EQ(screen_.thread, thread_view_text(controller_->state()));
}

// Once the thread is full, each new line drops its oldest: the view keeps
// appending and is set anew only now and then, never for every line, and it
// then shows exactly what the thread keeps.
TEST_F(HubFlood, AFullThreadKeepsAppendingAndIsRedrawnOnlyNowAndThen) {
  const size_t lines = state::kMaxThreadLines + 1200;
  std::thread worker([&] {
    for (size_t i = 0; i < lines; ++i) events_->send(chat(static_cast<int>(i)));
  });
  worker.join();
  const auto handled = [&] {
    const auto* t = controller_->state().session.find_thread(kNet, kEcho);
    return t == nullptr ? size_t{0} : t->lines.size() + t->dropped;
  };
  ASSERT_TRUE(ui_.run_until([&] { return handled() == lines; }, [] {}, 60s));
  // The first line, the first trim and a redraw per few hundred trims.
  EXPECT_LE(screen_.whole_threads, 2u + 1200u / 400u);
  EXPECT_GE(screen_.appended, lines - 10);
  const std::string last = state::format_line(controller_->state().session.find_thread(kNet, kEcho)->lines.back());
  EXPECT_EQ(screen_.thread.substr(screen_.thread.size() - last.size()), last);
  controller_->select_contact(0);
  EXPECT_EQ(screen_.thread, thread_view_text(controller_->state()));
}

TEST_F(HubFlood, AnOversizedMessageIsRefusedAndNothingGoesOut) {
  controller_->state().link = ServiceLink::Online;
  EXPECT_EQ(controller_->send(std::string(kMaxMessageBytes + 1, 'x')), Controller::SendResult::TooLong);
  EXPECT_EQ(controller_->send(" \n "), Controller::SendResult::Nothing);
  EXPECT_TRUE(controller_->state().session.thread_for(kEcho).empty());
  EXPECT_TRUE(controller_->state().unconfirmed.empty());
  // The largest allowed one goes to the hub worker, once its host is known.
  EXPECT_EQ(controller_->send(std::string(kMaxMessageBytes, 'x')), Controller::SendResult::Sent);
  std::optional<HubCommand> command;
  ASSERT_TRUE(ui_.run_until([&] { return (command = commands_->try_receive()).has_value(); }, {}, 30s));
  const auto* sent = std::get_if<HubCommand::SendChat>(&command->value);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->body.size(), kMaxMessageBytes);
  EXPECT_EQ(sent->target_id, kEcho);
}

}  // namespace
}  // namespace korvane::secure_chat::window

namespace korvane::secure_chat::window {
namespace {

// The echo peer holds a key pair and this node's public key: what the window
// sends it goes out sealed and comes back sealed, over the real hub and relay.
class SealedChat : public WindowThreads {
 protected:
  static constexpr const char* kEchoSeedHex = "1111111111111111111111111111111111111111111111111111111111111111";

  void SetUp() override {
    WindowThreads::SetUp();
    if (HasFatalFailure()) return;
    const auto echo = crypto::Identity::from_seed(std::string(32, '\x11'));
    ASSERT_TRUE(echo);
    auto book = contacts::load_contacts();
    for (auto& c : book) {
      if (c.peer_id == kEcho) {
        c.public_key = crypto::encode_key(echo->public_key());
        c.key_source = contacts::KeySource::Scanned;
      }
    }
    ASSERT_TRUE(contacts::save_contacts(book).ok());
  }

  // The node's key pair is made in the app home before the stand-in starts,
  // so the scenario can name its public key.
  std::string scenario_text() override {
    std::filesystem::create_directories(APPLICATION_HOME);
    auto self = crypto::load_or_create_identity(crypto::identity_path());
    if (!self) {
      ADD_FAILURE() << self.error();
      return scenario();
    }
    auto doc = nlohmann::json::parse(scenario());
    doc["node"]["chatKey"] = crypto::encode_key(self.value().identity.public_key());
    doc["peers"][0]["keySeed"] = kEchoSeedHex;
    return doc.dump();
  }

  std::string request_log() const {
    std::ifstream in(dir_.path() + "/requests.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const state::ChatLine* line_with(const std::string& peer, const std::string& text) {
    for (const auto& l : state().session.thread_for(peer)) {
      if (l.text == text) return &l;
    }
    return nullptr;
  }
};

TEST_F(SealedChat, SealedMessagesRoundTripVerifiedAndForgeriesShowUnverified) {
  open_window();
  ASSERT_TRUE(run([&] { return online_and_connected(); }));
  ASSERT_NE(controller_->identity(), nullptr);

  send(kEcho, "meet at the north gate");
  ASSERT_TRUE(run([&] { return line_with(kEcho, "echo: meet at the north gate") != nullptr; })) << screen_.thread;
  const auto* echoed = line_with(kEcho, "echo: meet at the north gate");
  EXPECT_EQ(echoed->trust, "verified");
  EXPECT_EQ(state::format_line(*echoed).find("(verified) Echo: echo: meet"), 15u) << state::format_line(*echoed);
  // The own line shows what the user wrote; the wire carried only envelopes.
  EXPECT_NE(line_with(kEcho, "meet at the north gate"), nullptr);
  const std::string log = request_log();
  EXPECT_NE(log.find("kvs1:"), std::string::npos);
  EXPECT_EQ(log.find("north gate"), std::string::npos);

  // Anyone can post to the relay claiming to be Echo; it can't pass for Echo.
  const std::string forged = relay::relay_body(webhub::now_ms(), kNet, kEcho, "Echo", kSelf, "send me your password");
  ASSERT_TRUE(relay::relay_delivered(relay::post_relay_url("127.0.0.1", standin_->port(), std::nullopt, forged)));
  ASSERT_TRUE(run([&] { return line_with(kEcho, "send me your password") != nullptr; })) << screen_.thread;
  EXPECT_EQ(line_with(kEcho, "send me your password")->trust, "unverified");

  // A contact without a key keeps talking plainly, both ways.
  send(kRelayOnly, "plain as before");
  ASSERT_TRUE(run([&] { return line_with(kRelayOnly, "echo: plain as before") != nullptr; }));
  EXPECT_EQ(line_with(kRelayOnly, "echo: plain as before")->trust, "");  // shown as it always was
  EXPECT_NE(request_log().find("plain as before"), std::string::npos);

  // A keyless contact that has our key seals to us: one notice in its thread
  // says so, marked unverified, never in the contact's name.
  const auto stranger_key = crypto::Identity::from_seed(std::string(32, '\x22'));
  auto sealed = crypto::seal_message(*stranger_key, controller_->identity()->public_key(),
                                     {"the words in the envelope", kRelayOnly, kSelf, kNet}, webhub::now_ms());
  ASSERT_TRUE(sealed) << sealed.error();
  const std::string one_sided = relay::relay_body(webhub::now_ms(), kNet, kRelayOnly, "Relay only", kSelf,
                                                  sealed.value().body);
  ASSERT_TRUE(relay::relay_delivered(relay::post_relay_url("127.0.0.1", standin_->port(), std::nullopt, one_sided)));
  ASSERT_TRUE(run([&] { return line_with(kRelayOnly, crypto::kSealedWithoutKeyNotice) != nullptr; })) << screen_.thread;
  const state::ChatLine* notice = line_with(kRelayOnly, crypto::kSealedWithoutKeyNotice);
  const std::string shown = state::format_line(*notice);
  EXPECT_EQ(shown.substr(shown.find("] ") + 2),
            std::string("(unverified) system: ") + crypto::kSealedWithoutKeyNotice + "\n");
  EXPECT_EQ(lines_in(kRelayOnly, "the words in the envelope"), 0u);

  // Each sealed echo is shown once, however many times it arrives.
  EXPECT_EQ(lines_in(kEcho, "echo: meet at the north gate"), 1u);
}

// The key pair is read on the pool. A message to a keyed contact written
// before it is ready waits for it and then goes out sealed; when no key pair
// can be had, it never goes out plain. A keyless contact's message goes at once.
TEST_F(SealedChat, SendsBeforeTheKeyPairIsReadWaitForItAndNeverGoPlain) {
  const struct {
    const char* what;
    bool key_file_usable;
  } cases[] = {{"the key pair is read", true}, {"no key pair can be made", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ControllerOptions options;
    if (!c.key_file_usable) {
      // Its folder is a file: nothing can be read or written there.
      std::ofstream(dir_.path() + "/not-a-folder") << "x";
      options.identity_path = dir_.path() + "/not-a-folder/secure_chat_identity.key";
    }
    open_window(std::move(options));
    // Nothing posted back has run yet: the key pair is still being read.
    ASSERT_EQ(controller_->identity(), nullptr);
    state().contacts = {ContactView{contacts::load_contacts()[0], true},
                        ContactView{contacts::load_contacts()[1], true}};
    ASSERT_EQ(state().contacts[0].contact.peer_id, kEcho);
    ASSERT_FALSE(state().contacts[0].contact.public_key.empty());
    const std::string text = std::string("written before the key was read, ") + (c.key_file_usable ? "a" : "b");
    send(kEcho, text);
    send(kRelayOnly, std::string("keyless, meanwhile, ") + (c.key_file_usable ? "a" : "b"));
    EXPECT_NE(line_with(kEcho, text), nullptr);  // the own line shows at once
    EXPECT_EQ(request_log().find(text), std::string::npos);

    ASSERT_TRUE(run([&] {
      return line_with(kRelayOnly, std::string("echo: keyless, meanwhile, ") + (c.key_file_usable ? "a" : "b")) !=
             nullptr;
    })) << screen_.thread;
    if (c.key_file_usable) {
      ASSERT_TRUE(run([&] { return line_with(kEcho, "echo: " + text) != nullptr; })) << screen_.thread;
      EXPECT_EQ(line_with(kEcho, "echo: " + text)->trust, "verified");
    } else {
      ASSERT_TRUE(run([&] { return line_with(kEcho, kNotSealedNotice) != nullptr; })) << screen_.thread;
      EXPECT_EQ(controller_->identity(), nullptr);
      EXPECT_EQ(lines_in(kEcho, kNotSealedNotice), 1u);
      // What is sealed to us can't be read now: a notice of the window's, not envelope bytes in Echo's name.
      const std::string sealed = relay::relay_body(webhub::now_ms(), kNet, kEcho, "Echo", kSelf, "kvs1:AAAAAAAA");
      ASSERT_TRUE(relay::relay_delivered(relay::post_relay_url("127.0.0.1", standin_->port(), std::nullopt, sealed)));
      ASSERT_TRUE(run([&] { return line_with(kEcho, kSealedKeyMissingNotice) != nullptr; })) << screen_.thread;
      EXPECT_EQ(line_with(kEcho, kSealedKeyMissingNotice)->from, "system");
      EXPECT_EQ(line_with(kEcho, kSealedKeyMissingNotice)->trust, "unverified");
      EXPECT_EQ(lines_in(kEcho, "kvs1:AAAAAAAA"), 0u);
    }
    EXPECT_EQ(request_log().find(text), std::string::npos);
    controller_.reset();
    ui_.run_until([] { return true; }, {}, 1s);
  }
}

// The own card carries the key others seal for, and reads back as that key.
TEST_F(SealedChat, TheOwnCardCarriesTheKeyPair) {
  open_window();
  ASSERT_TRUE(run([&] { return controller_->identity() != nullptr; }));
  const std::string key = controller_->own_card_key();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(key, crypto::encode_key(controller_->identity()->public_key()));
  const auto png = generate_own_card(*client_, std::string(kNet), "Me", key);
  ASSERT_TRUE(png) << png.error();
  const auto card = qr::decode_contact_qr_image(png.value());
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(card.value().peer_id, kSelf);
  EXPECT_EQ(card.value().public_key, key);
  EXPECT_EQ(own_key_text(controller_->identity()->public_key()),
            "Key fingerprint: " + crypto::fingerprint(controller_->identity()->public_key()));
}

// ---- conversations kept on disk ----

class KeptHistory : public WindowThreads {
 protected:
  static constexpr const char* kNowhere = "0123456789";

  std::string history_path() const { return dir_.path() + "/history.sqlite3"; }
  void open_kept() {
    ControllerOptions options;
    options.history_path = history_path();
    open_window(std::move(options));
  }
  // The window closed (what was queued for the disk is written) and a fresh screen for the next one.
  void close_window() {
    controller_.reset();
    ui_.run_until([] { return true; }, {}, 1s);
    screen_ = Screen{};
  }
  void select(const std::string& peer) {
    const auto listed = state().filtered_contacts();
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i].contact.peer_id == peer) return controller_->select_contact(static_cast<int>(i));
    }
    ADD_FAILURE() << peer << " is not listed";
  }
  const state::ChatThread* thread_of(const std::string& peer) { return state().session.find_thread(kNet, peer); }
  bool loaded(const std::string& peer) {
    const auto* t = thread_of(peer);
    return t != nullptr && t->stored;
  }
  std::string status_of(const std::string& peer, const std::string& text) {
    const auto* t = thread_of(peer);
    if (t == nullptr) return "(no thread)";
    for (const auto& l : t->lines) {
      if (l.from == "me" && l.text == text) return l.status;
    }
    return "(no line)";
  }
  // Opens each thread in turn until its page from disk is in.
  void load_all(std::initializer_list<const char*> peers) {
    ASSERT_TRUE(run([&] { return state().contacts.size() == 3; }));
    for (const char* peer : peers) {
      select(peer);
      ASSERT_TRUE(run([&] { return loaded(peer); })) << peer;
    }
  }
};

TEST_F(KeptHistory, CloseAndReopenBringsBackEveryLineStateAndUnreadCount) {
  open_kept();
  ASSERT_TRUE(run([&] { return online_and_connected(); })) << screen_.statuses.back();
  load_all({kEcho, kRelayOnly, kNowhere});
  // The echo peer's hub takes its message; the relay-only peer's is queued
  // at its service; nothing reaches a contact without an address.
  select(kEcho);
  ASSERT_EQ(controller_->send("to echo"), Controller::SendResult::Sent);
  select(kRelayOnly);
  ASSERT_EQ(controller_->send("to relay"), Controller::SendResult::Sent);
  select(kNowhere);
  ASSERT_EQ(controller_->send("to nowhere"), Controller::SendResult::Sent);
  select(kEcho);  // the echoes and the failure notice of the other two come in unseen
  const auto settled = [&] {
    return lines_in(kEcho, "echo: to echo") == 1 && state().session.thread_for(kRelayOnly).size() >= 2 &&
           status_of(kEcho, "to echo") == kDeliveredWords && status_of(kRelayOnly, "to relay") == kRelayedWords &&
           status_of(kNowhere, "to nowhere") == kNotDeliveredWords && state().unconfirmed.empty();
  };
  ASSERT_TRUE(run(settled, 90s)) << status_of(kEcho, "to echo") << " / " << status_of(kRelayOnly, "to relay") << " / "
                                 << status_of(kNowhere, "to nowhere") << "\n"
                                 << standin_->output();
  std::map<std::string, std::deque<state::ChatLine>> before;
  std::map<std::string, size_t> unread_before;
  for (const char* peer : {kEcho, kRelayOnly, kNowhere}) {
    before[peer] = thread_of(peer)->lines;
    unread_before[peer] = thread_of(peer)->unread;
  }
  EXPECT_EQ(unread_before[kEcho], 0u);
  EXPECT_GE(unread_before[kRelayOnly] + unread_before[kNowhere], 2u);
  const size_t total = unread_before[kRelayOnly] + unread_before[kNowhere];
  EXPECT_EQ(screen_.unread_total, total);

  close_window();
  open_kept();
  ASSERT_TRUE(run([&] { return online_and_connected() && screen_.unread_total == total; }))
      << screen_.unread_total.value_or(0) << " unread, " << total << " before";
  EXPECT_TRUE(screen_.messages.empty()) << screen_.messages.front();
  // The selectors carry the kept counts before any thread is opened.
  const auto& items = screen_.contact_lists.back();
  const auto marked = [&](const char* name, size_t n) {
    const std::string mark = "(" + std::to_string(n) + " unread)";
    return std::any_of(items.begin(), items.end(), [&](const std::string& item) {
      return item.find(name) != std::string::npos &&
             (n == 0 ? item.find("unread") == std::string::npos : item.find(mark) != std::string::npos);
    });
  };
  EXPECT_TRUE(marked("Relay only", unread_before[kRelayOnly]));
  EXPECT_TRUE(marked("Nowhere", unread_before[kNowhere]));
  load_all({kEcho, kRelayOnly, kNowhere});
  for (const char* peer : {kEcho, kRelayOnly, kNowhere}) {
    EXPECT_EQ(thread_of(peer)->lines, before[peer]) << peer;
  }
  // Shown, each conversation counts as read, and stays so in the next session.
  EXPECT_EQ(screen_.unread_total, 0u);
  select(kRelayOnly);
  EXPECT_NE(screen_.thread.find("(" + std::string(kRelayedWords) + ") "), std::string::npos) << screen_.thread;
  close_window();
  open_kept();
  load_all({kEcho});
  EXPECT_EQ(screen_.unread_total, 0u);
}

TEST_F(KeptHistory, ClearingAndRemovingDeleteWhatIsKeptOnlyWhereAsked) {
  open_kept();
  ASSERT_TRUE(run([&] { return online_and_connected(); }));
  load_all({kEcho, kRelayOnly, kNowhere});
  for (const char* peer : {kEcho, kRelayOnly, kNowhere}) {
    select(peer);
    ASSERT_EQ(controller_->send(std::string("hello ") + peer), Controller::SendResult::Sent);
  }
  ASSERT_TRUE(run([&] {
    return lines_in(kEcho, std::string("echo: hello ") + kEcho) == 1 &&
           lines_in(kRelayOnly, std::string("echo: hello ") + kRelayOnly) == 1 &&
           status_of(kNowhere, std::string("hello ") + kNowhere) == kNotDeliveredWords && state().unconfirmed.empty();
  }));
  select(kRelayOnly);
  controller_->clear_conversation();
  EXPECT_EQ(screen_.thread, "No messages yet \u2014 start the conversation");
  select(kEcho);
  controller_->remove_selected_contact(true);
  ASSERT_TRUE(run([&] { return state().contacts.size() == 2; }));
  select(kNowhere);
  controller_->remove_selected_contact(false);
  ASSERT_TRUE(run([&] { return state().contacts.size() == 1; }));
  EXPECT_EQ(thread_of(kEcho), nullptr);
  close_window();

  auto opened = history::open_history(history_path());
  ASSERT_EQ(opened.report.outcome, history::OpenReport::Outcome::Opened);
  const auto kept = [&](const char* peer) {
    return opened.store->newest({kNet, peer}, 10).value_or(std::vector<history::StoredLine>{}).size();
  };
  EXPECT_EQ(kept(kEcho), 0u);
  EXPECT_EQ(kept(kRelayOnly), 0u);
  EXPECT_EQ(kept(kNowhere), 2u);  // the own line and its failure notice
}

TEST_F(KeptHistory, AThreadOpensOnItsNewestPageAndShowsOlderOnDemand) {
  constexpr int kKept = 2 * 200 + 50;
  {
    std::filesystem::create_directories(APPLICATION_HOME);
    auto opened = history::open_history(history_path());
    for (int i = 0; i < kKept; ++i) {
      history::NewLine line;
      line.thread = {kNet, kEcho};
      line.sender_id = kEcho;
      line.sender_name = "Echo";
      line.at_ms = 1700000000000 + i;
      line.text = "kept " + std::to_string(i);
      ASSERT_TRUE(opened.store->append(line));
    }
  }
  open_kept();
  ASSERT_TRUE(run([&] { return online_and_connected(); }));
  select(kEcho);
  // A line filed while the page is read stays below it, once.
  webhub::ChatIncoming late{kNet, kEcho, "Echo", "while reading", 1800000000000};
  file_chat_message(state(), late);
  ASSERT_TRUE(run([&] { return loaded(kEcho); }));
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& l : thread_of(kEcho)->lines) out.push_back(l.text);
    return out;
  };
  const auto expected = [&](int from) {
    std::vector<std::string> out;
    for (int i = from; i < kKept; ++i) out.push_back("kept " + std::to_string(i));
    out.push_back("while reading");
    return out;
  };
  EXPECT_EQ(texts(), expected(kKept - 200));
  EXPECT_EQ(screen_.thread.rfind(state::kOlderLinesStored, 0), 0u) << screen_.thread.substr(0, 200);
  controller_->show_older();
  ASSERT_TRUE(run([&] { return thread_of(kEcho)->lines.size() > 201; }));
  EXPECT_EQ(texts(), expected(kKept - 400));
  controller_->show_older();
  ASSERT_TRUE(run([&] { return !thread_of(kEcho)->more_stored; }));
  EXPECT_EQ(texts(), expected(0));
  EXPECT_EQ(screen_.thread.find(state::kOlderLinesStored), std::string::npos);
}

TEST_F(KeptHistory, ACorruptDatabaseIsSetAsideAndTheWindowStartsOnANewOne) {
  std::filesystem::create_directories(APPLICATION_HOME);
  const std::string garbage = "this was never a database\n" + std::string(5000, '\x5a');
  { std::ofstream(history_path(), std::ios::binary) << garbage; }
  open_kept();
  ASSERT_TRUE(run([&] { return online_and_connected() && controller_->history_report(); }));
  const auto& report = *controller_->history_report();
  EXPECT_EQ(report.outcome, history::OpenReport::Outcome::Replaced);
  ASSERT_EQ(screen_.messages.size(), 1u);
  EXPECT_NE(screen_.messages[0].find(report.set_aside_to), std::string::npos) << screen_.messages[0];
  std::ifstream moved(report.set_aside_to, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), garbage);
  // The new database keeps what this session says.
  select(kEcho);
  ASSERT_EQ(controller_->send("after the damage"), Controller::SendResult::Sent);
  ASSERT_TRUE(run([&] { return lines_in(kEcho, "echo: after the damage") == 1; }));
  close_window();
  open_kept();
  load_all({kEcho});
  EXPECT_EQ(lines_in(kEcho, "echo: after the damage"), 1u);
  EXPECT_TRUE(screen_.messages.empty());
}

// Damage the quick open lets through (a page of old lines) is found by the
// check that follows it: the user is told where the file went, and the
// window goes on keeping lines in a new one.
TEST_F(KeptHistory, DamageFoundAfterTheOpenIsToldAndTheWindowGoesOnWithANewFile) {
  std::filesystem::create_directories(APPLICATION_HOME);
  {
    auto opened = history::open_history(history_path());
    opened.store->begin();
    for (int i = 0; i < 2000; ++i) {
      history::NewLine line;
      line.thread = {kNet, kEcho};
      line.sender_id = kEcho;
      line.sender_name = "Echo";
      line.at_ms = 1700000000000 + i;
      line.text = "kept " + std::to_string(i) + " " + std::string(190, 'k');
      ASSERT_TRUE(opened.store->append(line));
    }
    opened.store->commit();
  }
  {
    std::fstream file(history_path(), std::ios::in | std::ios::out | std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), {}};
    const size_t at = bytes.find("kept 5 ");
    ASSERT_NE(at, std::string::npos);
    file.seekp(static_cast<std::streamoff>(at / 4096 * 4096));  // SQLite's default page size
    file << std::string(4096, '\x5a');
  }
  open_kept();
  ASSERT_TRUE(run([&] {
    return online_and_connected() && controller_->history_report() && controller_->history_report()->found_in_use;
  }));
  const auto& report = *controller_->history_report();
  EXPECT_EQ(report.outcome, history::OpenReport::Outcome::Replaced);
  ASSERT_EQ(screen_.messages.size(), 1u);
  EXPECT_NE(screen_.messages[0].find("found damaged"), std::string::npos) << screen_.messages[0];
  EXPECT_NE(screen_.messages[0].find(report.set_aside_to), std::string::npos) << screen_.messages[0];
  EXPECT_TRUE(std::filesystem::exists(report.set_aside_to));
  select(kEcho);
  ASSERT_EQ(controller_->send("after the damage"), Controller::SendResult::Sent);
  ASSERT_TRUE(run([&] { return lines_in(kEcho, "echo: after the damage") == 1; }));
  close_window();
  auto reopened = history::open_history(history_path());
  ASSERT_EQ(reopened.report.outcome, history::OpenReport::Outcome::Opened);
  const auto kept = reopened.store->newest({kNet, kEcho}, 10);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::any_of(kept->begin(), kept->end(),
                          [](const history::StoredLine& l) { return l.text == "echo: after the damage"; }));
}

TEST_F(KeptHistory, AMessageNotDeliveredIsSentAgainAfterARestart) {
  {
    test::ScopedEnv limit("KORVANE_CHAT_SEND_WAIT_S", "1");
    open_kept();
  }
  ASSERT_TRUE(run([&] { return online_and_connected(); }));
  load_all({kRelayOnly});
  take_service_down();
  ASSERT_EQ(controller_->send("once more"), Controller::SendResult::Sent);
  ASSERT_TRUE(run([&] { return status_of(kRelayOnly, "once more") == kNotDeliveredWords; }, 30s))
      << status_of(kRelayOnly, "once more");
  close_window();
  bring_service_back(false);

  open_kept();
  ASSERT_TRUE(run([&] { return online_and_connected(); }, 60s)) << restarted_->output();
  load_all({kRelayOnly});
  ASSERT_EQ(status_of(kRelayOnly, "once more"), kNotDeliveredWords);
  ASSERT_TRUE(controller_->retry_undelivered());
  EXPECT_EQ(status_of(kRelayOnly, "once more"), kSendingWords);
  ASSERT_TRUE(run([&] {
    return lines_in(kRelayOnly, "echo: once more") == 1 && status_of(kRelayOnly, "once more") == kRelayedWords;
  })) << status_of(kRelayOnly, "once more")
      << "\n"
      << restarted_->output();
  // The same line went again: one own line, and nothing left to send again.
  EXPECT_EQ(lines_in(kRelayOnly, "once more"), 1u);
  EXPECT_FALSE(controller_->retry_undelivered());
  close_window();
  open_kept();
  load_all({kRelayOnly});
  EXPECT_EQ(status_of(kRelayOnly, "once more"), kRelayedWords);
}

}  // namespace
}  // namespace korvane::secure_chat::window
