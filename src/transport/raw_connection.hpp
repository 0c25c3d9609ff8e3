#pragma once

namespace tuv::transport {

// Marks the raw network connections - TCP sockets, KCP sessions and port-multiplexed
// connections: the only streams whose read deadline the framed connection moves
// (Conn::SetAlive, Conn::SetReadDeadlineBySecond). Such a Stream also derives from this.
class RawConnection {
 public:
  virtual ~RawConnection() = default;
};

}  // namespace tuv::transport
