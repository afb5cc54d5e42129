// uppd: the client of a UPPD data server over one Vconn link (directly or
// through a SOCKS4 or HTTP CONNECT proxy), and the server's part of the
// exchange when it listens. Packets are framed, numbered and signed with
// HMAC-MD5; messages travel in 1,024-byte fragments over 16 channels each way.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "links/Vconn.h"

namespace ts {
class SettingsStore;
}

// ---- data buffers ----

struct _data;
using DatCallback = uint32_t (*)(_data*);

// One message or packet: this header, `size` bytes of content and 16 spare
// bytes for a trailing digest.
struct _data {
  _data* next;
  int32_t len;     // used bytes
  int32_t size;    // capacity
  int32_t cls;     // ordering key
  int32_t result;  // 1 handled, 0 transfer ended, -1 refused, or a write error
  void* arg;       // completion argument
  DatCallback callback;
  uint8_t* buf() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* buf() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

// A zeroed buffer of `capacity` bytes (4,096 for 0), or null.
_data* DatAlloc(int capacity);
_data* DatAllocFnk(int capacity, DatCallback callback, void* arg);
// Grows or shrinks *d keeping its content (cut to the new capacity); 0 and *d
// unchanged when out of memory.
int DatRealloc(_data** d, int capacity);
// Stores the result, calls the completion callback and frees.
void DatFree(_data* d, int result);

// Builders: append at the used length. An append that would pass the
// capacity is not made (0, or -1 for AddDW2).
int AddChar(_data* d, uint8_t v);
int AddDW(_data* d, uint32_t v);  // host order
// Big-endian; the offset of the value appended.
int AddDW2(_data* d, uint32_t v);
// Overwrites the big-endian value at `offset`; 0 when it lies beyond the used length.
int RplDW2(_data* d, uint32_t offset, uint32_t v);
int AddDbl(_data* d, double v);  // 8 bytes, big-endian
// Zero bytes up to a multiple of 4.
int AddAdj(_data* d);

// A locked FIFO of buffers, ordered by class (stable).
class que {
 public:
  que() = default;
  ~que();
  que(const que&) = delete;
  que& operator=(const que&) = delete;
  // Behind every queued buffer whose class is not greater.
  void Add(_data* d);
  _data* Get();
  int Count();

 private:
  std::mutex mu_;
  _data* head_ = nullptr;
  _data* tail_ = nullptr;
  int count_ = 0;
};

// ---- protocol ----

constexpr int kUppdChannels = 16;
constexpr int kUppdFragment = 1024;
constexpr int kUppdMaxFragments = 64;
constexpr int kUppdMaxMessage = kUppdFragment * kUppdMaxFragments;  // 65,536
constexpr int kUppdPacket = 1058;  // receive buffer: header, data and digest
constexpr int kUppdKeyLen = 16;

// Frame kinds (bits 0-2) and flags of byte 4.
enum : uint8_t {
  kUpInfo = 0,
  kUpDisc = 1,
  kUpRR = 2,
  kUpBusy = 3,
  kUpFirst = 0x40,
  kUpLast = 0x80,
};

// Message types.
enum : uint32_t {
  kUpDataQuery = 0x101,
  kUpStdData = 0x104,
  kUpSrvInfo = 0x200,
  kUpClntReq = 0x201,
  kUpSrvResp = 0x202,
};

// Partition types of standard data.
enum : uint32_t { kDtypeMettVal = 5, kDtypeEnergy = 7, kDtypeLP = 9 };

// States.
enum : int {
  kUpMade = 0,
  kUpStarting = 1,
  kUpConnected = 2,
  kUpLinked = 4,
  kUpError = -1,
  kUpDisconnected = -2,
  kUpRefused = -3,
};

// One partition of standard data. Load profiles: `count` intervals, no zones;
// energy and metered values: `count` zones. Values and qualities run channel
// after channel (channels x count).
struct stdpart {
  uint32_t type = 0;
  uint32_t channels = 0;
  uint32_t count = 0;
  uint32_t time = 0;
  uint32_t fraction = 0;  // not for metered values
  std::vector<uint32_t> ids;
  std::vector<uint8_t> zones;
  std::vector<double> values;
  std::vector<uint8_t> qualities;
};

// A standard-data message as received. `error` is empty when the whole
// structure was read; else the partitions before the fault are kept.
struct stddata {
  uint32_t dataId = 0;
  uint32_t groupId = 0;
  uint32_t objId = 0;
  uint32_t partCnt = 0;
  std::vector<stdpart> parts;
  std::string error;
};

// Reads standard data (what follows the message type), every count checked
// against the bytes there are. True when the whole structure was read.
bool ParseStdData(const uint8_t* p, uint32_t n, stddata* out);

// The pre-authentication key: store value "UppdKey" of the installation's
// key (32 hex digits, kept sealed; a plain one is sealed when read), the
// system's default when absent (*isDefault then true). False with the reason
// when the value can't be used.
bool UppdReadKey(ts::SettingsStore& store, const std::string& keyPath, uint8_t out[kUppdKeyLen], std::string* error,
                 bool* isDefault = nullptr);
bool UppdReadKey(uint8_t out[kUppdKeyLen], std::string* error, bool* isDefault = nullptr);

class uppd;

struct uap_vschan_t {
  struct Frag {
    int index;
    int offset;
    int length;
  };
  int state = 0;  // 0 free, 1 first fragment sent, 2 peer busy, 3 transferring
  int seq = 0;
  int peer = 0;
  _data* bf = nullptr;
  Frag frags[kUppdMaxFragments] = {};
  int current = 0;
  int count = 0;
  uint32_t tick = 0;
  uppd* owner = nullptr;
  int number = 0;
  const char* status = "";

