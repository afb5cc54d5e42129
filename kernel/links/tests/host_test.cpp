/*
 * Drives the remote-kernel link from both ends inside one process, over loopback sockets. Small
 * helpers build and parse frames without using the link's own code, so a mistake there is not
 * mirrored in the check. Frame tests talk to a raw socket peer; relay tests send their requests to
 * a fake server thread, whose answers come from this process's own database, cache and close
 * functions. Caller and remote side therefore share the server table, the value cache and the
 * refusal counters. Relays are installed before a remote block is opened, and client links are
 * closed before the server thread is joined.
 */
#include "links/host.h"

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/Add2Trend.h"
#include "db/AggFunc.h"
#include "db/CheckDBfull.h"
#include "db/quvdb.h"
#include "drivers/RunDLL.h"
#include "Clock.h"
#include "tests/DbFixture.h"
#include "cache/CashQue.h"
#include "cache/GetOIdInfo.h"
#include "tests/LoopbackFixture.h"
#include "base/Settings.h"
#include "base/mem.h"

namespace {

using Bytes = std::string;

// ---- the protocol as the remote side speaks it ----

uint16_t Crc(const Bytes& b) {
  // Works bit by bit from a start value of 0 and does not call host::CalcCRC, so the two confirm
  // each other. Each byte enters at the top of the register, and a bit shifted out of the top
  // folds 0x1021 back in.
  uint16_t c = 0;
  for (unsigned char x : b) {
    c ^= static_cast<uint16_t>(x << 8);
    for (int i = 0; i < 8; ++i) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}

// Appends the low n bytes of v, lowest first, whatever the machine's byte order: Le(b, 0x1234, 2)
// adds 34 12. Signed values are cast to uint32_t by the callers, so -5 in four bytes becomes FB FF
// FF FF.
void Le(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b += static_cast<char>(v >> (8 * i));
}
// Reads four bytes from `at`, which must lie inside the string; two-byte fields are therefore
// padded with two zero bytes by the callers. The cast to uint8_t keeps a byte of 0x80 or more from
// being sign-extended over the bytes already gathered.
uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
// Copies the double's memory as it stands, in the machine's own byte order, unlike Le.
Bytes F64(double d) {
  Bytes b(8, 0);
  std::memcpy(b.data(), &d, 8);
  return b;
}

// `version` and `packed` are filled by ReadFrame but ignored by Encode, which takes both from its
// own arguments. Setting them in a Frame does not change the bytes that go out.
struct Frame {
  int version = 8;
  int seq = 0;
  uint16_t code = 0;
  bool packed = false;
  Bytes payload;  // unpacked
};

// The length and the CRC describe the body as it travels, so for a packed frame they cover the
// size byte and the compressed data, not f.payload.
Bytes Encode(const Frame& f, bool pack = false, int version = 8) {
  Bytes body = f.payload;
  uint16_t code = f.code;
  if (pack) {
    // LZO can make data longer when it does not compress; size + size/16 + 67 is its worst case,
    // so the output buffer cannot overflow.
    std::vector<unsigned char> out(body.size() + body.size() / 16 + 67), work(LZO1X_1_MEM_COMPRESS);
    lzo_uint n = 0;
    lzo1x_1_compress(reinterpret_cast<const unsigned char*>(body.data()), body.size(), out.data(), &n, work.data());
    // A packed body begins with one byte telling the receiver how many KiB to reserve. For 3000
    // bytes it is (3000 >> 10) + 1 = 3, that is 3072 bytes of room. Even at kHostPackMax, 254 KiB,
    // the value is 255 and still fits the byte.
    body = static_cast<char>((f.payload.size() >> 10) + 1) + Bytes(reinterpret_cast<char*>(out.data()), n);
    code |= 0x4000;
  }
  Bytes b;
  b += '\x55';
  // The shift binds before the OR: version 8 with sequence 3 gives 0x68. A sequence above 7 would
  // lose its upper bits in the cast, so callers keep it within three bits.
  b += static_cast<char>(version | f.seq << 5);
  Le(b, code, 2);
  Le(b, body.size(), 4);
  b += body;
  // Crc(b) is evaluated before Le appends anything, so the checksum covers header and body but not
  // itself.
  Le(b, Crc(b), 2);
  return b;
}

// Reads one frame; false when the peer went.
bool ReadFrame(int s, Frame* f) {
  // A short read in the header, the body or the CRC returns false, which ends the serving loop in
  // FakeRemote. A wrong CRC is recorded as a test failure, but the frame is still handed on.
  Bytes h = lb::ReadN(s, 8);
  if (h.size() < 8) return false;
  const uint32_t len = U32(h, 4);
  Bytes body = lb::ReadN(s, len);
  Bytes crc = lb::ReadN(s, 2);
  if (body.size() < len || crc.size() < 2) return false;
  // The two CRC bytes are widened with zeros for U32: 60 F3 becomes 60 F3 00 00 and reads as
  // 0xF360.
  EXPECT_EQ(Crc(h + body), static_cast<uint16_t>(U32(crc + Bytes(2, 0), 0))) << "frame CRC";
  f->version = h[1] & 0x1F;
  // Char may be signed, so the cast comes before the shift: flags 0xE8 must give sequence 7, not a
  // negative number.
  f->seq = static_cast<uint8_t>(h[1]) >> 5;
  f->code = static_cast<uint16_t>(U32(h.substr(2, 2) + Bytes(2, 0), 0));
  f->packed = f->code & 0x4000;
  // The packed bit is kept in `packed` and removed from the code, so the code compares directly
  // with the kMsg values.
  f->code &= ~0x4000;
  if (f->packed) {
    // The size byte gives an upper bound, not the exact length. `n` goes in as the room available
    // and comes back as the number of bytes really unpacked, to which the body is then cut.
    std::vector<unsigned char> out(static_cast<uint8_t>(body[0]) * 1024u);
    lzo_uint n = out.size();
    EXPECT_EQ(lzo1x_decompress_safe(reinterpret_cast<const unsigned char*>(body.data()) + 1, body.size() - 1,
                                    out.data(), &n, nullptr),
              LZO_E_OK);
    body.assign(reinterpret_cast<char*>(out.data()), n);
  }
  f->payload = body;
  return true;
}

// A remote kernel on loopback: each request is answered by `answer`, which
// returns the reply frames (code, sequence and version set by the caller or
// defaulted from the request).
class FakeRemote {
 public:
  using Answer = std::function<std::vector<Bytes>(const Frame& request)>;
  // Listening starts before the thread does, so a client may use Link() at once; its connection
  // waits in the backlog until the thread accepts it.
  explicit FakeRemote(Answer answer) : answer_(std::move(answer)) {
    listener_ = lb::Listen(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        pollfd pf{listener_, POLLIN, 0};
        // The 100 ms limit lets the loop see `stop_` even when nobody connects. A plain blocking
        // accept would leave the destructor waiting in join.
        if (poll(&pf, 1, 100) < 0 || stop_) return;
        if (!(pf.revents & POLLIN)) continue;
        const int c = accept(listener_, nullptr, nullptr);
        if (c < 0) return;
        // Atomic because tests read it while the accepting thread may still be running.
        ++connections;
        // Each link is served on its own, as a server program would.
        links_.emplace_back([this, c] {
          // One thread serves one connection, so replies leave in the order of its requests. The
          // loop ends when the client closes its end.
          Frame f;
          while (ReadFrame(c, &f)) {
            {
              // The request is recorded before it is answered, so a test that has its reply will
              // find the request in Requests(). The lock is released before answer_ runs, so a
              // slow answer does not hold up a reader of the list.
              std::lock_guard<std::mutex> lock(mu_);
              requests.push_back(f);
            }
            for (const Bytes& reply : answer_(f)) lb::Send(c, reply);
          }
          close(c);
        });
      }
    });
  }
  // The accepting thread is joined first because it alone adds to links_. The link threads return
  // when their clients close, so a test must delete its hosts before this object goes out of
  // scope, or the join waits for good.
  ~FakeRemote() {
    stop_ = true;
    thread_.join();
    for (std::thread& t : links_) t.join();
    close(listener_);
  }
  std::string Link() const { return "TCP:" + std::to_string(port_) + "/SOCKET:127.0.0.1"; }
  // A reply to `req` with this payload.
  static Bytes Reply(const Frame& req, const Bytes& payload, bool pack = false) {
    // Repeats the request's sequence and sets bit 15 of its code, 8 becoming 0x8008: the two
    // things TransmAndWait matches a reply on.
    return Encode(Frame{8, req.seq, static_cast<uint16_t>(req.code | 0x8000), false, payload}, pack);
  }
  std::vector<Frame> Requests() {
    // Returns a copy taken under the lock, so the caller can walk through it while link threads go
    // on adding.
    std::lock_guard<std::mutex> lock(mu_);
    return requests;
  }
  std::atomic<int> connections{0};

