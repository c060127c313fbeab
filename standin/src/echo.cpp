#include "echo.hpp"

namespace standin {

std::optional<Delivery> echo_reply(const World& world, const std::string& peer, const ChatMessage& incoming,
                                   const std::string& from_host) {
  const PeerSpec* conf = world.scenario().find_peer(peer);
  if (!conf || !echoes(conf->behavior)) return std::nullopt;
  if (incoming.sender_id.empty() || from_host.empty()) return std::nullopt;
  ChatMessage reply;
  reply.network_id = incoming.network_id;
  reply.sender_id = conf->address;
  reply.target_id = incoming.sender_id;
  reply.sender_name = conf->name;
  reply.body = "echo: " + incoming.body;
  reply.at = world.now();
  // The sender's hub and service listen on the same port numbers as ours.
  return Delivery{from_host, world.ports().hub, world.ports().api, reply};
}

}  // namespace standin
