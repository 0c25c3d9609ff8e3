#include "transport/wrap.hpp"

#include "transport/snappy_stream.hpp"
#include "transport/tls.hpp"

namespace tuv::transport {

StreamPtr WrapForLink(StreamPtr s, bool crypt, bool compress, RatePtr rate, const TlsServerConfigPtr& server_tls) {
  if (crypt) {
    s = server_tls ? TlsServer(std::move(s), server_tls) : TlsClient(std::move(s));
  } else if (compress) {
    s = std::make_shared<SnappyStream>(std::move(s));
  }
  return std::make_shared<RateStream>(std::move(s), std::move(rate));
}

}  // namespace tuv::transport
