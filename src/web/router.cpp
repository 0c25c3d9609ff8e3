#include "web/router.hpp"

#include <stdexcept>

#include "base/log.hpp"
#include "web/middleware.hpp"
#include "web/server.hpp"

namespace tuv::web {

// One position in the path. A node can hold fixed children, one parameter child, a route and a
// tail at once; Matcher decides which wins. std::less<> allows lookup by string_view without
// building a string.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  // a route ending here
  bool has_route = false;
  HandlersChain chain;
  std::string pattern;
  // a tail starting here
  bool has_tail = false;
  std::string tail_name;
  HandlersChain tail_chain;
  std::string tail_pattern;
};

namespace {

// "/a/b/" gives "a", "b" and "", so a trailing slash makes a different route, and "/" gives a
// single empty segment. The views point into path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

// Leaves exactly one slash at the seam: "/" and "/x" give "/x", "/api" and "x" give "/api/x". An
// empty second part adds no slash.
std::string join_path(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.ends_with('/') && b.starts_with('/')) {
    out.pop_back();
  } else if (!out.ends_with('/') && !b.starts_with('/')) {
    out += '/';
  }
  out += b;
  return out;
}

}  // namespace

RouterGroup RouterGroup::Group(std::string_view relative, HandlersChain mw) const {
  HandlersChain chain = chain_;
  for (auto& h : mw) chain.push_back(std::move(h));
  return RouterGroup(router_, Join(relative), std::move(chain));
}

std::string RouterGroup::Join(std::string_view relative) const { return join_path(base_, relative); }

void RouterGroup::Handle(std::string_view method, std::string_view relative, HandlersChain handlers) {
  HandlersChain chain = chain_;
  for (auto& h : handlers) chain.push_back(std::move(h));
  router_->AddRoute(method, Join(relative), std::move(chain));
}

void RouterGroup::Any(std::string_view relative, HandlersChain handlers) {
  for (auto m : {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"}) {
    // handlers is copied for each method, because Handle moves from its own copy.
    Handle(m, relative, handlers);
  }
}

// Groups keep a pointer to this router, and the callables of AsHandler and AsHeadHook capture it,
// so it must stay at its address.
Router::Router() : root_(this, "/", {}) { Rebuild404(); }
Router::~Router() = default;

void Router::Use(HandlerFunc mw) {
  root_.Use(std::move(mw));
  Rebuild404();
}

void Router::NoRoute(HandlersChain handlers) {
  no_route_ = std::move(handlers);
  Rebuild404();
}

void Router::Rebuild404() {
  // A copy of the root chain, which is why both Use and NoRoute have to rebuild it. Unknown paths
  // thereby still pass the global middleware.
  all_no_route_ = root_.Chain();
  all_no_route_.insert(all_no_route_.end(), no_route_.begin(), no_route_.end());
}

void Router::AddRoute(std::string_view method, const std::string& path, HandlersChain chain) {
  if (!path.starts_with('/')) throw std::logic_error("path must begin with '/': " + path);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = split_path(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg.starts_with('*')) {
      if (i + 1 != segs.size()) throw std::logic_error("a tail must end the path: " + path);
      if (n->has_tail) throw std::logic_error("route conflicts with an existing one: " + path);
      n->has_tail = true;
      n->tail_name = std::string(seg.substr(1));
      n->tail_chain = std::move(chain);
      n->tail_pattern = path;
      return;
    }
    if (seg.starts_with(':')) {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("a parameter needs a name: " + path);
      // A position has one parameter name for all routes of a method: "/a/:id" and "/a/:name/x"
      // conflict.
      if (n->param && n->param_name != name) {
        throw std::logic_error("parameter :" + name + " conflicts with :" + n->param_name + " in " + path);
      }
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = std::move(name);
      }
      n = n->param.get();
      continue;
    }
    auto it = n->statics.find(seg);
    if (it == n->statics.end()) it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
    n = it->second.get();
  }
  if (n->has_route) throw std::logic_error("route conflicts with an existing one: " + std::string(method) + " " + path);
  n->has_route = true;
  n->chain = std::move(chain);
  n->pattern = path;
}

namespace {

// Searches with backtracking, trying a fixed segment, then the parameter, then the tail. With
// routes "/a/b/c" and "/:x/d", the path "/a/d" first enters "a", finds no "d" there, returns and
// matches with x = "a".
struct Matcher {
  const std::vector<std::string_view>& segs;
  std::vector<std::pair<std::string, std::string>> params;

  template <class NodeT>
  std::optional<Router::Match> Run(const NodeT* n, size_t i) {
    if (i == segs.size()) {
      if (!n->has_route) return std::nullopt;
      return Router::Match{&n->chain, params, n->pattern};
    }
    std::string_view seg = segs[i];
    if (auto it = n->statics.find(seg); it != n->statics.end()) {
      if (auto m = Run(it->second.get(), i + 1)) return m;
    }
    // An empty segment never fills a parameter, so "/user/" does not match "/user/:id".
    if (n->param && !seg.empty()) {
      params.emplace_back(n->param_name, std::string(seg));
      if (auto m = Run(n->param.get(), i + 1)) return m;
      // Undoes the failed attempt, so that the tail below does not inherit its parameter.
      params.pop_back();
    }
    if (n->has_tail) {
      std::string tail;
      for (size_t k = i; k < segs.size(); ++k) {
        tail += '/';
        tail += segs[k];
      }
      auto p = params;
      p.emplace_back(n->tail_name, std::move(tail));
      return Router::Match{&n->tail_chain, std::move(p), n->tail_pattern};
    }
    return std::nullopt;
  }
};

}  // namespace

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto it = trees_.find(method);
  if (it == trees_.end() || !path.starts_with('/')) return std::nullopt;
  auto segs = split_path(path);
  Matcher m{segs, {}};
  return m.Run(it->second.get(), 0);
}

