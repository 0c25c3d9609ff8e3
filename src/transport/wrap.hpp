#pragma once
// GetConn: wraps the stream to a client as a Link asks - TLS, else Snappy framing, else
// as it is - and always inside the client's rate limiter.

#include <functional>
#include <string_view>

#include "base/result.hpp"
#include "transport/rate.hpp"
#include "transport/stream.hpp"

namespace tuv::transport {

StreamPtr GetConn(StreamPtr s, bool crypt, bool compress, RatePtr rate, bool is_server);

// Hands a pair (wrapped stream to the client, user connection) to the relay pool, which
// copies both directions and counts the bytes into the tunnel's traffic record when they
// end; completes once the copying runs (it goes on by itself), or fails at once when the
// pool refuses the job.
using RelayJob = std::function<asio::awaitable<Result<void>>(StreamPtr to_client, StreamPtr user)>;

// Wraps the stream to the client (GetConn), writes the first bytes (already read from the
// user, such as a request head) into it, then starts the relay through `relay`; what has
// to happen at the end travels with the job, so nobody waits here while the pair is idle.
// A refused job is logged ("CopyWaitGroup error").
asio::awaitable<void> CopyWaitGroup(StreamPtr to_client, StreamPtr user, bool crypt, bool compress, RatePtr rate,
                                    bool is_server, std::string_view first_bytes, RelayJob relay);

}  // namespace tuv::transport
