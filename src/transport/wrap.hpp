#pragma once
// WrapForLink: wraps the stream to a client as a Link asks - TLS, else Snappy framing,
// else as it is - and always inside the client's rate limiter.

#include "transport/rate.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

// is_server: which end of the TLS session this side is (the server's end of a link).
StreamPtr WrapForLink(StreamPtr s, bool crypt, bool compress, RatePtr rate, bool is_server);

}  // namespace tuv::transport
