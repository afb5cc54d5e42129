// C12.18 services: requests built, answers checked and handed to the table
// decoders; the sign-on sequence and its DES authentication.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Brumo.h"

namespace {

struct ServiceRow {
  int code;
  const char* name;
};

// Names for the log only: Read's switch decides what can be sent, and some services named here are
// refused there.
const ServiceRow Services[] = {
    {0x20, "Identification"},
    {0x21, "Termination"},
    {0x22, "Disconnect"},
    {0x30, "Full-read"},
    {0x31, "Pread-index"},
    {0x3E, "Pread-default"},
    {0x3F, "Pread-offset"},
    {0x40, "Full-write"},
    {0x41, "Pwrite-index"},
    {0x4F, "Pwrite-offset"},
    {0x50, "Logon"},
    {0x51, "Security"},
    {0x52, "Logoff"},
    {0x53, "Authenticate"},
    {0x60, "Negotiate (without baudrate)"},
    {0x61, "Negotiate (baudrate 1 included in request"},
    {0x6B, "Negotiate (baudrate 11 included in request"},
    {0x70, "Wait"},
    {0x71, "Timing Setup"},
};

// Indexed directly by the answer's first byte, so the order is fixed and the eleven entries must
// match the 0x0A bound in RespCode.
const char* const RespCodes[] = {"OK",
                                 "Request rejected",
                                 "Service Not Supported",
                                 "Insufficient Security Clearance",
                                 "Operation Not Possible",
                                 "Inappropriate Action Requested",
                                 "Device Busy",
                                 "Data Not Ready",
                                 "Data Locked",
                                 "Renegotiate Request",
                                 "Invalid Service Sequence State"};

const char* const Standards[] = {"ANSI C12.18 (optical port)", "For use by Industry Canada", "ANSI C12.21 (modem)",
                                 "ANSI C12.22 (network)"};

// A size of -1 turns off the fixed-length check in Read; any other size must equal the count the
// meter returns. A table without a row, such as 15 or 27, is read with a blank name and no fixed
// size.
const TblRow Tables[] = {
    {0, -1, "General configuration"},
    {1, 32, "General manufacturer identification"},
    {5, 20, "device identification"},
    {10, 8, "Data Description"},
    {21, 10, "Actual register"},
    {22, -1, "data selection"},
    {23, -1, "current register data"},
    {24, -1, "previous season data"},
    {25, -1, "previous demand reset data"},
    {26, -1, "self read data"},
    {55, 9, "clock state"},
    {61, -1, "actual load profile"},
    {62, -1, "load profile control"},
    {63, -1, "load profile status"},
    {64, -1, "load profile data set1"},
    {71, 9, "actual log"},
};

// High byte first, unlike the little-endian table data; bits above 16 are dropped, so 0x1234
// becomes 12 34.
void Be16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

}  // namespace

const char* ServiceName(int code) {
  for (const ServiceRow& r : Services)
    if (r.code == code) return r.name;
  return "Unknown";
}

const char* RespCode(int code) {
  return code >= 0 && code <= 0x0A ? RespCodes[code] : "???";
}

const char* RefStandarts(int standard) { return standard >= 0 && standard <= 3 ? Standards[standard] : nullptr; }

const TblRow* Tbl(int table) {
  for (const TblRow& r : Tables)
    if (r.table == table) return &r;
  return nullptr;
}

