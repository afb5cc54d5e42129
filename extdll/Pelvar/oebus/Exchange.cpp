// One OE bus exchange: the request of a function code, the answer collected
// from its 0x55 and checked, a device error told, then the answer's data
// published and written into the report, which the exchange names when its
// last part came.
#include <cstdio>
#include <memory>

#include "../Pelvar.h"
#include "../link/Link.h"
#include "../oe22/OE22.h"
#include "Clock.h"
#include "OEBus.h"
#include "times.h"

namespace {

// Answer frames: the length at byte 4, at least 8 bytes; read without pause.
constexpr Frame55 kAnswer{4, 8, 4000, 0};
constexpr int kFrame = 256;
// 0xAA 0xAA, the address, the length, the code, up to 8 data bytes, the check.
constexpr size_t kRequestBytes = 16;

bool FirstBlock(int code) { return code >= 5 && code <= 13 && code % 2 == 1; }
bool NextBlock(int code) { return code >= 6 && code <= 14 && code % 2 == 0; }

void PutLong(PelvarDriver& d, uint32_t v) {
  for (int i = 0; i < 4; ++i) d.Send(static_cast<char>(v >> (8 * i) & 0xFF));
}

}  // namespace

uint64_t PelvarDriver::OEBusRequestMs() {
  return static_cast<uint64_t>(Receiving::AnswerLimit(*this, 0, kRequestBytes)) + Frame55Ms(kAnswer);
}

int PelvarDriver::OE22Bus(_devdef* dev, int code, double) {
  PelvarPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "OE22Bus(): нет устройства");
  if (code < 1 || code > 14) return SesErr(-14, "OE22Bus(): неподдерживаемый код функции %d", code);
  curDev = dev;
  // No request once the step's bound passed; the rest of an answer cut
  // before is not taken for this one's.
  if (!DrainCut(dev)) {
    p->oeReport.reset();
    return NoTryLeft(0);
  }
  // Only the next block of an archive goes on with a report already open
  // (one left by an exchange that threw is dropped here).
  if (!NextBlock(code)) {
    p->oeReport.reset();
    p->oeForm = 0;
  }
  DLLMessage(MSG_INFO, "ЗАПРОС [%d]", code);
  sendLen = 0;
  Send(static_cast<char>(0xAA));
  Send(static_cast<char>(0xAA));
  Send(static_cast<char>(p->DEVNUM & 0xFF));
  Send(static_cast<char>(p->DEVNUM >> 8 & 0xFF));
  Send(static_cast<char>(OEBusLen[code]));
  Send(static_cast<char>(code));
  if (FirstBlock(code)) {
    PutLong(*this, OEVPTime2(p->oePos));
    PutLong(*this, OEVPTime2(p->oeEnd));
    char from[64];
    FormatTime(from, "%c", p->oePos);
    DLLMessage(MSG_INFO, " from %s ", from);
  } else if (NextBlock(code)) {
    Send(0);
    Send(static_cast<char>(p->oeMore & 0xFF));
  }
  SendBCC();

  unsigned char frame[kFrame];
  int len = WaitFrame55(*this, dev, kAnswer, frame);
  if (len > 0 && CheckCRC(frame, len - 2) != (frame[len - 2] | frame[len - 1] << 8))
    len = SesErr(-7, "Ошибка контрольной суммы ответа");
  if (len <= 0) {
    DLLMessage(MSG_INFO, " - ОШИБКА %d\n", len);
    p->oeReport.reset();
    if (len == -4) return len;  // its own text
    return SesErr(len, "Не принят ответ");
  }
  DLLMessage(MSG_INFO, " - ответ %d байт\n", len);
  if (frame[5] != code) {
    // "No data" to a continuation: no record follows the blocks the chain
    // brought, and their report is closed as after its last block.
    if (NextBlock(code) && OEBusNoData(frame[5]) && p->oeReport) {
      const std::shared_ptr<ReportFile> report = std::move(p->oeReport);
      report->Close(p->serial, p->oeForm, p->oeReportTime);
    }
    p->oeReport.reset();
    p->oeError = frame[5];
    return SesErr(-18, "Код ошибки устройства 0x%02X (%s)", frame[5], OEBusErrText(frame[5]));
  }
  if (!p->oeReport) {
    p->oeReport = std::make_shared<ReportFile>(*this, dev->id, p->PATH);
    p->oeForm = 0;
  }
  const int r = OEBusAnswer(dev, code, frame, len);
  if (r <= 0 || (p->oeMore != 0 && (FirstBlock(code) || NextBlock(code)))) {
    if (r <= 0) p->oeReport.reset();
    return r;
  }
  const std::shared_ptr<ReportFile> report = std::move(p->oeReport);
  report->Close(p->serial, p->oeForm, p->oeReportTime);
  return r;
}
