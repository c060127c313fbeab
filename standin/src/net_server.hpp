// Sockets: HTTP listeners (API and relays) and hub listeners (WebSocket).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"
#include "router.hpp"

namespace standin {

class RequestLog;

class NetServer {
 public:
  // log may be null. hub_ping: the silence after which a hub session is
  // pinged; one silent for as long again after the ping is dropped.
  NetServer(boost::asio::io_context& ioc, Router& router, Hub& hub, RequestLog* log, std::chrono::seconds hub_ping);
  ~NetServer();

  // Each returns the bound port, or an error text.
  struct Bound {
    std::uint16_t port = 0;
    std::string error;
  };
  // hub_at_root: the hub that answers WebSocket upgrades at "/" on this port.
  Bound listen_http(const std::string& address, std::uint16_t port, const Listener& role,
                    const std::optional<HubSite>& hub_at_root);
  Bound listen_hub(const std::string& address, std::uint16_t port, const HubSite& site);

  // Ports the ping probe tries on a host (the world's API and hub ports).
  void set_probe_ports(std::uint16_t api, std::uint16_t hub);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
