// The IEC 62056-21 sign-on: the identification request, the meter's type
// from its manufacturer ID and model, the option select with the baud
// switch, and what follows: HDLC, a readout, a password.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../MemInd.h"
#include "../Pelvar.h"
#include "../readout/ScanUtil.h"
#include "Clock.h"

namespace {

enum : unsigned char { STX = 2, ETX = 3, ACK = 6, NAK = 0x15 };

// Only s is folded to upper case, so what must be given in capitals. A text shorter than three
// characters fails at its terminator and is not read beyond it.
bool Upper3(const char* s, const char* what) {
  for (int i = 0; i < 3; i++)
    if (!s[i] || toupper(static_cast<unsigned char>(s[i])) != what[i]) return false;
  return true;
}

// The ELVIN model-options word of a model text and its version.
uint32_t ElvinOptions(const char* model, int major, int minor) {
  struct Row {
    const char* prefix;
    uint32_t word;
  };
  // The first matching prefix wins, so a longer prefix must stand before its shorter form. With
  // "MT16" ahead of "MT16U", an MT16U meter would get 0x0A instead of 0x10A.
  static const Row kRows[] = {{"MT16U", 0x10A}, {"MT16", 0x0A}, {"MP16U", 0x0A}, {"MP14T", 0x1B}, {"MP14", 0x03},
                              {"UT4S", 0x04},   {"U2RX", 0x04}};
  for (const Row& r : kRows)
    if (strncmp(model, r.prefix, strlen(r.prefix)) == 0) return r.word;
  if (strncmp(model, "UTX", 3) == 0) {
    // V1.00 gives 100 and the word 0x14, V1.19 gives 119 and 0x10, and V1.20 gives 120 and 0. A
    // version that could not be parsed arrives as 0.0 and so gets 0x10.
    const int v = 100 * major + minor;
    return v < 120 ? (v == 100 ? 0x14u : 0x10u) : 0u;
  }
  if (strncmp(model, "UT4X", 4) == 0) return 0;
  if (strncmp(model, "T1SF", 4) == 0) return 0xFB;
  return model[0] == 'M' ? 1 : 0;
}

}  // namespace

