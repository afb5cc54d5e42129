// host: framed messages to a remote kernel over a Vconn link, and one relay
// per remote operation.
#include "links/host.h"

#include <lzo/lzo1x.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "db/Add2Trend.h"
#include "drivers/RunDLL.h"
#include "db/AggFunc.h"
#include "Clock.h"
#include "cache/GetOIdInfo.h"
#include "base/Log.h"
#include "db/ODBC.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlAnswer.h"
#include "TsError.h"
#include "base/mem.h"

namespace {

// Waits in milliseconds. HostWaitAnswer restarts its wait when bytes arrive, so these bound
// silence on the link more than the whole transfer.
constexpr uint32_t kOpenWait = 60000;
constexpr uint32_t kLongWait = 10000;
constexpr uint32_t kXmlWait = 240000;
constexpr size_t kMinRead = 3986;

// The library is initialised once per process. The result is kept, so after a failure later calls
// throw as well instead of using an uninitialised library.
void LzoInit() {
  static std::once_flag once;
  static int rc = LZO_E_OK;
  std::call_once(once, [] { rc = lzo_init(); });
  if (rc != LZO_E_OK) throw TsError("lzo_init() failed !!!");
}

// ---- little-endian fields ----

uint32_t Get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The bits are gathered from the highest byte down and then copied into the double, so the result
// does not depend on the machine's byte order.
double GetF64(const uint8_t* p) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A text field of a reply from `off` on, never past the payload.
std::string TextAt(hostmsg* m, uint32_t off) {
  if (m->len <= off) return {};
  const char* p = reinterpret_cast<const char*>(m->payload() + off);
  // The sender need not have terminated the text: strnlen stops at the payload's end. A field that
  // starts at or behind the end reads as empty.
  return std::string(p, strnlen(p, m->len - off));
}

// Makes room behind the block's unread rows and appends `n` bytes.
bool AppendRows(_qodbc* q, const uint8_t* p, uint32_t n) {
  // The sums are 64-bit because readPos, szData and n together can exceed 32 bits.
  const uint64_t used = uint64_t{q->readPos} + q->szData;
  const uint64_t need = used + n;
  if (need > UINT32_MAX) return false;
  if (need > q->capacity || !q->data) {
    // Growth at least doubles the block: with capacity 2048, 2000 bytes used and 100 to add, 2100
    // are needed and 4096 are allocated. If realloc fails, the old block and its rows remain.
    const uint64_t cap = std::max<uint64_t>({need, uint64_t{q->capacity} * 2, 2048});
    void* grown = std::realloc(q->data, std::min<uint64_t>(cap, UINT32_MAX));
    if (!grown) return false;
    q->data = static_cast<uint8_t*>(grown);
    q->capacity = static_cast<uint32_t>(std::min<uint64_t>(cap, UINT32_MAX));
  }
  if (n) std::memcpy(q->data + used, p, n);
  q->szData += n;
  return true;
}

// Drops control characters and turns double quotes into single ones, so a
// text stays one quoted value of a key=value line.
std::string QuotedText(const char* text) {
  // A null text gives a pair of quotes with nothing between. The text say "hi" becomes "say 'hi'"
  // with double quotes around the whole.
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') out += '\'';
    else if (c < 32) out += ' ';
    else out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

// Whole file or mem buffer as bytes; an error text when it can't be had.
bool LoadSource(const char* source, std::string* out, std::string* error, const char* openText,
                const char* readText) {
  // The pointer is either a path or a mem object passed as text; MemIs tells which. The two
  // message formats may use one %s for the path.
  if (source && MemIs(source)) {
    const mem* m = reinterpret_cast<const mem*>(source);
    out->assign(MemPtr(m) ? MemPtr(m) : "", MemLen(m));
    return true;
  }
  FILE* f = source ? std::fopen(source, "rb") : nullptr;
  char text[600];
  if (!f) {
    std::snprintf(text, sizeof text, openText, source ? source : "");
    *error = text;
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 at the end and on an error alike, so ferror has to be asked before the file is
  // closed.
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) {
    std::snprintf(text, sizeof text, readText, source);
    *error = text;
    return false;
  }
  return true;
}

// Writes bytes to a file path or a mem buffer.
bool StoreTarget(const char* target, const uint8_t* p, uint32_t n) {
  if (!target) return false;
  if (MemIs(target)) {
    mem* m = const_cast<mem*>(reinterpret_cast<const mem*>(target));
    // Earlier contents are replaced, as "wb" does for a file. Zero bytes count as success without
    // calling MemAdd.
    MemReset(m);
    return n == 0 || MemAdd(m, p, n) != 0;
  }
  FILE* f = std::fopen(target, "wb");
  if (!f) return false;
  const bool ok = std::fwrite(p, 1, n, f) == n;
  // Buffered bytes may fail to reach the file as late as fclose, so its result counts too. The
  // file is closed even after a short write.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

// A hostmsg from HostWaitAnswer lies directly behind its _msgque header, so stepping back by the
// header's size gives the queue block to free. Pointers that did not come from a queue message
// must not be passed.
void HostFreeMsg(hostmsg* m) {
  if (m) zelque::FreeMsg(reinterpret_cast<_msgque*>(reinterpret_cast<uint8_t*>(m) - sizeof(_msgque)));
}

// ---- host ----

host::host() = default;

host::~host() {
  // Done before the base destructor closes the socket, so the link still exists while the block is
  // being closed.
  if (block) ODBC_Close(block);
  block = nullptr;
}

// CRC-16 with polynomial 0x1021, highest bit first. Starting from 0, the byte 1 becomes 0x0100,
// reaches 0x8000 after seven shifts and ends as 0x1021.
void host::CalcCRC(uint16_t* crc, uint8_t byte) {
  uint16_t c = static_cast<uint16_t>(*crc ^ (byte << 8));
  for (int i = 0; i < 8; ++i) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
  *crc = c;
}

// The sum covers the header and the payload as they travel, packed or not, so a receiver can check
// it before unpacking.
uint16_t host::FrameCRC(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) CalcCRC(&crc, p[i]);
  return crc;
}

int host::TransmMsg(uint16_t code, uint32_t len, const void* data) {
  try {
    if (len > kHostMaxPayload || (len && !data)) {
      DebugMsg("TransmMsg(): bad length %u", len);
      return 0;
    }
    const bool reply = code & kHostReply;
    // Requests are numbered 0 to 7 in turn. A reply carries the number of the last request
    // received instead, which TransmAndWait on the other side compares.
    if (!reply) seq_ = (seq_ + 1) & 7;
    const int seq = reply ? rxSeq_ : seq_;
    code = static_cast<uint16_t>(code & ~kHostPacked);
    // Room for the header, the k byte, LZO1X-1's worst case and the CRC.
    const size_t need = 8 + 1 + size_t{len} + len / 16 + 64 + 3 + 2;
    // The buffer is kept between messages and doubled when it is too small, so repeated sends
    // seldom allocate.
    if (send_.size() < need) send_.resize(need * 2);
    uint8_t* f = send_.data();
    f[0] = kHostSync;
    f[1] = static_cast<uint8_t>(kHostVersion | seq << 5);
    uint32_t L = len;
    bool packed = false;
    if (len >= kHostPackMin && len < kHostPackMax) {
      LzoInit();
      if (work_.empty()) work_.resize(LZO1X_1_MEM_COMPRESS);
      lzo_uint out = 0;
      // The packed form is kept when it saves more than 10 bytes, the k byte included; otherwise
      // the plain copy below overwrites it. Packing starts at f + 9 to leave room for k.
      if (lzo1x_1_compress(static_cast<const unsigned char*>(data), len, f + 9, &out, work_.data()) == LZO_E_OK &&
          out + 1 + 10 < len) {
        // k is the unpacked size in KB, rounded up, and the receiver allocates k * 1024 bytes:
        // 3000 gives 3, so 3072. It must fit one byte, so kHostPackMax must not exceed 261120.
        f[8] = static_cast<uint8_t>((len >> 10) + 1);
        L = static_cast<uint32_t>(out + 1);
        packed = true;
      }
    }
    if (!packed && len) std::memcpy(f + 8, data, len);
    // Code and length must be final before the CRC is taken. The length is that of the payload as
    // sent, so a packed one counts its k byte.
    Put16(f + 2, static_cast<uint16_t>(code | (packed ? kHostPacked : 0)));
    Put32(f + 4, L);
    Put16(f + 8 + L, FrameCRC(f, 8 + size_t{L}));
    const int w = Write(f, static_cast<int>(10 + L));
    if (w < 0) {
      DebugMsg("TransmMsg(): error (%d) in Write()", w);
      return 0;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    DebugMsg("TransmMsg(): memory error");
    return 0;
  } catch (const std::exception& e) {
    DebugMsg("TransmMsg(): %s", e.what());
    return 0;
  }
}

// Replaces the default handler: bytes go to the frame parser and no kVcData is posted. Complete
// frames reach the queue from FrameDone.
void host::OnCANREAD() {
  const int n = RcPending(DataSocket());
  if (n <= 0) return;
  try {
    if (read_.size() < static_cast<size_t>(n)) read_.resize(std::max(kMinRead, size_t(n) * 2));
  } catch (const std::bad_alloc&) {
    DebugMsg("OnCANREAD(): memory error");
    // The bytes stay unread or the frame is lost, so the parser goes back to looking for a sync
    // byte.
    rxState_ = 0;
    recv_.clear();
    return;
  }
  const int got = Vread(read_.data(), n);
  if (got <= 0) return;
  // Tells HostWaitAnswer that the peer is alive, so a long frame arriving slowly does not run into
  // the timeout.
  que.Post(kHostDataArrived, tag, nullptr, nullptr, 0);
  try {
    Feed(read_.data(), static_cast<size_t>(got));
  } catch (const std::bad_alloc&) {
    DebugMsg("OnCANREAD(): memory error");
    rxState_ = 0;
    recv_.clear();
  }
}

// The parser keeps its state between calls, so a frame may be spread over several reads and one
// read may hold several frames. States are 0 sync byte, 1 header, 2 payload and 3 CRC.
void host::Feed(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    switch (rxState_) {
      case 0:
        // Out of step: the rest of this read is dropped.
        if (p[i] != kHostSync) return;
        recv_.clear();
        recv_.push_back(p[i++]);
        rxState_ = 1;
        break;
      case 1:
        recv_.push_back(p[i++]);
        if (recv_.size() == 8) {
          const uint32_t L = Get32(&recv_[4]);
          // The length is checked before anything is reserved, because the CRC that could expose a
          // damaged length comes at the end of the frame.
          if (L > kHostMaxPayload) {
            DebugMsg("host: frame of %u bytes refused", L);
            rxState_ = 0;
            break;
          }
          // rxWant_ counts header and payload without the CRC: a payload of 5 gives 13. The two
          // CRC bytes are collected apart, so recv_ is just what the sum covers.
          rxWant_ = 8 + L;
          recv_.reserve(rxWant_);
          crcGot_ = 0;
          rxState_ = L ? 2 : 3;
        }
        break;
      case 2: {
        // Takes what this read offers but not past the payload, since the bytes behind it are the
        // CRC and maybe the next frame.
        const size_t take = std::min(n - i, size_t{rxWant_} - recv_.size());
        recv_.insert(recv_.end(), p + i, p + i + take);
        i += take;
        if (recv_.size() == rxWant_) rxState_ = 3;
        break;
      }
      default:
        crcBytes_[crcGot_++] = p[i++];
        if (crcGot_ == 2) {
          FrameDone();
          rxState_ = 0;
        }
        break;
    }
  }
}

void host::FrameDone() {
  // A damaged frame is dropped without telling the sender; a caller waiting for it ends by its
  // timeout.
  if (FrameCRC(recv_.data(), recv_.size()) != Get16(crcBytes_)) {
    DebugMsg("CSUM error");
    return;
  }
  uint16_t code = Get16(&recv_[2]);
  const uint32_t L = static_cast<uint32_t>(recv_.size() - 8);
  std::vector<uint8_t> plain;
  const std::vector<uint8_t>* frame = &recv_;
  if (code & kHostPacked) {
    if (L < 1) {
      DebugMsg("host: packed frame without data");
      return;
    }
    LzoInit();
    // k gives the room for unpacking, at most 255 KB. The safe decompressor treats it as a limit
    // and fails when the data would go beyond; afterwards `out` holds the real size.
    lzo_uint out = recv_[8] * 1024u;
    plain.resize(8 + out);
    const int rc = lzo1x_decompress_safe(&recv_[9], L - 1, plain.data() + 8, &out, nullptr);
    if (rc != LZO_E_OK) {
      DebugMsg("host: frame does not unpack (%d)", rc);
      return;
    }
    plain.resize(8 + out);
    // The header is copied and then corrected, so readers of the queue see an ordinary frame with
    // the plain length and no packed flag.
    std::memcpy(plain.data(), recv_.data(), 8);
    code = static_cast<uint16_t>(code & ~kHostPacked);
    Put16(&plain[2], code);
    Put32(&plain[4], static_cast<uint32_t>(out));
    frame = &plain;
  }
  // Remembered for the reply that TransmMsg sends next. Replies are left out, as their number is
  // one of this side's own.
  if (!(code & kHostReply)) rxSeq_ = (*frame)[1] >> 5;
  que.Post(kHostFrame, tag, nullptr, frame->data(), static_cast<int>(frame->size()));
}

// Sends a request and returns the reply with the same code and sequence number, which the caller
// must free. Null means the send failed, the time ran out, the link ended or the protocol versions
// differ.
hostmsg* host::TransmAndWait(uint32_t timeout, uint16_t code, uint32_t len, const void* data) {
  if (!TransmMsg(code, len, data)) return nullptr;
  // Read after sending, because TransmMsg advances it.
  const int seq = seq_;
  const uint16_t want = static_cast<uint16_t>(code | kHostReply);
  // Frames that are not the answer share the wait's bound with it.
  const uint32_t start = ts::TickCount();
  for (;;) {
    const uint32_t spent = ts::TicksSince(start);
    if (spent >= timeout) return nullptr;
    hostmsg* m = HostWaitAnswer(this, timeout - spent);
    if (!m) return nullptr;
    // A late answer to request 3 is thus discarded while request 4 is waited for, instead of being
    // taken for its result.
    if (m->code == want && m->sequence() == seq) return m;
    HostFreeMsg(m);
  }
}

// Returns the next frame, whatever its code; the caller owns it. The timeout counts from the last
// bytes received, not from the call.
hostmsg* HostWaitAnswer(host* h, uint32_t timeout) {
  if (!h) return nullptr;
  uint32_t start = ts::TickCount();
  for (;;) {
    h->_Processing(10, 1);
    if (h->Kind() == kLinkMain && h->Companion()) h->Companion()->_Processing(0, 1);
    // The queue is emptied before the state is tested, so a frame that arrived just before the
    // link closed is still delivered.
    while (h->que.Count() > 0) {
      _msgque* m = h->que._get(1);
      if (!m) break;
      switch (m->code) {
        case kHostFrame: {
          hostmsg* f = reinterpret_cast<hostmsg*>(m->data());
          // The message is not freed on this path: the returned pointer lies inside it and
          // HostFreeMsg releases both.
          if (m->length >= sizeof(hostmsg) && f->version() == kHostVersion) return f;
          char text[128];
          std::snprintf(text, sizeof text, "Protocol version mistake: v.%d (local) != v.%d (remote)", kHostVersion,
                        m->length >= sizeof(hostmsg) ? f->version() : -1);
          DebugMsg("%s", text);
          FormatLog(7, "@2%s", text);
          zelque::FreeMsg(m);
          return nullptr;
        }
        case kVcDisconnected:
        case kVcError:
          zelque::FreeMsg(m);
          return nullptr;
        case kHostDataArrived:
          start = ts::TickCount();
          zelque::FreeMsg(m);
          break;
        default:
          zelque::FreeMsg(m);
          break;
      }
    }
    // A closed link brings nothing more.
    if (h->State() <= 0) return nullptr;
    if (ts::TicksSince(start) >= timeout) return nullptr;
  }
}

// Returns null when memory runs out; HostConnectLink and HostDelete accept that null.
host* HostCreate() { return new (std::nothrow) host; }

int HostConnectLink(host* h, const char* link) {
  if (!h) return 0;
  // The reason of a failure is not passed on, but ConnectLink has already logged it.
  char err[Vconn::kErrorText];
  return h->ConnectLink(link, err);
}

void HostDelete(host* h) {
  if (!h) return;
  h->closing = true;
  if (h->State() > 0) {
    // Starts an orderly shutdown. The polling below lets _Processing see the end of the stream,
    // which closes the link and posts kVcDisconnected.
    h->Vctl(8, 0);
    bool done = false;
    const uint32_t start = ts::TickCount();
    // After 10 seconds without that event the link is deleted anyway, and the log says so.
    while (!done && ts::TicksSince(start) < 10000) {
      h->_Processing(10, 1);
      while (h->que.Count() > 0) {
        _msgque* m = h->que._get(1);
        if (!m) break;
        if (m->code == kVcDisconnected || m->code == kVcShutdown) done = true;
        zelque::FreeMsg(m);
      }
      if (h->State() <= 0) done = true;
    }
    if (!done) FormatLog(7, "@1HostDelete() force");
  }
  delete h;
}

// ---- server definitions ----

TS_EXPORT int SetServerLink(const char* link) {
  try {
    if (!link) link = "";
    int pick = 0;
    // The first entry from 1 on that has an address is replaced; when there is none, entry 0 takes
    // the link.
    for (int i = 1; i < nSrvDef && i < kMaxSrvDef; ++i)
      if (SrvDef[i].addr[0]) {
        pick = i;
        break;
      }
    _srvdef& d = SrvDef[pick];
    if (const char* s = std::strstr(link, "/SOCKET:")) {
      // The address ends at a blank, a tab or '/': "TCP:4000/SOCKET:kernel1/X" gives "kernel1".
      std::snprintf(d.addr, sizeof d.addr, "%.*s", static_cast<int>(std::strcspn(s + 8, " \t/")), s + 8);
    } else {
      // An entry without an address counts as local for HostDLL_OpenServer and HostXmlJob. The
      // link text is still stored and the call still returns 1.
      d.addr[0] = 0;
      DebugMsg("SetServerLink(%s): invalid link", link);
    }
    std::snprintf(d.link, sizeof d.link, "%s", link);
    DebugMsg("SetServerLink(%s)", link);
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("SetServerLink(): %s", e.what());
    return 0;
  }
}

// ---- database relays ----

uint32_t HostODBC_Open(host* h, const char* dsn, int* err) {
  int scratch;
  if (!err) err = &scratch;
  // The name takes the first 32 bytes, cut to 31 characters; the rest of the request stays zero.
  uint8_t req[41] = {};
  std::snprintf(reinterpret_cast<char*>(req), 32, "%s", dsn ? dsn : "");
  *err = kOpenNoAnswer;
  if (!h || !h->TransmMsg(kMsgOdbcOpen, sizeof req, req)) return 0;
  HostMsgPtr m(HostWaitAnswer(h, kOpenWait));
  if (!m) return 0;
  // This call takes the next frame without comparing sequence numbers, so the code has to be
  // checked here. The handle is at offset 32 and the error at 36, hence at least 40 bytes.
  if (m->code != (kMsgOdbcOpen | kHostReply) || m->len < 40) {
    *err = kOpenBadAnswer;
    return 0;
  }
  *err = static_cast<int>(Get32(m->payload() + 36));
  return Get32(m->payload() + 32);
}

int HostODBC_Execute(host* h, _qodbc* q, const char* sql) {
  const size_t sl = std::strlen(sql);
  if (sl > kHostMaxPayload) return SetError(q, 0, "ODBCEXEC: statement too long");
  std::vector<uint8_t> req(sl + 3978, 0);
  // The handle is at offset 4 and the statement at 18; the other bytes of the request stay zero.
  Put32(&req[4], q->remoteHandle);
  std::memcpy(&req[18], sql, sl + 1);
  HostMsgPtr m;
  if (h->TransmMsg(kMsgOdbcExecute, static_cast<uint32_t>(req.size()), req.data()))
    m.reset(HostWaitAnswer(h, kOpenWait));
  if (!m) return SetError(q, 0, "ODBCEXEC: Host not answer");
  const uint8_t* p = m->payload();
  const uint32_t cols = m->len >= 18 ? Get32(p) : 0;
  const uint32_t result = m->len >= 18 ? Get32(p + 14) : 0;
  // Checked before a column is read: three columns need 18 + 3 * 40 = 138 bytes. The limit on the
  // count keeps the loop inside q->cols, and the 64-bit product can't wrap. A result of 0 carries
  // no columns, just an error text at 18.
  const bool fits = m->len >= 18 && (result == 0 || (cols <= kMaxCols && 18 + uint64_t{cols} * 40 <= m->len));
  if (m->code != (kMsgOdbcExecute | kHostReply) || !fits) {
    q->result = 6;
    return SetError(q, 0, "Bad answer from remote host");
  }
  q->result = static_cast<int16_t>(Get16(p + 8));
  q->rowCount = static_cast<int32_t>(Get32(p + 10));
  q->isSelect = StrStr(sql, "SELECT");
  if (result == 0) {
    q->colCount = 0;
    std::snprintf(q->error, sizeof q->error, "%s", TextAt(m.get(), 18).c_str());
    return 0;
  }
  q->colCount = static_cast<int32_t>(cols);
  for (uint32_t i = 0; i < cols; ++i) {
    const uint8_t* d = p + 18 + i * 40;
    q->cols[i].type = static_cast<int32_t>(Get32(d));
    q->cols[i].size = static_cast<int32_t>(Get32(d + 4));
    std::memcpy(q->cols[i].name, d + 8, sizeof q->cols[i].name);
    // The sender may have filled the name field completely, so it is terminated here.
    q->cols[i].name[sizeof q->cols[i].name - 1] = 0;
  }
  return static_cast<int>(result);
}

int HostODBC_Pump(host* h, _qodbc* q) {
  uint8_t req[19] = {};
  Put32(req, q->remoteHandle);
  HostMsgPtr m;
  if (h->TransmMsg(kMsgOdbcPump, sizeof req, req)) m.reset(HostWaitAnswer(h, kOpenWait));
  if (!m) return SetError(q, -1, "ODBCPUMP: Host not answer");
  if (m->code != (kMsgOdbcPump | kHostReply)) return -1;
  const uint8_t* p = m->payload();
  const uint32_t bytes = m->len >= 18 ? Get32(p + 10) : 0;
  // The row bytes start at offset 18, and their stated count must fit in the payload before
  // AppendRows copies them.
  if (m->len < 18 || 18 + uint64_t{bytes} > m->len) return SetError(q, -1, "ODBCPUMP: Bad answer");
  // Appended before the counters change, so a failed allocation leaves pumped and pumpState as
  // they were.
  if (!AppendRows(q, p + 18, bytes)) return SetError(q, -1, "ODBCPUMP: Memory allocation error");
  q->pumped += static_cast<int32_t>(Get32(p + 6));
  q->pumpState = static_cast<int32_t>(Get32(p + 14));
  return 0;
}

int HostODBC_PutLongData(host* h, _qodbc* q, const char* sql, const char* source) {
  std::string data, error;
  if (!LoadSource(source, &data, &error, "ODBC_PutLongData(): Error while open %s",
                  "ODBC_PutLongData(): Error while read %s"))
    return SetError(q, -1, "%s", error.c_str());
  const size_t sl = std::strlen(sql);
  if (data.size() + sl > kHostMaxPayload) return SetError(q, -1, "ODBC_PutLongData(): data too long");
  // Handle, data size, statement and data, both of the latter terminated: a 20-character statement
  // with 100 bytes takes 8 + 21 + 101 = 130.
  std::vector<uint8_t> req(8 + sl + 1 + data.size() + 1, 0);
  Put32(&req[0], q->remoteHandle);
  Put32(&req[4], static_cast<uint32_t>(data.size()));
  std::memcpy(&req[8], sql, sl + 1);
  if (!data.empty()) std::memcpy(&req[8 + sl + 1], data.data(), data.size());
  HostMsgPtr m(h->TransmAndWait(kLongWait, kMsgPutLongData, static_cast<uint32_t>(req.size()), req.data()));
  if (!m) return SetError(q, -1, "ODBCWRFILE: Host not answer");
  if (m->len < 8) return SetError(q, -1, "ODBCWRFILE: Bad answer");
  return static_cast<int>(Get32(m->payload() + 4));
}

int HostODBC_GetLongData(host* h, _qodbc* q, const char* sql, const char* target) {
  const size_t sl = std::strlen(sql);
  // Offset 4, which holds the data size in the request of HostODBC_PutLongData, stays zero here.
  std::vector<uint8_t> req(8 + sl + 1, 0);
  Put32(&req[0], q->remoteHandle);
  std::memcpy(&req[8], sql, sl + 1);
  HostMsgPtr m(h->TransmAndWait(kLongWait, kMsgGetLongData, static_cast<uint32_t>(req.size()), req.data()));
  if (!m) return SetError(q, -1, "ODBCRDFILE: Host not answer");
  if (m->len < 8) return SetError(q, -1, "ODBCRDFILE: Bad answer");
  const int32_t n = static_cast<int32_t>(Get32(m->payload() + 4));
  // A negative length is the remote side's error code and is handed on as such. It must be sorted
  // out before the unsigned comparison below.
  if (n < 0) return SetError(q, n, "ODBCRDFILE: Error %d while processing in TesmoraHost", n);
  if (8 + uint64_t(n) > m->len) return SetError(q, -1, "ODBCRDFILE: Bad answer");
  // The target is not touched until the answer has been checked, so a failed call leaves an
  // existing file or buffer alone.
  if (!StoreTarget(target, m->payload() + 8, static_cast<uint32_t>(n)))
    return SetError(q, -1, "ODBCRDFILE: Error while write %s", target && !MemIs(target) ? target : "buffer");
  return n;
}

namespace hostlink {

int HostODBC_Aggregate(host* h, _qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t funcId,
                       uint32_t* time, double* value) {
  uint8_t req[36] = {};
  Put32(req, q->remoteHandle);
  Put32(req + 4, oid);
  Put32(req + 8, from);
  Put32(req + 12, to);
  Put32(req + 16, funcId);
  HostMsgPtr m;
  if (h->TransmMsg(kMsgAggregate, sizeof req, req)) m.reset(HostWaitAnswer(h, kOpenWait));
  if (!m) return SetError(q, -1, "ODBCAGGREGATE: Host not answer");
  // Result, time and value follow at offsets 20, 24 and 28, and the 8-byte value ends at 36.
  if (m->code != (kMsgAggregate | kHostReply) || m->len < 36) return SetError(q, -1, "ODBCAGGREGATE: Bad answer");
  if (time) *time = Get32(m->payload() + 24);
  if (value) *value = GetF64(m->payload() + 28);
  return static_cast<int>(Get32(m->payload() + 20));
}

int HostODBC_FlushTrend(_qodbc* q) {
  if (!QValid(q) || !q->link) return 0;
  // Nothing collected counts as success and sends nothing.
  if (!q->trendBuf || q->trendCount <= 0) return 1;
  const uint32_t n = static_cast<uint32_t>(std::min(q->trendCount, kTrendBatch));
  std::vector<uint8_t> req(8 + n * sizeof(trendrec));
  Put32(&req[0], q->remoteHandle);
  Put32(&req[4], n);
  // The records travel as they lie in memory, so both kernels must agree on the layout of
  // trendrec.
  std::memcpy(&req[8], q->trendBuf, n * sizeof(trendrec));
  HostMsgPtr m(q->link->TransmAndWait(kLongWait, kMsgFlushTrend, static_cast<uint32_t>(req.size()), req.data()));
  if (!m) return SetError(q, 0, "FLUSHTREND: Host not answer");
  if (m->len < 8) return SetError(q, 0, "FLUSHTREND: Bad answer");
  const uint32_t r = Get32(m->payload() + 4);
  // The batch is given up when the remote side reports success. After a timeout or a zero answer
  // it stays in the buffer for a later flush.
  if (r) q->trendCount = 0;
  return static_cast<int>(r);
}

int HostODBC_GetCurrent(_qodbc* q, uint32_t oid, uint32_t*, uint32_t* time, double* value) {
  if (!QValid(q) || !q->link) return -1;
  uint8_t req[8];
  Put32(req, q->remoteHandle);
  Put32(req + 4, oid);
  HostMsgPtr m(q->link->TransmAndWait(kOpenWait, kMsgGetCurrent, sizeof req, req));
  if (!m || m->len < 16) return -1;
  const uint32_t t = Get32(m->payload() + 4);
  // The time field doubles as a status: 0 means no value, 1 to 100 are error codes returned
  // negated (5 gives -5), and larger numbers are real times.
  if (t == 0) return 0;
  if (t <= 100) return -static_cast<int>(t);
  if (time) *time = t;
  if (value) *value = GetF64(m->payload() + 8);
  return 1;
}

int HostODBC_OrderData(_qodbc* q, int* n, uint32_t x, qdata* items) {
  if (!QValid(q) || !q->link) return -1;
  // The count travels in 16 bits, so it is clamped to 65535; a null `n` or `items` asks for
  // nothing. Three items make a request of 6 + 12 + 4 = 22 bytes.
  const int want = n && items ? std::clamp(*n, 0, 0xFFFF) : 0;
  // x follows the ids: a remote side that reads only the ids never sees it.
  std::vector<uint8_t> req(6 + 4 * size_t(want) + 4);
  Put32(&req[0], q->remoteHandle);
  Put16(&req[4], static_cast<uint16_t>(want));
  for (int i = 0; i < want; ++i) Put32(&req[6 + 4 * i], items[i].oid);
  Put32(&req[6 + 4 * size_t(want)], x);
  HostMsgPtr m(q->link->TransmAndWait(kOpenWait, kMsgOrderData, static_cast<uint32_t>(req.size()), req.data()));
  if (!m || m->len < 6) {
    if (n) *n = 0;
    return 0;
  }
  const uint8_t* p = m->payload();
  uint32_t got = Get16(p + 4);
  // An item takes 16 bytes behind a 6-byte head, so a 40-byte payload holds 2 items whatever count
  // it states.
  got = std::min<uint32_t>(got, (m->len - 6) / 16);  // never past the payload
  const int fill = std::min<int>(static_cast<int>(got), want);
  for (int i = 0; i < fill; ++i) {
    const uint8_t* it = p + 6 + 16 * i;
    // Items are overwritten in the order of the answer, ids included, so callers must go by oid
    // and not by the position they asked in.
    items[i].oid = Get32(it);
    items[i].time = Get32(it + 4);
    items[i].hint = 0;
    items[i].value = GetF64(it + 8);
  }
  if (n) *n = fill;
  return 1;
}

}  // namespace hostlink

// ---- driver sessions ----

uint32_t HostDLL_Open(host* h, uint32_t connId, int* err) {
  int scratch;
  if (!err) err = &scratch;
  uint8_t req[5] = {};
  Put32(req, connId);
  HostMsgPtr m(h ? h->TransmAndWait(kOpenWait, kMsgDllOpen, sizeof req, req) : nullptr);
  // -9 stands for no usable answer. Otherwise the error comes from the remote side, and the
  // session id from the DLLID pair in the text behind it.
  if (!m || m->len < 4) {
    *err = -9;
    return 0;
  }
  *err = static_cast<int>(Get32(m->payload()));
  std::string text = TextAt(m.get(), 4);
  KeyPar pairs[32];
  Syntax(text.data(), pairs, 32);
  const char* id = GetPar(pairs, "DLLID");
  return id ? static_cast<uint32_t>(std::strtoul(id, nullptr, 10)) : 0;
}

int HostDLL_Close(host* h, uint32_t id, int* closed, uint32_t* left, uint32_t refused[3]) {
  int scratchClosed;
  uint32_t scratchLeft, scratchRefused[3];
  if (!closed) closed = &scratchClosed;
  if (!left) left = &scratchLeft;
  if (!refused) refused = scratchRefused;
  *closed = 1;
  *left = 0;
  refused[0] = refused[1] = refused[2] = 0;
  uint8_t req[5] = {};
  Put32(req, id);
  HostMsgPtr m(h ? h->TransmAndWait(kOpenWait, kMsgDllClose, sizeof req, req) : nullptr);
  // The outputs still hold their defaults here, closed = 1 among them, so callers must look at the
  // return value first.
  if (!m) return 0;
  // An answer without text counts as closed, with nothing left and nothing refused.
  if (m->len > 4) {
    std::string text = TextAt(m.get(), 4);
    KeyPar pairs[32];
    // An answer that does not read whole, or that says a count twice over
    // with two values, tells no count: the close failed, how many it left
    // (or its server refused) is not known.
    if (Syntax(text.data(), pairs, 32) < 0) {
      *closed = 0;
      return 1;
    }
    for (const char* key : {"CLOSE", "LEFT", "REFUSED"}) {
      const char* first = GetPar(pairs, key);
      // The list ends at a null key. A key repeated with the same value passes; "LEFT=2 LEFT=3"
      // does not.
      for (const KeyPar* p = pairs; first && p->key; ++p)
        if (!strcasecmp(p->key, key) && std::strcmp(p->value ? p->value : "", first)) {
          *closed = 0;
          return 1;
        }
    }
    // A count that does not read whole is no count either.
    const auto number = [](const char* v, long long lo, long long hi, long long* out) {
      char* end = nullptr;
      errno = 0;
      const long long n = v && *v ? std::strtoll(v, &end, 10) : 0;
      // "12x" fails because reading stopped before the end, a number too large for long long fails
      // through errno, and one outside lo..hi through the range test.
      if (!v || !*v || *end || errno || n < lo || n > hi) return false;
      *out = n;
      return true;
    };
    long long n = 0;
    if (const char* c = GetPar(pairs, "CLOSE")) *closed = number(c, INT_MIN, INT_MAX, &n) ? static_cast<int>(n) : 0;
    if (const char* l = GetPar(pairs, "LEFT")) {
      if (number(l, 0, UINT32_MAX, &n)) *left = static_cast<uint32_t>(n);
      else *closed = 0;
    }
    // A closed session has nothing left, whatever count the answer gave.
    if (*closed == 1) *left = 0;
    // Three counts, by cause: "block:trend:dropped".
    if (const char* r = GetPar(pairs, "REFUSED")) {
      std::string part[3];
      const std::string all = r;
      const size_t a = all.find(':'), b = a == std::string::npos ? a : all.find(':', a + 1);
      long long got[3] = {};
      bool whole = b != std::string::npos;
      if (whole) {
        part[0] = all.substr(0, a);
        part[1] = all.substr(a + 1, b - a - 1);
        part[2] = all.substr(b + 1);
        // "2:0:5" fills refused with 2, 0 and 5. "2:0" lacks the second colon, and in "1:2:3:4"
        // the last part "3:4" is no number; both set closed to 0 and leave the three counts at
        // zero.
        for (int i = 0; i < 3 && whole; ++i) whole = number(part[i].c_str(), 0, UINT32_MAX, &got[i]);
      }
      if (whole) {
        for (int i = 0; i < 3; ++i) refused[i] = static_cast<uint32_t>(got[i]);
      } else {
        *closed = 0;
      }
    }
  }
  return 1;
}

// Builds the text that HostDLL_Close reads. Closed 0, left 3 and refused 2, 0, 5 give "CLOSE=0
// LEFT=3 REFUSED=2:0:5"; a null `refused` leaves that key out.
std::string HostDLL_CloseText(int closed, uint32_t left, const uint32_t refused[3]) {
  std::string text = "CLOSE=" + std::to_string(closed) + " LEFT=" + std::to_string(closed == 1 ? 0 : left);
  if (refused)
    text += " REFUSED=" + std::to_string(refused[0]) + ':' + std::to_string(refused[1]) + ':' +
            std::to_string(refused[2]);
  return text;
}

std::string HostDLL_CloseAnswer(int closed, uint32_t left, const uint32_t before[3]) {
  uint32_t since[3] = {};
  // The wait comes before the text is built, so the counts include refusals reported during it. If
  // it does not succeed, the answer goes out with the counts known so far.
  if (AwaitInstallationFiled(before, since) != 1)
    DebugMsg("HostDLL_CloseAnswer(): the server did not file the session's values in time; refusals told so far: "
             "%u:%u:%u",
             since[0], since[1], since[2]);
  return HostDLL_CloseText(closed, left, since);
}

int HostDLL_Control(host* h, uint32_t id, int device, int cmd, const void* arg) {
  char head[64];
  std::string line;
  // For these three commands `arg` points to a text; for the others the pointer itself is the
  // number. Device 2, command 5 and argument 9 give "DV=2 CM=5 PR=9", while command 3 with the
  // text on gives DV=2 CM=3 TX="on".
  if (cmd == 3 || cmd == 4 || cmd == 7) {
    std::snprintf(head, sizeof head, "DV=%d CM=%d TX=", device, cmd);
    line = head + QuotedText(static_cast<const char*>(arg));
  } else {
    std::snprintf(head, sizeof head, "DV=%d CM=%d PR=%d", device, cmd,
                  static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    line = head;
  }
  std::vector<uint8_t> req(4 + line.size() + 1, 0);
  Put32(&req[0], id);
  std::memcpy(&req[4], line.c_str(), line.size() + 1);
  HostMsgPtr m(h ? h->TransmAndWait(kOpenWait, kMsgDllControl, static_cast<uint32_t>(req.size()), req.data())
                 : nullptr);
  // An answer with the right code and sequence number is enough; its contents are not looked at.
  return m ? 1 : 0;
}

int HostDLL_CheckMsg(host* h, uint32_t id, int* code, char* buf, int len) {
  uint8_t req[5] = {};
  Put32(req, id);
  HostMsgPtr m(h ? h->TransmAndWait(kOpenWait, kMsgDllCheckMsg, sizeof req, req) : nullptr);
  if (!m || m->len < 4) return 0;
  const std::string text = TextAt(m.get(), 4);
  // The text is "code:line": "12:ready" sets the code to 12 and the buffer to "ready", cut to len
  // - 1 characters. Without a colon the buffer becomes empty.
  const size_t colon = text.find(':');
  if (code) *code = std::atoi(text.c_str());
  if (buf && len > 0) {
    const std::string line = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    std::snprintf(buf, static_cast<size_t>(len), "%s", line.c_str());
  }
  return static_cast<int>(Get32(m->payload()));
}

// Returns 1 with an open remote session, 0 when the server is local and nothing was opened, or -1
// with the reason in `err`, which must not be null. On 1 the caller owns *link and has to pass it
// to HostDelete.
int HostDLL_OpenServer(const char* server, uint32_t connId, int* err, host** link, uint32_t* remoteId) {
  *link = nullptr;
  *remoteId = 0;
  const _srvdef* def = GetServer(server);
  if (!def) {
    *err = -8;
    return -1;
  }
  if (!def->addr[0]) return 0;
  host* h = HostCreate();
  if (!h || !HostConnectLink(h, def->link)) {
    HostDelete(h);
    *err = -7;
    return -1;
  }
  const uint32_t id = HostDLL_Open(h, connId, err);
  if (!id) {
    // The connection was made for this session alone, so it goes when the session can't be opened.
    HostDelete(h);
    return -1;
  }
  *link = h;
  *remoteId = id;
  return 1;
}

// ---- XML jobs ----

int HostXmlJob(int action, const char* input, const char* output, XmlCallback cb, const char* keys,
               const char* server, void* context) {
  host* h = nullptr;
  std::string error;
  int result = 0;
  try {
    std::string doc;
    if (input && MemIs(input)) {
      LoadSource(input, &doc, &error, "", "");
    } else if (input && *input) {
      struct stat st {};
      // Anything but a regular file, a directory or a pipe for example, is refused before it is
      // opened.
      if (stat(input, &st) != 0 || !S_ISREG(st.st_mode)) throw TsError("Error while check input file");
      if (!LoadSource(input, &doc, &error, "Error while open input file", "Error while read input file"))
        throw TsError(error);
    }
    const _srvdef* def = GetServer(server ? server : "");
    if (!def) TsThrow("Unknown server '%s'", server ? server : "");
    if (!def->addr[0]) TsThrow("Server '%s' is local", server ? server : "");
    const char* k = keys ? keys : "";
    const size_t kl = std::strlen(k);
    if (doc.size() + kl > kHostMaxPayload) throw TsError("Memory allocation error");
    // Action, two flags, the terminated keys and the terminated document. Keys of 10 characters
    // with a 100-byte document take 12 + 11 + 101 = 124 bytes.
    std::vector<uint8_t> req(12 + kl + 1 + doc.size() + 1, 0);
    Put32(&req[0], static_cast<uint32_t>(action));
    // The flags tell the remote side whether a callback and an output exist on this side.
    Put32(&req[4], cb ? 1 : 0);
    Put32(&req[8], output ? 1 : 0);
    std::memcpy(&req[12], k, kl + 1);
    if (!doc.empty()) std::memcpy(&req[12 + kl + 1], doc.data(), doc.size());
    // A job has a connection of its own, opened after the input has been read and checked, so a
    // bad input costs no connection.
    h = HostCreate();
    if (!h || !HostConnectLink(h, def->link)) throw TsError("Can't connect to host");
    if (!h->TransmMsg(kMsgXmlJob, static_cast<uint32_t>(req.size()), req.data())) throw TsError("Error while send");
    // One request may bring several answers. Those without the final flag at offset 8 merely feed
    // the callback, and each new wait gets the full time again.
    for (;;) {
      HostMsgPtr m(HostWaitAnswer(h, kXmlWait));
      if (!m) throw TsError("XMLJOB: host not answer");
      if (m->code != (kMsgXmlJob | kHostReply) || m->len < 12) throw TsError("Unknown host answer");
      const uint8_t* p = m->payload();
      const std::string text = TextAt(m.get(), 12);
      if (Get32(p + 4) && cb) cb(text.c_str(), context);
      if (!Get32(p + 8)) continue;
      if (output && MemIs(output)) {
        mem* out = const_cast<mem*>(reinterpret_cast<const mem*>(output));
        // Appended to what the buffer already holds, unlike StoreTarget, which resets it first.
        MemAdd(out, text.data(), static_cast<uint32_t>(text.size()));
      } else if (output && *output) {
        XmlAnswer answer(output, false, XmlAnswerHoldsSecrets(action));
        answer.Write(text);
        answer.Commit();
      }
      result = static_cast<int>(Get32(p));
      break;
    }
  } catch (const std::bad_alloc&) {
    error = "Memory allocation error";
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Stands behind the try block so the link is released after success and failure alike. The
  // loop's messages have been freed by then.
  if (h) HostDelete(h);
  if (!error.empty()) {
    // The callback gets the error text as well, since the return value -1 does not say what went
    // wrong.
    if (cb) cb(error.c_str(), context);
    return -1;
  }
  return result;
}

// The four relays in hostlink share their names with global function pointers, so the assignments
// need the :: in front. Callers reach the relays through these pointers, so a changed signature
// must change on both sides.
void InstallHost() {
  Hooks.HostCreate = HostCreate;
  Hooks.HostConnectLink = HostConnectLink;
  Hooks.HostDelete = HostDelete;
  Hooks.HostODBC_Open = HostODBC_Open;
  Hooks.HostODBC_Execute = HostODBC_Execute;
  Hooks.HostODBC_Pump = HostODBC_Pump;
  Hooks.HostODBC_GetLongData = HostODBC_GetLongData;
  Hooks.HostODBC_PutLongData = HostODBC_PutLongData;
  ::HostODBC_FlushTrend = hostlink::HostODBC_FlushTrend;
  ::HostODBC_GetCurrent = hostlink::HostODBC_GetCurrent;
  ::HostODBC_OrderData = hostlink::HostODBC_OrderData;
  ::HostODBC_Aggregate = hostlink::HostODBC_Aggregate;
  SetHostXmlJob(HostXmlJob);
}
