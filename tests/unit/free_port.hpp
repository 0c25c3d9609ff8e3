#pragma once
// A port for a test's listener, free now on 127.0.0.1 for TCP and UDP. It is drawn below
// the kernel's ephemeral range (32768 and up), so an outgoing connection of another
// process on the machine cannot take it between the draw and the test's listen.

#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tuv::test_util {

inline int free_listen_port() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(20000, 32000);
  boost::asio::io_context io;
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  for (;;) {
    const auto port = static_cast<unsigned short>(pick(rng));
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor a(io);
    a.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) a.bind({lo, port}, ec);
    if (ec) continue;
    boost::asio::ip::udp::socket u(io);
    u.open(boost::asio::ip::udp::v4(), ec);
    if (!ec) u.bind({lo, port}, ec);
    if (!ec) return port;
  }
}

}  // namespace tuv::test_util