// Returns kAgain when the meter stayed silent and another attempt is allowed. The caller has to
// keep *attempts between calls, since only a missing answer raises it here. Any other result comes
// from the path the meter's type leads to, or is the error that ended the sign-on.
int PelvarDriver::SignOn(_devdef* dev, char ExchType, int* attempts) {
  PelvarPlc* p = Plc(dev);
  DLLMessage(MSG_INFO, "*** Ident string query for [%s] ..", p->SERNUMB);
  sendLen = 0;
  SAY("/?%s!\r\n", p->DEVADDR);
  // Nothing of an earlier exchange may go out before the request, nor be
  // taken for its answer.
  Vctl(0x202015, 0);
  Vctl(0x202016, 0);
  Say();

  char ans[512];
  int r = WaitStr('/', ans, '\n', sizeof ans);
  if (r <= 0) {
    DLLMessage(MSG_INFO, "ERR=%d\n", r);
    // No attempt after the step's line bound passed.
    if (++*attempts >= p->TRYCONN || LineLeft() == 0) return SesErr(r, "Ident string absent");
    // The attempt is already counted at this point. Starting from zero with TRYCONN 3, the first
    // two silent attempts come here and the third ends with the error.
    return kAgain;
  }
  if (char* cr = strchr(ans, '\r')) *cr = 0;
  if (char* lf = strchr(ans, '\n')) *lf = 0;
  DLLMessage(MSG_INFO, "Ident string: %s\n", ans);
  const size_t len = strlen(ans);
  // In "/ISK5\2MT382" bytes 1 to 3 are the manufacturer ID, byte 4 is the baud character '5' and
  // the text "\2MT382" starts at byte 5. A shorter answer gets an empty text and baud '0', so the
  // branches below can read both without checking the length again.
  const char* text = len > 5 ? ans + 5 : "";
  const char baudChar = len > 4 ? ans[4] : '0';
  Copy(p->model, sizeof p->model, "0");
  char id[4] = {};
  for (int i = 0; i < 3 && i + 1 < static_cast<int>(len); i++) id[i] = ans[1 + i];
  // The case of the third letter has to be noted before the next line turns the whole ID into
  // capitals.
  p->idLower = islower(static_cast<unsigned char>(id[2])) ? 1 : 0;
  for (char& c : id) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  Copy(p->manufacturer, sizeof p->manufacturer, id);
  DLLMessage(MSG_KERNEL, "KEY=TYPE SN=%s ID=%d VAL=\"%s\" TYPE=S", p->SERNUMB, dev->id, Quoted(id).c_str());
  const auto vers = [&](const char* v) {
    DLLMessage(MSG_KERNEL, "KEY=VERS SN=%s ID=%d VAL=\"%s\" TYPE=S", p->SERNUMB, dev->id, Quoted(v).c_str());
  };
  // The second character is looked at only after the first proved to be a backslash, so an empty
  // text is not read past its terminator.
  const bool dlms = text[0] == '\\' && text[1] == '2';
  const bool noHdlc = (p->FLAGS & 0x10) != 0;
  const bool serialKnown = p->serial[0] != 0;
  const auto dlmsNote = [&] { DLLMessage(MSG_INFO, "This meter supports the DLMS/COSEM protocol\n"); };
  // V and Y become the first and third characters of the option select. The branches below change
  // them where the meter type needs another mode. Y also decides at the end between HDLC, a
  // readout and the password.
  char V = '0', Y = ExchType;
  bool optionMessage = true;

  if (!strcmp(id, "ELV")) {
    p->type = 1;
    int digits = 0;
    while (isdigit(static_cast<unsigned char>(text[digits]))) digits++;
    // Without leading digits the first six characters of the text serve as the number. Five digits
    // are padded to six, so "12345" becomes "ELV012345", and any other count is taken as it
    // stands.
    if (digits == 0)
      snprintf(p->serial, sizeof p->serial, "ELV%.6s", text);
    else if (digits == 5)
      snprintf(p->serial, sizeof p->serial, "ELV0%.5s", text);
    else
      snprintf(p->serial, sizeof p->serial, "ELV%.*s", digits, text);
    const char* model = text + digits;
    while (*model == ' ') model++;
    Copy(p->model, sizeof p->model, model);
    DLLMessage(MSG_INFO, " Meter: %s  Type: %s\n", p->serial, p->model);
    int major = 0, minor = 0;
    // A model text "UTX V1.15" gives major 1 and minor 15. When only one of the two numbers can be
    // read, both go back to 0, so no half-parsed version reaches ElvinOptions.
    if (const char* blank = strchr(model, ' '))
      if (sscanf(blank + 1, "V%d.%d", &major, &minor) != 2) major = minor = 0;
    vers(p->model);
    const int c = CheckDevice(dev, nullptr);
    if (c <= 0) return c;
    // A nonzero DEVTYPE from the configuration takes the place of the word derived from the model
    // text.
    p->elvinOptions = p->DEVTYPE ? static_cast<uint32_t>(p->DEVTYPE) : ElvinOptions(model, major, minor);
  } else if (!strcmp(id, "SLB") || !strcmp(id, "ACE")) {
    if (dlms) {
      p->type = 3;
      dlmsNote();
      V = noHdlc ? '0' : '2';
      // With HDLC allowed, Y and V are both '2', the pair that leads to Associate. With FLAGS bit
      // 0x10 set, a known serial number leads to the password and an unknown one to a readout.
      Y = !noHdlc ? '2' : serialKnown ? '1' : '0';
    } else {
      p->type = 2;
    }
  } else if (!strcmp(id, "ISK")) {
    p->type = 120;
    if (dlms && !noHdlc) {
      p->type = 125;
      V = Y = '2';
    } else if (!serialKnown) {
      Y = '1';
    }
    if (dlms) dlmsNote();
    // A DLMS meter's text starts with the two characters "\2", which are no part of the model:
    // "\2MT382" is stored as "MT382".
    Copy(p->model, sizeof p->model, dlms ? text + 2 : text);
    vers(p->model);
  } else if (!strcmp(id, "ABB")) {
    p->type = 5;
    Y = '6';
  } else if (!strcmp(id, "GEC")) {
    p->type = strncmp(text, "09", 2) == 0 ? 41 : 39;
    Y = '6';
  } else if (!strcmp(id, "KAM")) {
    p->type = 36;
    Y = '0';
    optionMessage = false;
  } else if (!strcmp(id, "LGZ") && dlms) {
    p->type = 9;
    dlmsNote();
    V = noHdlc ? '0' : '2';
    // Exchange type 'A' settles on '1' before IsNeedBilling is asked. For other types without
    // HDLC, needed billing data select the readout '0', and otherwise the password follows.
    Y = !noHdlc ? '2' : ExchType == 'A' ? '1' : IsNeedBilling(dev) ? '0' : '1';
    Copy(p->model, sizeof p->model, text);
    vers(text + 2);
  } else if (!strcmp(id, "LGZ") && strncmp(text, "ZMR", 3) == 0) {
    p->type = 52;
    // Each ".K" in the text is tried until one is followed by a two-digit number of at least 53.
    // So ".K52" leaves type 52 and ".K53" makes it type 9. A text that ends early fails the digit
    // test at its terminator.
    for (const char* k = strstr(text + 3, ".K"); k; k = strstr(k + 1, ".K"))
      if (isdigit(static_cast<unsigned char>(k[2])) && isdigit(static_cast<unsigned char>(k[3])) &&
          (k[2] - '0') * 10 + (k[3] - '0') >= 53) {
        p->type = 9;
        break;
      }
    Y = IsNeedBilling(dev) ? '0' : '1';
    Copy(p->model, sizeof p->model, text);
    vers(text);
  } else if (!strcmp(id, "LGZ")) {
    p->type = 4;
    Y = serialKnown ? ExchType : p->PROTMODE == 1 ? '1' : '0';
    Copy(p->model, sizeof p->model, text);
    vers(text);
  } else if (!strcmp(id, "KPC")) {
    p->type = 6;
    Copy(p->serial, sizeof p->serial, text);
    Copy(p->model, sizeof p->model, text);
    DLLMessage(MSG_INFO, " Meter: %s\n", p->serial);
    const int c = CheckDevice(dev, nullptr);
    if (c <= 0) return c;
    optionMessage = false;
  } else if (!strcmp(id, "EMH") || !strcmp(id, "EGM")) {
    // GEM may stand one character into the text, in either case. For "1Gem2" the model starts at
    // the 'G', is cut to three characters and put in capitals, because the comparison with "GEM"
    // below is exact.
    const char* from = strlen(text) > 1 && Upper3(text + 1, "GEM") ? text + 1 : text;
    Copy(p->model, sizeof p->model, from);
    if (from == text + 1) p->model[3] = 0;
    for (char* c = p->model; *c; c++) *c = static_cast<char>(toupper(static_cast<unsigned char>(*c)));
    vers(from);
    QuePack(dev);
    const char* m = p->model;
    if (!strncmp(m, "EMP", 3)) {
      p->type = 8;
    } else if (!strncmp(m, "\\@", 2)) {
      p->type = 42;
      Y = LzqjMode(dev, p, ExchType);
    } else if (!strcmp(m, "GEM")) {
      p->type = 35;
      // This meter gets no option select: its readout is read straight after the identification,
      // and the sign-on ends in this branch. The time is taken before the read, so it marks the
      // start of the readout and not its end.
      p->readoutTime = NowSec();
      r = ReadLong(dev, "!\r\n\x03");
      if (r <= 0) return r;
      if (r == 2) {
        // A readout that came in part: its whole lines are filed, and the
        // read is no success.
        readout::WholeLines(p->dataSet);
        const int parsed = EMH_EMS_Data(dev, ExchType);
        return parsed > 0 ? PartRead() : parsed;
      }
      DLLMessage(MSG_LOG, "BCC O.K.\n");
      return EMH_EMS_Data(dev, ExchType);
    } else if (!strncmp(m, "EPQ", 3)) {
      p->type = 11;
      Y = '1';
    } else if (!strncmp(m, "EMS", 3)) {
      p->type = 12;
      V = '1';
      r = EmsMode(dev, p, &Y);
      // Anything but kSignOn ends the sign-on here, including the case where EmsMode has dropped
      // the last job and nothing is left to read.
      if (r != kSignOn) return r;
    } else {
      p->type = 7;
      if (p->synch) {
        // V stays '0' here, so the session goes on to the password. The other branch sets V to
        // '1', which leads to ReadoutData whatever key LzqmMode returns.
        Y = '1';
      } else {
        V = '1';
        Y = LzqmMode(p);
      }
    }
  } else if (!strcmp(id, "EKT")) {
    p->type = 119;
    Copy(p->model, sizeof p->model, text);
    vers(text);
  } else {
    sendLen = 0;
    Send(NAK);
    Say();
    return SesErr(-14, " Unsupported meter type : %s", ans);
  }

  if (p->type != 35 && p->type != 36) p->sessionOpen = 1;
  // Type 6 and the meters without an option select leave here, ahead of the acknowledgement and
  // the speed change.
  if (p->type == 6) return KaskadPassword(dev);
  if (!optionMessage) return ReadoutData(dev, Y);

  // The option select and the baud switch.
  const int Z = p->NEWRATE != -1 ? p->NEWRATE : baudChar - '0';
  // A meter that offers baud '5' and enters HDLC gets "252" and the line end. A NEWRATE other than
  // -1 replaces the digit the meter offered.
  p->optionSelect[0] = V;
  p->optionSelect[1] = static_cast<char>('0' + Z);
  p->optionSelect[2] = Y;
  p->optionSelect[3] = '\r';
  p->optionSelect[4] = '\n';
  p->optionSelect[5] = 0;
  {
    // Type and REVERS are altered only while the message goes out. They are put back after the
    // send and also when it throws, so a failed send cannot leave type 2 standing for 3, or 120
    // for 125.
    const uint32_t type = p->type;
    const int32_t revers = dev->REVERS;
    // The option select goes with the IEC 62056-21 framing (parity bits)
    // also for the meters that answer in HDLC.
    if (type == 3) p->type = 2;
    if (type == 125) p->type = 120;
    if (type == 1 || type == 9 || type == 4 || type == 52 || type == 120) dev->REVERS = 0;
    sendLen = 0;
    Send(ACK);
    Say(p->optionSelect, 5);
    DLLMessage(MSG_INFO, "Send command '%.3s'\n", p->optionSelect);
    try {
      Say();
    } catch (...) {
      p->type = type;
      dev->REVERS = revers;
      throw;
    }
    p->type = type;
    dev->REVERS = revers;
  }
  // The meter answers at the agreed speed from now on, whatever the port
  // in front of it runs at (a modem, a converter, a line switch).
  meterBaud = Z >= 0 && Z < 8 ? IECrates[Z] : 0;
  // A baud character outside '0' to '7' switches nothing.
  if (!p->pik16 && Z >= 0 && Z < 8 && Z != openBaud && openDirect) {
    const uint32_t t0 = ts::TickCount();
    // The option select has to leave the line at the old speed before the port changes. Its six
    // bytes of ten bits take 60000 / speed milliseconds, and 100 are added: 300 ms at 300 baud,
    // 106 ms at 9600. An unknown speed counts as 300.
    Sleep2(static_cast<uint32_t>(60000 / (openSpeed > 0 ? openSpeed : 300) + 100));
    char par[32];
    snprintf(par, sizeof par, "SPEED=%d", IECrates[Z]);
    Vsetpar(par);
    DLLMessage(MSG_INFO, "Vsetpar('%s') after %dms\n", par, static_cast<int>(CheckTick(t0)));
    Vctl(0x202015, 0);
  }

  // The meter's answer to the mode it enters: its answer time (RESP), as
  // for every other answer, and its bytes at the agreed speed.
  const uint32_t resp = static_cast<uint32_t>(std::max(dev->RESP, 1));
  // Both characters must be '2'. Y alone can be '2' for a plain readout, as LzqjMode may choose,
  // and that case goes to ReadoutData below.
  if (Y == '2' && V == '2') {
    unsigned char b[6];
    r = WaitByte(Receiving::AnswerLimit(*this, resp, sizeof b), b, 6, 0);
    if (r <= 0) return SesErr(r, "Entering to DLMS not accepted");
    // The type changes only once the meter has answered, so a failed entry leaves it at 9.
    if (p->type == 9) p->type = 10;
    return Associate(dev);
  }
  // V '1' sends the EMS and LZQM modes here too, whose Y may be a key such as '3' or 'B'. What
  // remains after this line goes to the password, except type 5.
  if (Y == '2' || Y == '0' || Y == '7' || V == '1') return ReadoutData(dev, Y);
  if (p->type == 5) {
    unsigned char b[4];
    // Every outcome for type 5 ends the sign-on with an error. The bytes 02 84 only select a
    // different text and the code -14.
    r = WaitByte(Receiving::AnswerLimit(*this, resp, sizeof b), b, 4, 0);
    if (r <= 0) return SesErr(r, "Entering to AIN ALPHA not accepted");
    if (b[0] == 0x02 && b[1] == 0x84) return SesErr(-14, "AIN ALPHA protocol not supported. Use Holmvat.dll");
    return SesErr(-16, "Entering to AIN ALPHA not accepted");
  }
  return Password(dev);
}

