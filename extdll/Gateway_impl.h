// What the gateway files share; not for drivers.
#pragma once

#include <cstdint>
#include <vector>

#include "devface.h"

namespace gw {

enum : int32_t {
  GATE_NONE = 0,
  GATE_MERK228 = 1,
  GATE_CDMA = 2,
  GATE_IPT = 3,
  GATE_DASKO = 4,
  GATE_RDM = 5,
  GATE_FILE = 6,
  GATE_KYL = 7,
  GATE_METCOM = 8,
};

constexpr unsigned char ESC = 0x1B;
constexpr int kRxSize = 512;  // gate::rx

// The record at level k, or nullptr at the port level.
gate* At(_devdef* dev, int k);

// Reads exactly n bytes through level k as one piece: they begin within
// timeoutMs and end within that and their bytes at the meter's speed
// (PieceWait): n, or the read's negative result; *got (when given) holds
// what came before a failure.
int ReadExact(driver& d, _devdef* dev, int k, unsigned char* buf, int n, uint32_t timeoutMs,
              int* got = nullptr);
// The same within a piece the caller sized (an envelope's header and its
// body read within one piece's time). `after`: the envelope's bytes that
// may follow these n (its longest body while only its header is read). A
// piece that began (here or in an earlier read of it) and did not end in
// time leaves its rest on the line: it is noted (driver::GateCutRest) and
// thrown away before the next request, or at the session's end
// (driver::SettleLine).
int ReadPiece(driver& d, _devdef* dev, int k, unsigned char* buf, int n, PieceWait& piece, int* got = nullptr,
              int after = 0);

// Bytes buffered in the record handed out first: the count given (0 none).
int TakeBuffered(gate& g, unsigned char* buf, int n);
// Keeps bytes in the record's buffer (they fit: the callers check).
void Keep(gate& g, const unsigned char* p, int n);

// The bytes with every occurrence of the secret (secretLen bytes, or a
// text when 0) shown as '*'; with toEnd, the rest of the bytes from its
// first occurrence.
std::vector<unsigned char> Masked(const unsigned char* p, int n, const char* secret, int secretLen = 0,
                                  bool toEnd = false);

// Little-endian fields of the envelopes.
inline void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline unsigned GetU16(const unsigned char* p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }
inline void PutU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint32_t GetU32(const unsigned char* p) {
  return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
// CRC-24 of n bytes, least significant byte first into out[0..2].
void PutCrc24(unsigned char* out, const unsigned char* p, int n);
bool CrcMatches(const unsigned char* crc, const unsigned char* p, int n);
// (sum of the bytes) - 1, as one byte.
unsigned char SumLess1(const unsigned char* p, int n);

// Each envelope: write, read, start after connect, start before a device,
// close. Results as GateWrite, GateRead, GateOpenPort, GateOpenDev.
int Merk228Write(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k);
int Merk228Read(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k);
int Merk228OpenPort(driver& d, _devdef* dev, gate& g, int k);
int Merk228OpenDev(driver& d, _devdef* dev, gate& g, int k);

int DaskoWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int k);
int DaskoRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k);
int DaskoOpenDev(driver& d, _devdef* dev, gate& g, int k);

int RdmWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k);
int RdmRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k);

int KylOpenDev(driver& d, _devdef* dev, gate& g, int k);

int CdmaOpenDev(driver& d, _devdef* dev, gate& g, int k);

int IptWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k);
int IptRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k);
int IptOpenPort(driver& d, _devdef* dev, gate& g, int k);
int IptOpenDev(driver& d, _devdef* dev, gate& g, int k);

int MetcomWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int k);
int MetcomRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k);
int MetcomOpenDev(driver& d, _devdef* dev, gate& g, int k);

// FILE: opens both files (GateSyntax): 1, or -22 with the reason.
int FileOpen(driver& d, _devdef* dev, gate& g, const char* input, const char* output, int mode);
int FileWrite(driver& d, _devdef* dev, gate& g, const unsigned char* buf, int n, int mode, int k);
int FileRead(driver& d, _devdef* dev, gate& g, uint32_t timeoutMs, unsigned char* buf, int n, int k);

}  // namespace gw
