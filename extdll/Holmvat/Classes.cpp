// Class reads of the Alpha meters and the decoders of the configuration,
// identification, clock and event classes by class and type code.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "Clock.h"
#include "Holmvat.h"

namespace {

// The data answer's header: STX, command, status, one byte, length.
constexpr int kHeader = 5;
// The class-read request: STX, 05 00 len(2) offs(2) class, CRC.
constexpr size_t kClassRequestBytes = 10;

// The result is a literal or the caller's buf, so use it while buf lives. Only a code without a
// case fills buf: 7 gives "Событие №7".
const char* EventText(int code, char* buf, size_t size) {
  switch (code) {
    case 0: return "Исчезновение питания";
    case 1: return "Питание восстановлено";
    case 2: return "Время перед изменением";
    case 3: return "Установлено новое время";
    case 4: return "Начало тестового режима";
    case 5: return "Конец тестового режима";
    case 6: return "demand reset";
    case 255: return "Сброс ЖС";
    default: snprintf(buf, size, "Событие №%d", code); return buf;
  }
}

// Callers pass c_str() of the returned temporary straight to DLLMessage; it lives until that
// call's full expression ends, so don't keep the pointer longer.
std::string Time(const char* format, uint32_t t) {
  char out[80];
  FormatTime(out, format, t);
  return out;
}

}  // namespace

// Asks for one class through SendClassRead and ReceiveBlock, then hands the data after the header
// to DecodeClass. Gives the decoder's result, or what stopped the read. curDev is set first
// because the frame methods write and read through it.
int HolmvatDriver::ReadClass(_devdef* dev, int length, int offset, uint8_t cls) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return SesErr(-9, "Нет устройства");
  curDev = dev;
  if (const int r = Unended(p, cls)) return r;
  std::vector<unsigned char> a;
  int status = 0;
  AnswerEnd end = AnswerEnd::Failed;
  // The tries share one bound: one answer's deadline, a short wait (RESP)
  // for each other try, and the requests' time on the line. A failed try is
  // made again within what is left of it; after an answer that did not end
  // the class is not asked for again.
  TryBound tries(p->TRYCONN, DataAnswerLimit(), Resp(), Receiving::AnswerLimit(*this, 0, kClassRequestBytes));
  // Each pass sends the whole request again, and ReceiveBlock gets only the time left of the
  // shared bound. A timeout or a bad CRC leads to another try while Next allows one.
  while (tries.Next()) {
    DLLMessage(MSG_INFO, "Read class %d (offs=%d, len=%d): ", cls, offset, length);
    // Set anew for each try, so that the moment belongs to the request whose answer is decoded,
    // not to an earlier failed one.
    p->classAsked = MeterNow(p);
    SendClassRead(length, offset, cls);
    a = ReceiveBlock(&status, 0, &end, tries.Left());
    if (status >= 1 || end == AnswerEnd::Unended) break;
  }
  // The mark makes Unended refuse this class on later calls, before anything is sent.
  if (end == AnswerEnd::Unended) p->unended.set(cls);
  // The moment is held aside and the field cleared, so that no return below leaves it set. It is
  // put back just for the decoder, where 0 means that the moment is unknown.
  const uint32_t asked = p->classAsked;
  p->classAsked = 0;
  if (status < 1 && tries.Tries() > 1)
    DLLMessage(MSG_INFO, "Класс %d не прочитан: попыток %d, %u мс\n", cls, tries.Tries(),
               static_cast<unsigned>(tries.Spent()));
  if (status < 1) return status;
  // A refusal is a whole answer too and ends the tries. ReceiveBlock holds its four header bytes
  // without a length byte, so status is 4; going on would make L -1.
  if (a[2] != 0) {
    DLLMessage(MSG_INFO, " NAK(%d)\n", a[2]);
    return SesErr(-18, "NAK(%d)", a[2]);
  }
  // ReceiveBlock keeps the header of the first packet and adds just the data of the later ones, so
  // one header is taken off whatever the packet count: packets of 64 and 40 data bytes give status
  // 109 and L 104.
  const int L = status - kHeader;
  DLLMessage(MSG_INFO, " - answ Stat=0x%02X Len=%d crc=%04X\n", a[3], L, ByteSum(a.data() + kHeader, L));
  p->classAsked = asked;
  const int r = DecodeClass(dev, cls, a.data() + kHeader, L);
  p->classAsked = 0;
  return r;
}