// Chooses Y from the pending work. A need of 1 asks for the full readout, 2 for '7' and 3 for '2',
// while 0 keeps the mode worked out from ExchType. Calling it also changes the queue, because jobs
// above 100 are removed or replaced on the way.
char PelvarDriver::LzqjMode(_devdef* dev, PelvarPlc* p, char ExchType) {
  char Y = ExchType;
  int need = 0;
  if (ExchType == 'A') {
    Y = '1';
  } else {
    bool byJobs;
    uint16_t req;
    {
      ExtLock g(this, __LINE__);
      byJobs = p->kernelJobs != 0;
      req = dev->req;
    }
    if (!byJobs) {
      if (req & REQ_CUR) need = ExchType == '2' ? 3 : ExchType == '7' ? 2 : 1;
    } else {
      for (const QueEntry& q : p->jobs.Snapshot(true)) {
        // A job above 100 is looked up as a variable. With a PERIOD above 10 it is replaced by job
        // 99 at the same time and adds no need of its own. With a PERIOD of 10, none at all or an
        // unknown variable it sets the need to 1, which overrides a 2 or 3 found earlier.
        if (q.id > 100) {
          bool periodic = false;
          {
            ExtLock g(this, __LINE__);
            if (vardef* v = LookVar(dev, q.id, '?')) {
              int32_t period = 0;
              periodic = GetSPSkey(v->objid, "PERIOD", 'I', &period) == 0 && period > 10;
            }
          }
          p->jobs.Del(q.id, q.time);
          if (periodic)
            p->jobs.Add(99, q.time);
          else
            need = 1;
        } else if (q.id == 95 && need == 0) {
          // Between jobs 95 and 86 the one met first decides, since both are considered only while
          // no need is set.
          need = 2;
        } else if (q.id == 86 && need == 0) {
          need = 3;
        }
      }
    }
  }
  DebugMsg("bNeedReadout=%d ExchType=%c", need, ExchType ? ExchType : ' ');
  switch (need) {
    case 1: return (p->FLAGS & 0x80000) ? '7' : '0';
    case 2: return '7';
    case 3: return '2';
    default: return Y;
  }
}

