// SOCKS5 from outside: the address field and UDP header parsers on raw bytes (a UDP
// header's IP address written back by the daemon's writer reads as itself), and the
// server's negotiation, authentication and request reading on a client's byte stream
// (against a task with or without a login and accounts, and a device that never answers).
#include <array>

#include "fuzz_driver.hpp"
#include "model/records.hpp"
#include "proxy/relay.hpp"
#include "proxy/socks5_server.hpp"
#include "transport/socks5.hpp"

namespace {

namespace s5 = tuv::transport::socks5;

class NoDevice final : public tuv::proxy::NetBridge {
 public:
  boost::asio::awaitable<tuv::Result<tuv::transport::StreamPtr>> SendLinkInfo(int64_t, tuv::transport::Link&,
                                                                                tuv::model::TunnelPtr) override {
    co_return tuv::fail("the client 1 is not connect");
  }
  tuv::proxy::CopyPools& copy_pools() override { return pools_; }
  tuv::transport::TlsServerConfigPtr link_tls() const override { return nullptr; }

 private:
  tuv::proxy::CopyPools pools_{4, 8};
};

void parse_wire(std::span<const char> b) {
  if (auto h = s5::ParseUdpHeader(b)) {
    if (h->size > b.size()) __builtin_trap();
    (void)h->addr.Text();
    if (h->addr.atyp != s5::kAtypDomain) {
      // the daemon's answer header for this address reads back as the same address
      const auto ep = h->addr.Endpoint();
      std::array<char, s5::kUdpHeaderV6> out{};
      const size_t n = s5::WriteUdpHeader(out, ep);
      if (n != s5::UdpHeaderSize(ep)) __builtin_trap();
      auto back = s5::ParseUdpHeader(std::span<const char>(out.data(), n));
      // an IPv4-mapped IPv6 address goes out as the IPv4 address it carries
      auto plain = [](boost::asio::ip::udp::endpoint e) {
        const auto a = e.address();
        if (a.is_v6() && a.to_v6().is_v4_mapped())
          e.address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
        return e;
      };
      if (!back || back->size != n || plain(back->addr.Endpoint()) != plain(ep)) __builtin_trap();
    }
  }
  if (auto a = s5::ParseAddress(b)) {
    if (a->size > b.size() || a->size > s5::kMaxAddressField) __builtin_trap();
    if (a->size != s5::AddressFieldSize(a->addr.atyp, b.size() > 1 ? static_cast<uint8_t>(b[1]) : 0))
      __builtin_trap();
  }
  (void)s5::MakeReply(0, std::string_view(b.data(), b.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t choice = data[1];
  if (choice % 2 == 0) {
    parse_wire(std::span<const char>(reinterpret_cast<const char*>(data) + 2, size - 2));
    return 0;
  }
  tuv::fuzz::RunOnStream(data, size, [choice](std::shared_ptr<tuv::fuzz::MemoryStream> ms) -> boost::asio::awaitable<void> {
    char skip[2];
    (void)co_await tuv::transport::read_full(*ms, skip);  // the chunk byte and the choice are no client bytes
    auto client = std::make_shared<tuv::model::Client>();
    client->Id = 1;
    if (choice & 2) {
      client->Cnf.U = "u";
      client->Cnf.P = "p";
    }
    auto task = std::make_shared<tuv::model::Tunnel>();
    task->Id = 1;
    task->Client = client;
    task->ServerIp = "127.0.0.1";
    if (choice & 4) task->MultiAccount = tuv::model::MultiAccount{{{"alice", "wonder"}}};
    auto server = std::make_shared<tuv::proxy::Sock5ModeServer>(co_await boost::asio::this_coro::executor,
                                                                std::make_shared<NoDevice>(), task);
    co_await server->Serve(ms);
  });
  return 0;
}