 private:
  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // Guarded by mu_. Holds the requests of all links together, in order of arrival.
  std::vector<Frame> requests;
  std::vector<std::thread> links_;
  std::thread thread_;
};

// A host link connected to a raw loopback peer, for byte-exact frames.
struct RawPeer {
  RawPeer() {
    listener = lb::Listen(&port);
    h = HostCreate();
    char err[Vconn::kErrorText];
    EXPECT_EQ(h->ConnectLink(("TCP:" + std::to_string(port) + "/SOCKET:127.0.0.1").c_str(), err), 1);
    // Connecting first and accepting afterwards works on a single thread because the handshake is
    // completed in the listen backlog.
    s = accept(listener, nullptr, nullptr);
  }
  ~RawPeer() {
    close(s);
    HostDelete(h);
    close(listener);
  }
  Bytes Take(size_t n) { return lb::ReadN(s, n); }
  int listener = -1, port = 0, s = -1;
  host* h = nullptr;
};

// Pins the checksum to its published check value and then both directions to literal bytes. A
// change of the frame layout made alike in host and in the helpers above would still fail here.
TEST(HostFrame, CrcAndTheEmptyPayloadFrame) {
  uint16_t crc = 0;
  for (char c : std::string("123456789")) host::CalcCRC(&crc, static_cast<uint8_t>(c));
  EXPECT_EQ(crc, 0x31C3);  // the CRC-16/XMODEM check value

  RawPeer p;
  ASSERT_EQ(p.h->TransmMsg(6, 0, nullptr), 1);
  // First request: sequence 1 (flags 0x28); the CRC covers the 8 header bytes.
  EXPECT_EQ(p.Take(10), Bytes("\x55\x28\x06\x00\x00\x00\x00\x00\x60\xF3", 10));

  // The frame 55 08 06 00 00 00 00 00 with its CRC is received and posted.
  lb::Send(p.s, Bytes("\x55\x08\x06\x00\x00\x00\x00\x00\x96\x9D", 10));
  // The frame has no reply bit and sequence 0, and is returned all the same: HostWaitAnswer gives
  // back the next frame without matching it to a request. The caller owns the message, so it goes
  // into a HostMsgPtr.
  HostMsgPtr m(HostWaitAnswer(p.h, 5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, 6);
  EXPECT_EQ(m->len, 0u);
  EXPECT_EQ(m->sequence(), 0);
}

TEST(HostFrame, PackingOnlyWhenItPays) {
  RawPeer p;
  Bytes random;
  // A fixed formula, so the run is repeatable, yet the bytes hold too little repetition for LZO to
  // shorten them enough.
  for (int i = 0; i < 65; ++i) random += static_cast<char>((i * 151 + 7) ^ (i << 3));
  struct Case {
    Bytes payload;
    bool packed;
  } cases[] = {
      {Bytes(64, 0), false},         // below the packing size
      {Bytes(65, 0), true},          // packs to far less
      {random, false},               // would not shrink by more than 10
      {Bytes(0x3F800, 0), false},    // above the packing size
      {Bytes(5000, 'a'), true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(p.h->TransmMsg(0x10, static_cast<uint32_t>(c.payload.size()), c.payload.data()), 1);
    Frame f;
    // ReadFrame unpacks when needed, so the payload is compared in its original form whichever way
    // it travelled.
    ASSERT_TRUE(ReadFrame(p.s, &f));
    EXPECT_EQ(f.packed, c.packed) << c.payload.size();
    EXPECT_EQ(f.payload, c.payload) << c.payload.size();
    EXPECT_EQ(f.code, 0x10);
  }
  // A packed reply is unpacked with its length as unpacked.
  Frame reply{8, 0, 0x8010, false, Bytes(3000, 'z')};
  // On the wire the code is 0xC010 and the size byte 3. The receiver must clear the packed bit,
  // giving 0x8010, and report 3000 bytes, not the 3072 it had to make room for.
  lb::Send(p.s, Encode(reply, true));
  HostMsgPtr m(HostWaitAnswer(p.h, 5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code, 0x8010);
  EXPECT_EQ(Bytes(reinterpret_cast<char*>(m->payload()), m->len), reply.payload);
}

TEST(HostFrame, SequenceWrapsAndStrayRepliesAreDropped) {
  // Replies: first one with another sequence, one with another code, a bad
  // CRC, then the right one.
  FakeRemote remote([](const Frame& req) {
    // This sequence is the one the next request will use, 7 being followed by 0. It has to be
    // consumed during the present wait, or it could pass for that request's answer.
    Frame other{8, (req.seq + 1) & 7, static_cast<uint16_t>(req.code | 0x8000), false, "other seq"};
    Frame code{8, req.seq, 0x8077, false, "other code"};
    Bytes bad = FakeRemote::Reply(req, "bad crc");
    // Flips one bit in the CRC itself, leaving header and payload intact, so the checksum is the
    // sole reason to drop the frame.
    bad.back() ^= 1;
    // The matching reply comes last: the wait succeeds only by passing over the three before it,
    // and nothing is left in the link for the next round.
    return std::vector<Bytes>{Encode(other), Encode(code), bad, FakeRemote::Reply(req, "right")};
  });
  host* h = HostCreate();
  ASSERT_EQ(HostConnectLink(h, remote.Link().c_str()), 1);
  std::vector<int> seqs;
  // Nine requests are one more than the eight values of a three-bit sequence. The count starts at
  // 1, reaches 7, goes to 0 with the eighth request and is back at 1 with the ninth.
  for (int i = 0; i < 9; ++i) {
    HostMsgPtr m(h->TransmAndWait(5000, 0x20, 1, "x"));
    ASSERT_TRUE(m);
    EXPECT_EQ(Bytes(reinterpret_cast<char*>(m->payload()), m->len), "right");
    seqs.push_back(h->Sequence());
  }
  EXPECT_EQ(seqs, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
  auto reqs = remote.Requests();
  ASSERT_EQ(reqs.size(), 9u);
  EXPECT_EQ(reqs[7].seq, 0);
  EXPECT_NE(TraceLines().find("CSUM error"), std::string::npos);
  HostDelete(h);
}

TEST(HostFrame, WrongProtocolVersionEndsTheWait) {
  RawPeer p;
  // Version 7 reaches the wire through the third argument, not through the Frame. The CRC is
  // correct, so it is the version that makes the wait return null.
  lb::Send(p.s, Encode(Frame{7, 0, 0x8006, false, "x"}, false, 7));
  EXPECT_EQ(HostWaitAnswer(p.h, 5000), nullptr);
  EXPECT_NE(TraceLines().find("Protocol version mistake: v.8 (local) != v.7 (remote)"), std::string::npos);
}

TEST(HostFrame, OversizedLengthIsRefusedAndTheLinkResyncs) {
  RawPeer p;
  // The length field reads 0x7FFFFFFF, far above the 64 MiB of kHostMaxPayload. It must be refused
  // at the header; a receiver that went on waiting for such a payload would swallow the valid
  // frame sent next.
  Bytes huge("\x55\x08\x06\x80\xFF\xFF\xFF\x7F", 8);
  lb::Send(p.s, huge);
  EXPECT_EQ(HostWaitAnswer(p.h, 300), nullptr);
  lb::Send(p.s, Encode(Frame{8, 0, 0x8006, false, "ok"}));
  HostMsgPtr m(HostWaitAnswer(p.h, 5000));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->len, 2u);
}

TEST(HostFrame, FramesSplitAnywhereAreReceivedWhole) {
  const Bytes plain = Encode(Frame{8, 3, 0x8009, false, "payload of a reply"});
  const Bytes packed = Encode(Frame{8, 3, 0x8009, false, Bytes(2000, 'p')}, true);
  for (const Bytes& frame : {plain, packed}) {
    // Moves the cut through each position, so the frame is broken inside the header, the payload
    // and the CRC in turn. At both ends of the range one of the two pieces is empty.
    for (size_t cut = 0; cut <= frame.size(); ++cut) {
      // A fresh host for each cut, with no socket behind it, so no receiver state is carried over
      // from the cut before.
      host h;
      const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
      h.Feed(p, cut);
      h.Feed(p + cut, frame.size() - cut);
      int frames = 0;
      while (h.que.Count() > 0) {
        _msgque* m = h.que._get(1);
        // The queue may hold other link events as well, so frames are counted by their code, while
        // each message taken out is freed.
        if (m->code == kHostFrame) {
          ++frames;
          // `f` points into `m` and is not used after FreeMsg.
          auto* f = reinterpret_cast<hostmsg*>(m->data());
          EXPECT_EQ(f->code, 0x8009);
          EXPECT_EQ(f->len, frame == plain ? 18u : 2000u);
        }
        zelque::FreeMsg(m);
      }
      EXPECT_EQ(frames, 1) << "cut at " << cut;
    }
  }
  // Bytes before the sync byte drop the rest of that read.
  host h;
  // The read begins with a byte that is not the sync byte, so the good frame behind it is
  // discarded too. The following read starts clean and its frame is posted.
  const Bytes noise = "xy" + plain;
  h.Feed(reinterpret_cast<const uint8_t*>(noise.data()), noise.size());
  EXPECT_EQ(h.que.Count(), 0);
  h.Feed(reinterpret_cast<const uint8_t*>(plain.data()), plain.size());
  EXPECT_EQ(h.que.Count(), 1);
}

TEST(HostFrame, SilenceTimesOutOnTheInjectedClock) {
  RawPeer p;
  // The minute of silence is measured on this clock, so the test need not last a real one.
  // `scoped` is declared after `clock` and is therefore destroyed first, while the clock it points
  // to still exists.
  ts::FakeClock clock;
  ts::ScopedClock scoped(&clock);
  const uint64_t start = clock.MonotonicMs();
  int err = 0;
  EXPECT_EQ(HostODBC_Open(p.h, "Tesmora", &err), 0u);
  EXPECT_EQ(err, kOpenNoAnswer);
  EXPECT_GE(clock.MonotonicMs() - start, 60000u);
  // The upper bound catches a wait that runs on well past its 60 seconds.
  EXPECT_LT(clock.MonotonicMs() - start, 61000u);
}

// ---- server definitions ----

class HostServers : public DbTest {
 protected:
  // Entries 1 and 2 have names that differ in case alone, and entry 1 has a link while 0 and 2 are
  // given none. This sets up both the lookup order and the choice of the first remote entry.
  void SetUp() override {
    DbTest::SetUp();
    std::snprintf(SrvDef[0].name, sizeof SrvDef[0].name, "Main");
    std::snprintf(SrvDef[1].name, sizeof SrvDef[1].name, "North");
    std::snprintf(SrvDef[1].addr, sizeof SrvDef[1].addr, "north.example");
    std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "TCP:5000/SOCKET:north.example");
    std::snprintf(SrvDef[2].name, sizeof SrvDef[2].name, "north");
    std::snprintf(SrvDef[2].addr, sizeof SrvDef[2].addr, "10.0.0.2");
    nSrvDef = 3;
  }
};

TEST_F(HostServers, GetServerAndSetServerLink) {
  struct Case {
    const char* name;
    int index;  // -1 none
  } cases[] = {{"", 0}, {"MAIN", 0}, {"North", 2}, {"NORTH.EXAMPLE", 1}, {"10.0.0.2", 2}, {"south", -1}};
  // Names and hosts match without regard to case, and a later entry wins over an earlier one:
  // "North" finds entry 2, "north", although entry 1 is spelled exactly so.
  for (const Case& c : cases) EXPECT_EQ(GetServer(c.name), c.index < 0 ? nullptr : &SrvDef[c.index]) << c.name;

  // Entry 0 has no link, so the first remote definition is entry 1. Its address is replaced
  // together with the link, since GetServer also searches by address.
  EXPECT_EQ(SetServerLink("TCP:6000/SOCKET:gw.example"), 1);
  EXPECT_STREQ(SrvDef[1].addr, "gw.example");
  EXPECT_STREQ(SrvDef[1].link, "TCP:6000/SOCKET:gw.example");
  EXPECT_EQ(SetServerLink("TCP:5000"), 1);  // no host: cleared, link kept
  EXPECT_STREQ(SrvDef[1].addr, "");
  EXPECT_STREQ(SrvDef[1].link, "TCP:5000");
  EXPECT_NE(TraceLines().find("SetServerLink(TCP:5000): invalid link"), std::string::npos);
}

// ---- against a remote kernel answering from this process's own kernel ----

// The remote side: a local block per remote handle, driven by the kernel's
// own functions.
class RemoteKernel {
 public:
  // The returned function keeps `this`, so the RemoteKernel must outlive the FakeRemote that calls
  // it.
  FakeRemote::Answer Answer() {
    return [this](const Frame& r) { return std::vector<Bytes>{Handle(r)}; };
  }
  // A handle is the block's index plus one, which leaves 0 to mean that the open failed. Entries
  // are not removed while a test runs, so handles stay valid until the fixture closes the blocks.
  std::vector<_qodbc*> blocks;
  std::vector<Bytes> xmlReplies;  // extra replies to a job before the final one
  // The remote kernel's DLL_Close of a session id (its result, *left its
  // DLL_CloseLeft); empty: an older remote kernel.
  std::function<int(uint32_t, uint32_t*)> closeSession;
  const char* closeText = nullptr;  // else this text answers the close as it stands
  // A remote kernel of this build: takes its installation's counts of
  // refused values when a session opens, and answers the close with those
  // refused since, once its server filed what the session handed over.
  bool tellsRefusals = false;
  uint32_t refusedAtOpen[3] = {};
  Bytes lastControl;
  uint32_t orderX = 0;  // x of the last order

 private:
  _qodbc* Block(const Bytes& p, size_t at) {
    // Handle 0 and handles beyond the list give null in place of an access outside the vector.
    const uint32_t h = U32(p, at);
    return h >= 1 && h <= blocks.size() ? blocks[h - 1] : nullptr;
  }
  Bytes Handle(const Frame& r) {
    const Bytes& p = r.payload;
    Bytes out;
    switch (r.code) {
      case kMsgOdbcOpen: {
        int err = 0;
        _qodbc* q = ODBC_Open(p.c_str(), &err);
        if (q) blocks.push_back(q);
        // The reply is the request with eight bytes replaced: the handle at offset 32 and the
        // error at 36. Thus the request has to be at least 32 bytes long, or replace throws.
        out = p;
        Bytes handle, error;
        Le(handle, q ? blocks.size() : 0, 4);
        Le(error, static_cast<uint32_t>(err), 4);
        out.replace(32, 8, handle + error);
        return FakeRemote::Reply(r, out);
      }
      case kMsgOdbcExecute: {
        // The block handle lies at offset 4 and the statement starts at 18, ending at its zero
        // byte.
        _qodbc* q = Block(p, 4);
        const int res = ODBC_Execute(q, p.c_str() + 18);
        // The fixed part is 4 + 4 + 2 + 4 + 4 = 18 bytes. After it comes either the error text or
        // one 40-byte record per column: type, size and a 32-byte name field copied with its
        // padding.
        Le(out, q->colCount, 4);
        Le(out, 0, 4);
        Le(out, static_cast<uint16_t>(q->result), 2);
        Le(out, static_cast<uint32_t>(q->rowCount), 4);
        Le(out, static_cast<uint32_t>(res), 4);
        if (!res) {
          out += q->error;
          out += '\0';
        } else {
          for (int i = 0; i < q->colCount; ++i) {
            Le(out, static_cast<uint32_t>(q->cols[i].type), 4);
            Le(out, static_cast<uint32_t>(q->cols[i].size), 4);
            out += Bytes(q->cols[i].name, 32);
          }
        }
        return FakeRemote::Reply(r, out);
      }
      case kMsgOdbcPump: {
        _qodbc* q = Block(p, 0);
        // `pumped` is a running total, so the difference gives the rows fetched by this call.
        const int before = q->pumped;
        ODBC_Pump(q);
        Bytes rows(reinterpret_cast<char*>(q->data) + q->readPos, q->szData);
        // The rows have been copied out, so the block is emptied; otherwise the next pump would
        // send them a second time.
        q->szData = 0;
        q->readPos = 0;
        // With these six bytes the row count lands at offset 6, the byte count at 10, the pump
        // state at 14 and the rows at 18.
        out = Bytes(6, 0);
        Le(out, static_cast<uint32_t>(q->pumped - before), 4);
        Le(out, rows.size(), 4);
        Le(out, static_cast<uint32_t>(q->pumpState), 4);
        return FakeRemote::Reply(r, out + rows, rows.size() > 100);
      }
      case kMsgFlushTrend: {
        _qodbc* q = Block(p, 0);
        const uint32_t n = U32(p, 4);
        for (uint32_t i = 0; i < n; ++i) {
          trendrec t;
          // Records follow an 8-byte head at 20 bytes apiece, so three of them make a 68-byte
          // payload. Each is copied out because a position in a character buffer need not be
          // aligned for the struct.
          std::memcpy(&t, p.data() + 8 + 20 * i, 20);
          char row[128];
          TrendRowText(row, sizeof row, t.oid, t.time, t.value, t.attr, 0);
          ODBC_ExecuteBound(q, (std::string("INSERT INTO Trend(ObjId,DT,Val,Attr,DT2) VALUES ") + row).c_str(),
                            &t.value, 1);
        }
        Le(out, 0, 4);
        Le(out, 1, 4);
        return FakeRemote::Reply(r, out);
      }
      case kMsgGetCurrent:
        Le(out, 0, 4);
        // The id selects the case under test: 1 gets a real time, 2 a time of 5, which the caller
        // turns into the result -5, and other ids a time of 0, meaning no value.
        Le(out, U32(p, 4) == 1 ? 1700000000 : U32(p, 4) == 2 ? 5 : 0, 4);
        return FakeRemote::Reply(r, out + F64(12.5));
      case kMsgOrderData: {
        // The ids, then x when the request carries it.
        const int asked = static_cast<int>(U32(p.substr(4, 2) + Bytes(2, 0), 0));
        std::vector<qdata> items(static_cast<size_t>(asked));
        for (int i = 0; i < asked; ++i) items[i].oid = U32(p, 6 + 4 * i);
        // The ids start at offset 6, so for three of them x is expected at 6 + 12 = 18. A request
        // that ends before that is taken as x = 0.
        const size_t xAt = 6 + 4 * size_t(asked);
        orderX = p.size() >= xAt + 4 ? U32(p, xAt) : 0;
        // Goes in as the number asked for and comes back as the number to send. Each item in the
        // reply takes 16 bytes: id, time and value.
        int n = asked;
        ODBC_OrderData(Block(p, 0), &n, orderX, items.data());
        Le(out, 0, 4);
        Le(out, static_cast<uint32_t>(n), 2);
        for (int i = 0; i < n; ++i) {
          Le(out, items[i].oid, 4);
          Le(out, items[i].time, 4);
          out += F64(items[i].value);
        }
        return FakeRemote::Reply(r, out);
      }
      case kMsgDllOpen:
        // The counts are noted at the open because they belong to the whole process; the close
        // answers the difference from this point.
        if (tellsRefusals) InstallationRefused(refusedAtOpen);
        Le(out, 0, 4);
        out += "CONNID=" + std::to_string(U32(p, 0)) + " DLLID=7";
        return FakeRemote::Reply(r, out + '\0');
      case kMsgDllControl:
        lastControl = p.c_str() + 4;
        return FakeRemote::Reply(r, Bytes(4, 0));
      case kMsgDllCheckMsg:
        // The number before the colon becomes the caller's code, here 12, and the rest becomes the
        // text.
        Le(out, 1, 4);
        return FakeRemote::Reply(r, out + "12:line from session " + std::to_string(U32(p, 0)) + '\0');
      case kMsgDllClose:
        // A remote kernel of this build answers with its own close's result
        // and count; an older one with four bytes.
        if (closeText) return FakeRemote::Reply(r, Bytes(4, 0) + closeText + '\0');
        if (!closeSession) return FakeRemote::Reply(r, Bytes(4, 0));
        {
          // Starts at 0 so that a closeSession which leaves the count alone reports nothing left.
          uint32_t left = 0;
          const int closed = closeSession(U32(p, 0), &left);
          Le(out, static_cast<uint32_t>(closed), 4);
          return FakeRemote::Reply(r, out +
                                          (tellsRefusals ? HostDLL_CloseAnswer(closed, left, refusedAtOpen)
                                                         : HostDLL_CloseText(closed, left)) +
                                          '\0');
        }
      case kMsgXmlJob: {
        Bytes all;
        // The progress replies and the final one are joined into a single send. They share the
        // request's sequence and code, so the caller tells them apart by the words at the front of
        // the payload.
        for (const Bytes& text : xmlReplies) {
          Bytes one;
          Le(one, 0, 4);
          Le(one, 1, 4);
          Le(one, 0, 4);
          all += FakeRemote::Reply(r, one + text + '\0');
        }
        // Final: the key text and the input document echoed.
        Le(out, 3, 4);
        Le(out, 0, 4);
        Le(out, 1, 4);
        const char* keys = p.c_str() + 12;
        // The document follows the zero byte that ends the keys, after three words of four bytes.
        const char* doc = keys + std::strlen(keys) + 1;
        return all + FakeRemote::Reply(r, out + std::string("action=") + std::to_string(U32(p, 0)) + " cb=" +
                                              std::to_string(U32(p, 4)) + " out=" + std::to_string(U32(p, 8)) +
                                              " keys=" + keys + " doc=" + doc + '\0');
      }
      default:
        // An unexpected code still gets an answer, so a test fails at once instead of waiting out
        // the timeout.
        return FakeRemote::Reply(r, "?");
    }
  }
};

class HostRemote : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // The relays must be in place before a test opens a block on "srv". The link text written
    // below can be used because remote_ was listening from its construction.
    InstallHost();
    std::snprintf(SrvDef[0].name, sizeof SrvDef[0].name, "Main");
    std::snprintf(SrvDef[1].name, sizeof SrvDef[1].name, "srv");
    std::snprintf(SrvDef[1].addr, sizeof SrvDef[1].addr, "127.0.0.1");
    std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "%s", remote_.Link().c_str());
    nSrvDef = 2;
    savedMax_ = MaxObjects;
    MaxObjects = 2000;  // room for the cache the second kernel answers from
  }
  void TearDown() override {
    // Client blocks go first, since closing them may still involve the remote side; the blocks the
    // remote side opened for them follow.
    for (_qodbc* q : open_) ODBC_Close(q);  // while the relays are installed
    open_.clear();
    for (_qodbc* q : kernel_.blocks) ODBC_Close(q);
    CurCashQueFree();
    MaxObjects = savedMax_;
    DbTest::TearDown();
  }
  int savedMax_ = 0;
  // Declared before remote_, whose initializer uses it. Members are destroyed in reverse order, so
  // the server threads are joined before the kernel they call goes away.
  RemoteKernel kernel_;
  FakeRemote remote_{kernel_.Answer()};
};

