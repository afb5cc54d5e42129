// The PELVAR driver's identity, thread, device records, configuration keys
// and the kernel's text commands.
#include "Pelvar.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "CLocale.h"

// Sets up the driver's device records and carries out the kernel's text commands for them.
// AddDevInfoEx makes a record on first use, works out the address fallbacks of the protocol mode,
// then hands the keys of the device string to ApplyKey and logs the outcome. DevString turns a
// command into a queued job, a new synch figure or a pending write, and QueDestroy frees the job
// queue and the data set. These three work under the driver's lock, and keyTerm_ and keyClient_
// carry the fallbacks from AddDevInfoEx to ApplyKey.
const DriverIdent kDriverIdent = {"PELVAR", {3, 0, 0, 1}, __DATE__};

driver* CreateDriver() { return new PelvarDriver(); }


PelvarPlc::PelvarPlc(PelvarDriver* owner) : drv(owner), jobs(owner) {
  DEVNUM = 1;
  FLAGS = 3;
  ovPeriod = -1;
  Copy(SERNUMB, sizeof SERNUMB, "???");
  // One byte shorter than PATH, so the slash and the terminator fit. If getcwd fails, PATH becomes
  // "/".
  char cwd[sizeof PATH - 1];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  snprintf(PATH, sizeof PATH, "%s/", cwd);
}

// Built once, on the first call, by the same constructor as the real records, so the fallback
// values cannot drift from it. It has no owner to lock, so its job queue must not be used.
const PelvarPlc& PelvarPlc::Defaults() {
  static const PelvarPlc kDefaults(nullptr);
  return kDefaults;
}

// True means the line is too poor to go on, not that it is good. The new figure is stored either
// way.
bool LineQuality(int32_t* quality, int result) {
  *quality = LineQualityStep(*quality, result);
  return *quality < kPoorLine;
}

bool ChkLQ(PelvarPlc* p, int result) { return p && LineQuality(&p->lineQuality, result); }

// ---- slots

int PelvarDriver::CheckVarInfo(int, uint32_t, uint32_t, char) { return 1; }

// A second call for the same device reuses its record, so settings the new string does not touch
// keep their earlier values. Returns 0 for no device or no memory, and 1 even when parts of the
// string were refused.
int PelvarDriver::AddDevInfoEx(_devdef* dev) {
  if (!dev) return 0;
  ExtLock g(this, __LINE__);
  PelvarPlc* p = Plc(dev);
  if (!p) {
    p = new (std::nothrow) PelvarPlc(this);
    if (!p) return 0;
    dev->plc = p;
  }
  const char* text = dev->devstr ? dev->devstr : "";

  // The HDLC addresses of the protocol mode, which a refused TERM or
  // CLIENT keeps.
  const auto addresses = [](int64_t m, uint16_t* term, uint8_t* client) {
    switch (m) {
      case 10: case 50: *term = 17; *client = 3; return true;
      case 11: *term = 1; *client = 33; return true;
      case 12: case 13: case 14: *term = 8192; *client = 33; return true;
      default: return false;
    }
  };
  char buf[64];
  // PROTMODE is stored 40 lower for the 5x modes: a stored 10 with protMode5x set stands for 50.
  int64_t mode = p->protMode5x ? p->PROTMODE + 40 : p->PROTMODE;
  keyTerm_ = PelvarPlc::Defaults().TERM;
  keyClient_ = PelvarPlc::Defaults().CLIENT;
  // The mode is read ahead of the other keys because TERM and CLIENT may come before it in the
  // string. Its addresses go in first, so an explicit TERM or CLIENT then replaces them in the
  // ApplyKey loop.
  if (GetKeyValue(text, "PROTMODE", buf) && KeyNumber(buf, INT32_MIN, INT32_MAX, false, &mode)) {
    if (addresses(mode, &keyTerm_, &keyClient_)) {
      p->TERM = keyTerm_;
      p->CLIENT = keyClient_;
    }
  } else {
    addresses(mode, &keyTerm_, &keyClient_);
  }

  std::vector<char> copy(text, text + strlen(text) + 1);
  std::vector<KeyPar> pairs(copy.size() / 2 + 2);
  if (Syntax(copy.data(), pairs.data(), static_cast<int>(pairs.size())) < 0)
    DLLMessage(MSG_WARNING, "Ошибка в строке устройства %d: %s", dev->id, MaskDevString(text).c_str());
  // The option bits of a string that gives them start from the default:
  // none of an earlier string's carry over.
  for (const KeyPar* kp = pairs.data(); kp->key; ++kp)
    if (!strcmp(kp->key, "FLAGS") || !strcmp(kp->key, "FLAGS0")) p->FLAGS = PelvarPlc::Defaults().FLAGS;
  for (const KeyPar* kp = pairs.data(); kp->key; ++kp) ApplyKey(dev, p, kp->key, kp->value);

  LogSettings(dev, p);
  p->device = dev;
  p->drv = this;
  return 1;
}