// A queue that is empty on entry gives the readout '0'. A queue that becomes empty here, because
// none of its jobs has a readout mode, ends the session with code 1 instead.
int PelvarDriver::EmsMode(_devdef* dev, PelvarPlc* p, char* Y) {
  if (p->jobs.Snapshot(true).empty()) {
    *Y = '0';
    return kSignOn;
  }
  QuePack(dev);
  // Each pass either returns or deletes the front job, so the first job with a mode of its own
  // decides Y and those before it are gone.
  for (;;) {
    const std::vector<QueEntry> pending = p->jobs.Snapshot(true);
    if (pending.empty()) return SesErr(1, "Все работы выполнены");
    if ((*Y = EmsKeyMode(pending.front().id)) != 0) return kSignOn;
    p->jobs.Del(pending.front().id, pending.front().time);
    QuePack(dev);
  }
}

// Only the first character of the job's name counts. The result 0 means no readout and differs
// from the character '0', which is the valid mode of key '8'; callers test for nonzero.
char PelvarDriver::EmsKeyMode(uint32_t id) {
  char key[8];
  MemInd2Name(id, key);
  switch (key[0]) {
    case '2': return '9';
    case '4': return 'A';
    case '5': return 'B';
    case '7': return '7';
    case '8': return '0';
    case '9':
    case 'A': return '3';
    case 'E': return '8';
    default: return 0;
  }
}

