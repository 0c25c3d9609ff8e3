#pragma once
// The signal loop of the service run: builds the program, starts it, serves until SIGINT
// or SIGTERM (or the web server's end, which is logged), then stops it.

#include <boost/asio/awaitable.hpp>

#include "base/config.hpp"
#include "cli/service.hpp"
#include "server/program.hpp"

namespace tuv::web {
class Server;
}

namespace tuv::server {

// Logs the first of: a stop signal, the end of the web server.
boost::asio::awaitable<void> WatchStop(web::Server* server);

// Runs the program until told to stop; returns the process's exit status.
int Serve(const Paths& paths, const Config& cfg, cli::SystemService& svc);

}  // namespace tuv::server
