#pragma once
// Router: maps method and path to a handler chain and serves as the web::Server handler.
//
// Patterns: static segments, ":name" for one non-empty segment, "*name" for the rest
// of the path (its value starts with "/"). Static segments win over parameters, and
// parameters over tails. A path that only matches with a trailing slash added or
// removed is redirected there (301 for GET, 307 otherwise); a path without a route for
// the request's method runs the no-route chain (the global middleware, then the
// no-route handlers).
//
//   Router r;
//   r.Use(mw);                                  // global chain, for routes added later
//   auto v1 = r.Group("/v1", {auth});
//   v1.GET("/users/:username", handler);
//   server = web::Server(r.Handler(), ...);

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/context.hpp"

namespace tuv::web {

class Router;

// Declares a route's body limit where it needs another than the server's default:
//   v1.POST("/upload", auth, MaxBodyBytes(64 << 20), upload);
// It does nothing when the request runs; the router reads it from the chain.
struct BodyLimitMark {
  uint64_t bytes;
  bool stream = false;
  asio::awaitable<void> operator()(Context& c) const;
};
HandlerFunc MaxBodyBytes(uint64_t bytes);
// The route reads its body itself as it arrives (Context::ReadBody), up to bytes; the
// body is not read beforehand. On HTTP/2 the body is still read whole first.
//   v1.POST("/upload", auth, StreamBody(1ull << 30), upload);
HandlerFunc StreamBody(uint64_t bytes);

class RouterGroup {
 public:
  RouterGroup(Router* router, std::string base, HandlersChain chain)
      : router_(router), base_(std::move(base)), chain_(std::move(chain)) {}

  // A group below this one; its chain is this group's chain followed by mw.
  RouterGroup Group(std::string_view relative, HandlersChain mw = {}) const;
  // Appends middleware for routes added to this group afterwards.
  void Use(HandlerFunc mw) { chain_.push_back(std::move(mw)); }

  // Registers the group's chain followed by handlers. A conflicting pattern is a
  // programming error (std::logic_error).
  void Handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  template <class... H>
  void GET(std::string_view p, H&&... h) { Handle("GET", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void HEAD(std::string_view p, H&&... h) { Handle("HEAD", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void POST(std::string_view p, H&&... h) { Handle("POST", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void PUT(std::string_view p, H&&... h) { Handle("PUT", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void PATCH(std::string_view p, H&&... h) { Handle("PATCH", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void DELETE(std::string_view p, H&&... h) { Handle("DELETE", p, {HandlerFunc(std::forward<H>(h))...}); }
  template <class... H>
  void OPTIONS(std::string_view p, H&&... h) { Handle("OPTIONS", p, {HandlerFunc(std::forward<H>(h))...}); }
  // Every common method.
  void Any(std::string_view relative, HandlersChain handlers);

  const std::string& BasePath() const { return base_; }
  const HandlersChain& Chain() const { return chain_; }
  Router& router() const { return *router_; }

 private:
  std::string Join(std::string_view relative) const;
  Router* router_;
  std::string base_;
  HandlersChain chain_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The root group: its chain is the global middleware.
  RouterGroup& Root() { return root_; }
  void Use(HandlerFunc mw);
  RouterGroup Group(std::string_view relative, HandlersChain mw = {}) const { return root_.Group(relative, std::move(mw)); }
  template <class... H>
  void GET(std::string_view p, H&&... h) { root_.GET(p, std::forward<H>(h)...); }
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers) {
    root_.Handle(method, path, std::move(handlers));
  }
  // Handlers for paths without a route (run after the global middleware).
  void NoRoute(HandlersChain handlers);

  // The chain of a registered route, for tests and tools: nullopt when none matches.
  struct Match {
    const HandlersChain* chain = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    std::string pattern;
  };
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

  // The web::Server handler. The router must outlive the server.
  Handler AsHandler();
  asio::awaitable<std::optional<http::message_generator>> Serve(Exchange& ex);
  // The web::Server head hook, for requests with a body still to come: the route's body
  // limit (MaxBodyBytes), and on a route behind AuthMiddleware a request whose bearer
  // token fails (BearerPasses) is answered from its head: the route's chain runs up to the
  // authentication, which answers as it would after the body.
  HeadHook AsHeadHook();
  asio::awaitable<HeadVerdict> CheckHead(Exchange& ex);

  // Used by RouterGroup.
  void AddRoute(std::string_view method, const std::string& path, HandlersChain chain);

 private:
  struct Node;
  void Rebuild404();
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  RouterGroup root_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;
};

// The finished response for the server: keep-alive of the request, Content-Length,
// no body for HEAD and for statuses without one.
http::message_generator Finish(Context& c);

}  // namespace tuv::web