// Runs one full exchange for any supported service, writes included. The arguments change meaning
// with the service: a is the table number for reads and writes, the access mode for authentication
// and the packet size for negotiation; b is an offset or a length. Results below 1 mean failure; a
// table read returns its decoder's result.
int BrumoDriver::Read(_devdef* dev, int service, int a, int b, int c, const void* data) {
  BrumoPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "Нет устройства");
  DLLMessage(MSG_INFO | MSG_VTRACE, "== %s Service\n", ServiceName(service));
  const bool tableService = service == SVC_READ || service == SVC_PREAD_OFFSET || service == SVC_WRITE;
  if (tableService) {
    const TblRow* row = Tbl(a);
    const char* fmt = service == SVC_WRITE ? "ЗАПИСЬ Таблицы [%02d] %s\n" : "ЧТЕНИЕ Таблицы [%02d] %s\n";
    DLLMessage(MSG_INFO | MSG_VTRACE, fmt, a, row ? row->name : "");
  }

  unsigned char req[kRequestMax];
  int n = 0;
  req[n++] = static_cast<unsigned char>(service);
  switch (service) {
    case SVC_IDENT:
    case SVC_TERMINATE:
      break;
    case SVC_READ:
      Be16(req + n, a);
      n += 2;
      break;
    case SVC_PREAD_OFFSET:
      // Table in two bytes, offset in three, count in two: offset 0x012345 goes out as 01 23 45,
      // the second Be16 keeping just its low half.
      Be16(req + n, a);
      req[n + 2] = static_cast<unsigned char>(b >> 16);
      Be16(req + n + 3, b);
      Be16(req + n + 5, c);
      n += 7;
      break;
    // The framing takes six bytes besides the data: service, table, count and checksum. Null data
    // passes only with a zero length.
    case SVC_WRITE: {
      // table, count, data and the two's complement of the data's sum
      if (b < 0 || b > kRequestMax - 8 - 6 || (b > 0 && !data)) return SesErr(-14, "Недопустимая длина записи %d", b);
      Be16(req + n, a);
      Be16(req + n + 2, b);
      n += 4;
      unsigned char sum = 0;
      const auto* bytes = static_cast<const unsigned char*>(data);
      for (int i = 0; i < b; ++i) {
        req[n++] = bytes[i];
        sum = static_cast<unsigned char>(sum + bytes[i]);
      }
      // Data 01 02 sums to 03 and sends FD, so data and checksum together add up to zero modulo
      // 256.
      req[n++] = static_cast<unsigned char>(-sum);
      break;
    }
    case SVC_LOGON: {
      Be16(req + n, a);
      n += 2;
      // Fixed ten-byte name field: shorter names are padded with zeros, longer ones cut, with no
      // terminator when all ten are used.
      memset(req + n, 0, 10);
      if (data) memcpy(req + n, data, strnlen(static_cast<const char*>(data), 10));
      n += 10;
      break;
    }
    case SVC_AUTHENTICATE: {
      req[n++] = 0x09;
      req[n++] = static_cast<unsigned char>(a);
      unsigned char block[8] = {};
      // The ticket comes from the last Identification, so that service must run first. Fewer than
      // eight bytes leave zeros at the end of the block.
      memcpy(block, p->ticket, std::min<size_t>(p->ticketLen, sizeof block));
      DES(block, data ? static_cast<const char*>(data) : "", req + n);
      n += 8;
      break;
    }
    case SVC_NEGOTIATE:
      Be16(req + n, a);
      req[n + 2] = static_cast<unsigned char>(b);
      n += 3;
      break;
    case SVC_WAIT:
      req[n++] = static_cast<unsigned char>(a);
      break;
    default:
      return SesErr(-14, "Сервис 0x%02X не поддерживается", service);
  }

  std::vector<unsigned char> answer(PacketJoin::kAnswerMax);
  const int len = SendPacket(req, n, answer.data(), service == SVC_AUTHENTICATE ? 8 : 0);
  if (len < 1) return len;
  const int code = answer[0];
  if (code != 0) {
    DLLMessage(MSG_INFO, "\nВозможно, неправильно указан уровень доступа и пароль!!\n");
    return SesErr(-18, "Код ответа [%02X] %s\n", code, RespCode(code));
  }
  if (service == SVC_IDENT) return Identification(dev, answer.data(), len);
  if (service == SVC_READ || service == SVC_PREAD_OFFSET) {
    // code, count, data, checksum (the packet's CRC protects the data)
    const int count = len >= 3 ? (answer[1] << 8) | answer[2] : -1;
    // A 32-byte table arrives as 36 bytes: code, two of count, data, checksum. Answers of one or
    // two bytes give count -1, and 3 never equals their length.
    if (count + 4 != len) return SesErr(-10, "нарушение целостности таблицы: (%d+4)!=%d", count, len);
    const TblRow* row = Tbl(a);
    if (row && row->size != -1 && row->size != count)
      return SesErr(-19, "Неправильный размер (%dбайт) таблицы ожидалось %dбайт", count, row->size);
    // The decoder gets a pointer into this local buffer and must copy whatever it keeps.
    return Decode(dev, a, answer.data() + 3, count);
  }
  return 1;
}