void PelvarDriver::ApplyKey(_devdef* dev, PelvarPlc* p, const char* key, char* value) {
  auto is = [key](const char* name) { return strcmp(key, name) == 0; };
  // A number the string gives is taken; a text it refuses leaves the key's
  // default in force, not an earlier string's value.
  const PelvarPlc& def = PelvarPlc::Defaults();
  auto number = [&](auto field, int64_t lo, int64_t hi, const KeyForm& form) {
    p->*field = def.*field;
    return TakeKey(key, value, lo, hi, form, &(p->*field));
  };
  if (is("GATE")) {
    if (GateSyntax(dev, value) < 0) {
      char err[kErrText];
      GetLastError(err, sizeof err);
      const std::string gate = MaskDevString((std::string("GATE=") + value).c_str());
      DLLMessage(MSG_WARNING, "Ошибка в %s - %s", gate.c_str(), err);
    }
  } else if (is("MX16START")) {
    Copy(p->MX16START, sizeof p->MX16START, value);
    p->lineSwitch = p->mx16 = 1;
  } else if (is("HIST")) {
    if (number(&PelvarPlc::HIST, INT32_MIN, INT32_MAX, kKeyWhole)) p->HIST = std::min(p->HIST, 100);
  } else if (is("AUTOSYNCH")) {
    // A value of 0 or less is stored but leaves synch as it was.
    if (number(&PelvarPlc::AUTOSYNCH, INT32_MIN, INT32_MAX, kKeyWhole) && p->AUTOSYNCH > 0) p->synch = 1;
  } else if (is("PCOUNT")) {
    number(&PelvarPlc::PCOUNT, INT32_MIN, INT32_MAX, kKeyWhole);
  } else if (is("ECHO")) {
    number(&PelvarPlc::ECHO, INT32_MIN, INT32_MAX, kKeyWhole);
  } else if (is("DEVTYPE")) {
    number(&PelvarPlc::DEVTYPE, INT32_MIN, INT32_MAX, kKeyWhole);
  } else if (is("TRYCONN")) {
    if (number(&PelvarPlc::TRYCONN, 0, kMostTries, kKeyWhole)) p->TRYCONN = std::max(p->TRYCONN, 1);
  } else if (is("WAITPIK16")) {
    if (number(&PelvarPlc::WAITPIK16, 0, kLongestQuietMs, kKeyMillis)) p->WAITPIK16 = std::max(p->WAITPIK16, 10);
  } else if (is("PROTMODE")) {
    // Cleared first, so that a refused text leaves no 5x mark from an earlier string. 51 is stored
    // as 11 with the mark set.
    p->protMode5x = 0;
    if (!number(&PelvarPlc::PROTMODE, INT32_MIN, INT32_MAX, kKeyWhole)) return;
    if (p->PROTMODE == 50 || p->PROTMODE == 51) {
      p->PROTMODE -= 40;
      p->protMode5x = 1;
    }
  } else if (is("PATH")) {
    const size_t n = strlen(value);
    const bool ends = n > 0 && (value[n - 1] == '/' || value[n - 1] == '\\');
    // Two bytes are held back for the slash and the terminator; an empty value gives "/".
    snprintf(p->PATH, sizeof p->PATH, "%.*s%s", static_cast<int>(std::min(n, sizeof p->PATH - 2)), value,
             ends ? "" : "/");
  } else if (is("PIK16START")) {
    Copy(p->PIK16START, sizeof p->PIK16START, value);
    p->lineSwitch = p->pik16 = 1;
  } else if (is("MX16STOP")) {
    Copy(p->MX16STOP, sizeof p->MX16STOP, value);
    p->lineSwitch = p->mx16 = 1;
  } else if (is("GROUP")) {
    Copy(p->GROUP, sizeof p->GROUP, value);
  } else if (is("PHB")) {
    // Held by the driver, not the device record, so the last device to give it sets it for all.
    Copy(phone, sizeof phone, value);
  } else if (is("SERNUMB")) {
    Copy(p->SERNUMB, sizeof p->SERNUMB, value);
  } else if (is("DEVADDR")) {
    Copy(p->DEVADDR, sizeof p->DEVADDR, value);
  } else if (is("DEVNUM")) {
    number(&PelvarPlc::DEVNUM, INT32_MIN, INT32_MAX, kKeyWhole);
  } else if (is("TERM")) {
    // The fallback is the address AddDevInfoEx derived from the protocol mode; it is the general
    // default only for a mode without addresses of its own.
    p->TERM = keyTerm_;
    TakeKey(key, value, INT32_MIN, INT32_MAX, kKeyWhole, &p->TERM);  // kept as 16 bits
  } else if (is("NEWRATE")) {
    number(&PelvarPlc::NEWRATE, INT32_MIN, INT32_MAX, kKeyWhole);
  } else if (is("CLIENT")) {
    p->CLIENT = keyClient_;
    TakeKey(key, value, INT32_MIN, INT32_MAX, kKeyWhole, &p->CLIENT);  // kept as its low byte
  } else if (is("FLAGS") || is("FLAGS0")) {
    uint32_t bits = p->FLAGS;  // named as the value in force when refused
    // The keys act in turn: from the default 3, FLAGS with the value 4 gives 7, and a later FLAGS0
    // with the value 1 gives 6.
    if (TakeKey(key, value, 0, UINT32_MAX, kKeyBits, &bits)) {
      if (is("FLAGS"))
        p->FLAGS |= bits;
      else
        p->FLAGS &= ~bits;
    }
  } else if (is("NAME") || is("PASSW") || is("WSILENT") || is("REVERS") || is("RESP") || is("MINDELTA") ||
             is("MAXCORR") || is("MAXDELTA") || is("MAXDAYS") || is("METERBAUD")) {
    // the framework's device parser took them
  } else {
    UnknownKey(key, value);
  }
}