Handler Router::AsHandler() {
  return [this](Exchange& ex) { return Serve(ex); };
}

HeadHook Router::AsHeadHook() {
  return [this](Exchange& ex) { return CheckHead(ex); };
}

// Does nothing to the request itself; the mark is in the chain only for CheckHead to find by its
// type.
asio::awaitable<void> BodyLimitMark::operator()(Context& c) const { co_await c.Next(); }
HandlerFunc MaxBodyBytes(uint64_t bytes) { return BodyLimitMark{bytes, false}; }
HandlerFunc StreamBody(uint64_t bytes) { return BodyLimitMark{bytes, true}; }

// Runs handlers only when the route needs a login and BearerPasses says no. The chain is then run
// up to and including the auth handler, so middleware before it, such as logging, sees the refused
// request too.
asio::awaitable<HeadVerdict> Router::CheckHead(Exchange& ex) {
  HeadVerdict verdict;
  Context c(ex);
  std::string_view raw = c.RawPath();
  if (raw.empty()) raw = "/";
  c.SetPath(PathUnescape(raw).value_or(std::string(raw)));
  auto found = Find(ex.req.method_string(), c.Path());
  if (!found) co_return verdict;
  const HandlersChain& chain = *found->chain;
  std::optional<size_t> auth_at;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (auto* mark = chain[i].target<BodyLimitMark>()) {
      // Later marks overwrite earlier ones, so a route's own limit beats that of its group.
      verdict.body_limit = mark->bytes;
      verdict.stream = mark->stream;
    }
    if (!auth_at && chain[i].target<AuthCheck>()) auth_at = i;
  }
  if (!auth_at || BearerPasses(c, chain[*auth_at].target<AuthCheck>()->secret)) co_return verdict;
  // The Context gets a pointer to this shortened copy, which therefore has to live until Next is
  // done.
  const HandlersChain upto(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(*auth_at + 1));
  c.Route(&upto, std::move(found->params), std::move(found->pattern));
  try {
    co_await c.Next();
  } catch (const std::exception& e) {
    log::error("http: handler failed", {{"err", e.what()}, {"path", c.Path()}});
    co_return verdict;
  }
  // Let through after all (nothing aborted the chain): the request goes on as usual.
  if (!c.IsAborted() || c.Hijacked()) co_return verdict;
  // The body has not been read, so what follows on the connection is not a new request and it
  // cannot be reused.
  c.res.keep_alive(false);
  verdict.answer = Finish(c);
  co_return verdict;
}

// Moves the response out of the Context, so call it once and as the last step.
http::message_generator Finish(Context& c) {
  auto& res = c.res;
  res.version(c.req.version());
  // The connection stays open only if the client asked for it and no handler turned it off.
  res.keep_alive(c.req.keep_alive() && res.keep_alive());
  const unsigned status = res.result_int();
  const bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (no_body) {
    res.body().clear();
    res.erase(http::field::content_length);
    res.erase(http::field::transfer_encoding);
  } else if (c.req.method() == http::verb::head) {
    // HEAD reports the length of the body it leaves out.
    size_t n = res.body().size();
    res.body().clear();
    res.content_length(n);
  } else {
    res.prepare_payload();
  }
  return http::message_generator(std::move(res));
}

asio::awaitable<std::optional<http::message_generator>> Router::Serve(Exchange& ex) {
  Context c(ex);
  std::string_view raw = c.RawPath();
  if (raw.empty()) raw = "/";
  // Routes are matched against the decoded path; one with a malformed escape is matched as it
  // came.
  c.SetPath(PathUnescape(raw).value_or(std::string(raw)));
  const std::string_view method = ex.req.method_string();
  auto found = Find(method, c.Path());
  if (found) {
    c.Route(found->chain, std::move(found->params), std::move(found->pattern));
  } else {
    // the same path with the trailing slash added or removed
    const std::string& p = c.Path();
    std::string other = p.size() > 1 && p.ends_with('/') ? p.substr(0, p.size() - 1) : p + "/";
    if (ex.req.method() != http::verb::connect && p != "/" && Find(method, other)) {
      // Built from the raw path, so its percent-escapes survive in the redirect.
      std::string location(raw);
      if (location.size() > 1 && location.ends_with('/')) {
        location.pop_back();
      } else {
        location += '/';
      }
      if (auto q = c.RawQuery(); !q.empty()) location += "?" + std::string(q);
      const bool get = ex.req.method() == http::verb::get;
      // 307 makes the client repeat the same method and body, which 301 does not ensure. Redirects
      // are answered without running any middleware.
      c.Redirect(get ? 301 : 307, location);
      if (get) {
        c.res.set(http::field::content_type, "text/html; charset=utf-8");
        c.res.body() = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
      }
      co_return Finish(c);
    }
    c.Route(&all_no_route_, {}, "");
  }
  try {
    co_await c.Next();
  } catch (const std::exception& e) {
    // only when the recovery middleware is not installed
    log::error("http: handler failed", {{"err", e.what()}, {"path", c.Path()}});
    co_return std::nullopt;
  }
  // A handler that streamed has sent its answer already, so there is no message left to return.
  if (c.Sent()) co_return std::nullopt;
  co_return Finish(c);
}

}  // namespace tuv::web