// Gives 0 when the class may be asked for, otherwise the error that the caller returns as its own
// result.
int HolmvatDriver::Unended(HolmvatPlc* p, uint8_t cls) {
  if (!p->unended.test(cls)) return 0;
  DLLMessage(MSG_INFO, "Read class %d: ответ не закончился, повторно не запрашивается\n", cls);
  return SesErr(-10, "Ответ класса %d не закончился", cls);
}

// d points past the answer's header and L counts the data bytes alone. The same class has another
// layout in each meter type, so p->type must be known before this call; with another type nothing
// is decoded and the result is still 1.
int HolmvatDriver::DecodeClass(_devdef* dev, uint8_t cls, const unsigned char* d, int L) {
  HolmvatPlc* p = Plc(dev);
  if (!p) return SesErr(-9, "Нет устройства");
  const bool t5 = p->type == ALPHA_TYPE5;
  if (p->type != ALPHA_TYPE5 && p->type != ALPHA_TYPE123) return 1;
  switch (cls) {
    case 0: return DecodeClass0(dev, p, d, L);
    case 2: return DecodeClass2(dev, p, d, L);
    case 8:
      if (L < 8) return SesErr(-10, "Unsupported Class8 length");
      if (t5) {
        DLLMessage(MSG_INFO, "MKTPROD=%d SSPEC=%d PCODE=0x%02X PSERIES=0x%02X GROUP1=0x%02X\n",
                   static_cast<int>(Bcd2Int64(d, 1)), static_cast<int>(Bcd2Int64(d + 1, 3)), d[6], d[7], d[4]);
        // DecodeClass2 takes bit 4 of this to choose the length it expects and whether blocks 2
        // and 3 are present, so for type 5 class 8 has to be decoded before class 2.
        p->GROUP1 = d[4];
      } else {
        DLLMessage(MSG_INFO, "SSPEC=%lld PCODE2=%04X XUOM=%02X\n", static_cast<long long>(Bcd2Int64(d, 5)),
                   d[5] | d[6] << 8, d[7]);
      }
      return 1;
    case 9: return DecodeClass9(dev, p, d, L);
    case 10: {
      if (L != 24) return SesErr(-10, t5 ? "Unsupported Class10 length" : "Unsupported Class10 lenght");
      // The ten BCD digits have six decimals in type 5 and eight in the other: the digits
      // 0001000000 are 1 in the first and 0.01 in the second.
      const double div = t5 ? 1e6 : 1e8;
      DLLMessage(MSG_INFO, "KEADJ = %g KDADJ = %g\n", static_cast<double>(Bcd2Int64(d + 10, 5)) / div,
                 static_cast<double>(Bcd2Int64(d + 15, 5)) / div);
      return 1;
    }
    case 11:
    case 12:
    case 13: return t5 ? DecodeTou5(dev, p, cls, d, L) : DecodeTou123(dev, p, cls, d, L);
    case 14: return DecodeClass14(dev, p, d, L);
    case 15: return DecodeClass15(dev, p, d, L);
    case 16: return DecodeClass16(dev, p, d, L);
    case 33:
      // Another length does not end the read here; the check below keeps bytes 49 and 50 within
      // the data.
      if (L != 64) SesErr(1, "Unsupported Class33 length");
      if (L > 50) DLLMessage(MSG_INFO, "rspeed=%d devnum=%d\n", d[49], d[50]);
      return 1;
    default:
      return 1;
  }
}

