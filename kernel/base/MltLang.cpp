#include "base/MltLang.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/MMapPool.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "TsError.h"
#include "base/ZelXML.h"

namespace {

constexpr uint32_t kEntriesAt = 24;

DictHeader* Hdr(uint8_t* base) { return reinterpret_cast<DictHeader*>(base); }

uint32_t& Word(uint8_t* base, uint32_t off) { return *reinterpret_cast<uint32_t*>(base + off); }

std::mutex gOpenMutex;
mmappool* gPool = nullptr;
uint8_t* gBase = nullptr;
uint32_t gLang = 0;
// Translator files read by this process, deleted once the dictionary is saved.
std::vector<std::string> gLoadedFiles;

#define DICT_LOCK() MMPOOL_LOCK(dictLock_, gPool)

void DictInitCB(mmappool* pool) { DictInit(static_cast<uint8_t*>(MMPoolView(pool))); }

bool OpenPool() {
  std::lock_guard<std::mutex> g(gOpenMutex);
  if (gBase) return true;
  int created = 0;
  mmappool* p = MMPoolInit(kDictSize, "TesmoraDLL_Dict", &created, DictInitCB);
  if (!p) return false;
  gPool = p;
  gBase = static_cast<uint8_t*>(MMPoolView(p));
  gLang = LanguageVal;
  return gBase != nullptr;
}

const char* AppName() { return program_invocation_short_name; }

std::string DataFile(const char* name) { return std::string(DataPathVal) + "/" + name; }

// Counting lines of a translator file: '#' or '!' first, the id from the
// second character, the text from the eighth.
bool ReadIni(const std::string& path, std::vector<std::pair<uint32_t, std::string>>* lines) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() > 259) line.resize(259);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || (line[0] != '#' && line[0] != '!')) continue;
    uint32_t id = static_cast<uint32_t>(std::strtoul(line.c_str() + 1, nullptr, 10));
    lines->emplace_back(id, line.size() > 7 ? line.substr(7) : std::string());
  }
  return !f.bad();
}

uint32_t FreeId(uint8_t* base) {
  DictHeader* h = Hdr(base);
  std::vector<bool> used(h->count + 2, false);
  for (uint32_t i = 0; i < h->count; ++i)
    if (h->entries[i].id < used.size()) used[h->entries[i].id] = true;
  uint32_t id = 1;
  while (used[id]) ++id;
  return id;
}

// Reads the translator files and Language.xml into the dictionary; the
// caller holds the lock. Throws when Language.xml cannot be used.
void LoadFiles(uint8_t* base) {
  DictHeader* h = Hdr(base);
  std::vector<std::string> done;
  std::vector<std::pair<uint32_t, std::string>> lines;

  std::string orig = DataFile("LANGORIG.INI");
  if (ReadIni(orig, &lines)) {
    bool complete = true;
    for (auto& [id, text] : lines) {
      if (FindID(base, id)) continue;
      DictEntry* e = FindString(base, text.c_str(), AppName());
      if (e) e->id = id;
      else complete = false;
    }
    if (complete) done.push_back(orig);
  }

  char name[32];
  std::snprintf(name, sizeof name, "LANG%03u.INI", gLang);
  std::string lang = DataFile(name);
  lines.clear();
  if (ReadIni(lang, &lines)) {
    bool complete = true;
    for (auto& [id, text] : lines) {
      DictEntry* e = FindID(base, id);
      if (!e) continue;
      if (!AddString(base, &e->transl, text.c_str())) complete = false;
      h->changed = 1;
    }
    if (complete) done.push_back(lang);
  }

  std::string xmlPath = DataFile("Settings/Language.xml");
  zelxml x(xmlPath.c_str());
  xmlNodePtr root = x.Root();
  xmlNodePtr ml = zelxml::FindChild(root, "multilang");
  // A new document is an empty dictionary; a document without the section is
  // not ours to overwrite.
  if (!ml && zelxml::Children(root)) throw TsError("section 'multilang' absent");
  for (xmlNodePtr s = zelxml::Children(ml); s; s = zelxml::Next(s)) {
    if (s->type != XML_ELEMENT_NODE || std::strcmp(zelxml::Name(s), "str") != 0) continue;
    const char* txt = zelxml::GetPropA(s, "txt");
    const char* id = zelxml::GetPropA(s, "id");
    if (!txt || !id) continue;
    std::string text = x.FromUTF8(txt);
    DictEntry* e = FindString(base, text.c_str(), AppName());
    if (!e) continue;
    e->id = static_cast<uint32_t>(std::strtoul(id, nullptr, 10));
    const char* appl = zelxml::GetPropA(s, "appl");
    if (appl && *appl) {
      std::string a = x.FromUTF8(appl);
      AddString(base, &e->appl, a.c_str());
    }
    for (xmlNodePtr n = zelxml::Children(s); n; n = zelxml::Next(n)) {
      if (n->type != XML_ELEMENT_NODE || std::strcmp(zelxml::Name(n), "new") != 0) continue;
      const char* l = zelxml::GetPropA(n, "lang");
      if (!l || std::strtoul(l, nullptr, 10) != gLang) continue;
      const char* t = zelxml::GetPropA(n, "txt");
      if (t && *t) {
        std::string tr = x.FromUTF8(t);
        AddString(base, &e->transl, tr.c_str());
      }
      break;
    }
  }
  h->loadPending = 0;
  gLoadedFiles.insert(gLoadedFiles.end(), done.begin(), done.end());
}

}  // namespace

