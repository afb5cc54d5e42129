// The register view of a short-name meter: look-ups, readout names and
// units, and the short-name lists of the group reads.
#include <cstdio>
#include <cstring>

#include "../MemInd.h"
#include "../cosem/Cosem.h"
#include "../readout/Obis.h"
#include "Lgz.h"

namespace lgz {

const uint16_t IdZD1[] = {0xFD08, 0x2BD0, 0x2BF0, 0x2BC8, 0xFE08, 0x6288, 0};
const uint16_t IdZUAView[] = {0xFA08, 0};
const uint16_t IdCapt[] = {0x6410, 0x6280, 0};
const uint16_t IdLPBuff[] = {0x6278, 0};
const uint16_t IdHistBuff[] = {0x6408, 0};
const uint16_t IdEvStdCapt[] = {0x60F0, 0};
const uint16_t IdEvStd[] = {0x60E8, 0};

}  // namespace lgz

uaview* FindView(PelvarPlc* p, unsigned short name) {
  if (!p || !name) return nullptr;
  for (uaview& e : p->view)
    if (e.name == name) return &e;
  return nullptr;
}

uaview* FindView(PelvarPlc* p, const unsigned char* obis) {
  if (!p || !obis) return nullptr;
  for (uaview& e : p->view)
    if (memcmp(e.obis, obis, sizeof e.obis) == 0) return &e;
  return nullptr;
}

namespace {

// The display code, or C.D.E of the logical name.
void ReadoutCode(const uaview* e, char (&out)[16]) {
  if (e->display[0]) {
    snprintf(out, sizeof out, "%.15s", e->display);
  } else {
    snprintf(out, sizeof out, "%d.%d.%d", e->obis[2], e->obis[3], e->obis[4]);
  }
}

}  // namespace

void ResizeDLMS2IEC(const uaview* entry, double* value, char* unit, char* name) {
  if (!entry) return;
  if (name) {
    char code[16];
    ReadoutCode(entry, code);
    memcpy(name, code, sizeof code);
  }
  if (unit) {
    const char* u = UnitText(entry->unit);
    snprintf(unit, 16, entry->scal2 ? "k%s" : "%s", u ? u : "");
  }
  if (value && entry->scal2) *value /= 1000;
}

uaview* FindViewByMemInd(PelvarPlc* p, unsigned long memInd) {
  if (!p) return nullptr;
  // The id the readout parser publishes the entry's value under: the
  // kernel's jobs carry it.
  for (uaview& e : p->view) {
    char code[16], name[256];
    ReadoutCode(&e, code);
    uint32_t published = 0;
    EDIS2Name(code, name, &published, nullptr);
    if (published != 0xFFFFFFFFu && published == memInd) return &e;
  }
  for (uaview& e : p->view) {
    char key[16];
    ReadoutCode(&e, key);
    int index = 0;
    // The key ends at the second point (the first when there is one).
    char* cut = strchr(key, '.');
    if (cut && strchr(cut + 1, '.')) cut = strchr(cut + 1, '.');
    if (cut) {
      *cut = 0;
      index = atoi(cut + 1);
    }
    if (CalcMemInd(key, index, 0) == memInd) return &e;
  }
  return nullptr;
}

void CleanDisplay(const char* text, size_t n, char (&out)[16]) {
  size_t k = 0;
  for (size_t i = 0; i < n && text[i] && k + 1 < sizeof out; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == 0x7F || strchr("()*#!\"=", c)) continue;
    out[k++] = static_cast<char>(c);
  }
  out[k] = 0;
}

int PelvarDriver::FindViewByMemInd(_devdef* dev, uint32_t memind) {
  const uaview* e = ::FindViewByMemInd(Plc(dev), memind);
  return e ? e->obis[3] : 0;
}