  // Finishes the message with `result` and frees the channel.
  void Reset(int result);
  // Starts sending `msg`; 0 when it is too long (the caller keeps it).
  int put_data(_data* msg);
  // An answer from the peer; 0 when refused.
  int get_pkt(_data* pkt);
};

struct uap_vrchan_t {
  int state = 0;  // 0 free, 1 receiving
  int expected = 0;
  int peer = 0;
  _data* bf = nullptr;
  int len = 0;
  uint32_t tick = 0;
  uppd* owner = nullptr;
  int number = 0;
  const char* status = "";

  void Reset();
  // A data fragment; 0 when refused.
  int get_pkt(_data* pkt);
};

class uppd : public Vconn {
 public:
  uppd();
  ~uppd() override;

  void OnCANREAD() override;
  void OnCANWRITE() override;
  void OnERROR() override;
  void OnCONNECT() override;
  void OnDISCONNECT() override;

  // Trace output (to the kernel log), at most 8,191 characters.
  virtual void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Non-zero when `user` is known, with its password copied to `out` (256
  // bytes). The default knows the user given to Start, when its password is
  // not empty.
  virtual int CheckUser(const char* user, char* out);
  // A standard-data message received after authentication. The default traces it.
  virtual int ParserStdData(stddata* sd);

  // Opens the link: host "*" listens on `port` (the server's part).
  int Start(const char* host, int port, const char* user, const char* password);
  // Through a proxy "SOCKS4/host:port" or "HTTPCONNECT/host:port".
  int Start(const char* host, int port, const char* user, const char* password, const char* proxy);
  // One pass of work; called repeatedly by the owner.
  void Process();

  int GetState() const { return ustate_; }
  void SetState(int s) { ustate_ = s; }
  uint32_t DataId() { return dataId_++; }
  bool ServerRole() const { return server_; }
  // Uses this key instead of the setting (before Start).
  void SetPreAuthKey(const uint8_t key[kUppdKeyLen]);
  // The key packets are signed with now.
  const uint8_t* ActiveKey() const { return key_; }

  // Builds a packet, queues it and writes the head of the write queue: 1, or
  // 0 when out of memory.
  int put_pkt(uint8_t cls, uint8_t own, uint8_t peer, uint8_t kind, uint8_t seq, const uint8_t* data, int n);
  // Runs received bytes through the packet receiver.
  void Feed(const uint8_t* p, size_t n);

  // Messages to send: the owner adds them here (any thread). (`que` alone
  // names the event queue of the link.)
  ::que qMsgOut;

 private:
  friend struct uap_vschan_t;
  friend struct uap_vrchan_t;

  void WriteNext();
  void HandleMessage(_data* m);
  void OnSrvInfo(const uint8_t* p, uint32_t n, uint8_t cls);
  void OnClntReq(const uint8_t* p, uint32_t n, uint8_t cls);
  void OnSrvResp(const uint8_t* p, uint32_t n);
  void SessionKey();
  void Trace(const char* dir, const _data* m);
  // Queues an exchange message of this side (sent before anything else).
  void QueueAuth(_data* m);
  static uint32_t RespSent(_data* d);

  uap_vschan_t schan_[kUppdChannels];
  uap_vrchan_t rchan_[kUppdChannels];
  ::que qPktOut_;
  ::que qPktIn_;
  ::que qMsgIn_;
  ::que qAuthOut_;

  uint8_t rx_[kUppdPacket] = {};
  int rxFill_ = 0;
  int rxState_ = 0;
  uint32_t rxWant_ = 0;

  uint32_t dataId_ = 1;
  uint8_t key_[kUppdKeyLen] = {};
  uint8_t pending_[kUppdKeyLen] = {};
  bool keySet_ = false;
  int ustate_ = kUpMade;
  bool server_ = false;
  bool challengeSent_ = false;  // server: 0x200 queued
  bool requestSent_ = false;    // client: 0x201 queued
  char user_[256] = "";
  char password_[256] = "";
  char target_[256] = "";
  int targetPort_ = 0;
  char proxyHost_[256] = "";
  int proxyPort_ = 0;
  int proxyType_ = -1;
  uint64_t ownCounter_ = 0;
  uint64_t peerCounter_ = 0;
  uint8_t ownRandom_[256] = {};
  int ownRandomLen_ = 0;
  uint8_t peerRandom_[256] = {};
  int peerRandomLen_ = 0;
  uint32_t startTick_ = 0;
  uint32_t lastRecv_ = 0;
};
