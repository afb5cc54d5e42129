// host: the link to a remote kernel. Database blocks, driver sessions,
// stored-value flushes, current-value reads and XML jobs whose server
// definition names a remote host are relayed to the kernel on that host in
// framed messages over a Vconn link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "TsExport.h"
#include "links/Vconn.h"

struct _qodbc;
struct _srvdef;
struct qdata;

// The XML command interface's callback (as TesmoraXML declares it).
using XmlCallback = int (*)(const char* text, void* context);

// Frame: 0x55, flags (bits 0-4 version, 5-7 sequence), u16 code, u32 payload
// length, payload, u16 CRC-16/XMODEM over header and payload (little-endian).
constexpr uint8_t kHostSync = 0x55;
constexpr int kHostVersion = 8;
constexpr uint16_t kHostPacked = 0x4000;
constexpr uint16_t kHostReply = 0x8000;
// Largest payload taken from a peer.
constexpr uint32_t kHostMaxPayload = 64u << 20;
// Unpacked payloads from this length up are packed when packing pays.
constexpr uint32_t kHostPackMin = 65;
constexpr uint32_t kHostPackMax = 0x3F800;

// Queue events of a host link beside those of Vconn.
enum : uint32_t { kHostFrame = 0x8001, kHostDataArrived = 0x8006 };

// Message codes.
enum : uint16_t {
  kMsgOdbcOpen = 6,
  kMsgOdbcExecute = 8,
  kMsgOdbcPump = 9,
  kMsgPutLongData = 0x0B,
  kMsgGetLongData = 0x0C,
  kMsgAggregate = 0x0D,
  kMsgDllOpen = 0x17,
  kMsgDllClose = 0x18,
  kMsgDllControl = 0x19,
  kMsgDllCheckMsg = 0x1A,
  kMsgFlushTrend = 0x2A,
  kMsgXmlJob = 0x32,
  kMsgGetCurrent = 0x34,
  kMsgOrderData = 0x36,
};

// A received frame: the header (packed bit cleared, length the unpacked
// length) followed by the payload. Freed with HostFreeMsg.
struct hostmsg {
  uint8_t sync;
  uint8_t flags;
  uint16_t code;
  uint32_t len;
  uint8_t* payload() { return reinterpret_cast<uint8_t*>(this + 1); }
  int version() const { return flags & 0x1F; }
  int sequence() const { return flags >> 5; }
};
static_assert(sizeof(hostmsg) == 8);

void HostFreeMsg(hostmsg* m);
struct HostMsgFree {
  void operator()(hostmsg* m) const { HostFreeMsg(m); }
};
using HostMsgPtr = std::unique_ptr<hostmsg, HostMsgFree>;

class host : public Vconn {
 public:
  host();
  ~host() override;

  // Collects frames from what the socket has; posts each as kHostFrame.
  void OnCANREAD() override;

  // Sends one frame: 1 sent, 0 failed. A request (bit 15 clear) advances the
  // sequence; a reply carries the sequence of the last request received.
  int TransmMsg(uint16_t code, uint32_t len, const void* data);
  // Sends a request and waits for its reply (same sequence, code | 0x8000).
  hostmsg* TransmAndWait(uint32_t timeout, uint16_t code, uint32_t len, const void* data);
  static void CalcCRC(uint16_t* crc, uint8_t byte);
  static uint16_t FrameCRC(const uint8_t* p, size_t n);

  // Runs received bytes through the frame receiver (what OnCANREAD read).
  void Feed(const uint8_t* p, size_t n);

  int Sequence() const { return seq_; }
  bool closing = false;
  // Held on behalf of the link, closed by the destructor when set.
  _qodbc* block = nullptr;

 private:
  void FrameDone();

  std::vector<uint8_t> send_;
  std::vector<uint8_t> recv_;  // header and payload of the frame being received
  std::vector<uint8_t> read_;
  std::vector<uint8_t> work_;  // LZO work memory
  int rxState_ = 0;            // 0 sync, 1 header, 2 payload, 3 CRC
  uint32_t rxWant_ = 0;
  uint8_t crcBytes_[2] = {};
  int crcGot_ = 0;
  int seq_ = 0;
  int rxSeq_ = 0;
};

