#pragma once

namespace tuv::transport {

// Marks the raw network connections - TCP sockets, KCP sessions and port-multiplexed
// connections: the only streams whose read deadline the framed connection moves
// (Conn::SetAlive, Conn::SetReadDeadlineBySecond). Such a Stream also derives from this.
class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // The operating-system socket underneath, or -1 when there is none (KCP).
  virtual int native_socket() const = 0;
};

class Stream;
// The socket under a raw connection, or -1 for any other stream.
int NativeSocket(const Stream* s);

}  // namespace tuv::transport
