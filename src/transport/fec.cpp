// Reed-Solomon over GF(2^8) with ISA-L: a Cauchy generator matrix (identity on top, so data
// shards go out as they are; every square sub-matrix of its parity rows is invertible, so any
// data_shards shards of a group recover the rest).
#include "transport/fec.hpp"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

namespace tuv::transport::fec {

namespace {

using u8 = unsigned char;

void put_u32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
uint32_t get_u32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
void put_u16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
}
uint16_t get_u16(const void* v) {
  const auto* p = static_cast<const uint8_t*>(v);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Serial order of group numbers, which wrap: a is newer than b when a - b, as a signed
// 32-bit number, is positive.
int32_t group_distance(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Options the code can work with: at least one data shard, at most 256 shards a group (the
// index is one byte; the Cauchy construction needs distinct row and column numbers in
// GF(2^8)), room for the size field. Anything else only frames.
Options checked(Options o) {
  o.data_shards = std::clamp(o.data_shards, 1, 256);
  if (o.parity_shards < 0 || o.data_shards + o.parity_shards > 256) o.parity_shards = 0;
  o.max_datagram = std::clamp<size_t>(o.max_datagram, kOverhead, kHeaderSize + kSizeField + 0xffff);
  return o;
}

// Multiplication in GF(2^8) with the code's polynomial x^8+x^4+x^3+x^2+1, for the few
// coefficients of a decoding matrix. (The library's gf_mul is not called: the static
// daemons carry it under another name, beside a gf_mul of OpenSSL's.)
struct GfTables {
  std::array<u8, 256> log{};
  std::array<u8, 512> exp{};
  GfTables() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[static_cast<size_t>(i)] = exp[static_cast<size_t>(i + 255)] = static_cast<u8>(x);
      log[static_cast<size_t>(x)] = static_cast<u8>(i);
      x = (x << 1) ^ ((x & 0x80) ? 0x11d : 0);
    }
  }
};
u8 mul(u8 a, u8 b) {
  static const GfTables t;
  if (a == 0 || b == 0) return 0;
  return t.exp[static_cast<size_t>(t.log[a]) + t.log[b]];
}

// The code of one shape (data and parity shard counts), shared by every encoder and decoder
// of that shape: the parity rows of the generator matrix (parity_shards x data_shards) and
// their expanded tables (32 bytes a coefficient), made once while any instance lives.
struct Code {
  std::vector<u8> rows;
  std::vector<u8> tables;
};

std::shared_ptr<const Code> code_for(int k, int m) {
  static std::mutex mu;
  static std::vector<std::tuple<int, int, std::weak_ptr<const Code>>> known;
  std::lock_guard lock(mu);
  for (auto& [ck, cm, w] : known)
    if (ck == k && cm == m)
      if (auto c = w.lock()) return c;
  std::erase_if(known, [](const auto& e) { return std::get<2>(e).expired(); });
  auto c = std::make_shared<Code>();
  std::vector<u8> full(static_cast<size_t>((k + m) * k));
  gf_gen_cauchy1_matrix(full.data(), k + m, k);
  c->rows.assign(full.begin() + k * k, full.end());
  c->tables.resize(32 * c->rows.size());
  ec_init_tables(k, m, c->rows.data(), c->tables.data());
  known.emplace_back(k, m, c);
  return c;
}

// What a recovery works in, one per thread, grown to the largest code it met.
struct Scratch {
  std::vector<u8> sub, sub_inv, decode, tables;
  std::vector<u8*> srcs, outs;
  std::vector<int> missing, used_parity;
};

Scratch& scratch(int k, int m) {
  thread_local Scratch s;
  const auto uk = static_cast<size_t>(k), um = static_cast<size_t>(m);
  if (s.decode.size() < uk * um) {
    s.decode.resize(uk * um);
    s.tables.resize(32 * uk * um);
  }
  if (s.sub.size() < um * um) {
    s.sub.resize(um * um);
    s.sub_inv.resize(um * um);
  }
  if (s.srcs.size() < uk) s.srcs.resize(uk);
  if (s.outs.size() < um) {
    s.outs.resize(um);
    s.missing.reserve(um);
    s.used_parity.reserve(um);
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoder: each data shard goes out at once and is folded into the parity buffers right
// away, so nothing of a group is kept but its parity and the length of its longest body.

struct Encoder::State {
  Options o;
  size_t max_body = 0;  // size field + largest payload
  std::shared_ptr<const Code> code;
  // parity_shards buffers, each a datagram: header room, then the parity bytes
  std::vector<std::vector<char>> parity;
  std::vector<u8*> parity_ptrs;
  std::vector<char> out;  // the data shard being sent
  uint32_t group = 0;
  int index = 0;
  size_t longest = 0;  // longest body of the group so far
};

Encoder::Encoder(const Options& o) : s_(std::make_unique<State>()) {
  s_->o = checked(o);
  const auto& opt = s_->o;
  s_->max_body = opt.max_payload() + kSizeField;
  s_->out.resize(opt.max_datagram);
  if (opt.parity_shards > 0) {
    s_->code = code_for(opt.data_shards, opt.parity_shards);
    s_->parity.assign(static_cast<size_t>(opt.parity_shards), std::vector<char>(kHeaderSize + s_->max_body, 0));
    for (auto& p : s_->parity) s_->parity_ptrs.push_back(reinterpret_cast<u8*>(p.data() + kHeaderSize));
  }
}
Encoder::~Encoder() = default;

bool Encoder::Encode(std::span<const char> payload, const Emit& emit) {
  auto& s = *s_;
  if (payload.size() > s.o.max_payload()) return false;
  char* p = s.out.data();
  put_u32(p, s.group);
  p[4] = static_cast<char>(kData);
  p[5] = static_cast<char>(s.index);
  put_u16(p + kHeaderSize, static_cast<uint16_t>(payload.size()));
  if (!payload.empty()) std::memcpy(p + kOverhead, payload.data(), payload.size());
  const size_t body = kSizeField + payload.size();
  const int k = s.o.data_shards, m = s.o.parity_shards;
  if (m > 0) {
    // The padding up to the longest body is zeros, which add nothing to the parity: each body
    // is folded in at its own length.
    // (the library takes the tables by a mutable pointer and only reads them)
    ec_encode_data_update(static_cast<int>(body), k, m, s.index, const_cast<u8*>(s.code->tables.data()),
                          reinterpret_cast<u8*>(p + kHeaderSize), s.parity_ptrs.data());
    s.longest = std::max(s.longest, body);
  }
  emit({p, kHeaderSize + body});
  if (++s.index < k) return true;

  for (int j = 0; j < m; ++j) {
    char* q = s.parity[static_cast<size_t>(j)].data();
    put_u32(q, s.group);
    q[4] = static_cast<char>(kParity);
    q[5] = static_cast<char>(k + j);
    emit({q, kHeaderSize + s.longest});
  }
  for (auto* q : s.parity_ptrs) std::memset(q, 0, s.longest);
  s.longest = 0;
  s.index = 0;
  ++s.group;
  return true;
}

size_t Encoder::held_bytes() const {
  size_t n = 0;
  for (const auto& p : s_->parity) n += p.size();
  return n;
}

// ---------------------------------------------------------------------------------------
// Decoder

namespace {

// Groups held at once; a group this many newer than a held one ends that one.
constexpr int kMaxGroups = 4;

using Buffer = std::unique_ptr<u8[]>;

struct Group {
  enum class State { kFree, kOpen, kDone };
  State state = State::kFree;
  uint32_t number = 0;
  std::chrono::steady_clock::time_point last{};
  std::vector<Buffer> shards;    // by index; null while not received
  std::vector<uint32_t> length;  // body length of each received shard
  std::bitset<256> have;
  int data = 0;            // data shards received
  int parity = 0;          // parity shards held
  size_t longest_data = 0;  // longest data body received
  size_t parity_len = 0;    // the length of the parity bodies held (0: none yet)
};

}  // namespace

struct Decoder::State {
  Options o;
  size_t max_body = 0;
  std::shared_ptr<const Code> code;
  std::array<Group, kMaxGroups> groups;
  std::vector<Buffer> free;  // at most one group's worth
  size_t in_use = 0;         // buffers held by groups
  std::chrono::steady_clock::time_point last_datagram{};

  Buffer take() {
    ++in_use;
    if (free.empty()) return Buffer(new u8[max_body]);
    Buffer b = std::move(free.back());
    free.pop_back();
    return b;
  }
  void give(Buffer b) {
    --in_use;
    if (free.size() < static_cast<size_t>(o.data_shards + o.parity_shards)) free.push_back(std::move(b));
  }
  void drop_parity(Group& g) {
    for (int j = o.data_shards; j < o.data_shards + o.parity_shards; ++j) {
      if (!g.have.test(static_cast<size_t>(j))) continue;
      give(std::move(g.shards[static_cast<size_t>(j)]));
      g.have.reset(static_cast<size_t>(j));
    }
    g.parity = 0;
    g.parity_len = 0;
  }
  // Gives the group's bodies back; kDone keeps its number known, so that shards still on the
  // way for it are not taken for a new group.
  void release(Group& g, Group::State to) {
    for (size_t i = 0; i < g.shards.size(); ++i)
      if (g.shards[i]) give(std::move(g.shards[i]));
    g.have.reset();
    g.data = g.parity = 0;
    g.longest_data = g.parity_len = 0;
    g.state = to;
  }
  Group* find(uint32_t number) {
    for (auto& g : groups)
      if (g.state != Group::State::kFree && g.number == number) return &g;
    return nullptr;
  }
  Group* open(uint32_t number, std::chrono::steady_clock::time_point now);
  void recover(Group& g, const Emit& deliver);
};

Decoder::Decoder(const Options& o) : s_(std::make_unique<State>()) {
  auto& s = *s_;
  s.o = checked(o);
  s.max_body = s.o.max_payload() + kSizeField;
  const auto k = static_cast<size_t>(s.o.data_shards), m = static_cast<size_t>(s.o.parity_shards);
  if (m == 0) return;
  s.code = code_for(s.o.data_shards, s.o.parity_shards);
  for (auto& g : s.groups) {
    g.shards.resize(k + m);
    g.length.resize(k + m);
  }
  s.free.reserve(k + m);
}
Decoder::~Decoder() = default;

// A slot for a group not held yet, or null when every slot holds a newer group. Held groups
// that timed out or that this one is much newer than are given up first.
Group* Decoder::State::open(uint32_t number, std::chrono::steady_clock::time_point now) {
  for (auto& g : groups) {
    if (g.state != Group::State::kOpen) continue;
    if (group_distance(number, g.number) >= kMaxGroups || now - g.last >= o.group_timeout)
      release(g, Group::State::kFree);
  }
  Group* pick = nullptr;
  for (auto& g : groups)
    if (g.state == Group::State::kFree) return &g;
  for (auto& g : groups)  // a finished group holds nothing: the oldest one goes first
    if (g.state == Group::State::kDone && (!pick || group_distance(pick->number, g.number) > 0)) pick = &g;
  if (pick) return pick;
  for (auto& g : groups)
    if (!pick || group_distance(pick->number, g.number) > 0) pick = &g;
  if (group_distance(number, pick->number) <= 0) return nullptr;
  release(*pick, Group::State::kFree);
  return pick;
}

// The group holds data_shards shards and misses some data. With R the data shards received,
// M the missing ones and P as many received parity rows as M has shards, each parity body is
//   p_j = sum over R of a_ji d_i + sum over M of a_ji d_i,
// so d_M = C^-1 (p_P + A_PR d_R) with C = A_PM, a square sub-matrix of the Cauchy rows. Those
// are the rows for M of the inverse of the sub-matrix of the rows received; only C is inverted.
void Decoder::State::recover(Group& g, const Emit& deliver) {
  const int k = o.data_shards;
  // named references, not a structured binding: lambdas below use them (clang 14)
  Scratch& work = scratch(k, o.parity_shards);
  auto& sub = work.sub;
  auto& sub_inv = work.sub_inv;
  auto& decode = work.decode;
  auto& tables = work.tables;
  auto& srcs = work.srcs;
  auto& outs = work.outs;
  auto& missing = work.missing;
  auto& used_parity = work.used_parity;
  const auto& rows = code->rows;
  missing.clear();
  used_parity.clear();
  for (int i = 0; i < k; ++i)
    if (!g.have.test(static_cast<size_t>(i))) missing.push_back(i);
  const int e = static_cast<int>(missing.size());
  for (int j = k; j < k + o.parity_shards && static_cast<int>(used_parity.size()) < e; ++j)
    if (g.have.test(static_cast<size_t>(j))) used_parity.push_back(j - k);
  const size_t len = g.parity_len;

  auto a = [&](int parity_row, int col) { return rows[static_cast<size_t>(parity_row * k + col)]; };
  for (int r = 0; r < e; ++r)
    for (int c = 0; c < e; ++c) sub[static_cast<size_t>(r * e + c)] = a(used_parity[r], missing[c]);
  if (gf_invert_matrix(sub.data(), sub_inv.data(), e) != 0) return;  // cannot happen with Cauchy rows
  auto inv = [&](int r, int c) { return sub_inv[static_cast<size_t>(r * e + c)]; };

  // Sources: the received data bodies in index order, zero-padded to the group's length, then
  // the parity bodies used.
  int n = 0;
  for (int i = 0; i < k; ++i) {
    if (!g.have.test(static_cast<size_t>(i))) continue;
    u8* b = g.shards[static_cast<size_t>(i)].get();
    std::memset(b + g.length[static_cast<size_t>(i)], 0, len - g.length[static_cast<size_t>(i)]);
    for (int t = 0; t < e; ++t) {
      u8 c = 0;
      for (int r = 0; r < e; ++r) c ^= mul(inv(t, r), a(used_parity[r], i));
      decode[static_cast<size_t>(t * k + n)] = c;
    }
    srcs[static_cast<size_t>(n++)] = b;
  }
  for (int r = 0; r < e; ++r) {
    for (int t = 0; t < e; ++t) decode[static_cast<size_t>(t * k + n)] = inv(t, r);
    srcs[static_cast<size_t>(n++)] = g.shards[static_cast<size_t>(k + used_parity[r])].get();
  }
  for (int t = 0; t < e; ++t) {
    g.shards[static_cast<size_t>(missing[t])] = take();
    outs[static_cast<size_t>(t)] = g.shards[static_cast<size_t>(missing[t])].get();
  }
  ec_init_tables(k, e, decode.data(), tables.data());
  ec_encode_data(static_cast<int>(len), k, e, tables.data(), srcs.data(), outs.data());

  for (int t = 0; t < e; ++t) {
    const u8* b = outs[static_cast<size_t>(t)];
    const size_t size = get_u16(b);
    // a body that does not fit came from parity that was not this group's
    if (kSizeField + size <= len) deliver({reinterpret_cast<const char*>(b) + kSizeField, size});
  }
}

bool Decoder::Decode(std::span<const char> d, std::chrono::steady_clock::time_point now, const Emit& deliver) {
  auto& s = *s_;
  const int k = s.o.data_shards, m = s.o.parity_shards;
  if (d.size() < kHeaderSize) return false;
  const uint32_t number = get_u32(d.data());
  const auto kind = static_cast<uint8_t>(d[4]);
  const int index = static_cast<uint8_t>(d[5]);
  size_t body = d.size() - kHeaderSize;
  if (kind == kParity) {
    if (index < k || index >= k + m) return false;
  } else if (kind == kData) {
    if (index >= k || d.size() < kOverhead) return false;
    const size_t n = get_u16(d.data() + kHeaderSize);
    if (n > d.size() - kOverhead) return false;
    deliver(d.subspan(kOverhead, n));
    body = kSizeField + n;
  } else {
    return false;
  }
  if (m == 0) return true;

  s.last_datagram = now;
  // Nothing to hold: a body this decoder's buffers cannot take belongs to no group it could
  // recover, and parity shorter than a size field is not parity of ours.
  if (body > s.max_body || body < kSizeField) return true;

  Group* g = s.find(number);
  if (!g) {
    g = s.open(number, now);
    if (!g) return true;
    g->state = Group::State::kOpen;
    g->number = number;
  }
  if (g->state == Group::State::kDone) return true;
  g->last = now;
  const auto i = static_cast<size_t>(index);
  if (g->have.test(i)) return true;  // a duplicate

  if (kind == kParity) {
    // All parity of a group has the length of its longest body; one that is shorter was cut
    // short on the way (or is not this group's), so the longest parity seen is kept.
    if (body < g->longest_data || body < g->parity_len) return true;
    if (body > g->parity_len) s.drop_parity(*g);
    g->parity_len = body;
    ++g->parity;
  } else {
    // the parity held cannot be this group's: it is shorter than one of its bodies
    if (body > g->parity_len) s.drop_parity(*g);
    g->longest_data = std::max(g->longest_data, body);
    ++g->data;
  }
  g->shards[i] = s.take();
  std::memcpy(g->shards[i].get(), d.data() + kHeaderSize, body);
  g->length[i] = static_cast<uint32_t>(body);
  g->have.set(i);

  if (g->data == k) {
    s.release(*g, Group::State::kDone);
  } else if (g->data + g->parity >= k) {
    s.recover(*g, deliver);
    s.release(*g, Group::State::kDone);
  }
  return true;
}

void Decoder::Expire(std::chrono::steady_clock::time_point now) {
  auto& s = *s_;
  for (auto& g : s.groups)
    if (g.state == Group::State::kOpen && now - g.last >= s.o.group_timeout) s.release(g, Group::State::kFree);
  // An idle decoder gives its spare buffers back as well.
  if (s.in_use == 0 && now - s.last_datagram >= s.o.group_timeout) {
    s.free.clear();
  }
}

size_t Decoder::held_bytes() const { return s_->in_use * s_->max_body; }

}  // namespace tuv::transport::fec