std::string Col(_qodbc* q, int col) {
  char buf[256] = "";
  // The length goes in as the room in the buffer and comes back as the bytes delivered. The string
  // is built from that length and does not depend on a terminator.
  uint32_t len = sizeof buf - 1;
  EXPECT_EQ(ODBC_GetData(q, col, &len, buf), 0) << q->error;
  return std::string(buf, len);
}

int64_t Int(_qodbc* q, int col) {
  int64_t v = 0;
  uint32_t len = sizeof v;
  EXPECT_EQ(ODBC_GetData(q, col, &len, &v), 0) << q->error;
  return v;
}

double Dbl(_qodbc* q, int col) {
  double v = 0;
  uint32_t len = sizeof v;
  EXPECT_EQ(ODBC_GetData(q, col, &len, &v), 0) << q->error;
  return v;
}

TEST_F(HostRemote, DatabaseBlockOpensExecutesPumpsAndFetches) {
  // The name between the dollar signs selects the server and the rest is the database opened
  // there. Being the first block on the remote side, it gets handle 1.
  _qodbc* q = Open("$srv$TESMORA");
  ASSERT_TRUE(q);
  EXPECT_NE(q->link, nullptr);
  EXPECT_EQ(q->remoteHandle, 1u);
  Exec(q, "CREATE TABLE T(Id INTEGER, Name VARCHAR(200))");
  std::string big(150, 'b');  // long enough that the pump reply is packed
  for (int i = 1; i <= 30; ++i) {
    char sql[400];
    std::snprintf(sql, sizeof sql, "INSERT INTO T VALUES(%d, '%s%d')", i, big.c_str(), i);
    Exec(q, sql);
  }
  Exec(q, "SELECT Id, Name FROM T ORDER BY Id");
  ASSERT_EQ(q->colCount, 2);
  EXPECT_STREQ(q->cols[1].name, "NAME");
  int rows = 0;
  // Each row carries its own number at the end of a long text, so a row lost, repeated or shifted
  // between pump replies shows up.
  while (ODBC_Fetch(q) == 0) {
    ++rows;
    EXPECT_EQ(Int(q, 1), rows);
    EXPECT_EQ(Col(q, 2), big + std::to_string(rows));
  }
  EXPECT_EQ(rows, 30);

  // A failing statement brings the remote error text.
  EXPECT_EQ(ODBC_Execute(q, "SELECT * FROM Missing"), 0);
  EXPECT_NE(std::string(q->error).find("MISSING"), std::string::npos) << q->error;
  // The statements, pumps and fetches above all went over the one connection made at the open.
  EXPECT_EQ(remote_.connections, 1);

  int err = 0;
  // A database name containing path steps must be refused, with a null block and an error set.
  EXPECT_EQ(ODBC_Open("$srv$../../etc", &err), nullptr);
  EXPECT_NE(err, 0);
}