// Length and sum are checked before the first field is stored, so a refused block leaves the
// previous configuration in p.
int HolmvatDriver::DecodeClass0(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L) {
  const bool t5 = p->type == ALPHA_TYPE5;
  if (L != (t5 ? 40 : 15)) return SesErr(-10, "Unsupported Class0 lenght");
  if (ByteSum(d, L) != 0xFF) return SesErr(-10, "Class0 checksum error");
  // BCD digits with an implied decimal point: three here, so 012345 is 12.345, and six for UKE, so
  // 0001800000 is 1.8.
  p->UKH = static_cast<double>(Bcd2Int64(d, 3)) / 1000;
  p->UPR = static_cast<int32_t>(Bcd2Int64(d + 3, 1));
  p->UKE = static_cast<double>(Bcd2Int64(d + 4, 5)) / 1000000;
  // The two interval lengths are plain binary minutes, unlike the BCD fields around them; PrintRef
  // gets them in seconds, 15 as 900.
  p->INTNORM = d[9];
  p->INTTEST = d[10];
  p->DPLOCE = static_cast<int32_t>(Bcd2Int64(d + 11, 1));
  p->DPLOCD = static_cast<int32_t>(Bcd2Int64(d + 12, 1));
  DLLMessage(MSG_INFO, "Computational configuration:\nUKH=%f UPR=%d UKE=%f\n", p->UKH, p->UPR, p->UKE);
  DLLMessage(MSG_INFO, "DPLOCE=%d DPLOCD=%d\n", p->DPLOCE, p->DPLOCD);
  // The ratios lie in bytes 14 to 23, which the 15-byte block of the other type does not have.
  if (t5)
    DLLMessage(MSG_INFO, "VTRATIO=%f CTRATIO=%f XFMR_RATIO=%f\n", static_cast<double>(Bcd2Int64(d + 14, 3)) * 0.01,
               static_cast<double>(Bcd2Int64(d + 17, 3)) * 0.01, static_cast<double>(Bcd2Int64(d + 20, 4)));
  else
    DLLMessage(MSG_INFO, "INTNORM=%d, INTTEST=%d minutes\n", p->INTNORM, p->INTTEST);
  PrintRef(dev, 600, "UKH - Wh на оборот диска", "Wh", p->UKH);
  PrintRef(dev, 601, "UPR - Импульсы на оборот диска", "pulses", p->UPR);
  PrintRef(dev, 602, "UKE - kWh на оборот диска", "kWh", p->UKE);
  PrintRef(dev, 603, "DPLOCE - Положение дес.точки для энергии", nullptr, p->DPLOCE);
  PrintRef(dev, 604, "DPLOCD - Положение дес.точки для мощности", nullptr, p->DPLOCD);
  PrintRef(dev, 605, "INTNORM - длина интервала в норм.режиме", "s", p->INTNORM * 60);
  PrintRef(dev, 606, "INTTEST - длина интервала в тест.режиме", "s", p->INTTEST * 60);
  return 1;
}

// Stores the meter's identity and has CheckDevice accept it before the block configuration is
// taken over. The length test depends on GROUP1 from class 8.
int HolmvatDriver::DecodeClass2(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L) {
  const bool t5 = p->type == ALPHA_TYPE5;
  const bool four = (p->GROUP1 & 4) != 0;
  // Type 5 without the four blocks reads up to byte 54.
  const bool lengthOk = t5 ? (four ? L == 104 : L >= 55) : L == 52;
  if (!lengthOk) return SesErr(-10, "Unsupported Class2 lenght");
  if (ByteSum(d, L) != 0xFF) return SesErr(-10, "Class2 checksum error");
  // Five BCD bytes are ten digits, and leading zeros are kept: 1234567 becomes ABB0001234567.
  snprintf(p->serial, sizeof p->serial, "ABB%010lld", static_cast<long long>(Bcd2Int64(d, 5)));
  // The field is 14 characters without a terminator, so one is added before it is printed as text.
  memcpy(p->ACCTID, d + 5, 14);
  p->ACCTID[14] = 0;
  DLLMessage(MSG_INFO, "Identification and demand data: %s ACCTID='%s'\n", p->serial, p->ACCTID);
  // The serial is in p by now; when the check does not pass it is emptied again, so that the
  // number of a refused meter does not stay there.
  const int r = CheckDevice(dev, nullptr);
  if (r <= 0) {
    p->serial[0] = 0;
    return r;
  }
  // The other type gets its blkcf from class 14. Without the four blocks the last two are set to
  // 0, so that no values of an earlier read remain.
  if (t5) {
    p->blkcf[0] = d[53];
    p->blkcf[1] = d[54];
    p->blkcf[2] = four ? d[84] : 0;
    p->blkcf[3] = four ? d[85] : 0;
    DLLMessage(MSG_INFO, "BlkCf[0..3] = %02X %02X %02X %02X\n", p->blkcf[0], p->blkcf[1], p->blkcf[2], p->blkcf[3]);
  }
  return 1;
}

