#pragma once
// WrapForLink: wraps the stream to a client as a Link asks - TLS, else Snappy framing,
// else as it is - and always inside the client's rate limiter.

#include "transport/rate.hpp"
#include "transport/stream.hpp"
#include "transport/tls.hpp"

namespace tuv::transport {

// server_tls: what this side shows as the TLS server, the server's end of a link (the
// engine's identity); none: this side is the client end.
StreamPtr WrapForLink(StreamPtr s, bool crypt, bool compress, RatePtr rate, const TlsServerConfigPtr& server_tls);

}  // namespace tuv::transport
