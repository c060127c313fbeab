// The controller's side of notifications and the unread total: messages come
// in through a hub worker that is the test itself, and the view records what
// the window would show.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "secure_chat/webhub/channel.h"
#include "secure_chat/window/controller.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace korvane::secure_chat::window {
namespace {

using webhub::HubCommand;
using webhub::HubEvent;

constexpr char kNet1[] = "1111222233334444", kNet2[] = "5555666677778888";
constexpr char kAlice[] = "aaaa000001", kBob[] = "bbbb000002", kStranger[] = "cccc000003";

class ControllerAttention : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("HOME", dir_.path() + "/home");
    service_home_.emplace("KORVANE_SERVICE_HOME", dir_.path() + "/none");
    ControllerOptions o;
    o.identity_path = dir_.path() + "/key";
    o.notice_settings_path = dir_.path() + "/notices.json";
    o.spawn_hub = [this](std::string, std::string, uint16_t) {
      auto [commands_tx, commands_rx] = webhub::make_channel<HubCommand>();
      auto [events_tx, events_rx] = webhub::make_channel<HubEvent>();
      commands_.emplace(std::move(commands_rx));
      events_.emplace(std::move(events_tx));
      return std::optional(webhub::HubChannels{std::move(commands_tx), std::move(events_rx), std::nullopt});
    };
    ControllerView view;
    view.notify_message = [this](const MessageNotice& n) { notices_.push_back(n); };
    view.show_unread_total = [this](size_t total) { totals_.push_back(total); };
    view.withdraw_notice = [this](const std::string& tag) { withdrawn_.push_back(tag); };
    // Posted work is run by hand: the key pair's load comes back that way (the
    // hub's wake-ups are not needed, the test drains by hand).
    controller_ = std::make_unique<Controller>(
        std::make_shared<GuardedClient>(ServiceClient({"status"})),
        [this](std::function<void()> fn) {
          const std::lock_guard lock(posted_mutex_);
          posted_.push_back(std::move(fn));
        },
        std::move(view), std::move(o));
    StartFacts start;
    start.facts = ServiceFacts{true, true, "selfnode01", "Me", 9994};
    start.token = "t";
    start.hub_answers = true;
    controller_->start(start);
    ASSERT_TRUE(events_);
    // Incoming lines wait for the key pair: let its load come back first.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (controller_->identity() == nullptr && std::chrono::steady_clock::now() < limit) {
      run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(controller_->identity(), nullptr);
    auto& s = controller_->state();
    apply_networks(s, {{kNet1, kNet1}, {kNet2, kNet2}});
    s.contacts = {ContactView{{kAlice, "Alice", "127.0.0.2", 9994, kNet1, 1}, true},
                  ContactView{{kBob, "Bob", "127.0.0.3", 9994, kNet1, 1}, true}};
    controller_->contacts_changed();  // Alice on screen
    controller_->set_focused(true);
  }
  void TearDown() override { controller_.reset(); }

  void arrive(const std::string& network, const std::string& peer, const std::string& text) {
    events_->send(HubEvent{HubEvent::Chat{webhub::ChatIncoming{network, peer, "Name", text, 1000}}});
    controller_->drain_hub_events();
  }
  void run_posted() {
    std::vector<std::function<void()>> now;
    {
      const std::lock_guard lock(posted_mutex_);
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
  }
  std::string shown_peer() { return controller_->state().selected_peer.value_or(PeerId()).str(); }

  test::TempDir dir_;
  std::optional<test::ScopedEnv> home_, service_home_;
  std::optional<webhub::Receiver<HubCommand>> commands_;
  std::optional<webhub::Sender<HubEvent>> events_;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<MessageNotice> notices_;
  std::vector<size_t> totals_;
  std::vector<std::string> withdrawn_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(ControllerAttention, UnseenMessagesAreNotifiedAndCountedUntilRead) {
  arrive(kNet1, kAlice, "seen landing");
  EXPECT_TRUE(notices_.empty());
  arrive(kNet1, kBob, "for bob");
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].title, "Bob");
  EXPECT_EQ(notices_[0].body, "for bob");

  controller_->set_focused(false);
  arrive(kNet1, kAlice, "in the background");
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].peer_id, kAlice);
  EXPECT_EQ(totals_.back(), 2u);

  EXPECT_TRUE(withdrawn_.empty());  // on screen, but not in the focused window

  controller_->set_focused(true);  // Alice's line is read now, Bob's not yet
  EXPECT_EQ(totals_.back(), 1u);
  EXPECT_EQ(withdrawn_, std::vector<std::string>{notices_[1].tag});
  controller_->select_contact(1);
  EXPECT_EQ(totals_.back(), 0u);
  EXPECT_EQ(withdrawn_, (std::vector<std::string>{notices_[1].tag, notices_[0].tag}));
  // Each notification is withdrawn once; a read conversation has none left.
  controller_->select_contact(0);
  controller_->set_focused(false);
  controller_->set_focused(true);
  EXPECT_EQ(withdrawn_.size(), 2u);
  // Each total is shown once, as it changes.
  for (size_t i = 1; i < totals_.size(); ++i) EXPECT_NE(totals_[i], totals_[i - 1]);
}

TEST_F(ControllerAttention, OpeningAConversationShowsItsContactOrLeavesTheSelectionForAStranger) {
  arrive(kNet1, kBob, "over here");
  arrive(kNet1, kStranger, "me too");
  ASSERT_EQ(notices_.size(), 2u);
  controller_->open_conversation(notices_[0].network_id, notices_[0].peer_id);
  EXPECT_EQ(shown_peer(), kBob);
  EXPECT_EQ(totals_.back(), 1u);  // Bob's line read; the stranger's is not
  controller_->open_conversation(notices_[1].network_id, notices_[1].peer_id);
  EXPECT_EQ(shown_peer(), kBob);
  controller_->open_conversation("ffffffffffffffff", kAlice);  // a network no longer joined
  EXPECT_EQ(shown_peer(), kBob);
  EXPECT_EQ(controller_->state().selected_network, 0);
}

}  // namespace
}  // namespace korvane::secure_chat::window
