/*
 * Tests the UPPD link from its buffers up to two linked ends. Some tests call the builders, queue,
 * digests, standard data parser and key reader directly. The wire tests connect a client to a raw
 * socket that the test plays by hand, with packets framed and signed by the helpers here, so the
 * expected bytes don't come from the code under test. Others join two objects on loopback. An
 * object makes progress when Process is called, so Pump or an explicit call has to drive it, and
 * the link tests run on a fake clock that their fixture installs.
 */
#include "links/uppd.h"
#include "base/Settings.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "Clock.h"
#include "tests/LoopbackFixture.h"
#include "base/MD5.h"
#include "SettingsStore.h"
#include "TestKit.h"

namespace {

using Bytes = std::string;

// TestUppd installs this key, and Pkt and ReadPkt default to it, so both sides of a raw-socket
// test sign alike until a link replaces the key.
const uint8_t kKey[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                          0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

Bytes Hex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  Bytes out;
  // The unsigned loop variable matters: as a signed char, a byte such as 0xC2 would be negative
  // and c >> 4 would index outside d.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

Bytes U8s(const uint8_t* p, size_t n) { return Bytes(reinterpret_cast<const char*>(p), n); }

// HMAC-MD5 built here from the kernel's MD5 alone (RFC 2104, block 64).
Bytes RefHmac(const Bytes& text, Bytes key) {
  uint8_t d[16];
  // A key longer than one block is replaced by its 16-byte digest, as happens to the 80-byte keys
  // in the digest test. The resize below then pads with zero bytes up to 64.
  if (key.size() > 64) {
    md5(reinterpret_cast<const uint8_t*>(key.data()), static_cast<int>(key.size()), d);
    key = U8s(d, 16);
  }
  key.resize(64, 0);
  Bytes ipad = key, opad = key;
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
    opad[i] = static_cast<char>(opad[i] ^ 0x5C);
  }
  // The digest is taken twice: over ipad and the text, then over opad and the first digest. U8s
  // copies d into outer before the last md5 call overwrites it.
  const Bytes inner = ipad + text;
  md5(reinterpret_cast<const uint8_t*>(inner.data()), static_cast<int>(inner.size()), d);
  const Bytes outer = opad + U8s(d, 16);
  md5(reinterpret_cast<const uint8_t*>(outer.data()), static_cast<int>(outer.size()), d);
  return U8s(d, 16);
}

Bytes Be32(uint32_t v) {
  return Bytes{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The bits are copied with memcpy, then written high word first whatever the host's byte order:
// 1.5 becomes 3F F8 followed by six zero bytes.
Bytes BeDbl(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return Be32(static_cast<uint32_t>(bits >> 32)) + Be32(static_cast<uint32_t>(bits));
}

// One packet as the peer frames it.
Bytes Pkt(uint8_t cls, uint8_t chans, uint8_t kind, uint8_t seq, const Bytes& data, const uint8_t* key = kKey) {
  // The header is 0x7E, class, a byte whose value doesn't matter, channels, kind, sequence, and
  // the data length with its high byte first. In kind, 0x40 marks the first fragment and 0x80 the
  // last, so 0xC0 is a whole message and 0x00 a middle part. The channels byte has the sender's
  // channel in the high half and the receiver's in the low half, so 0x50 is answered with 0x05.
  Bytes b{'\x7E', static_cast<char>(cls), '\x5A', static_cast<char>(chans), static_cast<char>(kind),
          static_cast<char>(seq), static_cast<char>(data.size() >> 8), static_cast<char>(data.size())};
  b += data;
  // The digest covers the header as well as the data, so b has to be complete before it is signed.
  return b + RefHmac(b, U8s(key, 16));
}

struct RxPkt {
  Bytes head;  // bytes 0-7, the random byte cleared
  Bytes data;
  bool signedOk = false;
};

RxPkt ReadPkt(int s, const uint8_t* key = kKey) {
  RxPkt p;
  Bytes h = lb::ReadN(s, 8);
  // A short read leaves head empty and signedOk false, so a missing packet fails the caller's
  // comparison instead of passing as an empty one.
  if (h.size() < 8) return p;
  // Without the casts a length byte of 0x80 or more could be sign-extended and spoil the sum. 0x04
  // and 0x00 give 1024.
  const size_t n = static_cast<uint8_t>(h[6]) << 8 | static_cast<uint8_t>(h[7]);
  p.data = lb::ReadN(s, n);
  const Bytes mac = lb::ReadN(s, 16);
  // The digest has to be checked before h[2] is cleared, because the peer signed the header with
  // its random byte in place.
  p.signedOk = mac == RefHmac(h + p.data, U8s(key, 16));
  h[2] = 0;
  p.head = h;
  return p;
}

// A uppd that keeps its trace and the standard data it receives.
class TestUppd : public uppd {
 public:
  // Set in the constructor, so the key is in place before a test can call Start.
  TestUppd() { SetPreAuthKey(kKey); }
  void print(const char* format, ...) override {
    char text[8192];
    va_list ap;
    va_start(ap, format);
    // Text beyond 8191 characters is cut here. The tests search the trace for substrings, so they
    // depend on the part that is kept.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    trace += text;
  }
  int ParserStdData(stddata* sd) override {
    // Stores a copy, so a test can inspect the data after this callback has returned.
    got.push_back(*sd);
    return 0;
  }
  std::string trace;
  std::vector<stddata> got;
};

// Runs Process on each object until `done` holds (at most `rounds` passes).
bool Pump(std::initializer_list<uppd*> objs, const std::function<bool()>& done, int rounds = 1000) {
  for (int i = 0; i < rounds; ++i) {
    // Each object gets one pass before done is asked, so with two ends the second can react to
    // what the first has just sent. The condition is not checked before the first pass.
    for (uppd* u : objs) u->Process();
    if (done()) return true;
    // Loopback delivery takes real time even when the clock is faked. The default 1000 rounds
    // sleep for at least 0.2 s in total before Pump returns false.
    usleep(200);
  }
  return false;
}

// Standard data: leading words, ids, then the partitions given.
Bytes StdData(uint32_t dataId, uint32_t group, uint32_t obj, uint32_t parts, const Bytes& body) {
  // Six words, 24 bytes, precede the body. The partition count is written as given and not derived
  // from the body, which lets a test announce more partitions than it sends.
  return Be32(0) + Be32(10000000) + Be32(dataId) + Be32(group) + Be32(obj) + Be32(parts) + body;
}

_data* Message(const Bytes& content, std::vector<int>* results = nullptr) {
  _data* d = DatAllocFnk(static_cast<int>(content.size()) + 1,
                         results ? +[](_data* m) -> uint32_t {
                           // The lambda captures nothing, so it can become a plain function
                           // pointer; the vector travels in arg. An entry in results therefore
                           // means that the message was freed, and its value is the result it was
                           // freed with.
                           static_cast<std::vector<int>*>(m->arg)->push_back(m->result);
                           return 0;
                         }
                                 : nullptr,
                         results);
  std::memcpy(d->buf(), content.data(), content.size());
  // The memcpy bypasses the Add functions, so the used length has to be set by hand.
  d->len = static_cast<int>(content.size());
  return d;
}

// Installs the fake clock for the whole test. clock_ is declared before scoped_ so that it is
// destroyed after it, and the scope doesn't outlive the clock it points to.
class UppdTest : public ::testing::Test {
 protected:
  ts::FakeClock clock_;
  ts::ScopedClock scoped_{&clock_};
};

// A uppd client connected to a raw loopback peer, for byte-exact packets.
class UppdRawPeer : public UppdTest {
 protected:
  void SetUp() override {
    listener_ = lb::Listen(&port_);
    ASSERT_EQ(u.Start("127.0.0.1", port_, "meter", "pw"), 1);
    // The client can reach kUpConnected before accept is called, because the system completes the
    // TCP handshake for a listening socket by itself.
    ASSERT_TRUE(Pump({&u}, [&] { return u.GetState() == kUpConnected; }));
    s = accept(listener_, nullptr, nullptr);
    ASSERT_GE(s, 0);
    const int on = 1;
    // Small packets go out at once instead of being held back to be merged with later ones.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  void TearDown() override {
    close(s);
    close(listener_);
  }
  // Sends and runs the client until it has read all of it.
  void Send(const Bytes& b) {
    // Received() is a running total, so the target is computed before sending: the count so far
    // plus the size of b.
    const uint32_t want = u.Received() + static_cast<uint32_t>(b.size());
    lb::Send(s, b);
    EXPECT_TRUE(Pump({&u}, [&] { return u.Received() >= want; }));
    // One more pass after the last byte is counted, so that callers can check results and answers
    // straight after Send.
    u.Process();
  }
  TestUppd u;
  // The -1 lets TearDown run after a SetUp that stopped early: close(-1) just fails with EBADF.
  int s = -1;
  int listener_ = -1, port_ = 0;
};

// ---- buffers ----

TEST(UppdData, BuildersAppendByteExactAndNeverPassTheCapacity) {
  _data* big = DatAlloc(0);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size, 4096);
  DatFree(big, 1);
  EXPECT_EQ(DatAlloc(-1), nullptr);

  // The capacity of 17 is chosen to leave one byte over: AddChar uses 1, AddAdj pads to 4, AddDW2
  // reaches 8 and AddDbl 16. The larger appends that follow must then fail without changing the
  // length.
  _data* d = DatAlloc(17);
  ASSERT_TRUE(d);
  EXPECT_EQ(AddChar(d, 0x7F), 1);
  EXPECT_EQ(AddAdj(d), 1);
  EXPECT_EQ(AddDW2(d, 0x01020304), 4);
  EXPECT_EQ(AddDbl(d, 1.5), 1);
  // Overwrites the word at offset 4 in place. The length stays 16, and the old 0x01020304 is gone
  // from the expected bytes.
  EXPECT_EQ(RplDW2(d, 4, 0xA0B0C0D0), 1);
  EXPECT_EQ(U8s(d->buf(), d->len), Bytes("\x7F\0\0\0\xA0\xB0\xC0\xD0", 8) + BeDbl(1.5));
  EXPECT_EQ(AddDW(d, 1), 0);    // 4 bytes do not fit in the 1 left
  EXPECT_EQ(AddDW2(d, 1), -1);
  EXPECT_EQ(AddDbl(d, 1), 0);
  // Offset 13 plus 4 bytes is 17, which fits the capacity but passes the 16 bytes in use.
  EXPECT_EQ(RplDW2(d, 13, 1), 0);  // beyond the used length
  EXPECT_EQ(AddChar(d, 9), 1);
  EXPECT_EQ(AddAdj(d), 0);  // 17 -> 20 passes the capacity
  EXPECT_EQ(d->len, 17);

  // Takes the address of d because the buffer may move. The 17 used bytes are kept, and the AddAdj
  // that failed before now pads to 20.
  ASSERT_EQ(DatRealloc(&d, 64), 1);
  EXPECT_EQ(d->len, 17);
  EXPECT_EQ(AddAdj(d), 1);
  EXPECT_EQ(d->len, 20);
  EXPECT_EQ(AddDW(d, 0x11223344), 1);
  uint32_t host;
  // AddDW stores the word in host order, unlike AddDW2, so it is read back with a plain memcpy at
  // offset 20, where the padding ended.
  std::memcpy(&host, d->buf() + 20, 4);
  EXPECT_EQ(host, 0x11223344u);

  std::vector<int> results;
  d->callback = +[](_data* m) -> uint32_t {
    static_cast<std::vector<int>*>(m->arg)->push_back(m->result);
    return 0;
  };
  d->arg = &results;
  // The value given to DatFree reaches the callback as m->result, which is how a sender learns
  // what became of its message.
  DatFree(d, -7);
  EXPECT_EQ(results, std::vector<int>{-7});
}

TEST(UppdData, QueueKeepsClassOrderStableAndFinishesWhatIsLeft) {
  std::vector<int> freed;
  {
    // The queue lives in an inner block so that its destructor has run before freed is checked.
    // The destructor frees the two messages left with -1.
    que q;
    // The lowest class comes out first, and equal classes keep their order of arrival. Message 3
    // has class 0, messages 1 and 4 have class 1, and message 0 is the first of class 2, which
    // gives 3140.
    const int classes[] = {2, 1, 2, 0, 1, 3};
    for (int i = 0; i < 6; ++i) {
      _data* d = Message(Bytes(1, static_cast<char>(i)), &freed);
      d->cls = classes[i];
      q.Add(d);
    }
    Bytes order;
    for (int i = 0; i < 4; ++i) {
      _data* d = q.Get();
      order += static_cast<char>('0' + d->buf()[0]);
      DatFree(d, 1);
    }
    EXPECT_EQ(order, "3140");
    EXPECT_EQ(q.Count(), 2);
  }
  EXPECT_EQ(freed, (std::vector<int>{1, 1, 1, 1, -1, -1}));
}

// ---- digests ----

TEST(UppdDigest, HmacMd5MatchesRfc2202AndAHmacBuiltFromMd5) {
  struct Case {
    Bytes key, text, digest;
  } cases[] = {
      {Bytes(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {Bytes(16, '\xaa'), Bytes(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {Bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19"),
       Bytes(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {Bytes(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {Bytes(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {Bytes(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  // Both implementations are held to the published digests, not merely to each other. This also
  // backs the other tests, which rely on RefHmac to sign and check packets.
  for (const Case& c : cases) {
    uint8_t d[16];
    hmac_md5(reinterpret_cast<const uint8_t*>(c.text.data()), static_cast<int>(c.text.size()),
             reinterpret_cast<const uint8_t*>(c.key.data()), static_cast<int>(c.key.size()), d);
    EXPECT_EQ(Hex(U8s(d, 16)), c.digest) << c.text;
    EXPECT_EQ(Hex(RefHmac(c.text, c.key)), c.digest) << c.text;
  }
}

// ---- standard data ----

// Three partitions as the upload generator builds them.
Bytes ThreePartitions() {
  // A size of 0 gives 4096 bytes of capacity. The three partitions take 64, 56 and 36 bytes, 156
  // in all, so the results of the Add calls need no check.
  _data* d = DatAlloc(0);
  AddDW2(d, kDtypeLP);
  AddDW2(d, 2);           // channels
  AddDW2(d, 2);           // intervals
  AddDW2(d, 1700000000);  // time
  AddDW2(d, 0);
  AddDW2(d, 11);
  AddDW2(d, 12);
  for (double v : {1.0, 2.0, 3.0, 4.0}) AddDbl(d, v);
  for (int q = 0; q < 4; ++q) AddChar(d, static_cast<uint8_t>(q));
  // Four quality bytes already end on a word boundary, so this adds nothing. After the three zones
  // below, the same call adds one pad byte.
  AddAdj(d);
  AddDW2(d, kDtypeEnergy);
  AddDW2(d, 1);
  AddDW2(d, 3);  // zones
  AddDW2(d, 1700000900);
  AddDW2(d, 5);
  AddDW2(d, 21);
  for (int z = 1; z <= 3; ++z) AddChar(d, static_cast<uint8_t>(z));
  AddAdj(d);
  for (double v : {-1.5, 0.25, 1e9}) AddDbl(d, v);
  for (int q = 0; q < 3; ++q) AddChar(d, 0x80);
  AddAdj(d);
  // This kind has no fraction word between the time and the id, unlike the energy partition above.
  AddDW2(d, kDtypeMettVal);
  AddDW2(d, 1);
  AddDW2(d, 1);
  AddDW2(d, 1700001800);
  AddDW2(d, 31);
  AddChar(d, 7);
  AddAdj(d);
  AddDbl(d, 42.0);
  AddChar(d, 0);
  AddAdj(d);
  Bytes b = U8s(d->buf(), d->len);
  DatFree(d, 1);
  return b;
}

void ExpectThreePartitions(const stddata& sd) {
  EXPECT_EQ(sd.error, "");
  // The assertion leaves this helper before parts is indexed out of range, but the calling test
  // carries on.
  ASSERT_EQ(sd.parts.size(), 3u);
  const stdpart& lp = sd.parts[0];
  EXPECT_EQ(lp.type, kDtypeLP);
  EXPECT_EQ(lp.time, 1700000000u);
  EXPECT_EQ(lp.ids, (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(lp.values, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(lp.qualities, (std::vector<uint8_t>{0, 1, 2, 3}));
  const stdpart& en = sd.parts[1];
  EXPECT_EQ(en.fraction, 5u);
  EXPECT_EQ(en.zones, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(en.values, (std::vector<double>{-1.5, 0.25, 1e9}));
  const stdpart& mv = sd.parts[2];
  EXPECT_EQ(mv.type, kDtypeMettVal);
  EXPECT_EQ(mv.ids, std::vector<uint32_t>{31});
  EXPECT_EQ(mv.zones, std::vector<uint8_t>{7});
  EXPECT_EQ(mv.values, std::vector<double>{42.0});
}

TEST(UppdStdData, ReadsThePartitionsAndChecksEveryCount) {
  // The three ids differ so that a mix-up between the fields would show.
  const Bytes good = StdData(9, 8, 7, 3, ThreePartitions());
  stddata sd;
  EXPECT_TRUE(ParseStdData(reinterpret_cast<const uint8_t*>(good.data()), static_cast<uint32_t>(good.size()), &sd));
  EXPECT_EQ(sd.dataId, 9u);
  EXPECT_EQ(sd.groupId, 8u);
  EXPECT_EQ(sd.objId, 7u);
  ExpectThreePartitions(sd);

  const Bytes lpHead = Be32(kDtypeLP);
  // parts is the number of partitions still expected after the failure: those read before the bad
  // one are kept. Cutting 5 bytes removes the last quality, its padding and one byte of the final
  // value, so two remain. The huge interval count is chosen because 2 x 0x80000000 is 2^32, which
  // wraps to 0 in 32 bits and would slip past a size check done in that width.
  struct Case {
    const char* what;
    Bytes data;
    size_t parts;
    const char* error;
  } cases[] = {
      {"header cut", good.substr(0, 20), 0, "TOO SHORT"},
      {"fewer partitions than counted", StdData(1, 1, 1, 4, ThreePartitions()), 3, "TRUNCATED"},
      {"last partition cut", good.substr(0, good.size() - 5), 2, "TRUNCATED"},
      {"huge channel count", StdData(1, 1, 1, 1, lpHead + Be32(0xFFFFFFFF) + Be32(1) + Be32(0) + Be32(0)), 0,
       "TRUNCATED"},
      {"huge interval count", StdData(1, 1, 1, 1, lpHead + Be32(2) + Be32(0x80000000) + Be32(0) + Be32(0) + Be32(1) + Be32(2)),
       0, "TRUNCATED"},
      {"unknown type after a good one", StdData(1, 1, 1, 4, ThreePartitions() + Be32(3) + Be32(0)), 3,
       "STRUCTURE TYPE 3 NOT SUPPORTED"},
  };
  for (const Case& c : cases) {
    stddata bad;
    EXPECT_FALSE(ParseStdData(reinterpret_cast<const uint8_t*>(c.data.data()), static_cast<uint32_t>(c.data.size()), &bad))
        << c.what;
    EXPECT_EQ(bad.parts.size(), c.parts) << c.what;
    EXPECT_NE(bad.error.find(c.error), std::string::npos) << c.what << ": " << bad.error;
  }
}

// ---- the pre-authentication key setting ----

TEST(UppdKey, ReadFromTheStoreSealedOrTheDefault) {
  const char* kPath = "SOFTWARE\\Halvik GmbH\\Tesmora0";
  const std::string hex = "00112233445566778899aabbccddeeff";
  // The cases are no value at all, which gives the default, 32 digits in upper case, too few
  // digits, and the right length with characters that aren't hex.
  struct Case {
    const char* line;
    bool ok;
    Bytes key;
  } cases[] = {
      {"", true, "Tesmora-UPPD-key"},
      {"UppdKey=sz:00112233445566778899AABBCCDDEEFF", true, Bytes("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16)},
      {"UppdKey=sz:0011", false, ""},
      {"UppdKey=sz:zz112233445566778899aabbccddeeff", false, ""},
  };
  for (const Case& c : cases) {
    // Each case gets a directory of its own, because a successful read rewrites the settings file.
    tk::TempDir dir;
    std::ofstream(dir.file("registry.ini")) << "[" << kPath << "]\n" << c.line << "\n";
    ts::SettingsStore store(dir.file("registry.ini"));
    uint8_t key[16] = {};
    std::string error;
    bool isDefault = false;
    ASSERT_EQ(UppdReadKey(store, kPath, key, &error, &isDefault), c.ok) << c.line << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find("32 hex digits"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(U8s(key, 16), c.key) << c.line;
    EXPECT_EQ(isDefault, !*c.line) << c.line;
    // A plain value is sealed once read, and reads the same afterwards.
    std::stringstream file;
    // Reads the file itself and not the store, since what matters is what was left on disk. The
    // search is for the upper-case spelling in which the value was written.
    file << std::ifstream(dir.file("registry.ini")).rdbuf();
    EXPECT_EQ(file.str().find("AABBCC"), std::string::npos);
    uint8_t again[16] = {};
    ASSERT_TRUE(UppdReadKey(store, kPath, again, &error)) << error;
    EXPECT_EQ(U8s(again, 16), c.key);
  }
}

TEST_F(UppdTest, AClientOnTheDefaultKeySaysSoOnce) {
  tk::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("Logs").c_str(), 0700), 0);
  const std::string log = dir.file("Logs/Tesmora.log");
  // A process of its own: the note is given once per process.
  const int code = tk::RunInChild([&] {
    // These globals are set inside the child, so the parent's data path and settings store keep
    // their values for the other tests.
    std::snprintf(DataPathVal, sizeof DataPathVal, "%s", dir.path().c_str());
    RgStore() = ts::SettingsStore(dir.file("registry.ini"));
    for (int i = 0; i < 3; ++i) {
      uppd u;
      u.Start("127.0.0.1", 9, "meter", "pw");
    }
    return 0;
  });
  ASSERT_EQ(code, 0);
  const std::string added = tk::ReadFile(log);
  // Counts the occurrences by searching again from one character past the last hit. Three clients
  // were started, so a note per object would give 3.
  size_t n = 0;
  for (size_t at = added.find("the pre-authentication key is the system's default"); at != std::string::npos;
       at = added.find("the pre-authentication key is the system's default", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << log << ": " << added;
}

// ---- packets on the wire ----

TEST_F(UppdRawPeer, MessageIsCutIntoSignedFragmentsOf1024Bytes) {
  // 1024 bytes (0x0400) just fit one packet of kind 0xC0. One byte more gives a full first
  // fragment of kind 0x40 and a second of kind 0x80, with sequence 0x10 and length 1. The answer
  // 0xC2 asks for the next fragment, and 0xC1 ends the transfer.
  struct Case {
    int size;
    std::vector<Bytes> heads;  // expected packet headers (random byte 0)
    std::vector<Bytes> answers;
  } cases[] = {
      {1024, {Bytes("\x7E\x00\x00\x00\xC0\x00\x04\x00", 8)}, {Pkt(0, 0x00, 0xC1, 0x00, "")}},
      {1025,
       {Bytes("\x7E\x00\x00\x00\x40\x00\x04\x00", 8), Bytes("\x7E\x00\x00\x00\x80\x10\x00\x01", 8)},
       {Pkt(0, 0x00, 0xC2, 0x00, ""), Pkt(0, 0x00, 0xC1, 0x01, "")}},
  };
  u.SetState(kUpLinked);  // no authenticating peer here: data may go
  for (const Case& c : cases) {
    Bytes content(static_cast<size_t>(c.size), 0);
    // Neighbouring bytes differ, so lost or shifted data would show in the comparison below.
    for (int i = 0; i < c.size; ++i) content[static_cast<size_t>(i)] = static_cast<char>(i * 7);
    std::vector<int> results;
    u.qMsgOut.Add(Message(content, &results));
    Bytes sent;
    for (size_t k = 0; k < c.heads.size(); ++k) {
      u.Process();
      const RxPkt p = ReadPkt(s);
      EXPECT_EQ(Hex(p.head), Hex(c.heads[k])) << c.size << " fragment " << k;
      EXPECT_TRUE(p.signedOk);
      sent += p.data;
      // A fragment that has been sent is not yet a delivery: the callback must stay silent until
      // the final 0xC1 has arrived.
      EXPECT_TRUE(results.empty());
      Send(c.answers[k]);
    }
    EXPECT_EQ(sent, content);
    EXPECT_EQ(results, std::vector<int>{0}) << c.size;  // delivered
  }

  // Too long for 64 fragments: refused, nothing sent.
  std::vector<int> results;
  u.qMsgOut.Add(Message(Bytes(kUppdMaxMessage + 1, 'x'), &results));
  u.Process();
  EXPECT_EQ(results, std::vector<int>{-1});
}

TEST_F(UppdRawPeer, ReceivedFragmentsAreAnsweredAndDeliveredAfterLink) {
  // Two channels x 70 intervals: 1,288 bytes, two fragments.
  Bytes body = Be32(kDtypeLP) + Be32(2) + Be32(70) + Be32(1700000000) + Be32(0) + Be32(1) + Be32(2);
  for (int i = 0; i < 140; ++i) body += BeDbl(i / 4.0);
  body += Bytes(140, '\x01');
  // The leading type word and the 24 bytes of StdData bring the 1,288 bytes to 1,316, so the
  // second fragment carries 292.
  const Bytes msg = Be32(kUpStdData) + StdData(77, 5, 1234, 1, body);
  ASSERT_GT(msg.size(), 1024u);

  u.SetState(kUpLinked);
  Send(Pkt(3, 0x50, 0x40, 0x00, msg.substr(0, 1024)));
  RxPkt rr = ReadPkt(s);
  EXPECT_EQ(Hex(rr.head), Hex(Bytes("\x7E\x03\x00\x05\xC2\x00\x00\x00", 8)));
  EXPECT_TRUE(rr.signedOk);
  // Sequence 0x10 is fragment number 1. The answer carries that number in its low half, as 0x01.
  Send(Pkt(3, 0x50, 0x80, 0x10, msg.substr(1024)));
  RxPkt disc = ReadPkt(s);
  EXPECT_EQ(Hex(disc.head), Hex(Bytes("\x7E\x03\x00\x05\xC1\x01\x00\x00", 8)));

  ASSERT_EQ(u.got.size(), 1u);
  const stddata& sd = u.got[0];
  EXPECT_EQ(sd.dataId, 77u);
  EXPECT_EQ(sd.groupId, 5u);
  EXPECT_EQ(sd.objId, 1234u);
  ASSERT_EQ(sd.parts.size(), 1u);
  EXPECT_EQ(sd.parts[0].values.size(), 140u);
  // The last value starts at byte 1168 of the message, so it can be right only if the second
  // fragment was joined on correctly.
  EXPECT_EQ(sd.parts[0].values[139], 139 / 4.0);
  EXPECT_NE(u.trace.find("RECV Standart data (1316bytes)"), std::string::npos) << u.trace;
}

TEST_F(UppdRawPeer, SeventeenthTransferIsAnsweredBusyAndBadPacketsAreDropped) {
  Bytes burst;
  // The first 16 packets open transfers on channels 0 to 15, and the 17th starts again at 0. The
  // receiver gives out its own channels in order, so both halves of the answer's channels byte
  // equal i. With all 16 taken, the last packet gets kind 0x03.
  for (int i = 0; i < 17; ++i) burst += Pkt(0, static_cast<uint8_t>((i % 16) << 4), 0x40, 0x00, "part");
  Send(burst);
  for (int i = 0; i < 16; ++i) {
    const RxPkt p = ReadPkt(s);
    EXPECT_EQ(Hex(p.head), Hex(Bytes{'\x7E', 0, 0, static_cast<char>(i << 4 | (i % 16)), '\xC2', 0, 0, 0})) << i;
  }
  const RxPkt busy = ReadPkt(s);
  EXPECT_EQ(Hex(busy.head), Hex(Bytes("\x7E\x00\x00\x00\x03\x00\x00\x00", 8)));

  // A wrong digest, an out-of-turn fragment, an unknown kind: no answer.
  const uint8_t other[16] = {1};
  // The transfer on channel 1 expects fragment 1 next, so sequence 0x30 is out of turn. The good
  // fragment sent afterwards is still accepted, which shows that the bad ones did not end the
  // transfer.
  Send(Pkt(0, 0x11, 0x00, 0x10, "x", other) + Pkt(0, 0x11, 0x00, 0x30, "x") + Pkt(0, 0x11, 0x05, 0x00, ""));
  EXPECT_NE(u.trace.find("OnCANREAD: MD5 error"), std::string::npos);
  EXPECT_NE(u.trace.find("ERROR: get_pkt(): Bad NR"), std::string::npos);
  // The next good answer is the first thing on the wire: nothing was sent for those.
  Send(Pkt(0, 0x11, 0x00, 0x10, "more"));
  const RxPkt next = ReadPkt(s);
  EXPECT_EQ(Hex(next.head), Hex(Bytes("\x7E\x00\x00\x11\xC2\x01\x00\x00", 8)));
}

TEST_F(UppdRawPeer, ReassemblyStopsAt65536Bytes) {
  const Bytes chunk(1024, 'd');
  Bytes all;
  // 64 chunks of 1024 bytes fill the 65,536 exactly, and the 65th goes over. The sequence has four
  // bits, so it wraps from 15 to 0 on the way.
  for (int i = 0; i < 65; ++i)
    all += Pkt(0, 0x20, i == 0 ? 0x40 : 0x00, static_cast<uint8_t>((i % 16) << 4), chunk);
  Send(all);
  for (int i = 0; i < 64; ++i) {
    const RxPkt p = ReadPkt(s);
    ASSERT_EQ(Hex(p.head), Hex(Bytes{'\x7E', 0, 0, 0x02, '\xC2', static_cast<char>(i % 16), 0, 0})) << i;
  }
  EXPECT_NE(u.trace.find("ERROR: get_pkt(): message too long"), std::string::npos) << u.trace;
  // Nothing for the 65th: the next answer is the one for a new transfer.
  Send(Pkt(0, 0x30, 0xC0, 0x00, Be32(kUpDataQuery)));
  const RxPkt next = ReadPkt(s);
  // The low 3 is the new sender's channel. The high 0 is the receiver's, which means that the
  // channel of the overlong transfer is free again.
  EXPECT_EQ(Hex(next.head), Hex(Bytes("\x7E\x00\x00\x03\xC1\x00\x00\x00", 8)));
}

TEST_F(UppdTest, ServerRoleChallengesAndRefusesDataBeforeAuthentication) {
  TestUppd server;
  // Port 0 lets the system pick a free port, which LocalPort() then reports.
  ASSERT_EQ(server.Start("*", 0, "meter", "pw"), 1);
  const int c = lb::Connect(server.LocalPort());
  ASSERT_GE(c, 0);
  Pump({&server}, [&] { return server.GetState() == kUpConnected; });
  const RxPkt challenge = ReadPkt(c);
  EXPECT_EQ(Hex(challenge.head), Hex(Bytes("\x7E\x00\x00\x00\xC0\x00\x00\x20", 8)));
  EXPECT_TRUE(challenge.signedOk);
  ASSERT_EQ(challenge.data.size(), 32u);
  EXPECT_EQ(challenge.data.substr(0, 4), Be32(kUpSrvInfo));
  // The word at offset 12 is 16, the number of bytes that remain in the 32-byte message after
  // these four words.
  EXPECT_EQ(challenge.data.substr(12, 4), Be32(16));

  // This packet is well formed and signed with the right key, so the missing authentication is the
  // reason left for refusing it.
  const Bytes data = Be32(kUpStdData) + StdData(1, 2, 3, 3, ThreePartitions());
  const Bytes pkt = Pkt(0, 0x00, 0xC0, 0x00, data);
  lb::Send(c, pkt);
  ASSERT_TRUE(Pump({&server}, [&] { return server.Received() >= pkt.size(); }));
  server.Process();
  EXPECT_TRUE(server.got.empty());
  EXPECT_NE(server.trace.find("before autentification"), std::string::npos) << server.trace;
  close(c);
}

// ---- a client and a server on loopback ----

struct Pair {
  TestUppd server, client;
  bool Link(const char* serverUser, const char* serverPw, const char* user, const char* pw) {
    // The server has to start first, because the client needs the port that the system gave it.
    if (server.Start("*", 0, serverUser, serverPw) != 1) return false;
    if (client.Start("127.0.0.1", server.LocalPort(), user, pw) != 1) return false;
    // A refusal also ends the wait, since the client's state is then negative. True therefore
    // means that the outcome is settled, not that the link is up, and callers have to check the
    // state.
    return Pump({&client, &server}, [&] {
      return (client.GetState() == kUpLinked && server.GetState() == kUpLinked) || client.GetState() < 0;
    });
  }
};

TEST_F(UppdTest, AuthenticationAcceptsTheRightPasswordOnly) {
  // The client sees the same stat=0xFF for a wrong password and for an unknown user. The server's
  // trace is where the two differ.
  struct Case {
    const char *serverPw, *user, *pw;
    int state;
    const char *clientSays, *serverSays;
  } cases[] = {
      {"s3cret", "meter", "s3cret", kUpLinked, "---- CLIENT: LINKED", "---- SERVER: LINKED"},
      {"s3cret", "meter", "wrong", kUpRefused, "stat=0xFF", "bad hmac_md5 (probably, bad password)"},
      {"s3cret", "nobody", "s3cret", kUpRefused, "stat=0xFF", "User nobody not exist"},
      {"", "meter", "", kUpRefused, "stat=0xFF", "User meter not exist"},  // no empty passwords
  };
  for (const Case& c : cases) {
    Pair p;
    ASSERT_TRUE(p.Link("meter", c.serverPw, c.user, c.pw)) << c.user << "/" << c.pw;
    EXPECT_EQ(p.client.GetState(), c.state) << c.pw;
    EXPECT_NE(p.client.trace.find(c.clientSays), std::string::npos) << p.client.trace;
    EXPECT_NE(p.server.trace.find(c.serverSays), std::string::npos) << p.server.trace;
    if (c.state == kUpLinked) continue;
    EXPECT_NE(p.server.GetState(), kUpLinked);
    // The key changes with a successful link, so a refused client must still hold the one it
    // started with.
    EXPECT_EQ(U8s(p.client.ActiveKey(), 16), U8s(kKey, 16));
  }
}

TEST_F(UppdTest, KeySwitchesAtLinkAndStandardDataArrives) {
  Pair p;
  ASSERT_TRUE(p.Link("meter", "s3cret", "meter", "s3cret"));
  ASSERT_EQ(p.client.GetState(), kUpLinked);
  // Both ends must arrive at the same new key, and it must differ from the one used before
  // authentication.
  EXPECT_EQ(U8s(p.client.ActiveKey(), 16), U8s(p.server.ActiveKey(), 16));
  EXPECT_NE(U8s(p.client.ActiveKey(), 16), U8s(kKey, 16));

  // Two messages right behind the link, the second in two fragments.
  std::vector<int> results;
  const Bytes parts = ThreePartitions();
  p.client.qMsgOut.Add(Message(Be32(kUpStdData) + StdData(p.client.DataId(), 2, 3, 3, parts), &results));
  // 4 + 24 + 156 + 1100 bytes make 1284, hence two fragments. The count still says three
  // partitions, so the parser must ignore the zeros that follow them. The two DataId() calls give
  // 1 and 2.
  p.client.qMsgOut.Add(Message(Be32(kUpStdData) + StdData(p.client.DataId(), 2, 4, 3, parts + Bytes(1100, 0)), &results));
  ASSERT_TRUE(Pump({&p.client, &p.server}, [&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector<int>{0, 0}));
  ASSERT_EQ(p.server.got.size(), 2u);
  EXPECT_EQ(p.server.got[0].dataId, 1u);
  EXPECT_EQ(p.server.got[1].dataId, 2u);
  EXPECT_EQ(p.server.got[1].objId, 4u);
  for (const stddata& sd : p.server.got) ExpectThreePartitions(sd);
  // A packet signed with the old key after the switch, or with the new one before it, would leave
  // this text in the trace.
  EXPECT_EQ(p.server.trace.find("MD5 error"), std::string::npos) << p.server.trace;
}

TEST_F(UppdTest, WatchdogEndsASilentOrNeverStartedLink) {
  // Listening without a caller: 120 s.
  TestUppd lone;
  ASSERT_EQ(lone.Start("*", 0, "meter", "pw"), 1);
  // The clock counts milliseconds. Stopping one second short and then adding it shows that the
  // limit acts at 120 s and not earlier.
  clock_.Advance(119000);
  lone.Process();
  EXPECT_EQ(lone.GetState(), kUpStarting);
  clock_.Advance(1000);
  lone.Process();
  EXPECT_EQ(lone.GetState(), kUpError);

  // Linked and then silent: 60 s.
  Pair p;
  ASSERT_TRUE(p.Link("meter", "pw", "meter", "pw"));
  ASSERT_EQ(p.client.GetState(), kUpLinked);
  // The server is not run during these steps, so nothing arrives that could restart the client's
  // 60 s.
  clock_.Advance(59000);
  p.client.Process();
  EXPECT_EQ(p.client.GetState(), kUpLinked);
  clock_.Advance(1000);
  p.client.Process();
  EXPECT_EQ(p.client.GetState(), kUpError);
  EXPECT_TRUE(p.client.Status() & kVsDisconnectAsked);
  // The server sees the link go.
  EXPECT_TRUE(Pump({&p.server}, [&] { return p.server.GetState() == kUpDisconnected; }));
}

TEST(UppdStart, ProxyAndHostTextsAreChecked) {
  // The expected form is a type, a slash, a host, a colon and a port. The cases have an unknown
  // type, a missing slash and a missing port.
  struct Case {
    const char* proxy;
    const char* error;
  } cases[] = {
      {"SOCKS5/127.0.0.1:1080", "unsupported proxy type"},
      {"SOCKS4 127.0.0.1:1080", "syntax error"},
      {"HTTPCONNECT/127.0.0.1", "syntax error"},
  };
  for (const Case& c : cases) {
    TestUppd u;
    // A bad proxy text makes Start itself fail, and it leaves both the error text and the kUpError
    // state behind.
    EXPECT_LT(u.Start("server", 5000, "meter", "pw", c.proxy), 0) << c.proxy;
    char text[Vconn::kErrorText];
    u.Verror(text);
    EXPECT_STREQ(text, c.error);
    EXPECT_EQ(u.GetState(), kUpError);
  }
}

}  // namespace