// GetServer (Settings.h) finds a server definition by name or host.
// Sets the link of the first remote definition (the first one when none is
// remote); its host is the text after "/SOCKET:". 1.
TS_EXPORT int SetServerLink(const char* link);

host* HostCreate();
int HostConnectLink(host* h, const char* link);
void HostDelete(host* h);
// The next frame within `timeout` ms of silence, or null.
hostmsg* HostWaitAnswer(host* h, uint32_t timeout);

uint32_t HostODBC_Open(host* h, const char* dsn, int* err);
int HostODBC_Execute(host* h, _qodbc* q, const char* sql);
int HostODBC_Pump(host* h, _qodbc* q);
int HostODBC_PutLongData(host* h, _qodbc* q, const char* sql, const char* source);
int HostODBC_GetLongData(host* h, _qodbc* q, const char* sql, const char* target);
// The relays whose global names are the seams they are installed in.
namespace hostlink {
int HostODBC_Aggregate(host* h, _qodbc* q, uint32_t oid, uint32_t from, uint32_t to, uint32_t funcId,
                       uint32_t* time, double* value);
int HostODBC_FlushTrend(_qodbc* q);
int HostODBC_GetCurrent(_qodbc* q, uint32_t oid, uint32_t* hint, uint32_t* time, double* value);
int HostODBC_OrderData(_qodbc* q, int* n, uint32_t x, qdata* items);
}  // namespace hostlink

// Remote driver sessions. Open: the remote session id, 0 with *err set.
uint32_t HostDLL_Open(host* h, uint32_t connId, int* err);
// Close: 1 answered, 0 not. The answer carries the remote DLL_Close's result
// and its count of values left (DLL_CloseLeft) as the items CLOSE and LEFT of
// its text, and the values its server refused on their way into the
// database since the session opened, by cause as DLL_RefusedCounts counts
// them, as REFUSED=block:trend:dropped (`refused`); an answer without them
// (an older remote kernel) is a close that handed everything over and whose
// server refused nothing, as before: *closed 1, *left 0, refused 0. A count
// that does not read whole, an answer that does not read whole, or a count
// said twice over with two values fails the close (*closed 0).
int HostDLL_Close(host* h, uint32_t id, int* closed, uint32_t* left, uint32_t refused[3] = nullptr);
// The text of that answer (REFUSED only when `refused` is given).
std::string HostDLL_CloseText(int closed, uint32_t left, const uint32_t refused[3] = nullptr);
// The remote kernel's answer to a close, once its DLL_Close returned
// `closed` and `left`: waits for its own server to file what the session
// handed over (AwaitInstallationFiled: 10 s at most) and answers the
// refusals since `before`, the installation's counts when the session
// opened (InstallationRefused). A server that did not file in time is
// answered with the refusals counted by then.
std::string HostDLL_CloseAnswer(int closed, uint32_t left, const uint32_t before[3]);
// Commands 3, 4 and 7 carry a text in `arg`; the others a number.
int HostDLL_Control(host* h, uint32_t id, int device, int cmd, const void* arg);
int HostDLL_CheckMsg(host* h, uint32_t id, int* code, char* buf, int len);
// What DLL_Open does for a named server: 1 a remote session was opened
// (*link and *remoteId set), 0 the definition is local (open locally), -1
// failed with *err: -8 unknown server, -7 no link, else HostDLL_Open's code.
int HostDLL_OpenServer(const char* server, uint32_t connId, int* err, host** link, uint32_t* remoteId);

// An XML job run by the kernel of `server`: the remote result; -1 with the
// error text to the callback when the job could not be carried there. The
// output is written only with the remote answer.
int HostXmlJob(int action, const char* input, const char* output, XmlCallback cb, const char* keys,
               const char* server, void* context);

// Puts the relays behind the database, stored-value, current-value and XML seams.
void InstallHost();