// Called after the keys are applied, it shows the values in force: a given mode 50 appears as 10,
// a HIST of 250 as 100.
void PelvarDriver::LogSettings(_devdef* dev, const PelvarPlc* p) {
  DLLMessage(MSG_DEBUG, "MX16START = %s\n", p->MX16START);
  DLLMessage(MSG_DEBUG, "HIST      = %d\n", p->HIST);
  DLLMessage(MSG_DEBUG, "AUTOSYNCH = %d\n", p->AUTOSYNCH);
  DLLMessage(MSG_DEBUG, "ECHO      = %d\n", static_cast<int>(p->ECHO));
  DLLMessage(MSG_DEBUG, "TRYCONN   = %d\n", p->TRYCONN);
  DLLMessage(MSG_DEBUG, "REVERS    = %d\n", dev->REVERS);
  DLLMessage(MSG_DEBUG, "WSILENT   = %d\n", dev->WSILENT);
  DLLMessage(MSG_DEBUG, "RESP      = %d\n", dev->RESP);
  DLLMessage(MSG_DEBUG, "WAITPIK16 = %d\n", p->WAITPIK16);
  DLLMessage(MSG_DEBUG, "PROTMODE  = %d\n", p->PROTMODE);
  DLLMessage(MSG_DEBUG, "PATH      = %s\n", p->PATH);
  DLLMessage(MSG_DEBUG, "PIK16START= %s\n", p->PIK16START);
  DLLMessage(MSG_DEBUG, "MX16STOP  = %s\n", p->MX16STOP);
  DLLMessage(MSG_DEBUG, "GROUP     = %s\n", p->GROUP);
  DLLMessage(MSG_DEBUG, "PHB       = %s\n", phone);
  DLLMessage(MSG_DEBUG, "SERNUMB   = %s\n", p->SERNUMB);
  DLLMessage(MSG_DEBUG, "DEVADDR   = %s\n", p->DEVADDR);
  DLLMessage(MSG_DEBUG, "DEVNUM    = %d\n", static_cast<int>(p->DEVNUM));
  DLLMessage(MSG_DEBUG, "TERM      = %d\n", p->TERM);
  DLLMessage(MSG_DEBUG, "NEWRATE   = %d\n", p->NEWRATE);
  DLLMessage(MSG_DEBUG, "CLIENT    = %d\n", p->CLIENT);
  DLLMessage(MSG_DEBUG, "FLAGS     = %d\n", static_cast<int>(p->FLAGS));
  DLLMessage(MSG_DEBUG, "MINDELTA  = %d\n", dev->MINDELTA);
  DLLMessage(MSG_DEBUG, "MAXCORR   = %d\n", dev->MAXCORR);
  DLLMessage(MSG_DEBUG, "MAXDELTA  = %d\n", dev->MAXDELTA);
}

