#include "access/ssh_terminal.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <libssh/libssh.h>

#include <boost/asio/post.hpp>

#include "access/output_pump.hpp"
#include "access/terminal_text.hpp"
#include "base/awaitable.hpp"
#include "base/log.hpp"

namespace tuv::access {

namespace {

constexpr size_t kInputLimit = 1 << 20;  // typed bytes not yet written to the device

// Owns a descriptor; copying is deleted so that two owners cannot close the same number. Assigning
// to fd does not close what was held before, so an instance is filled once.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
struct ChannelFree {
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Session = std::unique_ptr<ssh_session_struct, SessionFree>;
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// Builds the HostKey that the policy checks. A missing fingerprint is an error, but a failed
// base64 export only leaves the key text unset, as the check compares fingerprints.
Result<HostKey> offered_key(ssh_session s) {
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) return fail(std::string(ssh_get_error(s)));
  Key key(raw);
  HostKey k;
  k.type = ssh_key_type_to_char(ssh_key_type(key.get()));
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0)
    return fail("ssh: cannot hash the host key");
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) return fail("ssh: cannot hash the host key");
  k.fingerprint = fp;
  ssh_string_free_char(fp);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) == SSH_OK && b64) {
    k.key = b64;
    ssh_string_free_char(b64);
  }
  return k;
}

// Password first, then keyboard-interactive with the password for every question.
Result<void> authenticate(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_password(s, nullptr, password.c_str());
  if (rc == SSH_AUTH_SUCCESS) return ok();
  if (rc == SSH_AUTH_ERROR) return fail(std::string(ssh_get_error(s)));
  rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int rounds = 0; rc == SSH_AUTH_INFO && rounds < 8; ++rounds) {
    const int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0)
        return fail(std::string(ssh_get_error(s)));
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  if (rc == SSH_AUTH_SUCCESS) return ok();
  return fail("ssh: unable to authenticate, attempted methods [password keyboard-interactive]");
}

}  // namespace

struct SshTerminal::Shared {
  struct Op {
    std::string data;  // bytes to write; empty with rows > 0: a window change
    int rows = 0, cols = 0;
  };

  std::mutex mu;
  std::deque<Op> ops;
  size_t queued = 0;
  bool stop = false;
  bool logged_in = false;
  int shutdown_fd = -1;  // the connection, shut down by Close
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::optional<Result<void>> result;  // of the connect step, set and read on the strand
  std::unique_ptr<asio::steady_timer> done;  // the connect step waits on it

  // The eventfd keeps a counter, so a signal sent while the thread is busy is still there at its
  // next poll, and several signals merge into one wakeup.
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.fd, &one, sizeof one);
  }
  bool Stopped() {
    std::lock_guard lock(mu);
    return stop;
  }
};

SshTerminal::SshTerminal(asio::any_io_executor ex, std::shared_ptr<OutputPump> out)
    : ex_(ex), out_(std::move(out)), shared_(std::make_shared<Shared>()) {
  shared_->done = std::make_unique<asio::steady_timer>(ex);
}

SshTerminal::~SshTerminal() { Close(); }

bool SshTerminal::LoggedIn() const {
  std::lock_guard lock(shared_->mu);
  return shared_->logged_in;
}

// Sets stop under the same lock that start() takes to publish shutdown_fd, so either Close finds
// the descriptor or start() finds the flag. A second call returns at once, which lets the
// destructor call it after an explicit Close.
void SshTerminal::Close() {
  std::lock_guard lock(shared_->mu);
  if (shared_->stop) return;
  shared_->stop = true;
  if (shared_->shutdown_fd >= 0) ::shutdown(shared_->shutdown_fd, SHUT_RDWR);
  shared_->Wake();
}

Result<void> SshTerminal::Write(std::string bytes) {
  std::lock_guard lock(shared_->mu);
  if (!shared_->logged_in || shared_->stop) return fail(std::string(terminal_text::kNotLoggedIn));
  if (shared_->queued + bytes.size() > kInputLimit) return fail("ssh: input not taken by the device");
  shared_->queued += bytes.size();
  shared_->ops.push_back({std::move(bytes), 0, 0});
  shared_->Wake();
  return ok();
}

Result<void> SshTerminal::WindowChange(int rows, int cols) {
  std::lock_guard lock(shared_->mu);
  if (!shared_->logged_in || shared_->stop) return fail(std::string(terminal_text::kNotConnected));
  shared_->ops.push_back({{}, rows, cols});
  shared_->Wake();
  return ok();
}

namespace {

// Everything the terminal's thread does; the shared state outlives the SshTerminal.
class SshThread {
 public:
  SshThread(std::shared_ptr<SshTerminal::Shared> sh, std::shared_ptr<OutputPump> out, SshLogin login,
            HostKeyPolicy keys, std::function<void(Result<void>)> report)
      : sh_(std::move(sh)), out_(std::move(out)), login_(std::move(login)), keys_(std::move(keys)),
        report_(std::move(report)) {}

  void Run() {
    Result<void> st = start();
    const bool started = st.has_value();
    report_(std::move(st));
    if (!started) return;
    pump();
    out_->End();  // the shell ended: what it printed goes out, then the terminal closes
  }

