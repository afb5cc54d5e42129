// People counter at an entrance: one command frame, one answer frame; an
// hour record gives the people in and out of one counter.
#include "../Pelvar.h"
#include "Clock.h"

namespace {
constexpr uint32_t kAnswerMs = 3000;  // the whole answer
}  // namespace

int PelvarDriver::ReadRSysNet(_devdef* dev, int command) {
  if (!Plc(dev)) return 0;
  unsigned char f[12] = {0xC7, static_cast<unsigned char>(command), 0x01};
  for (int i = 1; i <= 9; ++i) f[10] ^= f[i];
  f[11] = 0x93;
  switch (command & 0xFF) {
    case 0xD4: DLLMessage(2, "Получение данных о статистике\n"); break;
    case 0xD7: DLLMessage(2, "Получение следующего кадра\n"); break;
    case 0xDB: DLLMessage(2, "Установка времени\n"); break;
    default: break;
  }
  const int w = GateWrite(dev, f, sizeof f, 1, 0);
  if (w <= 0) return w;
  // The gateway hands back what has come: read until the answer holds what
  // its code carries (hour record 12 bytes, no data 9, others 2) or the
  // time-out passed; what came then is judged as it stands.
  unsigned char a[128] = {};
  const uint32_t t0 = ts::TickCount();
  int n = 0, need = 2;
  while (n < need) {
    const uint32_t used = ts::TicksSince(t0);
    if (used >= kAnswerMs) break;
    const int r = GateRead(dev, kAnswerMs - used, a + n, need - n, 0);
    if (r <= 0) {
      if (n > 0 && r == -8) break;
      return r;
    }
    n += r;
    if (a[0] != 0xC7) return SesErr(-10, "Отсутствует открывающий флаг");
    if (n >= 2) need = a[1] == 0x9B ? 12 : a[1] == 0xA0 ? 9 : 2;
  }
  if (n <= 0) return n;
  if (a[0] != 0xC7) return SesErr(-10, "Отсутствует открывающий флаг");
  if (n < 2) return SesErr(-4, "Ответ короче кода ответа (%d байт)", n);
  auto word = [&](int at) { return a[at] << 8 | a[at + 1]; };
  switch (a[1]) {
    case 0x9B: {
      if (n < 12) return SesErr(-4, "Ответ 0x9B короче 12 байт (%d)", n);
      const int counter = a[7];
      const int in = word(8), out = word(10);
      const uint32_t now = NowSec();
      const uint32_t memind = static_cast<uint32_t>((0x9B * 100 + counter) * 10);
      DLLMessage(2, "%04d/%02d/%02d %02d:00  ID=%d:\n", 2000 + a[5], a[4], a[3], a[2], counter);
      DLLMessage(2, "Счётчик %02d Кол-во людей ВХОД:  %d\n", counter, in);
      PrintV(dev, memind, 0, nullptr, in, now, "Кол-во людей ВХОД");
      DLLMessage(2, "Счётчик %02d Кол-во людей ВЫХОД: %d\n", counter, out);
      PrintV(dev, memind + 1, 0, nullptr, out, now, "Кол-во людей ВЫХОД");
      break;
    }
    case 0xA0:
      if (n < 9) return SesErr(-4, "Ответ 0xA0 короче 9 байт (%d)", n);
      DLLMessage(2, "%04d/%02d/%02d %02d:%02d  Данные отсутствуют. Подключенные счётчики %04X\n", 2000 + a[5], a[4],
                 a[3], a[2], a[6], word(7));
      break;
    default:
      break;
  }
  return 1;
}