TEST_F(HostRemote, StoredValuesAreFlushedInOneMessage) {
  _qodbc* q = Open("$srv$Tesmora");
  ASSERT_TRUE(q);
  Exec(q, "CREATE TABLE Trend(ObjId INTEGER, DT INTEGER, Val DOUBLE, Attr INTEGER, DT2 INTEGER)");
  // The values are collected in the block. No flush message may go out until ODBC_FlushTrend is
  // called, which the count of messages below confirms.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(ODBC_Add2Trend2(q, 100 + i, 1700000000 + i, i * 1.5, 3), 1);
  EXPECT_EQ(ODBC_FlushTrend(q), 1);
  EXPECT_EQ(q->trendCount, 0);
  EXPECT_EQ(ODBC_FlushTrend(q), 1);  // nothing pending: no message
  int flushes = 0;
  for (const Frame& f : remote_.Requests())
    if (f.code == kMsgFlushTrend) {
      ++flushes;
      EXPECT_EQ(f.payload.size(), 8u + 3 * 20);
    }
  EXPECT_EQ(flushes, 1);
  Exec(q, "SELECT ObjId, Val FROM Trend ORDER BY ObjId");
  std::vector<std::string> got;
  while (ODBC_Fetch(q) == 0) got.push_back(std::to_string(Int(q, 1)) + "=" + std::to_string(Dbl(q, 2)));
  EXPECT_EQ(got, (std::vector<std::string>{"100=0.000000", "101=1.500000", "102=3.000000"}));
}