// Walks the answer: code, standard, version, revision, then a feature list that must end in a zero
// byte. Each feature has two bytes after its number, and feature 2 also a length and the ticket
// used by authentication.
int BrumoDriver::Identification(_devdef* dev, const unsigned char* a, int n) {
  BrumoPlc* p = Plc(dev);
  if (n < 4) return SesErr(-10, "преждевременное окончание набора данных");
  const int std = a[1];
  const char* name = RefStandarts(std);
  if (!name) return SesErr(-14, "Неподдерживаемый стандарт std=%d\n", std);
  DLLMessage(MSG_INFO, "Стандарт [%d] %s верс.%d.%d\n", std, name, a[2], a[3]);
  if (std != 2) return SesErr(-14, "Стандарт не поддерживается данной версией драйвера\n");
  // Cleared before the walk so that a list without feature 2 leaves no ticket from an earlier
  // session.
  p->ticketLen = 0;
  int pos = 4;
  for (;;) {
    if (pos >= n) return SesErr(-10, "преждевременное окончание набора данных");
    const int feature = a[pos++];
    if (feature == 0) break;
    if (feature != 1 && feature != 2) return SesErr(-14, "Неподдерживаемый тип записи 0x%02X\n", feature);
    if (pos + 2 > n) return SesErr(-10, "преждевременное окончание набора данных");
    const int flags = a[pos], alg = a[pos + 1];
    pos += 2;
    DLLMessage(MSG_INFO, "[%02d] Аутентификация: %s, auth_alg_id=%d\n", feature,
               (flags & 1) ? "SESSION_LEVEL_AUTHENTICATION" : "NONE", alg);
    if (feature == 2) {
      if (pos >= n) return SesErr(-10, "преждевременное окончание набора данных");
      const int len = a[pos++];
      if (pos + len > n) return SesErr(-10, "преждевременное окончание набора данных");
      // A ticket longer than the field is cut, but pos still moves by the full length, so the next
      // feature number is read from the right place.
      p->ticketLen = static_cast<uint8_t>(std::min<int>(len, sizeof p->ticket));
      memcpy(p->ticket, a + pos, p->ticketLen);
      pos += len;
      std::string hex;
      char b[4];
      for (int i = 0; i < p->ticketLen; ++i) hex += (snprintf(b, sizeof b, " %02X", p->ticket[i]), b);
      DLLMessage(MSG_INFO, "ticket:%s\n", hex.c_str());
    }
  }
  return 1;
}

// Signs on in fixed order and stops at the first failure. Identification supplies the ticket for
// authentication. Table 0 is read before the others because its format byte gives the number
// lengths, and 21, 22 and 27 are kept for the register decoders. Table 15 has no decoder and only
// has to be answered without error.
int BrumoDriver::OpenDev(_devdef* dev) {
  BrumoPlc* p = Plc(dev);
  if (!p) return SesErr(-14, "Нет устройства");
  p->control = 0x20;
  p->identityKnown = 0;
  int r = Read(dev, SVC_IDENT);
  if (r < 1) return r;
  r = Read(dev, SVC_NEGOTIATE, kPacketSize, 255);
  if (r < 1) return r;
  r = Read(dev, SVC_LOGON, 0, 0, 0, "Brumo.dll");
  if (r < 1) return r;
  r = Read(dev, SVC_AUTHENTICATE, dev->passwMode, 0, 0, dev->PASSW);
  if (r < 1) return r;
  for (int table : {0, 1, 5, 10, 15, 55, 21, 22, 27}) {
    r = Read(dev, SVC_READ, table);
    if (r < 1) return r;
  }
  return 1;
}

void BrumoDriver::CloseDev(_devdef* dev) { Read(dev, SVC_TERMINATE); }
