// The rendezvous' datagrams, as anyone on the network may send them: a registration as
// the server reads it, an address answer as a visitor or a device reads it.
#include <string_view>

#include "client/rendezvous.hpp"
#include "proxy/p2p_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = tuv::proxy::ParseRegistration(text)) {
    // the password is the text before the first separator, the role what follows it
    if (r->password.find("*#*") != std::string_view::npos) __builtin_trap();
    if (r->role.find("*#*") != std::string_view::npos) __builtin_trap();
    if (r->password.size() + 3 + r->role.size() > size) __builtin_trap();
  }
  if (auto peer = tuv::client::ParsePeerAddress(text)) {
    // an answer we accept is one we would write ourselves
    auto again = tuv::client::ParsePeerAddress(tuv::client::EndpointText(*peer));
    if (!again || *again != *peer || peer->port() == 0) __builtin_trap();
  }
  return 0;
}