TEST_F(HostRemote, CurrentValuesAndOrders) {
  _qodbc* q = Open("$srv$Tesmora");
  ASSERT_TRUE(q);
  uint32_t t = 0;
  double v = 0;
  EXPECT_EQ(ODBC_GetCurrent(q, 1, nullptr, &t, &v), 1);
  EXPECT_EQ(t, 1700000000u);
  EXPECT_EQ(v, 12.5);
  EXPECT_EQ(ODBC_GetCurrent(q, 2, nullptr, &t, &v), -5);  // an error code carried in the time
  EXPECT_EQ(ODBC_GetCurrent(q, 3, nullptr, &t, &v), 0);


  // Orders are answered from the second kernel's cache.
  ASSERT_EQ(CurCashQueInit(), 1);
  {
    // The inner block releases the lock before the order is sent, because FakeRemote's thread
    // answers that order from this same cache.
    CASH_LOCK(lock);
    for (auto [id, t, v] : {std::tuple{11u, 1700000000u, 12.5}, std::tuple{22u, 1700000001u, -3.0}}) {
      cashcnf* e = CurCashGet(kKindParam, id, 1);
      ASSERT_NE(e, nullptr);
      e->tCur = t;
      e->vCur = v;
    }
  }
  // Item 33 has no cache entry and starts with nonzero fields, so the zeros checked later prove
  // that the reply overwrote it.
  qdata items[3] = {{11, 0, 0, 0}, {33, 9, 0, 9}, {22, 0, 0, 0}};
  int n = 3;
  EXPECT_EQ(ODBC_OrderData(q, &n, 0x5A5A, items), 1);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(kernel_.orderX, 0x5A5Au) << "x travels with the request";
  // The payload is 6 bytes of handle and count, 12 bytes of ids and 4 bytes of x: 22 in all, with
  // x at offset 18.
  const Bytes sent = remote_.Requests().back().payload;
  EXPECT_EQ(sent.size(), 6u + 3 * 4 + 4);
  EXPECT_EQ(U32(sent, 6 + 3 * 4), 0x5A5Au);
  EXPECT_EQ(items[0].time, 1700000000u);
  EXPECT_EQ(double{items[0].value}, 12.5);  // a copy: the field lies on 4 bytes
  EXPECT_EQ(items[1].time, 0u);  // unknown there
  EXPECT_EQ(double{items[1].value}, 0);
  EXPECT_EQ(items[2].oid, 22u);
  EXPECT_EQ(items[2].time, 1700000001u);
  EXPECT_EQ(double{items[2].value}, -3);
}

