#include "transport/wrap.hpp"

#include "transport/snappy_stream.hpp"
#include "transport/tls.hpp"

namespace tuv::transport {

StreamPtr WrapForLink(StreamPtr s, bool crypt, bool compress, RatePtr rate, bool is_server) {
  if (crypt) {
    s = is_server ? TlsServer(std::move(s)) : TlsClient(std::move(s));
  } else if (compress) {
    s = std::make_shared<SnappyStream>(std::move(s));
  }
  return std::make_shared<RateStream>(std::move(s), std::move(rate));
}

}  // namespace tuv::transport
