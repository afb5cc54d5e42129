// HDLC frame reception (frames and segment chains checked, joined and
// acknowledged, the sequence numbers kept) and the xDLMS GET and SET
// responses above it, with the data blocks fetched by GET-Request-Next.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "../Pelvar.h"
#include "../link/Link.h"
#include "Dlms.h"
#include "Tavro.h"

const CosError COS_Error[] = {
    {0, "COS_DATA_SUCCESS"},
    {1, "COS_DATA_HARDWARE_FAULT"},
    {2, "COS_DATA_TEMPORARY_FAILURE"},
    {3, "COS_DATA_READ_WRITE_DENIED"},
    {4, "COS_DATA_OBJECT_UNDEFINED"},
    {9, "COS_DATA_OBJECT_CLASS_INCONSISTENT"},
    {11, "COS_DATA_OBJECT_UNAVAILABLE"},
    {12, "COS_DATA_TYPE_UNMATCHED"},
    {13, "COS_DATA_SCOPE_OF_ACCESS_VIOLATED"},
    {14, "COS_DATA_BLOCK_UNAVAILABLE"},
    {15, "COS_LONG_GET_ABORTED"},
    {16, "COS_NO_LONG_GET_IN_PROGRESS"},
    {17, "COS_LONG_SET_ABORTED"},
    {18, "COS_NO_LONG_SET_IN_PROGRESS"},
    {19, "COS_SYSTEM_ERR_TRANSMIT: GET request or SET request not send"},
    {20, "COS_SYSTEM_ERR_RECEIVE: GET confirm or SET OK but frame not OK"},
    {250, "COS_OTHER_REASON:  Axdr decoding problem"},
    {0, nullptr},
};

std::string GetCOS_err(unsigned char code) {
  char text[128];
  const CosError* e = COS_Error;
  while (e->text && e->code != code) e++;
  if (e->text)
    snprintf(text, sizeof text, "[%d] %s", code, e->text);
  else
    snprintf(text, sizeof text, "[%d] undefined error code", code);
  return text;
}