int PelvarDriver::DevString(_devdef* dev, char* text) {
  PelvarPlc* p = Plc(dev);
  if (!p || !text) return 0;
  ExtLock g(this, __LINE__);
  DLLMessage(MSG_DEBUG, "DevString(%d,%s)\n", dev->id, text);
  long long a = 0, b = 0;
  if (sscanf(text, "JOB=%lld,%lld", &a, &b) == 2) {
    p->kernelJobs = 1;
    // The numbers change places on the way to QueAdd. A first number of 0 queues nothing, yet
    // kernelJobs is set.
    if (a != 0) QueAdd(dev, static_cast<uint32_t>(b), static_cast<uint32_t>(a));
    return 1;
  }
  if (sscanf(text, "SYNCH=%lld", &a) == 1) {
    p->synch = static_cast<int32_t>(std::clamp<long long>(a, INT32_MIN, INT32_MAX));
    p->AUTOSYNCH = 0;
    return 1;
  }
  double value = 0;
  int read;
  {
    // %lf follows the locale's decimal separator; under the C locale 1.5 is read the same whatever
    // the process has set.
    ScopedCLocale c;
    read = sscanf(text, "WRITE=%lf,%lld", &value, &b);
  }
  if (read == 2) {
    uint32_t n = 0;
    // Active writes slide down in their order: with the middle one of three finished, n is 2 and
    // the new request takes the third slot. n never passes i, so no unread entry is overwritten.
    for (uint32_t i = 0; i < p->nwrites; ++i)
      if (p->writes[i].active) p->writes[n++] = p->writes[i];
    for (uint32_t i = n; i < p->nwrites; ++i) p->writes[i] = WriteReq{};
    p->nwrites = n;
    if (n >= PelvarPlc::kWrites) return 0;
    p->writes[p->nwrites++] = WriteReq{1, static_cast<uint32_t>(b), value};
    return 1;
  }
  return 0;
}

void PelvarDriver::QueDestroy(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  if (!p) return;
  ExtLock g(this, __LINE__);
  // Destroy takes the lock of the same driver again, so ExtLock has to allow nesting.
  p->jobs.Destroy();
  p->dataSet.clear();
  p->dataSet.shrink_to_fit();
}
