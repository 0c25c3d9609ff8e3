// delay_line: the one link between two network namespaces of a test, with a fixed delay.
//
//   delay_line NS_A TUN_A NS_B TUN_B DELAY_MS
//
// Attaches to the TUN device TUN_A inside the namespace /run/netns/NS_A and to TUN_B inside
// /run/netns/NS_B (both made beforehand, e.g. `ip tuntap add mode tun name ...`), then copies
// every packet read from one device to the other DELAY_MS milliseconds later, in order. Each
// direction has its own thread and a fixed ring of packet slots, so nothing is allocated per
// packet; a packet arriving at a full ring is dropped, as a router's full queue would. Prints
// "ready" on stdout once both devices are attached; runs until it is signalled.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kSlotBytes = 2048;  // above the devices' MTU of 1500
constexpr size_t kSlots = 1 << 15;   // 1.6 M packets/s at 20 ms before a full ring drops

struct Slot {
  int64_t due_ns;
  uint32_t len;
  uint8_t data[kSlotBytes];
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "delay_line: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// Opens the TUN device `name` inside the network namespace `ns`; the calling thread stays in it.
int attach(const std::string& ns, const std::string& name) {
  int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0) die("open namespace " + ns);
  if (::setns(nsfd, CLONE_NEWNET) != 0) die("enter namespace " + ns);
  ::close(nsfd);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) die("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) die("attach " + name + " in " + ns);
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) die("non-blocking " + name);
  return fd;
}

// Moves packets from `in` to `out`, each `delay_ns` after it was read.
void run_direction(int in, int out, int64_t delay_ns) {
  std::vector<Slot> ring(kSlots);
  size_t head = 0, count = 0;  // oldest held packet, number held
  uint8_t spill[kSlotBytes];
  for (;;) {
    timespec wait{};
    timespec* timeout = nullptr;  // nothing held: wait for a packet only
    if (count) {
      int64_t left = ring[head].due_ns - now_ns();
      if (left < 0) left = 0;
      wait.tv_sec = left / 1'000'000'000;
      wait.tv_nsec = left % 1'000'000'000;
      timeout = &wait;
    }
    pollfd p{in, POLLIN, 0};
    int n = ::ppoll(&p, 1, timeout, nullptr);
    if (n < 0 && errno != EINTR) die("poll");
    if (n > 0 && (p.revents & POLLIN)) {
      for (;;) {  // take everything waiting, stamped with one arrival time
        bool full = count == kSlots;
        Slot& s = ring[(head + count) % kSlots];
        ssize_t got = ::read(in, full ? spill : s.data, kSlotBytes);
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          die("read");
        }
        if (full) continue;
        s.len = uint32_t(got);
        s.due_ns = now_ns() + delay_ns;
        ++count;
      }
    }
    int64_t now = now_ns();
    while (count && ring[head].due_ns <= now) {
      // a TUN write hands the packet to the stack at once; a refused one is lost on the link
      (void)::write(out, ring[head].data, ring[head].len);
      head = (head + 1) % kSlots;
      --count;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: delay_line NS_A TUN_A NS_B TUN_B DELAY_MS\n");
    return 2;
  }
  int a = attach(argv[1], argv[2]);
  int b = attach(argv[3], argv[4]);
  int64_t delay_ns = int64_t(std::strtod(argv[5], nullptr) * 1e6);
  std::printf("ready\n");
  std::fflush(stdout);
  std::thread back([&] { run_direction(b, a, delay_ns); });
  run_direction(a, b, delay_ns);
  back.join();
}