char PelvarDriver::LzqmMode(PelvarPlc* p) {
  const std::vector<QueEntry> pending = p->jobs.Snapshot(true);
  // An empty queue leaves the default, so the mode is then 'C'.
  char key[8] = "C";
  if (!pending.empty()) MemInd2Name(pending.front().id, key);
  return key[0];
}

// Tells which readout the opening would choose for the present queue, without removing a job as
// EmsMode does. It has to stay in step with EmsMode and LzqmMode, or ServedByReadout would match
// jobs against the wrong readout. A result of 0 means that no readout applies.
char PelvarDriver::ReadoutMode(PelvarPlc* p) {
  if (p->type == 7) return p->synch ? 0 : LzqmMode(p);
  if (p->type != 12) return 0;
  const std::vector<QueEntry> pending = p->jobs.Snapshot(true);
  if (pending.empty()) return '0';
  // The opening drops the jobs without a readout of their own before the
  // first that has one.
  for (const QueEntry& q : pending)
    if (const char Y = EmsKeyMode(q.id)) return Y;
  return 0;
}

void PelvarDriver::ReadoutServes(_devdef* dev, char mode) {
  PelvarPlc* p = Plc(dev);
  // The LZQM parser's marks: the jobs of the mode's group.
  if (p->type == 7) {
    // The mode character is read as a hexadecimal digit: 'C' gives 12, and jobs whose MemInd2Reg
    // is 12 are removed. Any other character counts as 0.
    const uint32_t code = mode >= '0' && mode <= '9'   ? static_cast<uint32_t>(mode - '0')
                          : mode >= 'A' && mode <= 'F' ? static_cast<uint32_t>(mode - 'A' + 10)
                          : mode >= 'a' && mode <= 'f' ? static_cast<uint32_t>(mode - 'a' + 10)
                                                       : 0;
    for (const QueEntry& e : p->jobs.Snapshot(true))
      if (MemInd2Reg(e.id) == code) QueDel(dev, e.id, 0);
  }
  for (const QueEntry& q : p->jobs.Snapshot(true))
    if (q.id >= 500) p->jobs.Del(q.id, q.time);
  QuePack(dev);
}

