// A peer or network ID written in any case, arriving by any way into the
// window, names the same contact and the same conversation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "discovery_support.h"
#include "secure_chat/qr/contact_qr.h"
#include "secure_chat/webhub/hub_wire.h"
#include "secure_chat/window/history_view.h"
#include "secure_chat/window/window_state.h"

namespace korvane::secure_chat::window {
namespace {

constexpr char kPeer[] = "a1b2c3d4e5";
constexpr char kNet[] = "c7d3a1f0e8b24a61";
constexpr int64_t kNow = 1765000000000;

// The book holds the contact as a hand-edited file may: in capitals.
void write_book() {
  const std::string path = contacts::contacts_path();
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << R"({"contacts":[{"peer_id":"A1B2C3D4E5","name":"Ann","ip":"10.0.0.5","port":9994,)"
                      << R"("network_id":"C7D3A1F0E8B24A61","added_at":1}]})";
}

WindowState window_from_book() {
  WindowState s;
  apply_networks(s, {{"C7D3A1F0E8B24A61", "Home"}});
  std::vector<ContactView> views;
  for (const auto& c : contacts::load_contacts()) views.push_back({c, true});
  s.set_contacts(std::move(views));
  select_listed(s);
  return s;
}

TEST(IdEdges, MixedCaseIdsMeetInOneContactAndOneThread) {
  test::ChatHome home;
  write_book();
  const auto book = contacts::load_contacts();
  ASSERT_EQ(book.size(), 1u);
  EXPECT_EQ(book[0].peer_id, PeerId(kPeer));
  EXPECT_EQ(book[0].network_id, NetworkId(kNet));

  // The same contact, by its card: an update of the stored one, not a new contact.
  const auto card = qr::parse_contact_json(R"({"type":"korvane-secure-chat-contact","peerId":"a1B2c3D4e5",)"
                                           R"("ip":"10.0.0.6","networkId":"C7d3A1f0E8b24A61"})");
  ASSERT_TRUE(card) << card.error();
  EXPECT_EQ(contacts::decide_key_import(book, card.value()), contacts::KeyImport::NoKeys);
  EXPECT_EQ(card.value().network_id, NetworkId(kNet));

  // Messages from it, by the hub and by a relay the service hands back.
  struct Case {
    const char* edge;
    std::string frame;
  };
  const Case cases[] = {
      {"hub frame",
       R"({"type":"chat_message","networkId":"C7D3A1F0E8B24A61","senderId":"A1b2C3d4E5","senderName":"x","body":"hub","at":5})"},
      {"relay post",
       R"({"at":6,"body":"relay","networkId":"c7D3A1F0E8B24A61","senderId":"A1B2C3D4E5","senderName":"x",)"
       R"("targetId":"0000000000"})"},
      {"naming no network", R"({"type":"chat_message","senderId":"A1B2C3D4E5","body":"bare","at":7})"},
  };
  WindowState s = window_from_book();
  ASSERT_TRUE(s.selected_contact());
  const state::ThreadKey thread = state::thread_key(kNet, kPeer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    const auto doc = parse_json(c.frame);
    ASSERT_TRUE(doc);
    const webhub::ChatIncoming m = webhub::chat_incoming_from_json(*doc, kNow);
    EXPECT_EQ(incoming_thread(s, m), thread);
    const LineAdded added = file_chat_message(s, m);
    EXPECT_TRUE(added.shown);
    const auto& line = s.session.threads.at(thread).lines.back();
    EXPECT_EQ(line.label, "Ann");  // the contact's name, not the one sent
    EXPECT_FALSE(line.not_contact);
    EXPECT_TRUE(shows_thread_of(s, m.sender_id));
  }
  EXPECT_EQ(s.session.threads.size(), 1u);

  // A stored line read back from the history, keyed and sent in capitals.
  history::StoredLine stored;
  stored.thread = {"C7D3A1F0E8B24A61", "A1B2C3D4E5"};
  stored.sender_id = "A1B2C3D4E5";
  stored.text = "from disk";
  EXPECT_EQ(stored.thread, history_key(thread));
  const state::ChatLine shown = shown_form(s, stored);
  EXPECT_EQ(shown.from, kPeer);
  EXPECT_EQ(shown.label, "Ann");
}

}  // namespace
}  // namespace korvane::secure_chat::window