// state is 0 for power lost and 1 for power restored. The caller must have a device with a
// HolmvatPlc: the pointer is not checked here. The inner block releases the lock before PrintLG is
// called.
void HolmvatDriver::PublishPower(_devdef* dev, int state, uint32_t time) {
  HolmvatPlc* p = Plc(dev);
  {
    ExtLock g(this, __LINE__);
    p->ovName = "Разное//Питание устройства";
    p->ovPeriod = 0;
  }
  PrintLG(dev, 9, 1, 0, state, time);
}

int HolmvatDriver::DecodeClass9(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L) {
  if (L != 48) return SesErr(-10, "Unsupported Class09 lenght");
  const uint32_t T = BcdTime(d + 27);
  // The clock the meter answered is that of the moment it was asked: moved
  // on by the time its answer took on the line, it is compared with now.
  const int64_t onLine = p->classAsked ? std::max<int64_t>(int64_t{MeterNow(p)} - p->classAsked, 0) : 0;
  // With the request at 1000, now 1003 and a meter time of 990, 993 is compared. An unknown moment
  // or a clock that went back adds 0, and a zero T is not checked at all.
  if (T) CheckStdParameter(dev, static_cast<uint32_t>(T + onLine), 500);
  DLLMessage(MSG_INFO, "%s  SEARATE=0x%02X\n", Time("Meter time %x %X", T).c_str(), d[24]);
  DLLMessage(MSG_INFO, "SysErr %02X %02X %02X\n", d[1], d[2], d[3]);
  DLLMessage(MSG_INFO, "%s\n", Time("DATATR %x", BcdDate(d + 35)).c_str());
  p->DATREP = BcdDate(d + 38);
  DLLMessage(MSG_INFO, "%s\n", Time("DATREP %x", p->DATREP).c_str());
  DLLMessage(MSG_INFO, "%s\n", Time("DATMOD %x", BcdDate(d + 41)).c_str());
  // A zero time means there is no valid moment, so nothing is published for it. Start goes out as
  // state 0 and end as state 1, the codes class 16 uses.
  if (const uint32_t start = BcdTime(d + 12)) {
    DLLMessage(MSG_INFO, "%s\n", Time("PSTART %x %X", start).c_str());
    PublishPower(dev, 0, start);
  }
  if (const uint32_t end = BcdTime(d + 18)) {
    DLLMessage(MSG_INFO, "%s\n", Time("PEND   %x %X", end).c_str());
    PublishPower(dev, 1, end);
  }
  return 1;
}

// Fills the load profile settings from two different layouts. Type 5 states its channel count in
// byte 8; for the other type it is counted from the flags.
int HolmvatDriver::DecodeClass14(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L) {
  const bool t5 = p->type == ALPHA_TYPE5;
  if (L != (t5 ? 42 : 36)) return SesErr(-10, "Unsupported Class14 lenght");
  if (ByteSum(d, L) != 0xFF) return SesErr(-10, "Class14 checksum error");
  if (t5) {
    p->LPSCALE = d[3];
    p->LPLEN = d[4];
    p->NChan = d[8];
    for (int i = 0; i < 8; ++i) {
      p->IOFLG[i] = d[9 + i];
      DLLMessage(MSG_INFO, "IOFLG[%d]=%d\n", i + 1, p->IOFLG[i]);
    }
    DLLMessage(MSG_INFO, "TOU & LP config: lplen=%d lpscale=%d NChan=%d\n", p->LPLEN, p->LPSCALE, p->NChan);
  } else {
    p->LPLEN = d[18];
    p->LPSCALE = d[27];
    p->NChan = 0;
    for (int i = 0; i < 8; ++i) {
      p->IOFLG[i] = d[19 + i];
      DLLMessage(MSG_INFO, "IOFLG[%d]=%d\n", i + 1, p->IOFLG[i]);
      // Each nonzero flag is one channel: flags 1, 5, 0, 0, 0, 0, 0, 0 give 2. The count was reset
      // before the loop so that a repeated read does not add to it.
      if (p->IOFLG[i]) ++p->NChan;
      p->blkcf[i] = d[i];
    }
    char name[96];
    // Eight block codes are stored above but six are logged; BlockName gets the block's number
    // from 1.
    for (int i = 0; i < 6; ++i)
      DLLMessage(MSG_INFO, "tblkcf[%d]=%02X %s\n", i, p->blkcf[i], BlockName(name, sizeof name, p->blkcf[i], i + 1));
    DLLMessage(MSG_INFO, "TOU & LP config: kyzdiv=%d lplen=%d lpscale=%d NChan=%d\n", d[10], p->LPLEN, p->LPSCALE,
               p->NChan);
  }
  PrintRef(dev, 607, "LPLEN - длина интервала ГН", "s", p->LPLEN * 60);
  PrintRef(dev, 608, "LPSCALE - регистр масштабирования ГН", nullptr, p->LPSCALE);
  return 1;
}