TEST_F(HostRemote, NearestValuesComeFromTheRemoteStore) {
  // The second kernel: its data tables and block store.
  QuvInstallOdbc();
  // This block writes directly to the database that `q` below reads through the link.
  _qodbc* local = Open("$$Tesmora");
  ASSERT_TRUE(local);
  for (const tblst* t = TblsTESMORA; t->name; ++t) {
    char sql[1024];
    CreateTableSql(t->name, t->cols, sql, sizeof sql);
    Exec(local, sql);
  }
  const uint32_t t0 = 1600000000;
  {
    quvdb store;
    store.SetDB(local);
    // With values at +100 and +300, a question for +200 finds one on each side and no exact match.
    // A question for +300 finds that value as the exact one and, looking strictly earlier, the one
    // at +100.
    store.Add(110, t0 + 100, 1.25, 0, t0 + 100);
    store.Add(110, t0 + 300, -2.5, 0, t0 + 300);
    ASSERT_EQ(store.Save(), 1);
  }

  _qodbc* q = Open("$srv$Tesmora");
  ASSERT_TRUE(q);
  struct Case {
    uint32_t oid, at;
    bool before, after, exact;
    const char* mask;
    uint32_t t1, t2, t3;
    double v1, v2, v3;
  } cases[] = {
      {110, t0 + 200, true, true, true, "111", t0 + 100, t0 + 300, 0, 1.25, -2.5, 0},
      {110, t0 + 300, false, false, true, "001", 0, 0, t0 + 300, 0, 0, -2.5},
      {110, t0 + 300, true, false, false, "100", t0 + 100, 0, 0, 1.25, 0, 0},
      {111, t0 + 200, true, true, true, "111", 0, 0, 0, 0, 0, 0},  // nothing stored
  };
  for (const Case& c : cases) {
    // The 7s tell two outcomes apart: a pair that was asked for but has no value comes back as 0,
    // while a pair not asked for must stay 7.
    uint32_t t[3] = {7, 7, 7};
    double v[3] = {7, 7, 7};
    EXPECT_EQ(ODBC_Nearest2(q, c.oid, c.at, c.before ? &t[0] : nullptr, c.before ? &v[0] : nullptr,
                            c.after ? &t[1] : nullptr, c.after ? &v[1] : nullptr, c.exact ? &t[2] : nullptr,
                            c.exact ? &v[2] : nullptr, 0),
              1)
        << c.mask << ": " << q->error;
    // The question travels as the text of an execute request, which starts after 18 bytes. The
    // mask has one digit per pair in the order before, after, exact, so 001 asks for the exact
    // value alone.
    EXPECT_EQ(remote_.Requests().back().payload.c_str() + 18,
              "NEAREST=" + std::to_string(c.oid) + " FOR=" + std::to_string(c.at) + " LIM=0 MASK=" + c.mask);
    const uint32_t wantT[3] = {c.t1, c.t2, c.t3};
    const double wantV[3] = {c.v1, c.v2, c.v3};
    const bool asked[3] = {c.before, c.after, c.exact};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(t[i], asked[i] ? wantT[i] : 7u) << c.mask << " pair " << i + 1;
      EXPECT_EQ(v[i], asked[i] ? wantV[i] : 7) << c.mask << " pair " << i + 1;
    }
  }
}

