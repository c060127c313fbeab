/*
 * Builds the answer a simulated peer gives to a chat message. echo_reply looks up the peer,
 * decides between a plain and a sealed answer, and returns a Delivery for the caller to submit;
 * nothing is sent from here. Key pairs are derived from the scenario's seed each time they are
 * needed, so no key state is kept between messages.
 */
#include "echo.hpp"

#include <sodium.h>

#include "secure_chat/crypto/envelope.h"

namespace standin {

namespace {

namespace kc = korvane::secure_chat::crypto;

// Gives nothing when the peer has no seed, when sodium is not ready or when the seed is malformed,
// so callers treat all three as a peer without a usable key.
std::optional<kc::Identity> peer_identity(const PeerSpec& peer) {
  if (!peer.key_seed || !kc::sodium_ready()) return std::nullopt;
  std::string seed(kc::kSeedBytes, '\0');
  size_t length = 0;
  // With no end pointer given, sodium_hex2bin fails on any character that is not a hex digit and
  // on more bytes than the buffer holds. Too few digits decode without an error, which is why the
  // length is compared as well.
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(seed.data()), seed.size(), peer.key_seed->data(),
                     peer.key_seed->size(), nullptr, &length, nullptr) != 0 ||
      length != seed.size()) {
    return std::nullopt;
  }
  auto id = kc::Identity::from_seed(seed);
  // Wipes the seed copy with sodium_memzero, since a plain memset on a buffer about to be
  // destroyed may be optimized away.
  sodium_memzero(seed.data(), seed.size());
  return id;
}

// The sealed answer to a sealed message, or nothing when it does not open
// with the node's key.
std::optional<std::string> sealed_answer(const World& world, const PeerSpec& peer, const ChatMessage& incoming) {
  const auto self = peer_identity(peer);
  const auto& node_key_text = world.scenario().node.chat_key;
  const auto node_key = node_key_text ? kc::decode_key(*node_key_text) : std::nullopt;
  if (!self || !node_key) return std::nullopt;
  // The outer fields describe the incoming direction, sender to peer. The answer below swaps them:
  // a message from 8f3e2a91c4 to e60c4a7d21 is answered with e60c4a7d21 as sender and 8f3e2a91c4
  // as target.
  const auto opened = kc::open_message(*self, *node_key, incoming.body,
                                       kc::OuterFields{incoming.sender_id, incoming.network_id, peer.address});
  const auto* message = std::get_if<kc::OpenedMessage>(&opened);
  if (message == nullptr) return std::nullopt;
  auto sealed = kc::seal_message(
      *self, *node_key,
      kc::MessageFields{"echo: " + message->text, peer.address, incoming.sender_id, incoming.network_id}, world.now());
  if (!sealed) return std::nullopt;
  return std::move(sealed.value().body);
}

}  // namespace

std::optional<std::string> peer_public_key(const PeerSpec& peer) {
  const auto id = peer_identity(peer);
  if (!id) return std::nullopt;
  return kc::encode_key(id->public_key());
}

std::optional<Delivery> echo_reply(const World& world, const std::string& peer, const ChatMessage& incoming,
                                   const std::string& from_host) {
  const PeerSpec* conf = world.scenario().find_peer(peer);
  if (!conf || !echoes(conf->behavior)) return std::nullopt;
  // Without a sender ID there is nobody to address, and without a host there is nowhere to
  // connect.
  if (incoming.sender_id.empty() || from_host.empty()) return std::nullopt;
  ChatMessage reply;
  reply.network_id = incoming.network_id;
  reply.sender_id = conf->address;
  reply.target_id = incoming.sender_id;
  reply.sender_name = conf->name;
  // Both conditions are needed. A keyed peer still answers plain text plainly, and a peer without
  // a key echoes a sealed body as if it were ordinary text.
  if (conf->key_seed && kc::is_sealed_body(incoming.body)) {
    auto sealed = sealed_answer(world, *conf, incoming);
    // Gives no answer at all when sealing or opening fails, and does not fall back to the plain
    // form.
    if (!sealed) return std::nullopt;
    reply.body = std::move(*sealed);
  } else {
    // A peer without a key, or a plain message: the plain answer of old.
    reply.body = "echo: " + incoming.body;
  }
  reply.at = world.now();
  // The sender's hub and service listen on the same port numbers as ours.
  return Delivery{from_host, world.ports().hub, world.ports().api, reply};
}

}  // namespace standin