int HolmvatDriver::DecodeClass15(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L) {
  if (p->type == ALPHA_TYPE5) {
    if (L != 15) return SesErr(-10, "Unsupported Class15 length");
    if (ByteSum(d, L) != 0xFF) return SesErr(-10, "Class15 checksum error");
    // The size is high byte first, unlike PCODE2 of class 8: 01 2C is 300.
    DLLMessage(MSG_INFO, "EvSize = %d EvSel=0x%02X\n", d[0] << 8 | d[1], d[2]);
    return 1;
  }
  if (L != 56) return SesErr(-10, "Unsupported Class15d length");
  // Offsets of the moments before (2) and after (3) two clock changes. The codes are those of
  // EventText, so both meter types report a change alike.
  static const struct {
    int at;
    int code;
  } kMoments[] = {{0, 2}, {6, 3}, {44, 2}, {50, 3}};
  for (const auto& m : kMoments) {
    const uint32_t t = BcdTime(d + m.at);
    if (!t) continue;
    const bool before = m.code == 2;
    DLLMessage(MSG_INFO, before ? "Перед установкой даты-времени    %s" : "После установки даты-времени     %s",
               Time("%x %X", t).c_str());
    DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"%s\"", static_cast<unsigned>(dev->id), m.code, t,
               before ? "Время перед изменением" : "Установлено новое время");
  }
  return 1;
}

int HolmvatDriver::DecodeClass16(_devdef* dev, HolmvatPlc* p, const unsigned char* d, int L) {
  if (p->type == ALPHA_TYPE5) {
    // A record is a code byte and a six-byte time. A remainder is left out: 30 bytes are 4 records
    // and 2 bytes not read.
    const int records = L / 7;
    DLLMessage(MSG_INFO, "%d записей в EVENT LOG:\n", records);
    for (int i = 0; i < records; ++i) {
      const unsigned char* r = d + 7 * i;
      const uint32_t t = BcdTime(r + 1);
      char buf[32];
      const char* text = EventText(r[0], buf, sizeof buf);
      // A record without a valid time is logged, not reported.
      if (t) {
        // Of the logged codes just power lost and restored also go to PublishPower; the others end
        // in the device log.
        if (r[0] == 0 || r[0] == 1) PublishPower(dev, r[0], t);
        DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"%s\"", static_cast<unsigned>(dev->id), r[0], t, text);
      }
      DLLMessage(MSG_INFO, "%s  %s\n", Time("%x %X", t).c_str(), text);
    }
  } else {
    if (L != 48) return SesErr(-10, "Unsupported Class16d length");
    // Both losses come before both restorations, so the events are not sent in the order of their
    // times.
    static const struct {
      int at;
      int code;
    } kMoments[] = {{0, 0}, {12, 0}, {6, 1}, {18, 1}};
    for (const auto& m : kMoments) {
      const uint32_t t = BcdTime(d + m.at);
      if (!t) continue;
      const char* text = m.code == 0 ? "Исчезновение питания" : "Питание восстановлено";
      DLLMessage(MSG_INFO, "%s    %s", text, Time("%x %X", t).c_str());
      DLLMessage(MSG_KERNEL, "DEVLOGS=%u LEV=1 CODE=%d TM=%u TEXT=\"%s\"", static_cast<unsigned>(dev->id), m.code, t, text);
      PublishPower(dev, m.code, t);
    }
  }
  {
    // PublishPower writes its own name into these same fields, so they are set after the events
    // are done. This point is reached even when no record had a valid time, but not after a wrong
    // length.
    ExtLock g(this, __LINE__);
    p->ovName = "Графики нагрузки//Чтение ЖС";
    p->ovPeriod = 0;
  }
  PrintLG(dev, 16, 0, 0, 1, NowSec());
  return 1;
}
