#pragma once
// Runs one asynchronous Asio operation to completion on a private context.
// Used where blocking code wants the time limits of Beast's timed streams.
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace standin {

template <class Start>
boost::system::error_code asio_step(boost::asio::io_context& ioc, Start&& start) {
  boost::system::error_code result = boost::asio::error::would_block;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace standin