namespace {

constexpr int kChunk = 1024;
// The longest xDLMS answer to one request: the client's receive PDU size
// is a 16-bit number, behind the LLC header.
constexpr size_t kApduMax = 65535 + 3;
// The smallest information field the link negotiates (64 bytes, FLAGS
// 0x40000); every segment but the last is full, so a chain carrying the
// longest answer has at most this many frames.
constexpr size_t kSegmentMin = 64;
constexpr int kChainFrames = static_cast<int>(kApduMax / kSegmentMin) + 2;
// A frame's bytes besides its information: flags, format, length, four
// address bytes, control and the two check sequences.
constexpr size_t kFrameOverhead = 16;
// The meter's turnaround for each frame or block it is asked for.
constexpr uint32_t kHdlcTurnMs = 100;
// The pause before the meter is asked again after a failed attempt.
constexpr uint32_t kRetryPauseMs = 200;
// Listening passes of one frame (the first and two after failed ones).
constexpr int kListenPasses = 3;
// Every block of a walk of GET-Request-Next but the last is full at the
// smallest receive PDU this driver proposes (128 bytes, 116 of them data).
constexpr size_t kBlockDataMin = 116;
// A block's bytes on the line besides its data: the response header, the
// request for the next one and both frames' overhead.
constexpr size_t kBlockOverhead = 15 + 10 + 3 + 2 * kFrameOverhead;
// Bytes a listening pass takes without finding a frame before it gives up.
constexpr size_t kNoiseMax = 4096;
// The longest frame with its flags: the frame format leaves 255 bytes
// between them.
constexpr size_t kFrameMax = 257;
constexpr unsigned char LLC[3] = {0xE6, 0xE7, 0x00};
constexpr char kBlockError[] = "ошибка получения блока";

bool IFrame(uint8_t control) { return !(control & 1); }
bool RRFrame(uint8_t control) { return (control & 0x0F) == 0x01; }

// Header bytes from the format byte through the header check: the server
// address takes two bytes for types 10 and 125, else four.
int HeaderSize(uint32_t type) { return type == 10 || type == 125 ? 8 : 10; }

uint16_t Swapped(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

uint32_t PelvarDriver::HdlcChainMs(uint32_t timeoutMs) {
  const uint32_t chainMs = Receiving::AnswerLimit(*this, 2 * timeoutMs + kChainFrames * kHdlcTurnMs,
                                                  kApduMax + kChainFrames * kFrameOverhead);
  const uint64_t callMs = chainMs + 2ull * (timeoutMs + kRetryPauseMs);
  return static_cast<uint32_t>(std::min<uint64_t>(callMs, UINT32_MAX / 2));
}

int PelvarDriver::WaitHDLC(std::vector<unsigned char>* out, uint32_t timeoutMs, const Receiving* bound) {
  out->clear();
  chainTaken.clear();
  PelvarPlc* p = Plc(curDev);
  if (!p) return -19;
  const size_t H = static_cast<size_t>(HeaderSize(p->type));
  std::vector<unsigned char>& buf = *out;
  size_t start = 0;  // where the frame being received begins
  size_t fill = 0;
  size_t joined = 0;  // the information of the frames taken whole
  int attempts = 0;
  unsigned char chunk[kChunk];
  // The whole call, every listening pass of it, within the deadline and the
  // frame count of a chain carrying the longest answer, and the two waits
  // and pauses of the attempts after a failed one; within the caller's
  // deadline too.
  Receiving call(*this, HdlcChainMs(timeoutMs), false);
  // The step's bound as well: no RR asks the meter again once it passed.
  const auto callLeft = [&] {
    return std::min({call.Left(), bound ? bound->Left() : UINT32_MAX, LineLeft()});
  };
  int frames = 0;
  const auto overlong = [&] {
    chainTaken.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(joined, buf.size())));
    std::vector<unsigned char>().swap(buf);
    if ((bound && bound->TimedOut()) || LineLeft() == 0) return -8;  // the caller's deadline or the step's: its line
    unended = true;
    return call.NotEnded(-19, "Нет кадра HDLC");
  };
  try {
    for (;;) {
      // One listening pass: frames up to the last one, or a failed attempt.
      int code = -19;
      bool failed = false;
      const auto fail = [&](int c) {
        code = c;
        failed = true;
      };
      int state = 0;
      size_t left = 0, len = 0, scanned = 0;
      bool segmented = false;
      // Each frame of the pass within its deadline: noise that never makes
      // a frame is a failed attempt.
      const uint32_t frameMs = Receiving::AnswerLimit(*this, 2 * timeoutMs, kFrameMax);
      std::optional<Receiving> rx(std::in_place, *this, frameMs);
      while (!failed) {
        if (callLeft() == 0) return overlong();
        const int r = rx->TimedOut() ? -8 : GateRead(curDev, std::min({timeoutMs, rx->Left(), callLeft()}), chunk, kChunk, 0);
        if (r < 1) {
          if (r == -8 && callLeft() == 0) return overlong();
          if (r == -8 && rx->TimedOut()) rx->NotEnded(-19, "Нет кадра HDLC");
          fail(r == -8 && rx->TimedOut() ? -19 : r);
          break;
        }
        scanned += static_cast<size_t>(r);
        for (int i = 0; i < r && !failed; i++) {
          const unsigned char b = chunk[i];
          const auto store = [&] {
            if (fill >= buf.size()) buf.resize(buf.size() + kChunk);
            buf[fill++] = b;
          };
          if (state == 0) {
            if (b == 0x7E) state = 1;
          } else if (state == 1) {
            if (b == 0xA0 || b == 0xA8) {
              segmented = b == 0xA8;
              store();
              state = 2;
            } else if (b != 0x7E) {
              state = 0;
            }
          } else if (state == 2) {
            // The header must be whole, and an information field needs its
            // header check and a frame check of its own.
            if (b < 8 || b < H || b == H + 1) {
              fail(-19);
              break;
            }
            len = left = b;
            store();
            state = 3;
          } else if (--left > 1) {
            store();
            if (fill - start == H && Swapped(&buf[start + H - 2]) != crc16(&buf[start], static_cast<int>(H - 2)))
              fail(-7);
          } else if (b != 0x7E) {
            fail(-19);
          } else if (Swapped(&buf[start + len - 2]) != crc16(&buf[start], static_cast<int>(len - 2))) {
            fail(-7);
          } else {
            const unsigned char* f = &buf[start];
            const uint8_t control = f[H - 3];
            p->lastRxControl = control;
            p->rxServerLower = static_cast<uint16_t>(H == 10 ? (f[5] >> 1) * 128 + (f[6] >> 1) : f[4] >> 1);
            char text[64];
            if (IFrame(control)) {
              DLLMessage(MSG_TRACE, "< %s", PrintCmd(control, text));
              const int ns = (control >> 1) & 7;
              p->VS = control >> 5;
              if (p->VR == ns) {
                p->VR = (ns + 1) & 7;
              } else if (p->PROTMODE != 13) {
                DLLMessage(MSG_TRACE, "V(R) ERR\n");
                fail(-19);
                break;
              }
            } else if (RRFrame(control)) {
              p->VS = control >> 5;
            } else {
              DLLMessage(MSG_TRACE, "< %s", PrintCmd(control, text));
            }
            const size_t info = len > H ? len - H - 2 : 0;
            memmove(&buf[start], &buf[start + H], info);
            fill = joined = start + info;
            if (!segmented) {
              buf.resize(fill);
              return static_cast<int>(fill);
            }
            if (fill > kApduMax || ++frames >= kChainFrames) return overlong();
            start = fill;
            scanned = 0;
            rx.emplace(*this, frameMs);
            if (control & 0x10) {
              // No RR asks for the next segment once the bound passed.
              if (callLeft() == 0) return overlong();
              sendLen = 0;
              Send(0x11);
              SendBCC();
              attempts = 0;
            }
            state = 1;  // the closing flag may open the next frame
          }
        }
        if (!failed && scanned > kNoiseMax) fail(-19);
      }
      // A failed attempt: the partial frame goes, and the meter is asked again.
      fill = start;
      if (++attempts >= kListenPasses) {
        buf.clear();
        return code;
      }
      Sleep2(std::min(kRetryPauseMs, callLeft()));
      if (callLeft() == 0) return overlong();
      Vctl(V_PURGE_INPUT, 0);
      sendLen = 0;
      if (p->protMode5x) {
        SayRetry();
      } else {
        Send(0x11);
        SendBCC();
      }
    }
  } catch (const std::bad_alloc&) {
    std::vector<unsigned char>().swap(buf);
    return -11;
  }
}