TEST_F(HostRemote, DriverSessionOpensControlsAndReadsMessages) {
  host* h = nullptr;
  uint32_t id = 0;
  int err = -1;
  ASSERT_EQ(HostDLL_OpenServer("srv", 42, &err, &h, &id), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(U32(remote_.Requests().back().payload, 0), 42u);

  int code = 0;
  // Ten bytes hold nine characters and the terminator, which is where "line from session 7" is
  // cut.
  char buf[10];
  EXPECT_EQ(HostDLL_CheckMsg(h, id, &code, buf, sizeof buf), 1);
  EXPECT_EQ(code, 12);
  EXPECT_STREQ(buf, "line from");  // cut to the caller's buffer

  // A text argument is sent inside double quotes, so its own double quotes become single ones and
  // a line break becomes a blank; a null text is sent empty. For command 2 the pointer itself is
  // the number, 15 here, and is not followed.
  struct Case {
    int cmd;
    const void* arg;
    const char* sent;
  } cases[] = {
      {4, "ATZ \"x\" PR=1", "DV=1 CM=4 TX=\"ATZ 'x' PR=1\""},
      {3, "ID=5\nNAME=a", "DV=1 CM=3 TX=\"ID=5 NAME=a\""},
      {7, nullptr, "DV=1 CM=7 TX=\"\""},
      {2, reinterpret_cast<const void*>(intptr_t{15}), "DV=1 CM=2 PR=15"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostDLL_Control(h, id, 1, c.cmd, c.arg), 1);
    EXPECT_EQ(kernel_.lastControl, c.sent);
  }
  // The session flags (device -5: the flag word as the command) in the same
  // request.
  EXPECT_EQ(HostDLL_Control(h, id, -5, 0x101, nullptr), 1);
  // The flag word 0x101 is written in decimal as 257, and a null argument counts as the number 0.
  EXPECT_EQ(kernel_.lastControl, "DV=-5 CM=257 PR=0");
  int closed = -1;
  uint32_t left = 9;
  EXPECT_EQ(HostDLL_Close(h, id, &closed, &left), 1);  // an older remote kernel's answer
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(left, 0u);
  HostDelete(h);

  struct Fail {
    const char* server;
    int result, err;
  } fails[] = {{"nowhere", -1, -8}, {"Main", 0, -1}};
  for (const Fail& f : fails) {
    // Preset so that the local case can show the error is left untouched: "Main" returns 0 and err
    // is still -1.
    err = -1;
    EXPECT_EQ(HostDLL_OpenServer(f.server, 1, &err, &h, &id), f.result) << f.server;
    EXPECT_EQ(err, f.err) << f.server;
    // h still held the address of the host deleted above, so null here proves that the function
    // clears it when no session is opened.
    EXPECT_EQ(h, nullptr);
  }
  // A link without "/SOCKET:" names no host to connect to, so the open ends with -7 although the
  // server is known.
  std::snprintf(SrvDef[1].link, sizeof SrvDef[1].link, "TCP:5000");
  EXPECT_EQ(HostDLL_OpenServer("srv", 1, &err, &h, &id), -1);
  EXPECT_EQ(err, -7);
}

// The remote kernel's close result and its count of values left come back
// over the link; an answer that does not carry them (an older remote kernel)
// reads as a close that handed everything over, and a count that does not
// read whole is a failed close whose count is not known.
TEST_F(HostRemote, DriverSessionCloseCarriesTheRemoteResultAndCount) {
  // The cases include the largest 32-bit count and a negative result, both of which must arrive
  // unchanged.
  const struct {
    int closed;
    uint32_t left;
    int wantClosed;
    uint32_t wantLeft;
  } cases[] = {{1, 0, 1, 0}, {0, 778, 0, 778}, {0, 0, 0, 0}, {0, 0xFFFFFFFF, 0, 0xFFFFFFFF}, {-5, 3, -5, 3}};
  for (const auto& c : cases) {
    // The lambda refers to the current case. That holds because the close which calls it takes
    // place in the same pass of the loop.
    kernel_.closeSession = [&](uint32_t id, uint32_t* left) {
      EXPECT_EQ(id, 7u);
      *left = c.left;
      return c.closed;
    };
    host* h = nullptr;
    uint32_t id = 0;
    int err = -1;
    ASSERT_EQ(HostDLL_OpenServer("srv", 42, &err, &h, &id), 1);
    int closed = 99;
    uint32_t left = 99;
    EXPECT_EQ(HostDLL_Close(h, id, &closed, &left), 1) << c.left;
    EXPECT_EQ(closed, c.wantClosed) << c.left;
    EXPECT_EQ(left, c.wantLeft) << c.left;
    HostDelete(h);
  }
  // Answers as a peer may send them: what does not read whole fails the close.
  const struct {
    // LEFT counts only for a close that did not succeed: "CLOSE=1 LEFT=5" gives 0 left, while
    // "CLOSE=x LEFT=5" fails the close and keeps the 5. 4294967296 is one more than 32 bits can
    // hold, so it is no count. Where REFUSED is malformed or contradictory, the close fails and
    // the three counts are 0.
    const char* text;
    int wantClosed;
    uint32_t wantLeft;
    uint32_t wantRefused[3];
  } texts[] = {{"", 1, 0, {}},
               {"OTHER=1", 1, 0, {}},
               {"CLOSE=0 LEFT=12", 0, 12, {}},
               {"CLOSE=0 LEFT=-1", 0, 0, {}},
               {"CLOSE=0 LEFT=4294967296", 0, 0, {}},
               {"CLOSE=x LEFT=5", 0, 5, {}},
               {"CLOSE=1 LEFT=5", 1, 0, {}},
               {"CLOSE=1 LEFT=0 REFUSED=2:7:1", 1, 0, {2, 7, 1}},
               {"CLOSE=0 LEFT=3 REFUSED=0:4294967295:0", 0, 3, {0, 0xFFFFFFFF, 0}},
               {"CLOSE=1 LEFT=0 REFUSED=2:7", 0, 0, {}},
               {"CLOSE=1 LEFT=0 REFUSED=2:7:1:4", 0, 0, {}},
               {"CLOSE=1 LEFT=0 REFUSED=2:-7:1", 0, 0, {}},
               {"CLOSE=1 LEFT=0 REFUSED=2:4294967296:1", 0, 0, {}},
               {"CLOSE=1 LEFT=0 REFUSED=", 0, 0, {}},
               // More items than the old reader took in: the counts are still read.
               {"CLOSE=1 LEFT=0 A=1 B=1 C=1 D=1 E=1 F=1 G=1 REFUSED=2:7:1", 1, 0, {2, 7, 1}},
               // A key said twice over with two values is no count.
               {"CLOSE=1 LEFT=0 REFUSED=0:0:0 REFUSED=5:0:0", 0, 0, {}},
               {"CLOSE=1 CLOSE=0 LEFT=4", 0, 0, {}},
               {"CLOSE=0 LEFT=4 LEFT=0", 0, 0, {}},
               {"CLOSE=1 LEFT=0 REFUSED=2:7:1 REFUSED=2:7:1", 1, 0, {2, 7, 1}},
               // An answer that does not read whole (a quote never closed,
               // a word without '=') is no count either.
               {"CLOSE=1 LEFT=0 REFUSED=\"5:0:0", 0, 0, {}},
               {"CLOSE=1 LEFT=0 REFUSED=5:0:0 TAIL", 0, 0, {}}};
  for (const auto& t : texts) {
    kernel_.closeSession = nullptr;
    kernel_.closeText = t.text;
    host* h = nullptr;
    uint32_t id = 0;
    int err = -1;
    ASSERT_EQ(HostDLL_OpenServer("srv", 42, &err, &h, &id), 1);
    int closed = 99;
    uint32_t left = 99, refused[3] = {9, 9, 9};
    // The return value 1 says that an answer came, even one that cannot be read; the failure shows
    // in `closed`. The presets of 9 prove that the refusal counts are written when the answer has
    // none.
    EXPECT_EQ(HostDLL_Close(h, id, &closed, &left, refused), 1) << t.text;
    EXPECT_EQ(closed, t.wantClosed) << t.text;
    EXPECT_EQ(left, t.wantLeft) << t.text;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refused[i], t.wantRefused[i]) << t.text << " cause " << i;
    HostDelete(h);
  }
}

// A remote kernel of this build takes its installation's counts of values
// refused on their way into its database when the session opens; at the
// close it waits for its server to file what the session handed over and
// answers the refusals since, by cause: the caller gets them with the
// close's result and count. (This remote kernel answers from this
// process's own installation.)
TEST_F(HostRemote, ARemoteCloseAnswersItsServersRefusalsSinceTheOpen) {
  kernel_.tellsRefusals = true;
  const struct {
    int closed;
    uint32_t left;
    uint32_t refuse[3];  // refused by the remote server during the session
  } cases[] = {{1, 0, {0, 0, 0}}, {1, 0, {3, 10, 1}}, {0, 778, {0, 5, 0}}};
  for (const auto& c : cases) {
    // Runs on the remote side after the counts were noted at the open and before the answer is
    // composed, so these refusals belong to the session. If the trend count stands at T when the
    // session opens and the case adds 10, the close finds T + 10 and answers 10.
    kernel_.closeSession = [&](uint32_t, uint32_t* left) {
      CurCashRefuse(&cashrefused::block, c.refuse[0]);
      CurCashRefuse(&cashrefused::trend, c.refuse[1]);
      CurCashRefuse(&cashrefused::dropped, c.refuse[2]);
      *left = c.left;
      return c.closed;
    };
    // Refusals before the session opened are not its own.
    CurCashRefuse(&cashrefused::trend, 6);
    host* h = nullptr;
    uint32_t id = 0;
    int err = -1;
    ASSERT_EQ(HostDLL_OpenServer("srv", 42, &err, &h, &id), 1);
    int closed = 99;
    uint32_t left = 99, refused[3] = {9, 9, 9};
    EXPECT_EQ(HostDLL_Close(h, id, &closed, &left, refused), 1);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(left, c.left);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(refused[i], c.refuse[i]) << "cause " << i;
    HostDelete(h);
  }
}