uint32_t strhash(const char* text) {
  uint32_t h = 0;
  for (const char* p = text; p && *p; ++p) {
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    uint32_t g = h & 0xF0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

void DictInit(uint8_t* base) {
  DictHeader* h = Hdr(base);
  h->count = 0;
  h->capacity = kDictEntries;
  h->textTop = kDictSize;
  h->garbage = 0;
  h->changed = 0;
  h->loadPending = 1;
}

const char* DictText(uint8_t* base, uint32_t cell) {
  if (cell == 0 || cell < kEntriesAt || cell + 4 >= kDictSize) return nullptr;
  return reinterpret_cast<const char*>(base + cell + 4);
}

int AddString(uint8_t* base, uint32_t* slot, const char* text) {
  DictHeader* h = Hdr(base);
  uint32_t slotOff = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(slot) - base);
  if (*slot) {
    if (*slot < h->textTop || *slot + 4 > kDictSize || (Word(base, *slot) >> 8) != slotOff / 4)
      throw TsError("LetString(): integrity error");
  }
  if (!text) {
    if (*slot) {
      Word(base, *slot) &= 0xFF;
      ++h->garbage;
      *slot = 0;
    }
    return 1;
  }
  size_t len = std::strlen(text);
  if (len > kDictMaxText) {
    DebugMsg("LetString(): text of %zu characters refused", len);
    return 0;
  }
  uint32_t words = static_cast<uint32_t>((len + 4) / 4);
  if (*slot && (Word(base, *slot) & 0xFF) >= words) {
    std::memcpy(base + *slot + 4, text, len + 1);
    return 1;
  }
  uint32_t newTop = h->textTop - (4 + words * 4);
  uint32_t cap = h->capacity;
  while (newTop < kEntriesAt + cap * 20) {
    if (cap - 1 <= h->count) {
      DebugMsg("LetString(): Dict->nCash >= Dict->szCash (%d)", static_cast<int>(cap));
      return 0;
    }
    --cap;
  }
  h->capacity = cap;
  if (*slot) {
    Word(base, *slot) &= 0xFF;
    ++h->garbage;
  }
  Word(base, newTop) = ((slotOff / 4) << 8) | words;
  std::memset(base + newTop + 4, 0, words * 4);
  std::memcpy(base + newTop + 4, text, len + 1);
  h->textTop = newTop;
  *slot = newTop;
  return 1;
}

DictEntry* FindString(uint8_t* base, const char* text, const char* appl) {
  DictHeader* h = Hdr(base);
  uint32_t hash = strhash(text);
  for (uint32_t i = 0; i < h->count; ++i) {
    DictEntry& e = h->entries[i];
    if (e.hash != hash) continue;
    const char* t = DictText(base, e.text);
    if (t && std::strcmp(t, text) == 0) return &e;
  }
  if (h->count >= h->capacity) return nullptr;
  DictEntry* e = &h->entries[h->count++];
  std::memset(e, 0, sizeof *e);
  e->hash = hash;
  if (!AddString(base, &e->text, text)) {
    --h->count;
    return nullptr;
  }
  if (appl && *appl) AddString(base, &e->appl, appl);
  h->changed = 1;
  return e;
}

DictEntry* FindID(uint8_t* base, uint32_t id) {
  DictHeader* h = Hdr(base);
  for (uint32_t i = 0; i < h->count; ++i)
    if (h->entries[i].id == id) return &h->entries[i];
  return nullptr;
}

int ChkStrings(uint8_t* base) {
  DictHeader* h = Hdr(base);
  struct Cell {
    uint32_t off, size, owner;
  };
  std::vector<Cell> cells;
  for (uint32_t off = h->textTop; off < kDictSize;) {
    uint32_t head = Word(base, off);
    uint32_t size = 4 + (head & 0xFF) * 4;
    uint32_t owner = head >> 8;
    if (off + size > kDictSize) throw TsError("CheckStrings(): integrity error");
    if (owner) {
      uint32_t slotOff = owner * 4;
      if (slotOff < kEntriesAt || slotOff + 4 > kEntriesAt + h->count * 20 ||
          Word(base, slotOff) != off)
        throw TsError("CheckStrings(): integrity error");
    }
    cells.push_back({off, size, owner});
    off += size;
  }
  uint32_t dst = kDictSize;
  for (auto it = cells.rbegin(); it != cells.rend(); ++it) {
    if (!it->owner) {
      if (h->garbage) --h->garbage;
      continue;
    }
    dst -= it->size;
    if (dst != it->off) {
      std::memmove(base + dst, base + it->off, it->size);
      Word(base, it->owner * 4) = dst;
    }
  }
  h->textTop = dst;
  return 1;
}

void InitMltLang() {
  if (OpenPool()) gLang = LanguageVal;
}

void DestrojMltLang() {}

void MltLangDetach() {
  std::lock_guard<std::mutex> g(gOpenMutex);
  if (gPool) MMPoolDelete(gPool);
  gPool = nullptr;
  gBase = nullptr;
  gLoadedFiles.clear();
}

namespace {
// Closes this process's handle at exit, so that the last process removes the pool.
struct CloseAtExit {
  ~CloseAtExit() { MltLangDetach(); }
} gCloseAtExit;
}  // namespace

int SaveMyDict() {
  if (!gBase || !Hdr(gBase)->changed) return 1;
  try {
    std::string path = DataFile("Settings/Language.xml");
    zelxml x(path.c_str());
    DICT_LOCK();
    DictHeader* h = Hdr(gBase);
    xmlNodePtr ml = x.NodeCreate(x.Root(), "multilang");
    std::map<std::string, xmlNodePtr> byId;
    for (xmlNodePtr s = zelxml::Children(ml); s; s = zelxml::Next(s)) {
      const char* id = s->type == XML_ELEMENT_NODE ? zelxml::GetPropA(s, "id") : nullptr;
      if (id && strcasecmp(zelxml::Name(s), "str") == 0) byId.emplace(id, s);
    }
    char num[16], lang[16];
    std::snprintf(lang, sizeof lang, "%u", gLang);
    for (uint32_t i = 0; i < h->count; ++i) {
      DictEntry& e = h->entries[i];
      std::snprintf(num, sizeof num, "%u", e.id);
      xmlNodePtr s;
      auto it = byId.find(num);
      if (it != byId.end()) {
        s = it->second;
      } else {
        s = x.CreateChildByKey(ml, "str", "id", num);
        byId.emplace(num, s);
      }
      if (const char* a = DictText(gBase, e.appl)) x.SetPropA(s, "appl", a);
      x.SetPropA(s, "txt", DictText(gBase, e.text));
      xmlNodePtr n = x.CreateChildByKey(s, "new", "lang", lang);
      const char* t = DictText(gBase, e.transl);
      x.SetPropA(n, "txt", t ? t : "");
    }
    if (!x.Save()) return 0;
    h->changed = 0;
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("SaveMyDict(): %s", e.what());
    return 0;
  }
}

TS_EXPORT char* ML(const char* text) {
  char* result = const_cast<char*>(text);
  if (!text) return result;
  try {
    if (!OpenPool()) return result;
    if (gLang == 0) return result;
    {
      DICT_LOCK();
      DictHeader* h = Hdr(gBase);
      if (h->loadPending) LoadFiles(gBase);
      DictEntry* e = FindString(gBase, text, AppName());
      if (e) {
        if (const char* t = DictText(gBase, e->transl)) result = const_cast<char*>(t);
        if (e->id == 0) {
          e->id = FreeId(gBase);
          h->changed = 1;
        }
      }
    }
    if (SaveMyDict() && !Hdr(gBase)->changed) {
      for (const std::string& f : gLoadedFiles) std::remove(f.c_str());
      gLoadedFiles.clear();
    }
  } catch (const std::exception& e) {
    DebugMsg("ML(): %s", e.what());
  } catch (...) {
    DebugMsg("ML(): unknown error");
  }
  return result;
}