bool PelvarDriver::ServedByReadout(_devdef* dev) {
  PelvarPlc* p = Plc(dev);
  const char mode = ReadoutMode(p);
  // The test for a zero mode must come first: memchr would find a zero in the unused tail of
  // wholeReadouts and report a readout that was never made.
  if (!mode || !memchr(p->wholeReadouts, mode, sizeof p->wholeReadouts)) return false;
  const size_t before = p->jobs.Snapshot(true).size();
  ReadoutServes(dev, mode);
  const size_t after = p->jobs.Snapshot(true).size();
  DebugMsg("Readout '%c' of this session serves %d jobs", mode, static_cast<int>(before - after));
  // True only if the earlier readout removed at least one job; otherwise the caller still has
  // pending work to read.
  return after < before;
}

int PelvarDriver::ReadoutData(_devdef* dev, char Y) {
  PelvarPlc* p = Plc(dev);
  p->readoutInPart = false;
  p->readoutTime = NowSec();
  int r = ReadLong(dev, "!\r\n\x03");
  // The readout as log lines, up to the end line.
  const std::vector<unsigned char>& ds = p->dataSet;
  for (size_t i = 0; i < ds.size();) {
    if (ds[i] == '!' || ds[i] == ETX) break;
    size_t e = i;
    while (e < ds.size() && ds[e] >= 0x20) e++;
    // Only the log is cut at 511 characters; the position moves on to the real end of the line.
    DLLMessage(MSG_INFO, "%.*s\n", static_cast<int>(std::min<size_t>(e - i, 511)), reinterpret_cast<const char*>(ds.data() + i));
    i = e;
    while (i < ds.size() && (ds[i] == '\r' || ds[i] == '\n')) i++;
    // A control byte other than a line end, such as the leading STX, moves neither loop. Stepping
    // over it here keeps the outer loop from standing still.
    if (i == e) i++;
  }
  if (r == 1)
    DLLMessage(MSG_LOG, "BCC O.K.\n");
  else if (!PartAnswer(r))
    return r;
  // A readout that came in part: its whole lines are filed, without the
  // read marks, and it serves no request or job as a whole. Cut short with
  // FLAGS accepting that, the opening goes on; else the read is no success.
  const bool part = PartAnswer(r);
  // Both marks are taken before the parsers below overwrite r with their own result.
  const bool accepted = r == kPartRead;
  if (part) readout::WholeLines(p->dataSet);
  p->partAnswer = part;
  p->readoutInPart = part;
  switch (p->type) {
    case 7: r = EMH_LZQM_Data(dev, Y); break;
    case 36: r = Kamstrup_Data(dev); break;
    case 12: r = EMH_EMS_Data(dev, Y); break;
    case 4:
      r = LG_Data(dev, Y);
      if (r > 0 && !part) {
        // The request is cleared under the lock and only after a complete readout that parsed, so
        // one that came in part leaves it pending.
        ExtLock g(this, __LINE__);
        dev->req &= static_cast<uint16_t>(~REQ_CUR);
      }
      break;
    case 3: case 9: case 52: case 120: r = LG_Data(dev, Y); break;
    case 119: r = EKT_Data(dev, Y); break;
    case 42:
      r = LG_Data(dev, Y);
      // Ids 95 and 86 are the same jobs that LzqjMode turns into the modes '7' and '2'.
      if (r > 0 && !part && Y == '7')
        PrintV(dev, 95, 0, nullptr, 1.0, NowSec(), "Текущие значения//ЧТЕНИЕ ПАРАМЕТРОВ СЕТИ");
      if (r > 0 && !part && Y == '2') PrintV(dev, 86, 0, nullptr, 1.0, NowSec(), "Текущие значения//ЧТЕНИЕ Таблицы2");
      break;
    default:
      // This return bypasses the common reset after the switch, so the mark is cleared here as
      // well.
      p->partAnswer = false;
      return SesErr(-14, "ReadOut data for this device not supported");
  }
  p->partAnswer = false;
  if (r <= 0) return r;
  // An accepted part counts as success, but it returns before the jobs are removed and the mode is
  // remembered, so ServedByReadout cannot count it as a whole readout.
  if (part) return accepted ? 1 : PartRead();
  for (const QueEntry& q : p->jobs.Snapshot(true))
    if (q.id >= 500) p->jobs.Del(q.id, q.time);
  QuePack(dev);
  // Kept for the steps of this session that would ask the same readout.
  if (!memchr(p->wholeReadouts, Y, sizeof p->wholeReadouts)) {
    const size_t n = strnlen(p->wholeReadouts, sizeof p->wholeReadouts);
    // The last byte stays zero, so the array remains a terminated string. Once it is full, a
    // further mode is not remembered, and later steps ask the meter for that readout again.
    if (n + 1 < sizeof p->wholeReadouts) p->wholeReadouts[n] = Y;
  }
  return 1;
}
