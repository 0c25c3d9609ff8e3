/*
 * Builds the layered stream to a client and starts its relay to a user connection. CopyWaitGroup
 * takes the stream from GetConn, so bytes sent ahead of the relay pass through the same layers as
 * the relayed ones.
 */
#include "transport/wrap.hpp"

#include "base/log.hpp"
#include "transport/snappy_stream.hpp"
#include "transport/tls.hpp"

namespace tuv::transport {

StreamPtr GetConn(StreamPtr s, bool crypt, bool compress, RatePtr rate, bool is_server) {
  // crypt wins over compress: with both true the stream gets TLS and no Snappy layer.
  if (crypt) {
    s = is_server ? TlsServer(std::move(s)) : TlsClient(std::move(s));
  } else if (compress) {
    s = std::make_shared<SnappyStream>(std::move(s));
  }
  return std::make_shared<RateStream>(std::move(s), std::move(rate));
}

asio::awaitable<void> CopyWaitGroup(StreamPtr to_client, StreamPtr user, bool crypt, bool compress, RatePtr rate,
                                    bool is_server, std::string_view first_bytes, RelayJob relay) {
  auto wrapped = GetConn(std::move(to_client), crypt, compress, std::move(rate), is_server);
  // A failed write shows up again in the relay, which then ends the pair.
  if (!first_bytes.empty()) co_await wrapped->write(first_bytes);
  auto st = co_await relay(std::move(wrapped), std::move(user));
  if (!st) log::error("CopyWaitGroup error", {{"err", st.error().message()}});
}

}  // namespace tuv::transport
