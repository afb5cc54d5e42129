// The PIK16 line switch at a session start and the telemetry state kept in
// a file per device between sessions.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Clock.h"
#include "TsError.h"
#include "Zavek.h"

namespace {

constexpr int kPikTries = 120;

std::string DataPath() {
  char path[1024] = {};
  if (RgGet_t get = Kernel().RgGet.load())
    if (get("DataPath", path, sizeof path) == 1 && path[0]) return path;
  return ".";
}

}  // namespace

void ZavekDriver::SendByte(unsigned char c) {
  const unsigned char b = EvenParity(c);
  if (sendLen < static_cast<int>(sizeof sendBuf)) sendBuf[sendLen++] = b;
  bcc ^= b;
}

void ZavekDriver::SendText(const char* text) {
  for (; *text; ++text) SendByte(static_cast<unsigned char>(*text));
}

void ZavekDriver::SendEtxBcc() {
  SendByte(0x03);
  if (sendLen < static_cast<int>(sizeof sendBuf)) sendBuf[sendLen++] = bcc;
  SendAfterSilence();
}

int ZavekDriver::PIK16Command(char letter, int number, int p1, int p2) {
  char text[48];
  snprintf(text, sizeof text, "%02d%c%02d%02d", number, letter, p1, p2);
  for (int attempt = 0; attempt < kPikTries; ++attempt) {
    // A stop sends no further command.
    if (stop.load() != 0) throw TsError("Shutdown signal in PIK16Command()");
    sendLen = 0;
    SendText("###");
    bcc = 0;
    SendByte(0x02);
    SendText(text);
    SendEtxBcc();
    // A line that never fell silent took this command after its longest
    // wait; the switch could not hear one on it either, so none follows.
    if (neverQuiet) return 0;
    unsigned char b = 0;
    if (WaitByte(2000, &b, 1, 0) != 1) return 0;
    if (b == 'O') {
      if (WaitByte(2000, &b, 1, 0) != 1) return 0;
      if (b == 'K') return 1;
    }
    Sleep2(1000);
  }
  return 0;
}

int ZavekDriver::StartLine(_devdef* dev) {
  ZavekPlc* p = Plc(dev);
  if (!p) return 0;
  curDev = dev;
  if (p->pik16) {
    // The whole list is read before its first command goes out.
    std::vector<SwitchItem> items;
    const char* s = nullptr;
    const SwitchError e = SwitchList(p->PIK16START, false, &items, &s);
    if (e == kSwitchForm && *s != '@') {
      DLLMessage(MSG_WARNING, "Error in PIK16=..%s, Must be @cmd!n,p1,p2\n", s + 1);
      return 0;
    }
    if (e == kSwitchBang) {
      DLLMessage(MSG_WARNING, "Error in MX16=..%s, Must be @cmd!n,p1,p2\n", s[1] && s[2] ? s + 3 : s + 1);
      return 0;
    }
    if (e != kSwitchOk) {
      DLLMessage(MSG_WARNING, "Error in PIK16=..%s, Must be @cmd!n,p1,p2\n", s);
      return 0;
    }
    Sleep2(static_cast<uint32_t>(p->WAITPIK16));
    for (const SwitchItem& item : items) {
      const char letter = item.letter;
      const int number = item.n, p1 = item.p1, p2 = item.p2;
      DLLMessage(MSG_INFO, "PIK16 command %02d %c %02d %02d  ", number, letter, p1, p2);
      if (PIK16Command(letter, number, p1, p2) != 1) {
        DLLMessage(MSG_INFO, "ERR\n");
        return SesErr(-13, "PIK16 command bad answer");
      }
      DLLMessage(MSG_INFO, "OK\n");
      Sleep2(500);
    }
  }
  LoadState(dev);
  return 1;
}

std::string ZavekDriver::StatePath(_devdef* dev) const {
  return DataPath() + "/zavek" + std::to_string(dev ? dev->id : 0) + ".dat";
}

void ZavekDriver::LoadState(_devdef* dev) {
  ZavekPlc* p = Plc(dev);
  if (!p) return;
  unsigned char buf[kStateBytes] = {};
  if (std::FILE* f = std::fopen(StatePath(dev).c_str(), "rb")) {
    if (std::fread(buf, 1, sizeof buf, f) != sizeof buf) memset(buf, 0, sizeof buf);
    std::fclose(f);
  }
  memcpy(p->state, buf, sizeof buf);
}

void ZavekDriver::SaveState(_devdef* dev) {
  ZavekPlc* p = Plc(dev);
  if (!p) return;
  // Written beside and renamed: a reader never sees half a state.
  const std::string path = StatePath(dev);
  const std::string tmp = path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  const bool ok = ::write(fd, p->state, kStateBytes) == kStateBytes;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}
