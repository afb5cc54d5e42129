// uppd: framed, signed and fragmented exchange with a UPPD data server.
#include "links/uppd.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Clock.h"
#include "base/Log.h"
#include "base/MD5.h"
#include "MachineSecret.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "SettingsStore.h"

namespace {

constexpr const char* kKeyName = "UppdKey";
// The system's pre-authentication key, the same in every client and server
// unless the installation sets its own.
constexpr const char* kDefaultKeyHex = "5465736d6f72612d555050442d6b6579";
// Process() counts this from startTick_ while the state is still kUpStarting. Once past that
// state, it counts kSilenceWait from lastRecv_ instead, which Feed() renews with every batch of
// bytes.
constexpr uint32_t kStartWait = 120000;
constexpr uint32_t kSilenceWait = 60000;
// A packet is this 8-byte header, the payload and a 16-byte digest, so an empty acknowledgement
// takes 24 bytes on the wire.
constexpr int kHeader = 8;
constexpr int kDigest = 16;

// getrandom() may return fewer bytes than asked or be interrupted by a signal, so the loop
// continues from where it stopped. On false the buffer may be partly filled and must not be used.
bool RandomBytes(void* out, size_t len) {
  auto* p = static_cast<uint8_t*>(out);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Assembled byte by byte, so neither host byte order nor alignment matters. OnSrvResp() relies on
// this when it reads a length at offset 1.
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Digests compared without an early exit.
bool SameDigest(const uint8_t* a, const uint8_t* b) {
  // Differences from all 16 bytes are gathered before the test, so the time taken does not tell
  // where the first mismatch lies.
  uint8_t diff = 0;
  for (int i = 0; i < kDigest; ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// HMAC-MD5 of a counter as 8 big-endian bytes.
void CounterDigest(uint64_t counter, const uint8_t* key, uint8_t out[kDigest]) {
  uint8_t b[8];
  PutBe64(b, counter);
  hmac_md5(b, 8, key, kUppdKeyLen, out);
}

// Accepts exactly two digits per key byte in either case: "7F" gives 7, then 7 << 4 | 15 = 127. A
// bad digit late in the text returns false with the earlier bytes of out already written, so out
// counts only on true.
bool ParseHexKey(const std::string& text, uint8_t out[kUppdKeyLen]) {
  if (text.size() != 2 * kUppdKeyLen) return false;
  for (int i = 0; i < kUppdKeyLen; ++i) {
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      v = v << 4 | static_cast<unsigned>(d);
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// Reads standard data with every count checked against what is left.
class Reader {
 public:
  Reader(const uint8_t* p, uint32_t n) : p_(p), n_(n) {}
  // The subtraction can't wrap as long as pos_ stays within n_. Every method that moves pos_ must
  // keep that true.
  bool Has(uint64_t bytes) const { return bytes <= n_ - pos_; }
  bool U32(uint32_t* v) {
    if (!Has(4)) return false;
    *v = Be32(p_ + pos_);
    pos_ += 4;
    return true;
  }
  // Unchecked: the caller must have called Has() for the same amount first.
  void Skip(uint32_t n) { pos_ += n; }
  const uint8_t* Here() const { return p_ + pos_; }
  // Up to the next multiple of 4 (the end of the data at most).
  void Align() { pos_ = std::min(n_, (pos_ + 3) & ~3u); }
  bool Ids(uint32_t c, std::vector<uint32_t>* ids) {
    if (!Has(uint64_t{c} * 4)) return false;
    ids->resize(c);
    // The result of U32() can be ignored, because room for all c words was checked above.
    for (uint32_t i = 0; i < c; ++i) U32(&(*ids)[i]);
    return true;
  }
  bool Bytes(uint64_t n, std::vector<uint8_t>* out) {
    if (!Has(n)) return false;
    out->assign(p_ + pos_, p_ + pos_ + n);
    pos_ += static_cast<uint32_t>(n);
    return true;
  }
  bool Doubles(uint64_t n, std::vector<double>* out) {
    if (!Has(n * 8)) return false;
    out->resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      // Doubles travel as their 64-bit pattern, high byte first, and memcpy turns the bits back
      // into a value without breaking aliasing rules.
      const uint64_t bits = Be64(p_ + pos_);
      std::memcpy(&(*out)[i], &bits, 8);
      pos_ += 8;
    }
    return true;
  }

 private:
  const uint8_t* p_;
  uint32_t n_;
  uint32_t pos_ = 0;
};

const char* PartName(uint32_t type) {
  switch (type) {
    case kDtypeLP: return "DTYPE_LP";
    case kDtypeEnergy: return "DTYPE_ENERGY";
    case kDtypeMettVal: return "DTYPE_METTVAL";
    default: return "?";
  }
}

}  // namespace

// ---- buffers ----

_data* DatAlloc(int capacity) { return DatAllocFnk(capacity, nullptr, nullptr); }

// The header and its buffer are one zeroed block, so a single free() releases both. The extra
// kDigest bytes lie beyond size and the Add functions do not use them. Capacity 0 means 4096, and
// a negative one gives null.
_data* DatAllocFnk(int capacity, DatCallback callback, void* arg) {
  if (capacity == 0) capacity = 4096;
  if (capacity < 0) return nullptr;
  auto* d = static_cast<_data*>(std::calloc(1, sizeof(_data) + static_cast<size_t>(capacity) + kDigest));
  if (!d) return nullptr;
  d->size = capacity;
  d->callback = callback;
  d->arg = arg;
  return d;
}

// The block may move, so other pointers to the old one are dead after success. On failure *d is
// untouched and still owned by the caller.
int DatRealloc(_data** d, int capacity) {
  if (!d || !*d || capacity <= 0) return 0;
  auto* n = static_cast<_data*>(std::realloc(*d, sizeof(_data) + static_cast<size_t>(capacity) + kDigest));
  if (!n) return 0;
  // Clearing starts at the old end and also covers the spare digest bytes at the new one, so grown
  // space reads as zero just as after DatAlloc().
  if (capacity > n->size) std::memset(n->buf() + n->size, 0, static_cast<size_t>(capacity - n->size) + kDigest);
  n->size = capacity;
  n->len = std::min(n->len, capacity);
  *d = n;
  return 1;
}

// The result is stored before the callback runs, because that is how the callback learns the
// outcome: RespSent() reads it there. The callback must not free the buffer, which is released
// right after it.
void DatFree(_data* d, int result) {
  if (!d) return;
  d->result = result;
  if (d->callback) d->callback(d);
  std::free(d);
}

int AddChar(_data* d, uint8_t v) {
  if (!d || d->len + 1 > d->size) return 0;
  d->buf()[d->len++] = v;
  return 1;
}

// Stores the value in host byte order, unlike AddDW2(), which writes the big-endian form that the
// messages here use.
int AddDW(_data* d, uint32_t v) {
  if (!d || d->len + 4 > d->size) return 0;
  std::memcpy(d->buf() + d->len, &v, 4);
  d->len += 4;
  return 1;
}

// Returns the offset of the word so that RplDW2() can fill it in later. Offset 0 is a valid
// result, so failure is -1 and not 0 as in the other Add functions.
int AddDW2(_data* d, uint32_t v) {
  if (!d || d->len + 4 > d->size) return -1;
  const int at = d->len;
  PutBe32(d->buf() + at, v);
  d->len += 4;
  return at;
}

int RplDW2(_data* d, uint32_t offset, uint32_t v) {
  // The offset is compared with len first, so the unsigned subtraction after it can't wrap. Only a
  // word that lies wholly within the data already added can be replaced.
  if (!d || offset > static_cast<uint32_t>(d->len) || d->len - offset < 4) return 0;
  PutBe32(d->buf() + offset, v);
  return 1;
}

int AddDbl(_data* d, double v) {
  if (!d || d->len + 8 > d->size) return 0;
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutBe64(d->buf() + d->len, bits);
  d->len += 8;
  return 1;
}

int AddAdj(_data* d) {
  if (!d) return 0;
  // The outer mask turns a pad of 4 into 0. A length of 25 gives (4 - 1) & 3 = 3 and ends at 28,
  // while a length of 28 gives 0 and stays.
  const int pad = (4 - (d->len & 3)) & 3;
  if (d->len + pad > d->size) return 0;
  std::memset(d->buf() + d->len, 0, static_cast<size_t>(pad));
  d->len += pad;
  return 1;
}

que::~que() {
  while (_data* d = Get()) DatFree(d, -1);
}

// Keeps the list ordered by cls, lowest first, and first-in first-out within one class. With
// classes 1, 2, 2, 5 queued, another 2 goes in just before the 5. The queue owns the buffer until
// Get() hands it out.
void que::Add(_data* d) {
  if (!d) return;
  std::lock_guard<std::mutex> lock(mu_);
  d->next = nullptr;
  if (!head_ || head_->cls > d->cls) {
    d->next = head_;
    head_ = d;
    if (!tail_) tail_ = d;
  } else if (tail_->cls <= d->cls) {
    tail_->next = d;
    tail_ = d;
  } else {
    // Here the head's class is not above the new one and the tail's is, so the walk stops before
    // the tail and tail_ needs no change.
    _data* p = head_;
    while (p->next && p->next->cls <= d->cls) p = p->next;
    d->next = p->next;
    p->next = d;
  }
  ++count_;
}

_data* que::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  _data* d = head_;
  if (!d) return nullptr;
  head_ = d->next;
  if (!head_) tail_ = nullptr;
  d->next = nullptr;
  --count_;
  return d;
}

int que::Count() {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

// ---- standard data ----

bool ParseStdData(const uint8_t* p, uint32_t n, stddata* out) {
  *out = stddata{};
  // Padding is counted from the start of p. The six leading words take 24 bytes, so the first part
  // begins on a multiple of 4. The first two words are read only to step over them.
  Reader r(p, n);
  uint32_t skip;
  if (!r.U32(&skip) || !r.U32(&skip) || !r.U32(&out->dataId) || !r.U32(&out->groupId) || !r.U32(&out->objId) ||
      !r.U32(&out->partCnt)) {
    out->error = "ERROR: STANDARD DATA TOO SHORT!";
    return false;
  }
  for (uint32_t i = 0; i < out->partCnt; ++i) {
    // A part is added to the list only after it has been read whole. After an error the parts
    // before it remain in out->parts, so partCnt may be larger than the list.
    stdpart part;
    if (!r.U32(&part.type)) {
      out->error = "ERROR: STANDARD DATA TRUNCATED!";
      return false;
    }
    bool ok = true;
    switch (part.type) {
      case kDtypeLP: {
        // For 2 channels and 3 intervals: type and four words take 20 bytes, ids 8, six doubles 48
        // and six quality bytes 6. That makes 82, and the Align() after the switch moves on to 84.
        ok = r.U32(&part.channels) && r.U32(&part.count) && r.U32(&part.time) && r.U32(&part.fraction) &&
             r.Ids(part.channels, &part.ids);
        const uint64_t cells = uint64_t{part.channels} * part.count;
        ok = ok && r.Doubles(cells, &part.values) && r.Bytes(cells, &part.qualities);
        break;
      }
      case kDtypeEnergy:
      case kDtypeMettVal: {
        // Same idea as the LP layout, but METTVAL has no fraction word, and one byte per zone
        // follows the channel ids. These bytes are padded to a multiple of 4 before the doubles: 5
        // zones take 8 bytes.
        ok = r.U32(&part.channels) && r.U32(&part.count) && r.U32(&part.time) &&
             (part.type == kDtypeMettVal || r.U32(&part.fraction)) && r.Ids(part.channels, &part.ids) &&
             r.Bytes(part.count, &part.zones);
        r.Align();
        const uint64_t cells = uint64_t{part.channels} * part.count;
        ok = ok && r.Doubles(cells, &part.values) && r.Bytes(cells, &part.qualities);
        break;
      }
      default: {
        char text[64];
        // The length of an unknown part can't be worked out, so there is no way to step over it
        // and parsing ends here.
        std::snprintf(text, sizeof text, "ERROR: STRUCTURE TYPE %u NOT SUPPORTED!", part.type);
        out->error = text;
        return false;
      }
    }
    if (!ok) {
      out->error = "ERROR: STANDARD DATA TRUNCATED!";
      return false;
    }
    r.Align();
    out->parts.push_back(std::move(part));
  }
  return true;
}

// ---- the pre-authentication key ----

bool UppdReadKey(ts::SettingsStore& store, const std::string& keyPath, uint8_t out[kUppdKeyLen], std::string* error,
                 bool* isDefault) {
  // Reads the key inside one store update, so a plain value can be replaced by its sealed form in
  // the same step. A missing value leaves the default in text and is reported through isDefault.
  const std::string keyFile = store.KeyPath();
  std::string text = kDefaultKeyHex, err;
  bool absent = false;
  const int rc = store.Update(
      [&](ts::RegNode& root, bool& changed) {
        ts::RegNode* k = root.Find(keyPath);
        const ts::RegValue* v = k ? k->Value(kKeyName) : nullptr;
        if (!v) {
          absent = true;
          return ts::kRegOk;
        }
        // Sealed values are recognised by their content before the type is looked at, because they
        // are stored as binary and the string type check below would refuse them.
        if (ts::IsProtectedSecret(v->data))
          return ts::UnprotectSecret(keyFile, kKeyName, v->data, &text, &err) ? ts::kRegOk : ts::kRegCantRead;
        if (v->type != ts::kRegSz && v->type != ts::kRegExpandSz) {
          err = "wrong value type";
          return ts::kRegCantRead;
        }
        text.assign(v->data.c_str());
        uint8_t check[kUppdKeyLen];
        if (!ParseHexKey(text, check)) return ts::kRegOk;  // refused below, left as it is
        // A plain value: sealed from now on.
        std::string blob;
        // If sealing fails, the plain value stays in the store and is still used for this run.
        if (ts::ProtectSecret(keyFile, kKeyName, text, &blob, &err)) {
          k->Set(kKeyName, ts::kRegBinary, blob);
          changed = true;
        }
        return ts::kRegOk;
      },
      &err);
  if (rc != ts::kRegOk) {
    if (error) *error = std::string("can't read setting '") + kKeyName + "': " + err;
    return false;
  }
  if (!ParseHexKey(text, out)) {
    if (error) *error = std::string("setting '") + kKeyName + "' must hold 32 hex digits";
    return false;
  }
  if (isDefault) *isDefault = absent;
  return true;
}

bool UppdReadKey(uint8_t out[kUppdKeyLen], std::string* error, bool* isDefault) {
  const RgKey key = RgSettingsKey();
  return UppdReadKey(*key.store, key.path, out, error, isDefault);
}

// ---- send channel ----

void uap_vschan_t::Reset(int result) {
  // The message is detached and the channel cleared before DatFree(), because that call may run
  // the message's callback. The callback then finds the channel already free and no pointer to the
  // dying buffer.
  _data* m = bf;
  bf = nullptr;
  state = 0;
  seq = 0;
  peer = 0;
  current = 0;
  count = 0;
  if (m) DatFree(m, result);
}

// On 1 the channel owns the message until Reset() frees it. On 0 the message still belongs to the
// caller, which must free it. Only the first fragment goes out here; each later one waits for an
// RR in get_pkt().
int uap_vschan_t::put_data(_data* msg) {
  Reset(0);
  if (!msg || msg->len > kUppdMaxMessage) return 0;
  // Rounds up, with at least one fragment, so that an empty message is still sent as a single
  // packet that is both first and last. One byte more than kUppdFragment makes two fragments, the
  // second 1 byte long.
  count = std::max(1, (msg->len + kUppdFragment - 1) / kUppdFragment);
  for (int i = 0; i < count; ++i) frags[i] = Frag{i, i * kUppdFragment, std::min(kUppdFragment, msg->len - i * kUppdFragment)};
  bf = msg;
  current = 0;
  seq = 0;
  tick = ts::TickCount();
  status = "first";
  state = 1;
  // The peer's channel number is not known yet, so this packet carries 0 there. The receiver picks
  // a channel, and its answer tells which.
  const uint8_t kind = kUpInfo | kUpFirst | (count == 1 ? kUpLast : 0);
  owner->put_pkt(static_cast<uint8_t>(msg->cls), static_cast<uint8_t>(number), 0, kind, static_cast<uint8_t>(seq << 4),
                 msg->buf(), frags[0].length);
  return 1;
}

int uap_vschan_t::get_pkt(_data* pkt) {
  const uint8_t* b = pkt->buf();
  const int from = b[3] >> 4;
  const char* err = nullptr;
  if (!bf) err = "Bf==NULL";
  else if (state == 0) err = "State==VSDEF";
  else if (state != 1 && peer != from) err = "VDest!=from";
  if (!err) {
    if (state == 1) peer = from;
    tick = ts::TickCount();
    switch (b[4] & 7) {
      case kUpDisc:
        // Delivered only when the last fragment went out.
        Reset(current == count - 1 ? 0 : -1);
        return 1;
      case kUpBusy:
        state = 2;
        status = "busy";
        return 1;
      case kUpRR: {
        // The answer names the fragment it confirms by its number modulo 16. If that is the
        // current one, the next goes out. Otherwise the number is placed in the current group of
        // 16: with fragment 17 sent (seq 1) and an answer of 0, next becomes 16 and then 17, so
        // fragment 17 is sent again.
        const int nr = b[5] & 15;
        int next = current;
        if (nr != seq) next = (current & ~15) | nr;
        ++next;
        // An RR for the last fragment gives next == count and ends up here, since only a DISC can
        // finish a message.
        if (next <= 0 || next >= count) {
          err = "bad NR";
          break;
        }
        current = next;
        seq = current % 16;
        const Frag& f = frags[current];
        const uint8_t kind = kUpInfo | (current == count - 1 ? kUpLast : 0);
        status = "transfer";
        state = 3;
        owner->put_pkt(static_cast<uint8_t>(bf->cls), static_cast<uint8_t>(number),
                       static_cast<uint8_t>(peer), kind, static_cast<uint8_t>(seq << 4), bf->buf() + f.offset, f.length);
        return 1;
      }
      default:
        err = "bad type";
        break;
    }
  }
  owner->print("ERROR: get_pkt(): %s\n", err);
  return 0;
}

// ---- receive channel ----

void uap_vrchan_t::Reset() {
  // Discards an unfinished message. A finished one has already been passed to qMsgIn_ and bf set
  // to null, so it is not freed here.
  if (bf) DatFree(bf, -1);
  bf = nullptr;
  len = 0;
  state = 0;
  expected = 0;
  peer = 0;
}

int uap_vrchan_t::get_pkt(_data* pkt) {
  const uint8_t* b = pkt->buf();
  // The high half of byte 3 is the sender's own channel. The high half of byte 5 is the number of
  // this fragment, and the low half is left for acknowledgements.
  const int from = b[3] >> 4;
  const int ns = b[5] >> 4;
  const int n = b[6] << 8 | b[7];
  const char* err = nullptr;
  if ((b[4] & 7) != kUpInfo) {
    err = "Bad type";
  } else {
    // A first fragment starts the channel afresh and ties it to the sender's channel. Later
    // fragments must come from that channel and in exact order, or they are dropped without an
    // answer.
    if (b[4] & kUpFirst) {
      Reset();
      expected = 0;
      peer = from;
      state = 1;
    }
    if (state != 1) err = "Bad state";
    else if (from != peer) err = "Bad vchan";
    else if (ns != expected) err = "Bad NR";
    else if (len + n > kUppdMaxMessage) {
      Reset();
      err = "message too long";
    }
  }
  if (!err && (!bf || len + n > bf->size)) {
    // Doubling keeps the number of reallocations low. A full 4096-byte buffer at len 4000 that
    // gets 500 more bytes asks for max(4500, 8192) = 8192, unless kUppdMaxMessage is lower.
    const int want = std::min(kUppdMaxMessage, std::max(len + n, bf ? bf->size * 2 : 4096));
    // A failed DatRealloc() leaves the old buffer in bf, and the Reset() below then frees it.
    if (bf ? !DatRealloc(&bf, want) : !(bf = DatAlloc(want))) {
      Reset();
      err = "malloc() error";
    }
  }
  if (err) {
    owner->print("ERROR: get_pkt(): %s\n", err);
    return 0;
  }
  std::memcpy(bf->buf() + len, b + kHeader, static_cast<size_t>(n));
  len += n;
  bf->len = len;
  tick = ts::TickCount();
  const bool last = b[4] & kUpLast;
  // The acknowledgement is signed at once, before the message is handled. The client's answer to
  // the final login message therefore still carries the old key, which the server needs in order
  // to verify it. DISC closes the exchange after the last fragment, and RR asks for the next.
  owner->put_pkt(static_cast<uint8_t>(pkt->cls), static_cast<uint8_t>(number), static_cast<uint8_t>(peer),
                 static_cast<uint8_t>(0xC0 | (last ? kUpDisc : kUpRR)), static_cast<uint8_t>(ns & 15), nullptr, 0);
  // Numbers wrap with the 4-bit field: 15 is followed by 0, matching current % 16 on the sending
  // side.
  expected = (expected + 1) % 16;
  if (last) {
    bf->cls = pkt->cls;
    // Ownership passes to the queue, so bf is cleared straight after and the channel becomes free
    // for another message.
    owner->qMsgIn_.Add(bf);
    bf = nullptr;
    len = 0;
    state = 0;
  }
  return 1;
}

// ---- uppd ----

uppd::uppd() {
  // The channels keep a pointer back to this object, so it must stay at the same address for as
  // long as they are in use.
  for (int i = 0; i < kUppdChannels; ++i) {
    schan_[i].owner = this;
    schan_[i].number = i;
    rchan_[i].owner = this;
    rchan_[i].number = i;
  }
}

uppd::~uppd() {
  // What did not reach the peer is finished as refused.
  for (auto& c : schan_) c.Reset(-1);
  // An unfinished incoming message is of no use to anyone and is dropped.
  for (auto& c : rchan_) c.Reset();
  while (_data* d = qAuthOut_.Get()) DatFree(d, -1);
  while (_data* d = qMsgIn_.Get()) DatFree(d, -1);
  while (_data* d = qPktIn_.Get()) DatFree(d, -1);
  while (_data* d = qPktOut_.Get()) DatFree(d, -1);
}

void uppd::print(const char* format, ...) {
  char text[8192];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // One log line per line of the trace.
  char* save = nullptr;
  // strtok_r() skips empty pieces, so blank lines in the trace do not reach the log. It writes
  // into the local copy only. Text beyond the 8192-byte buffer is cut off.
  for (char* line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) Log0(line);
}

int uppd::CheckUser(const char* user, char* out) {
  // With no password set, every user is refused, so a server started without one accepts nobody.
  if (!user || !password_[0] || std::strcmp(user, user_) != 0) return 0;
  std::snprintf(out, 256, "%s", password_);
  return 1;
}

int uppd::ParserStdData(stddata* sd) {
  print("==== StdData parser =====\n");
  print("data_id=%d group_id=%d obj_id=%d part_cnt=%d\n", static_cast<int>(sd->dataId), static_cast<int>(sd->groupId),
        static_cast<int>(sd->objId), static_cast<int>(sd->partCnt));
  int index = 0;
  for (const stdpart& p : sd->parts) {
    print("*** Partition %d  %s channels=%u %s=%u time=%u fraction=%u\n", index++, PartName(p.type), p.channels,
          p.type == kDtypeLP ? "intervals" : "zones", p.count, p.time, p.fraction);
    for (uint32_t c = 0; c < p.channels; ++c) {
      std::string line = "  channel " + std::to_string(p.ids[c]) + ":";
      // Stops well short of the 8192 bytes print() can hold: a line of 7999 plus one value of at
      // most 47 characters is 8046.
      for (uint32_t k = 0; k < p.count && line.size() < 8000; ++k) {
        char v[48];
        // Values are stored channel by channel. With 48 intervals, value 3 of the second channel
        // is at 1 * 48 + 3 = 51.
        const size_t at = size_t{c} * p.count + k;
        std::snprintf(v, sizeof v, " %g/%02X", p.values[at], p.qualities[at]);
        line += v;
      }
      print("%s\n", line.c_str());
    }
  }
  if (!sd->error.empty()) print("%s\n", sd->error.c_str());
  return 0;
}

// Call this before Start() to use a key other than the stored one: with keySet_ set, Start() does
// not read the store.
void uppd::SetPreAuthKey(const uint8_t key[kUppdKeyLen]) {
  std::memcpy(key_, key, kUppdKeyLen);
  keySet_ = true;
}

int uppd::Start(const char* host, int port, const char* user, const char* password) {
  if (!host || !*host || port < 0 || port > 65535) {
    ustate_ = kUpError;
    return SetError(0, -10010, "syntax error");
  }
  if (!keySet_) {
    std::string err;
    bool isDefault = false;
    if (!UppdReadKey(key_, &err, &isDefault)) {
      ustate_ = kUpError;
      return SetError(0, -10010, "%s", err.c_str());
    }
    keySet_ = true;
    // Any peer that knows the system's default key can sign as this one: said once.
    static std::atomic<bool> told{false};
    // exchange() runs only when the default key is in use, so the warning appears once per
    // process, however many links are started.
    if (isDefault && !told.exchange(true))
      FormatLog(7, "@1UPPD: the pre-authentication key is the system's default; set the store value '%s' "
                   "(32 hex digits) on every client and server",
                kKeyName);
  }
  std::snprintf(user_, sizeof user_, "%s", user ? user : "");
  std::snprintf(password_, sizeof password_, "%s", password ? password : "");
  // A host of "*" makes this side the server, which sends the challenge. Any other host makes it
  // the client, which waits for one.
  server_ = std::strcmp(host, "*") == 0;
  // With a proxy, the other Start() has already filled in the target, and the link below opens to
  // the proxy instead. The target is then named during the proxy handshake in OnCONNECT().
  if (proxyType_ < 0) {
    std::snprintf(target_, sizeof target_, "%s", host);
    targetPort_ = port;
  }
  char link[320];
  if (proxyType_ < 0) std::snprintf(link, sizeof link, "TCP:%d/SOCKET:%s", port, target_);
  else std::snprintf(link, sizeof link, "TCP:%d/SOCKET:%s", proxyPort_, proxyHost_);
  ustate_ = kUpStarting;
  startTick_ = lastRecv_ = ts::TickCount();
  const int rc = _Vopen(link);
  if (rc < 0) ustate_ = kUpError;
  return rc;
}

int uppd::Start(const char* host, int port, const char* user, const char* password, const char* proxy) {
  // The form is type/host:port. "socks4/gate:1080" gives type SOCKS4, host "gate" and port 1080.
  // The last colon is taken as the separator, and an empty host is refused.
  const char* slash = proxy ? std::strchr(proxy, '/') : nullptr;
  const char* colon = slash ? std::strrchr(slash, ':') : nullptr;
  if (!slash || !colon || colon == slash + 1 || !host) {
    ustate_ = kUpError;
    return SetError(0, -10010, "syntax error");
  }
  std::string type(proxy, slash);
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (type == "SOCKS4") proxyType_ = 0;
  else if (type == "HTTPCONNECT") proxyType_ = 1;
  else {
    ustate_ = kUpError;
    return SetError(0, -10010, "unsupported proxy type");
  }
  const size_t hostLen = std::min<size_t>(static_cast<size_t>(colon - slash - 1), sizeof proxyHost_ - 1);
  std::memcpy(proxyHost_, slash + 1, hostLen);
  proxyHost_[hostLen] = 0;
  proxyPort_ = std::atoi(colon + 1);
  std::snprintf(target_, sizeof target_, "%s", host);
  targetPort_ = port;
  return Start(host, port, user, password);
}

int uppd::put_pkt(uint8_t cls, uint8_t own, uint8_t peer, uint8_t kind, uint8_t seq, const uint8_t* data, int n) {
  // Bounds the payload so that header, payload and digest together fit kUppdPacket, the same limit
  // Feed() applies on the receiving side.
  if (n < 0 || n > kUppdPacket - kHeader - kDigest || (n > 0 && !data)) return 0;
  _data* d = DatAlloc(n + kHeader + kDigest);
  if (!d) return 0;
  uint8_t* b = d->buf();
  uint8_t rnd = 0;
  RandomBytes(&rnd, 1);
  b[0] = 0x7E;
  b[1] = cls;
  b[2] = rnd;
  // The sender's channel goes in the high half and the receiver's in the low: own 2 and peer 5
  // give 0x25. The other side therefore finds its own channel with b[3] & 15 and the sender's with
  // b[3] >> 4.
  b[3] = static_cast<uint8_t>((own & 15) << 4 | (peer & 15));
  b[4] = kind;
  b[5] = seq;
  b[6] = static_cast<uint8_t>(n >> 8);
  b[7] = static_cast<uint8_t>(n);
  if (n > 0) std::memcpy(b + kHeader, data, static_cast<size_t>(n));
  // Signed when the packet is built, not when it is written, so packets already queued keep their
  // old signature if key_ changes afterwards. The digest covers the header as well as the payload.
  hmac_md5(b, kHeader + n, key_, kUppdKeyLen, b + kHeader + n);
  d->len = n + kHeader + kDigest;
  d->cls = cls;
  qPktOut_.Add(d);
  WriteNext();
  return 1;
}

// Sends one packet per call, lowest class first. put_pkt() calls it after each packet it queues,
// and OnCANWRITE() and Process() call it to move on anything still waiting.
void uppd::WriteNext() {
  _data* d = qPktOut_.Get();
  if (!d) return;
  const int w = Vwrite(d->buf(), d->len);
  DatFree(d, w > 0 ? 1 : w);
}

// Rebuilds packets from a byte stream that may be cut anywhere, so all progress is kept in members
// between calls. State 0 looks for 0x7E, state 1 collects the header, and state 2 collects the
// rest.
void uppd::Feed(const uint8_t* p, size_t n) {
  if (n > 0) lastRecv_ = ts::TickCount();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    switch (rxState_) {
      case 0:
        if (c == 0x7E) {
          rx_[0] = c;
          rxFill_ = 1;
          rxState_ = 1;
        }
        break;
      case 1:
        rx_[rxFill_++] = c;
        if (rxFill_ == kHeader) {
          // A length field of 01 00 means 256 payload bytes, so 256 + 8 + 16 = 280 bytes in all.
          // The limit is checked before any payload is stored, and a longer packet sends the
          // parser back to looking for 0x7E.
          rxWant_ = static_cast<uint32_t>(rx_[6] << 8 | rx_[7]) + kHeader + kDigest;
          if (rxWant_ > static_cast<uint32_t>(kUppdPacket)) {
            print("OnCANREAD: %s\n", "packet too long");
            rxState_ = 0;
          } else {
            rxState_ = 2;
          }
        }
        break;
      default: {
        rx_[rxFill_++] = c;
        if (static_cast<uint32_t>(rxFill_) < rxWant_) break;
        rxState_ = 0;
        // The digest is checked when the packet is handled, with the key in
        // force then: the key changes between two packets of one read.
        _data* d = DatAlloc(static_cast<int>(rxWant_));
        if (!d) {
          print("OnCANREAD: %s\n", "malloc() error");
          break;
        }
        std::memcpy(d->buf(), rx_, rxWant_);
        d->len = static_cast<int>(rxWant_);
        d->cls = rx_[1];
        qPktIn_.Add(d);
        break;
      }
    }
  }
}

void uppd::OnCANREAD() {
  uint8_t buf[4096];
  // A bounded amount per call, so a flooding peer can't hold the owner.
  for (int round = 0; round < 64; ++round) {
    const int waiting = RcPending(DataSocket());
    if (waiting <= 0) return;
    const int got = Vread(buf, std::min<int>(waiting, sizeof buf));
    if (got <= 0) return;
    Feed(buf, static_cast<size_t>(got));
  }
}

void uppd::OnCANWRITE() { WriteNext(); }

void uppd::OnERROR() {
  char text[kErrorText];
  Verror(text);
  print("---- ERROR: %s\n", text);
  ustate_ = kUpError;
}

void uppd::OnDISCONNECT() {
  Vclose();
  print("---- DISCONNECTED\n");
  ustate_ = kUpDisconnected;
}

void uppd::OnCONNECT() {
  char peer[32] = "";
  GetPeer(peer, nullptr, nullptr, nullptr);
  print("---- CONNECTED to %s\n", peer);
  lastRecv_ = ts::TickCount();
  // The proxy handshake must finish before the first packet, because until then the bytes go to
  // the proxy and not to the peer.
  if (proxyType_ == 0 && VSOCKS4(1, static_cast<uint16_t>(targetPort_), target_, "TESMORAUPPD") != 1) {
    ustate_ = kUpError;
    return;
  }
  if (proxyType_ == 1 && VHTTPCONNECT(static_cast<uint16_t>(targetPort_), target_) != 1) {
    ustate_ = kUpError;
    return;
  }
  ustate_ = kUpConnected;
  if (!server_) return;
  // The challenge: counter and 16 random bytes.
  _data* m = DatAlloc(32);
  if (!m || !RandomBytes(&ownCounter_, sizeof ownCounter_) || !RandomBytes(ownRandom_, 16)) {
    DatFree(m, -1);
    print("ERR: GEN_DTYPE_AUTHSRVINFO not enougt memory\n");
    return;
  }
  ownRandomLen_ = 16;
  // Type 4, counter 8, length 4 and random bytes 16 fill the 32-byte buffer exactly.
  AddDW2(m, kUpSrvInfo);
  AddDW2(m, static_cast<uint32_t>(ownCounter_ >> 32));
  AddDW2(m, static_cast<uint32_t>(ownCounter_));
  AddDW2(m, 16);
  std::memcpy(m->buf() + m->len, ownRandom_, 16);
  m->len += 16;
  challengeSent_ = true;
  // Queued only: Process() gives the message a free send channel later.
  QueueAuth(m);
}

void uppd::QueueAuth(_data* m) { qAuthOut_.Add(m); }

void uppd::SessionKey() {
  const char* user = user_;
  // Chosen by role, so both ends hash the same bytes in the same order: user, server random,
  // client random, password. The two strings include their terminating zero. Both random values
  // must be in place before the call.
  const uint8_t* srv = server_ ? ownRandom_ : peerRandom_;
  const int srvLen = server_ ? ownRandomLen_ : peerRandomLen_;
  const uint8_t* cli = server_ ? peerRandom_ : ownRandom_;
  const int cliLen = server_ ? peerRandomLen_ : ownRandomLen_;
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(user), static_cast<uint32_t>(std::strlen(user) + 1));
  MD5Update(&ctx, srv, static_cast<uint32_t>(srvLen));
  MD5Update(&ctx, cli, static_cast<uint32_t>(cliLen));
  MD5Update(&ctx, reinterpret_cast<const uint8_t*>(password_), static_cast<uint32_t>(std::strlen(password_) + 1));
  // The new key goes to pending_ while key_ goes on signing packets, because the login messages
  // themselves still travel under the pre-authentication key.
  MD5Final(pending_, &ctx);
}

void uppd::Trace(const char* dir, const _data* m) {
  const uint32_t type = m->len >= 4 ? Be32(m->buf()) : 0;
  switch (type) {
    case kUpSrvInfo: print("%s Server autentification query\n", dir); break;
    case kUpClntReq: print("%s Client autentification query\n", dir); break;
    case kUpSrvResp: print("%s Server autentification answer\n", dir); break;
    case kUpDataQuery: print("%s Standart data query\n", dir); break;
    case kUpStdData: print("%s Standart data (%dbytes)\n", dir, m->len); break;
    default: print("%s type %u (%dbytes)\n", dir, type, m->len); break;
  }
}

void uppd::OnSrvInfo(const uint8_t* p, uint32_t n, uint8_t) {
  // The n < 12 test comes first so that n - 12 can't wrap. The random part must fit both the
  // 256-byte limit and the data received.
  if (n < 12 || Be32(p + 8) > 256 || Be32(p + 8) > n - 12) {
    print("ERR: GEN_DTYPE_AUTHSRVINFO bad length\n");
    return;
  }
  peerCounter_ = Be64(p);
  peerRandomLen_ = static_cast<int>(Be32(p + 8));
  std::memcpy(peerRandom_, p + 12, static_cast<size_t>(peerRandomLen_));
  // The terms follow the message: type, user length, user, counter, random length, random, digest
  // length, digest and padding. A four-letter user takes 5 bytes with its zero, making 61 in all,
  // padded to 64.
  _data* m = DatAlloc(4 + 4 + 256 + 8 + 4 + 16 + 4 + 16 + 4);
  if (!m || !RandomBytes(&ownCounter_, sizeof ownCounter_) || !RandomBytes(ownRandom_, 16)) {
    DatFree(m, -1);
    print("ERR: GEN_DTYPE_AUTHSRVINFO not enougt memory\n");
    return;
  }
  ownRandomLen_ = 16;
  SessionKey();
  const uint32_t userLen = static_cast<uint32_t>(std::strlen(user_) + 1);
  AddDW2(m, kUpClntReq);
  AddDW2(m, userLen);
  std::memcpy(m->buf() + m->len, user_, userLen);
  m->len += static_cast<int>(userLen);
  AddDW2(m, static_cast<uint32_t>(ownCounter_ >> 32));
  AddDW2(m, static_cast<uint32_t>(ownCounter_));
  AddDW2(m, 16);
  std::memcpy(m->buf() + m->len, ownRandom_, 16);
  m->len += 16;
  AddDW2(m, 16);
  // Proves knowledge of the password without sending it: only a side that derived the same
  // pending_ can sign the server's counter plus one. The server makes the same digest from its own
  // counter in OnClntReq().
  CounterDigest(peerCounter_ + 1, pending_, m->buf() + m->len);
  m->len += 16;
  AddAdj(m);
  requestSent_ = true;
  QueueAuth(m);
}

// Runs from DatFree() when the send channel finishes with the accepting answer. Result 0 means the
// client confirmed the last fragment, and only then does the server change keys. Changing earlier
// would make it reject that confirmation, which is signed with the old key.
uint32_t uppd::RespSent(_data* d) {
  auto* u = static_cast<uppd*>(d->arg);
  if (d->result != 0) return 0;  // not delivered: the key stays
  std::memcpy(u->key_, u->pending_, kUppdKeyLen);
  u->ustate_ = kUpLinked;
  u->print("---- SERVER: LINKED\n");
  return 0;
}

void uppd::OnClntReq(const uint8_t* p, uint32_t n, uint8_t) {
  // One answer per challenge.
  challengeSent_ = false;
  // Refused until every check has passed. The reason goes to the log only, and the client gets the
  // same 0xFF whether the user, the password or the format was wrong.
  uint8_t status = 0xFF;
  char user[257] = "";
  Reader r(p, n);
  uint32_t userLen = 0, hi = 0, lo = 0, randLen = 0, hkLen = 0;
  bool ok = r.U32(&userLen) && userLen >= 1 && userLen <= 256 && r.Has(userLen);
  if (ok) {
    std::memcpy(user, r.Here(), userLen);
    // The name must end in a zero within its stated length, so that the string functions used on
    // it below stop inside the buffer.
    ok = user[userLen - 1] == 0;
    r.Skip(userLen);
  }
  ok = ok && r.U32(&hi) && r.U32(&lo) && r.U32(&randLen) && randLen <= 256 && r.Has(randLen);
  if (ok) {
    peerCounter_ = uint64_t{hi} << 32 | lo;
    peerRandomLen_ = static_cast<int>(randLen);
    std::memcpy(peerRandom_, r.Here(), randLen);
    r.Skip(randLen);
    ok = r.U32(&hkLen);
  }
  char password[256] = "";
  if (!ok) {
    print("ERR: GEN_DTYPE_AUTHCLNTREQ bad length\n");
  } else if (!CheckUser(user, password)) {
    print("ERR: User %s not exist\n", user);
  } else if (hkLen != 16 || !r.Has(16)) {
    print("ERR: GEN_DTYPE_AUTHCLNTREQ bad hk_len\n");
  } else {
    // SessionKey() reads the user and password from the members, so they are set before it is
    // called.
    std::snprintf(user_, sizeof user_, "%s", user);
    std::snprintf(password_, sizeof password_, "%s", password);
    SessionKey();
    uint8_t want[kDigest];
    CounterDigest(ownCounter_ + 1, pending_, want);
    if (!SameDigest(want, r.Here())) print("ERR: GEN_DTYPE_AUTHCLNTREQ bad hmac_md5 (probably, bad password)\n");
    else status = 0;
  }
  std::memset(password, 0, sizeof password);
  // A refusal takes 4 + 1 bytes, padded to 8. An acceptance takes 4 + 1 + 4 + 16 = 25, padded to
  // 28. Only the acceptance carries the callback that switches the key, so a refused login leaves
  // it alone.
  _data* m = status == 0 ? DatAllocFnk(28, &uppd::RespSent, this) : DatAlloc(8);
  if (!m) {
    print("ERR: GEN_DTYPE_AUTHCLNTREQ not enougt memory\n");
    return;
  }
  AddDW2(m, kUpSrvResp);
  AddChar(m, status);
  if (status == 0) {
    AddDW2(m, 16);
    CounterDigest(peerCounter_ + 1, pending_, m->buf() + m->len);
    m->len += 16;
  }
  AddAdj(m);
  QueueAuth(m);
}

void uppd::OnSrvResp(const uint8_t* p, uint32_t n) {
  // One answer per request: HandleMessage() turns away another SrvResp until OnSrvInfo() sends a
  // new request.
  requestSent_ = false;
  if (n < 1 || p[0] != 0) {
    print("ERR: GEN_DTYPE_AUTHSRVRESP stat=0x%02X, bad User/Password?\n", n < 1 ? 0xFF : p[0]);
    ustate_ = kUpRefused;
    return;
  }
  if (n < 1 + 4 + kDigest || Be32(p + 1) != 16) {
    print("ERR: GEN_DTYPE_AUTHSRVRESP bad hk_len\n");
    ustate_ = kUpRefused;
    return;
  }
  uint8_t want[kDigest];
  // The server proves itself in turn by signing this side's counter plus one. Without the check, a
  // peer that doesn't know the password could simply send status 0.
  CounterDigest(ownCounter_ + 1, pending_, want);
  if (!SameDigest(want, p + 5)) {
    print("ERR: GEN_DTYPE_AUTHSRVRESP bad hmac_md5\n");
    ustate_ = kUpRefused;
    return;
  }
  // The key can change at once here, because the receive channel has already signed the
  // acknowledgement of this message with the old one.
  std::memcpy(key_, pending_, kUppdKeyLen);
  print("---- CLIENT: LINKED\n");
  ustate_ = kUpLinked;
}

// Does not take ownership: Process() frees the message after the call. Login messages are accepted
// only in the right role and at the right step, and any other falls through to the "Unsupported
// type" line.
void uppd::HandleMessage(_data* m) {
  if (m->len < 4) {
    print("ERR: message of %d bytes without type\n", m->len);
    return;
  }
  Trace("RECV", m);
  const uint32_t type = Be32(m->buf());
  const uint8_t* p = m->buf() + 4;
  const uint32_t n = static_cast<uint32_t>(m->len - 4);
  switch (type) {
    case kUpSrvInfo:
      if (!server_) {
        OnSrvInfo(p, n, static_cast<uint8_t>(m->cls));
        return;
      }
      break;
    case kUpClntReq:
      if (server_ && challengeSent_) {
        OnClntReq(p, n, static_cast<uint8_t>(m->cls));
        return;
      }
      break;
    case kUpSrvResp:
      if (!server_ && requestSent_) {
        OnSrvResp(p, n);
        return;
      }
      break;
    case kUpStdData: {
      if (ustate_ != kUpLinked) {
        print("ERR: standard data before autentification, dropped\n");
        return;
      }
      stddata sd;
      // The result is not needed here, since ParserStdData() prints the parts that were read and
      // then the error text, if there is one.
      ParseStdData(p, n, &sd);
      ParserStdData(&sd);
      return;
    }
    case kUpDataQuery:
      return;
    default:
      break;
  }
  print("Unsupported type %d\n", static_cast<int>(type));
}

// One turn of the link, to be called repeatedly: move bytes, check timeouts, handle packets,
// handle the messages they completed, then hand out new messages to free channels. Exceptions are
// logged here and do not reach the caller.
void uppd::Process() {
  try {
    _Processing(10, 1);
    if (Kind() == kLinkMain && Companion()) Companion()->_Processing(0, 1);

    if (ustate_ > 0) {
      const uint32_t now = ts::TickCount();
      if (ustate_ == kUpStarting ? ts::TicksSince(startTick_, now) > kStartWait : ts::TicksSince(lastRecv_, now) > kSilenceWait) {
        print("---- TIMEOUT\n");
        Vctl(8, 0);
        ustate_ = kUpError;
        return;
      }
    }

    while (_data* d = qPktIn_.Get()) {
      uint8_t* b = d->buf();
      const int n = b[6] << 8 | b[7];
      uint8_t digest[kDigest];
      // Checked one packet at a time with the current key_, because handling a DISC can switch the
      // key through RespSent(), and the next packet in the queue may already be signed with the
      // new one.
      hmac_md5(b, kHeader + n, key_, kUppdKeyLen, digest);
      if (!SameDigest(digest, b + kHeader + n)) {
        print("OnCANREAD: %s\n", "MD5 error");
        DatFree(d, -1);
        continue;
      }
      int handled = 0;
      switch (b[4] & 7) {
        case kUpInfo:
          if (b[4] & kUpFirst) {
            // A first fragment does not know its receive channel yet, so a free one is chosen
            // here. If none is free, the sender gets BUSY, addressed to its own channel number.
            uap_vrchan_t* free = nullptr;
            for (auto& c : rchan_)
              if (c.state == 0) {
                free = &c;
                break;
              }
            if (free) handled = free->get_pkt(d);
            else put_pkt(static_cast<uint8_t>(d->cls), 0, static_cast<uint8_t>(b[3] >> 4), kUpBusy, 0, nullptr, 0);
          } else {
            // Later fragments carry the channel number that the sender learned from the first
            // acknowledgement.
            handled = rchan_[b[3] & 15].get_pkt(d);
          }
          break;
        case kUpDisc:
        case kUpRR:
        case kUpBusy:
          handled = schan_[b[3] & 15].get_pkt(d);
          break;
        default:
          break;
      }
      // The channels copy what they need out of the packet, so it can be freed whether or not it
      // was accepted.
      DatFree(d, handled ? 1 : -1);
    }

    while (_data* m = qMsgIn_.Get()) {
      HandleMessage(m);
      DatFree(m, 1);
    }

    // The exchange first; data only once both sides are authenticated.
    for (::que* q : {&qAuthOut_, &qMsgOut}) {
      // Application messages stay in qMsgOut until the link is authenticated, while the login
      // queue is served in any state.
      if (q == &qMsgOut && ustate_ != kUpLinked) break;
      for (;;) {
        uap_vschan_t* free = nullptr;
        for (auto& c : schan_)
          if (c.state == 0) {
            free = &c;
            break;
          }
        // A free channel is found before a message is taken, so a message waits in its queue when
        // all channels are in use.
        if (!free) break;
        _data* m = q->Get();
        if (!m) break;
        Trace("SEND", m);
        // On success the channel owns the message and may already have sent its first packet. On
        // failure it is still ours, so it is freed here with -1.
        if (!free->put_data(m)) {
          print("ERROR: message of %d bytes is too long\n", m->len);
          DatFree(m, -1);
        }
      }
    }

    WriteNext();
  } catch (const std::exception& e) {
    print("ERROR: Process(): %s\n", e.what());
  }
}