uint32_t PelvarDriver::CosemAnswerLimit(uint32_t timeoutMs, size_t longest) {
  longest = std::min(longest, kDataSetCap);
  const size_t walkBlocks = longest / kBlockDataMin + 2;
  return Receiving::AnswerLimit(*this, static_cast<uint32_t>(std::min<uint64_t>(
                                           2ull * timeoutMs + walkBlocks * 2 * kHdlcTurnMs, UINT32_MAX / 4)),
                                longest + walkBlocks * kBlockOverhead);
}

uint32_t PelvarDriver::HdlcSilenceMs(uint32_t timeoutMs) {
  return static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{kListenPasses} * timeoutMs + (kListenPasses - 1) * kRetryPauseMs, UINT32_MAX / 4));
}

int PelvarDriver::WaitHDLC1(std::vector<unsigned char>* out, uint32_t timeoutMs, size_t longest, uint32_t withinMs) {
  out->clear();
  PelvarPlc* p = Plc(curDev);
  const bool lowFirst = p && (p->type == 38 || p->type == 51 || p->type == 55);
  std::vector<unsigned char> frame;
  bool inBlocks = false;
  uint32_t lastBlock = 0;
  const auto error = [&](int code, const std::string& text) {
    std::vector<unsigned char>().swap(*out);
    return SesErr(code, "%s", text.c_str());
  };
  // The whole answer, every block of it, within one deadline and the block
  // count of the longest answer.
  longest = std::min(longest, kDataSetCap);
  const int walkBlocks = static_cast<int>(longest / kBlockDataMin) + 2;
  Receiving walk(*this, std::min({CosemAnswerLimit(timeoutMs, longest), withinMs, LineLeft()}), false);
  int blocks = 0;
  const auto overlong = [&] {
    std::vector<unsigned char>().swap(*out);
    unended = true;
    return walk.NotEnded(-10, kBlockError);
  };
  try {
    for (;;) {
      if (walk.TimedOut()) return overlong();
      const int r = WaitHDLC(&frame, timeoutMs, &walk);
      if (r < 0 && walk.TimedOut()) return overlong();
      if (r < 0) return error(r, r == -11 ? "realloc() error" : "Error from WaitHDLC()");
      const uint8_t control = p->lastRxControl;
      if (!IFrame(control)) {
        if (RRFrame(control)) return error(-8, "похоже счётчик не принял запрос");
        return error(-10, kBlockError);
      }
      const size_t n = frame.size();
      const unsigned char* f = frame.data();
      DLLMessage(MSG_INFO, "rcv %d bytes:\n", r);
      if (n < 3 || memcmp(f, LLC, sizeof LLC) != 0) return error(-10, "Отсутствует LLC-заголовок");
      if (n < 4) return error(-10, "Unknown header in I-frame");
      if (f[3] != 0xC4 && f[3] != 0xC5) {
        char text[64];
        snprintf(text, sizeof text, "Код ошибки LLC 0x%02X", f[3]);
        return error(-18, text);
      }
      if (n < 7) return error(-10, "Unknown header in I-frame");
      if (f[4] == 1) {
        if (f[6] == 0) {
          out->assign(f + 7, f + n);
          return static_cast<int>(out->size());
        }
        const bool codeAtChoice = f[3] == 0xC5 || lowFirst;
        if (!codeAtChoice && n < 8) return error(-10, "Unknown header in I-frame");
        return error(-18, GetCOS_err(codeAtChoice ? f[6] : f[7]));
      }
      if (f[4] != 2 || n < 13) return error(-10, "Unknown header in I-frame");
      const uint32_t block = static_cast<uint32_t>(Reverse(1, f + 7, 4));
      DLLMessage(MSG_INFO, "block %u\n", block);
      if (inBlocks && block <= lastBlock) return error(-10, kBlockError);
      inBlocks = true;
      lastBlock = block;
      // The raw data: its choice (1: a data-access result instead), then its
      // A-XDR length, limited to what the frame holds.
      if (f[11] == 1) return error(-18, GetCOS_err(f[12]));
      size_t at = 13, size = f[12];
      if (size == 0x81 || size == 0x82) {
        const size_t k = size - 0x80;
        if (n < at + k) return error(-10, kBlockError);
        size = static_cast<size_t>(Reverse(1, f + at, static_cast<int>(k)));
        at += k;
      } else if (size > 0x82) {
        return error(-10, kBlockError);
      }
      if (size > n - at) size = n - at;
      if (out->size() + size > longest || ++blocks >= walkBlocks) return overlong();
      out->insert(out->end(), f + at, f + at + size);
      if (f[6] != 0) return static_cast<int>(out->size());
      // No block is asked for once the deadline or the step's bound passed.
      if (walk.TimedOut()) return overlong();
      // GET-Request-Next for the block received.
      static const unsigned char kNext[] = {0x10, 0, 0, 0xE6, 0xE6, 0x00, 0xC0, 0x02, 0x81};
      sendLen = 0;
      Say(reinterpret_cast<const char*>(kNext), sizeof kNext);
      for (int shift = 24; shift >= 0; shift -= 8) Send(static_cast<char>(block >> shift));
      if (SendBCC() < 0) return error(-10, kBlockError);
    }
  } catch (const std::bad_alloc&) {
    return error(-11, "realloc() error");
  }
}