int Collect(const char* text, void* ctx) {
  // Stores each text as a string of its own, so the order and number of callbacks can be checked
  // once the job has returned.
  static_cast<std::vector<std::string>*>(ctx)->push_back(text);
  return 1;
}

TEST_F(HostRemote, XmlJobRelaysCallbacksAndWritesTheFinalText) {
  kernel_.xmlReplies = {"step 1", "step 2"};
  mem in;
  MemInit(&in);
  MemAdd(&in, "<doc/>", 6);
  const std::string out = dir_ + "/out.xml";
  std::vector<std::string> calls;
  // The input is a mem object passed through the const char* parameter, whereas the failing case
  // below passes a file path with action 0. The result 3 is the first word of the final reply.
  EXPECT_EQ(HostXmlJob(2, reinterpret_cast<const char*>(&in), out.c_str(), Collect, "K=1 SERVER=local", "srv",
                       &calls),
            3);
  // The final text goes to the output file and not to the callback, so two calls are expected for
  // three replies.
  EXPECT_EQ(calls, (std::vector<std::string>{"step 1", "step 2"}));
  std::ifstream f(out);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "action=2 cb=1 out=1 keys=K=1 SERVER=local doc=<doc/>");
  MemFree(&in);

  struct Fail {
    const char* input;
    const char* server;
    const char* error;
  } fails[] = {
      {nullptr, "nope", "Unknown server 'nope'"},
      {nullptr, "Main", "Server 'Main' is local"},
      {"/nonexistent/in.xml", "srv", "Error while check input file"},
  };
  for (const Fail& c : fails) {
    calls.clear();
    // The job fails with one callback holding the reason, whether the server is unknown, is local,
    // or the input file cannot be read.
    EXPECT_EQ(HostXmlJob(0, c.input, nullptr, Collect, "", c.server, &calls), -1);
    EXPECT_EQ(calls, std::vector<std::string>{c.error});
  }
}

// ---- replies whose fields do not fit their payload ----

class HostBadReplies : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    InstallHost();
    // The block is built by hand instead of by ODBC_Open, so no request goes out until the test
    // has set a link and a prepared reply.
    q_ = new _qodbc{};
    q_->self = q_;
  }
  void TearDown() override {
    // The test has already deleted the host, so the pointer is cleared before the block is
    // destroyed and cannot be followed.
    q_->link = nullptr;
    DestrojQOdbc(q_);
    DbTest::TearDown();
  }
  _qodbc* q_;
};

TEST_F(HostBadReplies, FieldsAreCheckedAgainstThePayload) {
  Bytes reply;
  // `reply` is captured by reference and changed between calls. Each relay waits for its answer
  // before it returns, so the server thread is not reading the text while the test rewrites it.
  FakeRemote remote([&](const Frame& r) { return std::vector<Bytes>{FakeRemote::Reply(r, reply)}; });
  host* h = HostCreate();
  ASSERT_EQ(HostConnectLink(h, remote.Link().c_str()), 1);
  q_->link = h;

  Bytes exec;  // 200 columns claimed, none sent
  Le(exec, 200, 4);
  Le(exec, 0, 4);
  Le(exec, 0, 2);
  Le(exec, 0, 4);
  Le(exec, 1, 4);
  reply = exec;
  // The last word of the reply claims success, but 200 columns would need 200 * 40 = 8000 bytes
  // behind the 18-byte head. The claim must not be believed: the call returns 0 and puts its own
  // error text in the block.
  EXPECT_EQ(HostODBC_Execute(h, q_, "SELECT 1"), 0);
  EXPECT_STREQ(q_->error, "Bad answer from remote host");
  EXPECT_EQ(q_->result, 6);

  Bytes pump(6, 0);  // 1,000 row bytes claimed, 3 sent
  Le(pump, 1, 4);
  Le(pump, 1000, 4);
  Le(pump, 2, 4);
  reply = pump + "abc";
  EXPECT_EQ(HostODBC_Pump(h, q_), -1);
  // None of the three bytes that did arrive may be taken as row data.
  EXPECT_EQ(q_->szData, 0u);

  Bytes longData;  // 50 bytes claimed, 2 sent
  Le(longData, 0, 4);
  Le(longData, 50, 4);
  reply = longData + "ab";
  EXPECT_EQ(HostODBC_GetLongData(h, q_, "SELECT Data FROM T", (dir_ + "/x.bin").c_str()), -1);

  reply = Bytes(5, 0);  // shorter than the aggregate reply
  uint32_t t = 0;
  double v = 0;
  EXPECT_EQ(hostlink::HostODBC_Aggregate(h, q_, 1, 0, 10, 1, &t, &v), -1);
  EXPECT_STREQ(q_->error, "ODBCAGGREGATE: Bad answer");

  Bytes order;  // 1,000 items claimed, one sent
  Le(order, 0, 4);
  Le(order, 1000, 2);
  Le(order, 5, 4);
  Le(order, 6, 4);
  order += F64(1);
  reply = order;
  qdata items[4] = {};
  int n = 4;
  // Here the count is cut down rather than the reply refused: 22 bytes less the 6-byte head leave
  // room for one item of 16, so n becomes 1.
  EXPECT_EQ(hostlink::HostODBC_OrderData(q_, &n, 0, items), 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(items[0].oid, 5u);

  Bytes longOk;  // long data and its length, written to a file
  Le(longOk, 0, 4);
  Le(longOk, 4, 4);
  reply = longOk + "data";
  // Returns the number of bytes written. The file made here is the source for the upload below, so
  // the two steps must stay in this order.
  EXPECT_EQ(HostODBC_GetLongData(h, q_, "SELECT Data FROM T", (dir_ + "/y.bin").c_str()), 4);
  std::ifstream f(dir_ + "/y.bin");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "data");

  Bytes put;  // long data sent from a file: handle, length, statement, bytes, one more byte
  Le(put, 0, 4);
  Le(put, 1, 4);
  reply = put;
  q_->remoteHandle = 9;
  EXPECT_EQ(HostODBC_PutLongData(h, q_, "UPDATE T SET Data=?", (dir_ + "/y.bin").c_str()), 1);
  // 4 bytes of handle, 4 of length, 19 of statement with its zero byte, 4 of data and one more
  // byte make 33. The size is given explicitly because the literal contains zero bytes and would
  // otherwise end at the first.
  EXPECT_EQ(remote.Requests().back().payload, Bytes("\x09\0\0\0\x04\0\0\0UPDATE T SET Data=?\0data\0", 33));
  EXPECT_EQ(HostODBC_PutLongData(h, q_, "UPDATE T SET Data=?", (dir_ + "/none.bin").c_str()), -1);
  EXPECT_EQ(std::string(q_->error), "ODBC_PutLongData(): Error while open " + dir_ + "/none.bin");
  // Has to happen before `remote` goes out of scope, since its destructor waits for this link to
  // close.
  HostDelete(h);
}

}  // namespace