 private:
  Result<void> start() {
    if (sh_->wake.fd < 0) return fail("ssh: no eventfd");
    session_.reset(ssh_new());
    if (!session_) return fail("ssh: out of memory");
    // the TCP connection is ours, so that Close can shut it down at any step
    conn_.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn_.fd < 0) return fail("ssh: socket: " + std::string(std::strerror(errno)));
    {
      std::lock_guard lock(sh_->mu);
      if (sh_->stop) return fail("ssh: closed");
      sh_->shutdown_fd = conn_.fd;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(login_.port);
    if (::inet_pton(AF_INET, login_.host.c_str(), &sa.sin_addr) != 1) return fail("ssh: bad address " + login_.host);
    timeval tv{static_cast<time_t>(login_.timeout.count()), 0};
    ::setsockopt(conn_.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(conn_.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      return fail("dial tcp " + login_.host + ":" + std::to_string(login_.port) + ": " + std::strerror(errno));
    int one = 1;
    ::setsockopt(conn_.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // libssh takes its own descriptor of the connection and closes it when freed
    const int lib_fd = ::fcntl(conn_.fd, F_DUPFD_CLOEXEC, 0);
    if (lib_fd < 0) return fail("ssh: dup: " + std::string(std::strerror(errno)));
    socket_t sock = lib_fd;
    const long timeout = login_.timeout.count();
    const int no = 0;
    ssh_options_set(session_.get(), SSH_OPTIONS_FD, &sock);
    ssh_options_set(session_.get(), SSH_OPTIONS_HOST, login_.host.c_str());
    ssh_options_set(session_.get(), SSH_OPTIONS_USER, login_.user.c_str());
    ssh_options_set(session_.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_.get(), SSH_OPTIONS_PROCESS_CONFIG, &no);
    if (ssh_connect(session_.get()) != SSH_OK) return fail(std::string(ssh_get_error(session_.get())));

    auto key = offered_key(session_.get());
    if (!key) return fail(key.error());
    if (keys_.check) {
      if (auto s = keys_.check(*key); !s) return s;
    }
    if (auto s = authenticate(session_.get(), login_.password); !s) return s;
    if (keys_.remember) keys_.remember(*key);

    channel_.reset(ssh_channel_new(session_.get()));
    if (!channel_ || ssh_channel_open_session(channel_.get()) != SSH_OK ||
        ssh_channel_request_pty_size(channel_.get(), "xterm", login_.cols, login_.rows) != SSH_OK ||
        ssh_channel_request_shell(channel_.get()) != SSH_OK)
      return fail(std::string(ssh_get_error(session_.get())));
    std::lock_guard lock(sh_->mu);
    if (sh_->stop) return fail("ssh: closed");
    sh_->logged_in = true;
    return ok();
  }

  // Moves bytes until the shell ends or the terminal closes.
  void pump() {
    char buf[4096];
    ssh_channel ch = channel_.get();
    for (;;) {
      // Stream 0 is standard output and 1 is standard error. Both are read until they report
      // nothing, because libssh may hold bytes it has already taken off the socket, and poll()
      // would not report those.
      for (int err = 0; err < 2; ++err) {
        for (;;) {
          const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, err);
          if (n == SSH_ERROR) return;
          if (n <= 0) break;
          out_->Push(std::string_view(buf, static_cast<size_t>(n)));
          // Waiting here leaves further output in libssh and the socket, which slows the device
          // down; false means that the pump has stopped.
          if (!out_->WaitForRoom()) return;
        }
      }
      if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch) || sh_->Stopped()) return;

      pollfd fds[2] = {{ssh_get_fd(session_.get()), POLLIN, 0}, {sh_->wake.fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n = 0;
        [[maybe_unused]] auto r = ::read(sh_->wake.fd, &n, sizeof n);
        std::deque<SshTerminal::Shared::Op> ops;
        {
          std::lock_guard lock(sh_->mu);
          if (sh_->stop) return;
          // The whole batch is taken in one swap, so the lock is not held during the writes below.
          // The count returns to 0 before the bytes are written, so up to another 1 MiB can queue
          // up meanwhile.
          ops.swap(sh_->ops);
          sh_->queued = 0;
        }
        for (auto& op : ops) {
          if (op.data.empty()) {
            if (ssh_channel_change_pty_size(ch, op.cols, op.rows) != SSH_OK)
              log::info("ssh window change failed", {{"error", ssh_get_error(session_.get())}});
            continue;
          }
          for (size_t at = 0; at < op.data.size();) {
            const int w = ssh_channel_write(ch, op.data.data() + at, static_cast<uint32_t>(op.data.size() - at));
            if (w == SSH_ERROR || w < 0) return;
            at += static_cast<size_t>(w);
          }
        }
      }
    }
  }

  std::shared_ptr<SshTerminal::Shared> sh_;
  std::shared_ptr<OutputPump> out_;
  SshLogin login_;
  HostKeyPolicy keys_;
  std::function<void(Result<void>)> report_;
  Fd conn_;
  Session session_;  // declared after conn_: freed first
  Channel channel_;  // freed before the session
};

}  // namespace

asio::awaitable<Result<void>> SshTerminal::Connect(SshLogin login, HostKeyPolicy keys) {
  // the result comes back through the strand, where the step waits for it
  auto report = [sh = shared_, ex = ex_](Result<void> st) {
    asio::post(ex, [sh, st = std::move(st)]() mutable {
      sh->result = std::move(st);
      sh->done->cancel();
    });
  };
  auto job = std::make_shared<SshThread>(shared_, out_, std::move(login), std::move(keys), std::move(report));
  std::thread([job] { job->Run(); }).detach();
  while (!shared_->result) {
    shared_->done->expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await shared_->done->async_wait(kTuple);
    (void)ec;
  }
  co_return *shared_->result;
}

}  // namespace tuv::access
