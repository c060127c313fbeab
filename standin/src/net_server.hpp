// Sockets: HTTP listeners (API and relays) and hub listeners (WebSocket).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "hub.hpp"
#include "router.hpp"

namespace standin {

class NetServer {
 public:
  NetServer(boost::asio::io_context& ioc, Router& router, Hub& hub);
  ~NetServer();

  // Each returns the bound port, or an error text.
  struct Bound {
    std::uint16_t port = 0;
    std::string error;
  };
  Bound listen_http(const std::string& address, std::uint16_t port, const Listener& role);
  Bound listen_hub(const std::string& address, std::uint16_t port, const HubSite& site);

  // Ports the ping probe tries on a host (the world's API and hub ports).
  void set_probe_ports(std::uint16_t api, std::uint16_t hub);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace standin
