/*
 * Keeps a tree of named, typed values in a pool shared between processes and copies marked items
 * to the settings store. Items refer to each other by index: item 0 heads the free list, item 1 is
 * the root, and OpenLocked finds or creates items along a '%'-separated path. Changes and
 * deletions only set flags; MyRegView later carries them to a tree view, and MyRegSwap writes them
 * to the store and recycles deleted items. The internal helpers that touch items expect the caller
 * to hold REG_LOCK, and MyRegInit must have succeeded before that lock is taken.
 */
#include "base/Registry.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "CLocale.h"
#include "Cp1251.h"
#include "base/MMapPool.h"
#include "base/Portable.h"
#include "Process.h"
#include "base/Settings.h"
#include "SettingsStore.h"
#include "TsError.h"
#include "base/mem.h"

namespace {

constexpr uint32_t kRoot = 1;
// One byte less than the field, so a name of full length still ends in a zero.
constexpr size_t kMaxLevel = kRegNameText - 1;

std::mutex gOpenMutex;
mmappool* gPool = nullptr;
uint8_t* gBase = nullptr;
// Usable items have indexes below gItems - 1: with N = 2000 there are 4001 items, and 1 to 3999
// hold the tree.
uint32_t gItems = 0;  // 2N + 1
RegTreeView* gView = nullptr;

RegHeader* Hdr() { return reinterpret_cast<RegHeader*>(gBase); }
_regitem* Items() { return reinterpret_cast<_regitem*>(gBase + sizeof(RegHeader)); }
_regitem& It(uint32_t i) { return Items()[i]; }

#define REG_LOCK() MMPOOL_LOCK(regLock_, gPool)

uint32_t ItemCount() { return 2 * static_cast<uint32_t>(MaxObjects > 0 ? MaxObjects : 2000) + 1; }

// The text shares the name's buffer, behind the name's ending zero, and `value` holds its offset:
// for the name COM1 that is 5. A text too long for the rest is cut. `text` must not point into
// this item, because the area is cleared before the copy.
void SetText(_regitem& item, const char* text) {
  size_t n = strnlen(item.name, kMaxLevel);
  size_t at = n + 1;
  size_t room = at < kMaxLevel ? kMaxLevel - at : 0;
  size_t len = std::strlen(text);
  std::memset(item.name + n, 0, kRegNameText - n);
  if (len > room) len = room;
  if (at < kMaxLevel) std::memcpy(item.name + at, text, len);
  item.type = kRegText;
  std::memset(item.value, 0, sizeof item.value);
  uint32_t off = static_cast<uint32_t>(at);
  std::memcpy(item.value, &off, 4);
}

const char* TextOf(const _regitem& item) {
  uint32_t off;
  std::memcpy(&off, item.value, 4);
  // The offset comes from shared memory, and it also lands past the buffer when the name fills it;
  // both read as an empty text.
  if (off >= kRegNameText) return "";
  return item.name + off;
}

void RegInitCB(mmappool* pool) {
  uint8_t* base = static_cast<uint8_t*>(MMPoolView(pool));
  RegHeader* h = reinterpret_cast<RegHeader*>(base);
  _regitem* items = reinterpret_cast<_regitem*>(base + sizeof(RegHeader));
  uint32_t n2 = ItemCount() - 1;  // 2N
  h->selected = 0;
  h->reserved8 = h->viewerStart[0] = h->viewerStart[1] = 0;
  h->viewer = 0;
  h->ringRead = h->ringWrite = 0;
  std::memset(&items[0], 0, sizeof(_regitem));
  std::memset(&items[kRoot], 0, sizeof(_regitem));
  std::snprintf(items[kRoot].name, kRegNameText, "REGROOT");
  SetText(items[kRoot], "Tesmora registry");
  for (uint32_t k = 2; k < n2; ++k) {
    std::memset(&items[k], 0, sizeof(_regitem));
    // A free item has the deleted flag and parent 0; ItemArg tells it by these from a deleted item
    // that still hangs in the tree.
    items[k].flags = kRegDeleted;
    items[k].next = k + 1 < n2 ? k + 1 : 0;
  }
  items[0].next = 2;
  // Items 2 to 2N - 1 are free: 3998 of them when N is 2000.
  h->freeItems = n2 - 2;
  h->freeChanged = 1;
}

// The process that shows the tree still does: a later process given its id does not.
bool ViewerAlive(const RegHeader& h) {
  return ts::ProcessAlive(h.viewer, uint64_t{h.viewerStart[1]} << 32 | h.viewerStart[0]);
}

void SetViewer(RegHeader& h, uint32_t pid) {
  const uint64_t start = pid ? ts::ProcessStartTicks(pid) : 0;
  h.viewer = pid;
  // The 64-bit start time is kept as two 32-bit halves, which ViewerAlive joins again.
  h.viewerStart[0] = static_cast<uint32_t>(start);
  h.viewerStart[1] = static_cast<uint32_t>(start >> 32);
}

// 0 stands for the root; anything else must be an item in range that is not free.
uint32_t ItemArg(uint32_t item) {
  if (item == 0) return kRoot;
  if (item >= gItems - 1) return 0;
  const _regitem& r = It(item);
  // The root is exempt, since its parent is 0 even when it is in use.
  if (item != kRoot && (r.flags & kRegDeleted) && r.parent == 0) return 0;
  return item;
}

// Flags the item and its ancestors, so that ViewWalk can skip branches in which nothing changed.
// The guard ends the climb if the parent links form a ring.
void MarkUp(uint32_t i) {
  for (int guard = 0; i && guard < 1000000; ++guard) {
    It(i).flags |= kRegSubtree;
    i = It(i).parent;
  }
}

// '%'-path of an item from below the root: %PORTS%COM1%COUNTER.
std::string PersistName(uint32_t i) {
  std::string path;
  while (i && i != kRoot) {
    path = "%" + std::string(It(i).name, strnlen(It(i).name, kMaxLevel)) + path;
    i = It(i).parent;
  }
  return path;
}

std::string MyRegKeyPath() { return RgSettingsKey().path + "\\MyReg"; }

struct Remembered {
  bool found = false;
  uint32_t type = kRegText;
  uint8_t value[4] = {};
  std::string text;
};

// The persisted value of that exact (case-sensitive) name.
Remembered LookupPersisted(const std::string& name) {
  Remembered r;
  // Any failure of the store counts as no remembered value, so opening a key still works without
  // it.
  try {
    RgKey key = RgSettingsKey();
    if (!key.store) return r;
    // The store finds names ignoring case and holds one of each.
    ts::RegValue v;
    if (key.store->GetValue(MyRegKeyPath(), name, &v) != ts::kRegOk || v.name != name) return r;
    r.found = true;
    if (v.type == ts::kRegDword) {
      r.type = kRegInt;
      // Fewer than four stored bytes leave the remaining ones zero.
      std::memcpy(r.value, v.data.data(), v.data.size() < 4 ? v.data.size() : 4);
    } else {
      r.type = kRegText;
      r.text = v.data.substr(0, v.data.find('\0'));
    }
  } catch (...) {
  }
  return r;
}

// Splits a path at '%', skipping one leading '%' and the root's name: %REGROOT%PORTS%COM1 gives
// PORTS and COM1. A null or empty path gives no levels, and OpenLocked then returns the parent
// itself.
std::vector<std::string> Levels(const char* path) {
  std::vector<std::string> out;
  if (!path) return out;
  const char* p = path;
  if (*p == '%') ++p;
  // The root's name counts only as a whole level; REGROOT2 is an ordinary name.
  if (std::strncmp(p, "REGROOT", 7) == 0 && (p[7] == '%' || p[7] == 0)) p += p[7] ? 8 : 7;
  if (!*p) return out;
  for (;;) {
    const char* e = std::strchr(p, '%');
    std::string level = e ? std::string(p, e - p) : std::string(p);
    if (level.size() > kMaxLevel) {
      DebugMsg("MyRegOpen(%s): key size limit", path);
      level.resize(kMaxLevel);
    }
    out.push_back(level);
    if (!e) break;
    p = e + 1;
  }
  return out;
}

// Follows the path one level at a time and returns the last item, or 0. If the free list runs out
// midway, the levels already created stay.
uint32_t OpenLocked(uint32_t parent, const char* path, bool create) {
  uint32_t cur = ItemArg(parent);
  if (!cur) return 0;
  std::vector<std::string> levels = Levels(path);
  Remembered mem;
  bool looked = false;
  for (size_t li = 0; li < levels.size(); ++li) {
    const std::string& name = levels[li];
    uint32_t found = 0;
    // The guard bounds the walk should the sibling links form a ring.
    for (uint32_t c = It(cur).child, guard = 0; c && c < gItems && guard < gItems;
         c = It(c).next, ++guard) {
      // Case is ignored, so Com1 finds COM1, and the item keeps the spelling it was created with.
      if (Cp1251StrICmp(std::string(It(c).name, strnlen(It(c).name, kMaxLevel)).c_str(),
                        name.c_str()) == 0) {
        found = c;
        break;
      }
    }
    if (found) {
      // A deleted item stays linked until it is recycled. Creating it again revives it in place,
      // with its value and children.
      if (It(found).flags & kRegDeleted) {
        if (!create) return 0;
        It(found).flags &= static_cast<uint8_t>(~kRegDeleted);
        MarkUp(found);
      }
      cur = found;
      continue;
    }
    // The store is asked once, at the first missing level, for the complete name. With PORTS found
    // and COM1 and COUNTER missing, it looks for %PORTS%COM1%COUNTER.
    if (!looked) {
      looked = true;
      std::string full = PersistName(cur);
      for (size_t k = li; k < levels.size(); ++k) full += "%" + levels[k];
      mem = LookupPersisted(full);
      // A remembered value makes even a plain read create the item.
      if (mem.found) create = true;
    }
    if (!create) return 0;
    uint32_t fresh = It(0).next;
    if (!fresh || fresh >= gItems - 1) return 0;
    RegHeader* h = Hdr();
    // The free list must move on before the item is cleared, which erases its link.
    It(0).next = It(fresh).next;
    --h->freeItems;
    h->freeChanged = 1;
    _regitem& n = It(fresh);
    std::memset(&n, 0, sizeof n);
    std::memcpy(n.name, name.data(), name.size());
    if (mem.found && mem.type == kRegInt) {
      n.type = kRegInt;
      std::memcpy(n.value, mem.value, 4);
    } else {
      SetText(n, mem.found ? mem.text.c_str() : "");
    }
    n.flags = kRegChanged;
    // New items go to the front of their siblings, and a first child has prev 0, which Recycle
    // relies on when unlinking.
    uint32_t first = It(cur).child;
    n.next = first;
    if (first) It(first).prev = fresh;
    n.parent = cur;
    It(cur).child = fresh;
    MarkUp(fresh);
    cur = fresh;
  }
  return cur;
}

// To be called after the value is stored. For a persistent item it also raises the counter that
// makes MyRegSwap write.
void Changed(uint32_t i) {
  It(i).flags |= kRegChanged;
  MarkUp(i);
  if (It(i).flags & kRegPersistent) ++Hdr()->persistChanges;
  MyRegSignal(&It(i));
}

// Marks the item and its descendants and returns how many were marked; no slot is freed here, so
// indexes stay valid for now. An item already marked returns 0 and its children are not visited.
uint32_t DeleteLocked(uint32_t i) {
  _regitem& r = It(i);
  if (r.flags & kRegDeleted) return 0;
  MarkUp(i);
  if (r.flags & kRegPersistent) {
    if (r.flags & kRegUnpersist) return 0;
    // A persistent item is not flagged deleted until MyRegSwap has removed it from the store.
    r.flags |= kRegUnpersist;
    ++Hdr()->persistChanges;
  } else {
    r.flags |= kRegDeleted | kRegChanged;
  }
  MyRegSignal(&r);
  uint32_t n = 1;
  for (uint32_t c = r.child, guard = 0; c && c < gItems && guard < gItems; c = It(c).next, ++guard)
    n += DeleteLocked(c);
  return n;
}

// Puts a deleted item with its subtree back on the free list.
void Recycle(uint32_t i, RegTreeView* view) {
  _regitem& r = It(i);
  while (r.child) Recycle(r.child, view);
  if (r.viewItem && view) view->DeleteNode(r.viewItem);
  r.viewItem = 0;
  // The root is never given back; it loses its children and becomes usable again.
  if (i == kRoot) {
    r.flags &= static_cast<uint8_t>(~kRegDeleted);
    return;
  }
  if (r.prev) It(r.prev).next = r.next;
  else if (r.parent) It(r.parent).child = r.next;
  if (r.next) It(r.next).prev = r.prev;
  // Only after the neighbours have been relinked, since this erases the links they are found by.
  std::memset(&r, 0, sizeof r);
  r.flags = kRegDeleted;
  r.next = It(0).next;
  It(0).next = i;
  ++Hdr()->freeItems;
  Hdr()->freeChanged = 1;
}

// Recycles deleted items below `i`; items shown by a view of another
// (living) process are left to that view.
void RecycleBelow(uint32_t i, RegTreeView* view, bool mayDropNodes) {
  for (uint32_t c = It(i).child; c && c < gItems;) {
    // Read beforehand, because recycling c reuses its link for the free list.
    uint32_t next = It(c).next;
    if ((It(c).flags & kRegDeleted) && (mayDropNodes || !It(c).viewItem)) Recycle(c, view);
    else RecycleBelow(c, view, mayDropNodes);
    c = next;
  }
}

void PublishFree() {
  RegHeader* h = Hdr();
  if (!h->freeChanged) return;
  uint32_t i = OpenLocked(0, "COMMON%szFree", true);
  if (!i) return;
  // Read after OpenLocked, which may itself use up items: a new pool of 3998 free items publishes
  // 3996 once COMMON and szFree exist. The flag is cleared last, as creating them sets it again.
  int32_t n = static_cast<int32_t>(h->freeItems);
  It(i).type = kRegInt32;
  std::memset(It(i).value, 0, 8);
  std::memcpy(It(i).value, &n, 4);
  Changed(i);
  h->freeChanged = 0;
}

// XML names may not start with a digit or contain most punctuation: 1-A becomes _1_A.
std::string ElementName(const _regitem& r) {
  std::string n(r.name, strnlen(r.name, kMaxLevel));
  for (char& c : n)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) c = '_';
  if (n.empty() || !((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'))) n = "_" + n;
  return n;
}

std::string XmlValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // The cast matters where char is signed: bytes from 128 up would otherwise count as below
        // 32 and be lost.
        out += static_cast<unsigned char>(c) < 32 ? '.' : c;
    }
  }
  return Cp1251ToUtf8(out);
}

void Dump(std::string& out, uint32_t i, int level) {
  for (uint32_t c = It(i).child, guard = 0; c && c < gItems && guard < gItems; c = It(c).next, ++guard) {
    const _regitem& r = It(c);
    // Skips the deleted item together with everything below it.
    if (r.flags & kRegDeleted) continue;
    std::string indent(2 * level, ' ');
    std::string name = ElementName(r);
    out += "\n" + indent + "<" + name + " val=\"" + XmlValue(MyRegValueText(&r)) + "\"";
    if (!r.child) {
      out += "/>";
      continue;
    }
    out += ">";
    Dump(out, c, level + 1);
    out += "\n" + indent + "</" + name + ">";
  }
}

void ViewWalk(RegTreeView* view, uint32_t i, int full) {
  for (uint32_t c = It(i).child; c && c < gItems;) {
    uint32_t next = It(c).next;
    _regitem& r = It(c);
    if (r.flags & kRegDeleted) {
      Recycle(c, view);
      c = next;
      continue;
    }
    if (full || (r.flags & kRegChanged)) {
      r.flags &= static_cast<uint8_t>(~kRegChanged);
      // A full pass builds the view anew, so old handles are dropped and SetTreeText gets 0 for
      // each item.
      if (full) r.viewItem = 0;
      if (view) {
        std::string text = std::string(r.name, strnlen(r.name, kMaxLevel)) + ": " + MyRegValueText(&r);
        if (text.size() > 509) text.resize(509);
        // The parent's text is set before its children are visited, because they pass the parent's
        // handle here.
        r.viewItem = view->SetTreeText(It(i).viewItem, r.viewItem, text);
        view->SetItemTreeIcon(r.viewItem, r.state);
      }
    }
    if (full || (r.flags & kRegSubtree)) {
      r.flags &= static_cast<uint8_t>(~kRegSubtree);
      ViewWalk(view, c, full);
    }
    c = next;
  }
}

}  // namespace

int MyRegInit() {
  std::lock_guard<std::mutex> g(gOpenMutex);
  if (gBase) return 1;
  gItems = ItemCount();
  int created = 0;
  mmappool* p = MMPoolInit(RegPoolSize((gItems - 1) / 2), "TesmoraDLL_Registry", &created, RegInitCB);
  if (!p) return 0;
  gPool = p;
  gBase = static_cast<uint8_t*>(MMPoolView(p));
  return gBase ? 1 : 0;
}

void MyRegDetach() {
  std::lock_guard<std::mutex> g(gOpenMutex);
  // Must come before the pool is deleted, while the header can still be reached.
  if (gBase && gView && Hdr()->viewer == static_cast<uint32_t>(getpid())) SetViewer(*Hdr(), 0);
  if (gPool) MMPoolDelete(gPool);
  gPool = nullptr;
  gBase = nullptr;
  gView = nullptr;
}

namespace {
// Closes this process's handle at exit, so that the last process removes the pool.
struct CloseAtExit {
  ~CloseAtExit() { MyRegDetach(); }
} gCloseAtExit;
}  // namespace

_regitem* MyRegItem(uint32_t index) {
  if (!gBase || index >= gItems - 1) return nullptr;
  return &It(index);
}

int MyRegTxt(_regitem* item, const char* text) {
  if (!item) return 0;
  // The name's length is taken before the buffer is rewritten. A result of 1 means that the whole
  // text was stored.
  size_t n = strnlen(item->name, kMaxLevel);
  SetText(*item, text ? text : "");
  return n + 1 + std::strlen(text ? text : "") < kMaxLevel;
}

uint32_t MyRegOpen(uint32_t parent, const char* path, int create) {
  if (!MyRegInit()) return 0;
  REG_LOCK();
  return OpenLocked(parent, path, create != 0);
}

// For kRegText, `value` is a printf format for the arguments that follow it. For other types it
// points to the raw value, 8 bytes for kRegDouble and 4 for the rest, and null stores zero.
TS_EXPORT uint32_t MyRegCrKey(uint32_t parent, const char* path, uint32_t type, const void* value,
                              ...) {
  if (!MyRegInit()) return 0;
  try {
    std::string p = path ? path : "";
    for (char& c : p)
      if (static_cast<unsigned char>(c) <= ' ' || std::strchr("(./&,)", c)) c = '_';
    char text[2046];
    if (type == kRegText) {
      if (value) {
        va_list ap;
        va_start(ap, value);
        std::vsnprintf(text, sizeof text, static_cast<const char*>(value), ap);
        va_end(ap);
      } else {
        std::snprintf(text, sizeof text, "(null)");
      }
    }
    REG_LOCK();
    uint32_t i = OpenLocked(parent, p.c_str(), true);
    if (!i) return 0;
    _regitem& r = It(i);
    if (type == kRegText) {
      MyRegTxt(&r, text);
    } else {
      r.type = static_cast<uint8_t>(type);
      // Clears all of the field, so that a 4-byte value leaves nothing of an earlier 8-byte one.
      std::memset(r.value, 0, sizeof r.value);
      if (value) std::memcpy(r.value, value, type == kRegDouble ? 8 : 4);
    }
    Changed(i);
    return i;
  } catch (const std::exception& e) {
    DebugMsg("MyRegCrKey(%s): %s", path ? path : "", e.what());
    return 0;
  }
}

// `outlen` is checked for texts only; for numbers `out` must have room for 4 bytes, or 8 with
// kRegDouble.
TS_EXPORT uint32_t MyRegGetVal(uint32_t parent, const char* path, void* out, uint32_t outlen,
                               int* type) {
  if (!MyRegInit()) return 0;
  try {
    REG_LOCK();
    uint32_t i = OpenLocked(parent, path, false);
    if (!i) return 0;
    const _regitem& r = It(i);
    // Set before the length check, so a caller can learn the type with a zero length; MyRegSynch
    // does so.
    if (type) *type = r.type;
    switch (r.type) {
      case kRegInt:
      case kRegTime:
      case kRegInt32:
      case kRegFloat:
        if (out) std::memcpy(out, r.value, 4);
        return i;
      case kRegDouble:
        if (out) std::memcpy(out, r.value, 8);
        return i;
      case kRegText: {
        const char* t = TextOf(r);
        size_t len = std::strlen(t);
        // The ending zero needs a byte too: a text of 5 characters requires an outlen of at least
        // 6.
        if (outlen <= len) return 0;
        if (out) std::memcpy(out, t, len + 1);
        return i;
      }
      default:
        return 0;
    }
  } catch (const std::exception& e) {
    DebugMsg("MyRegGetVal(%s): %s", path ? path : "", e.what());
    return 0;
  }
}

TS_EXPORT uint32_t MyRegSynch(uint32_t parent, const char* path, void* value, uint32_t len,
                              uint32_t type) {
  if (!MyRegInit()) return 0;
  try {
    REG_LOCK();  // recursive: the read and the creation form one step
    int have = -1;
    MyRegGetVal(parent, path, nullptr, 0, &have);
    // A stored value of the wanted type goes out to the caller; if there is none, the caller's
    // value goes into the registry.
    if (have == static_cast<int>(type)) {
      if (uint32_t i = MyRegGetVal(parent, path, value, len, &have)) return i;
    }
    // Passed through "%s" so that percent signs in the value are not read as format directives.
    if (type == kRegText) return MyRegCrKey(parent, path, type, "%s", value ? value : "");
    return MyRegCrKey(parent, path, type, value);
  } catch (const std::exception& e) {
    DebugMsg("MyRegSynch(%s): %s", path ? path : "", e.what());
    return 0;
  }
}

TS_EXPORT uint32_t MyRegDelKey(uint32_t parent, const char* path) {
  if (!MyRegInit()) return 0;
  try {
    REG_LOCK();
    uint32_t i = OpenLocked(parent, path, false);
    if (!i) return 0;
    return DeleteLocked(i);
  } catch (const std::exception& e) {
    DebugMsg("MyRegDelKey(%s): %s", path ? path : "", e.what());
    return 0;
  }
}

TS_EXPORT uint32_t MyRegCntrl(uint32_t item, uint32_t code) {
  if (item == 0 || !MyRegInit()) return 0;
  try {
    REG_LOCK();
    uint32_t i = ItemArg(item);
    if (!i) return 0;
    _regitem& r = It(i);
    // The top byte of the code selects the action and the low 24 bits are its argument: 0x01000005
    // sets the state to 5. Unknown actions change nothing and still return 1.
    switch (code >> 24) {
      case 0:
        r.flags |= kRegPersistent | kRegChanged;  // written at the next save
        ++Hdr()->persistChanges;
        break;
      case 1:
        r.state = code & 0xFFFFFF;
        r.flags |= kRegChanged;
        MarkUp(i);
        break;
      case 2:
        r.userTag = code & 0xFFFFFF;
        r.state = 9;
        r.flags |= kRegChanged;
        MarkUp(i);
        break;
      default:
        break;
    }
    return 1;
  } catch (const std::exception& e) {
    DebugMsg("MyRegCntrl(%u): %s", item, e.what());
    return 0;
  }
}

// Builds the path from the root down, as in REGROOT\PORTS\COM1. A path that does not fit with its
// ending zero leaves `out` empty instead of cut.
void MyRegGetName(const _regitem* item, char* out, int len) {
  if (!out || len <= 0) return;
  out[0] = 0;
  if (!item || !gBase) return;
  std::string path;
  const _regitem* r = item;
  for (int guard = 0; r && guard < 100000; ++guard) {
    std::string n(r->name, strnlen(r->name, kMaxLevel));
    path = path.empty() ? n : n + "\\" + path;
    if (!r->parent) break;
    r = MyRegItem(r->parent);
  }
  if (path.size() < static_cast<size_t>(len)) std::memcpy(out, path.c_str(), path.size() + 1);
}

uint32_t MyRegGetSel() {
  if (!MyRegInit()) return 0;
  return Hdr()->selected;
}

void MyRegUsrSelect(uint32_t oldNode, uint32_t newNode) {
  if (!MyRegInit()) return;
  REG_LOCK();
  // View handles are stored only in the items, so finding one means going through the whole pool.
  for (uint32_t i = 1; i < gItems - 1; ++i) {
    _regitem& r = It(i);
    if (oldNode && r.viewItem == oldNode) r.flags &= static_cast<uint8_t>(~kRegSelected);
    if (newNode && r.viewItem == newNode) {
      r.flags |= kRegSelected;
      Hdr()->selected = i;
    }
  }
}

void MyRegSignal(_regitem* item) {
  if (!item || !gBase) return;
  RegHeader* h = Hdr();
  uint32_t idx = static_cast<uint32_t>(item - Items());
  // The top bit tells a deletion from a change: item 5 is noted as 5, or as 0x80000005 once
  // deleted.
  uint32_t note = idx | ((item->flags & kRegDeleted) ? 0x80000000u : 0);
  for (uint32_t k = h->ringRead % kRegRing; k != h->ringWrite % kRegRing; k = (k + 1) % kRegRing) {
    // An item already waiting in the ring has its note replaced, so it takes up one place however
    // often it changes.
    if ((h->ring[k] & 0x7FFFFFFF) == idx) {
      h->ring[k] = note;
      return;
    }
  }
  uint32_t w = h->ringWrite % kRegRing;
  // One place stays empty, because equal positions mean an empty ring. When the ring is full the
  // note is dropped.
  if ((w + 1) % kRegRing == h->ringRead % kRegRing) return;
  h->ring[w] = note;
  h->ringWrite = (w + 1) % kRegRing;
}

int MyRegIsChild(uint32_t a, uint32_t b) {
  if (!MyRegInit()) return 0;
  REG_LOCK();
  a = ItemArg(a);
  b = ItemArg(b);
  if (!a || !b) return 0;
  // Climbs from b towards the root, so an item counts as its own child.
  for (uint32_t i = b, guard = 0; i && guard < gItems; i = It(i).parent, ++guard)
    if (i == a) return 1;
  return 0;
}

std::string MyRegValueText(const _regitem* item) {
  char buf[160];
  int32_t i32;
  std::memcpy(&i32, item->value, 4);
  switch (item->type) {
    case kRegInt:
    case kRegInt32:
      std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(i32));
      return buf;
    case kRegText: {
      std::string t = TextOf(*item);
      for (char& c : t) {
        // Double quotes and angle brackets are replaced for display only; the stored text keeps
        // them.
        if (c == '"') c = static_cast<char>(0x94);
        else if (c == '<' || c == '>') c = ' ';
      }
      return t;
    }
    case kRegTime: {
      uint32_t u;
      std::memcpy(&u, item->value, 4);
      time_t t = static_cast<time_t>(u);
      struct tm tmv;
      if (u == 0 || !localtime_r(&t, &tmv)) return "(none)";
      ScopedCLocale c;
      std::strftime(buf, sizeof buf, "%x %X", &tmv);
      return buf;
    }
    case kRegFloat: {
      float f;
      std::memcpy(&f, item->value, 4);
      ScopedCLocale c;
      std::snprintf(buf, sizeof buf, "%0.2f", static_cast<double>(f));
      return buf;
    }
    case kRegDouble: {
      double d;
      std::memcpy(&d, item->value, 8);
      ScopedCLocale c;
      std::snprintf(buf, sizeof buf, "%0.4f", d);
      return buf;
    }
    default:
      std::snprintf(buf, sizeof buf, "Unknown type %d", item->type);
      return buf;
  }
}

// Collects the pending writes under the lock, updates the store with the lock released, then takes
// the lock again to record the outcome. Other processes are thus not held up while the store is
// written.
void MyRegSwap() {
  if (!MyRegInit()) return;
  struct Write {
    uint32_t item;
    std::string name;
    bool remove;
    uint32_t type;
    std::string data;
  };
  std::vector<Write> writes;
  uint32_t counted;
  {
    REG_LOCK();
    counted = Hdr()->persistChanges;
    if (counted) {
      std::vector<uint32_t> stack{kRoot};
      while (!stack.empty()) {
        uint32_t i = stack.back();
        stack.pop_back();
        for (uint32_t c = It(i).child, guard = 0; c && c < gItems && guard < gItems; c = It(c).next, ++guard) {
          const _regitem& r = It(c);
          // Items with children are only passed through; values are saved for leaves alone.
          if (r.child) {
            stack.push_back(c);
            continue;
          }
          if (!(r.flags & kRegPersistent)) continue;
          if (r.flags & kRegUnpersist) {
            writes.push_back({c, PersistName(c), true, 0, {}});
          } else if (r.flags & kRegChanged) {
            if (r.type == kRegText) {
              std::string t = TextOf(r);
              writes.push_back({c, PersistName(c), false, ts::kRegSz, t + '\0'});
            } else {
              writes.push_back({c, PersistName(c), false, ts::kRegDword,
                                std::string(reinterpret_cast<const char*>(r.value), 4)});
            }
          }
        }
      }
      // Reset under the same lock as the collection, so a change made during the store update is
      // counted for the next pass.
      Hdr()->persistChanges = 0;
    }
  }
  if (counted) {
    int rc = ts::kRegOk;
    try {
      RgKey key = RgSettingsKey();
      std::string sub = MyRegKeyPath();
      rc = key.store ? key.store->Update([&](ts::RegNode& root, bool& changed) {
        std::vector<ts::RegValue> set;
        std::vector<std::string> unset;
        for (const Write& w : writes) {
          if (w.remove) unset.push_back(w.name);
          else set.push_back({w.name, w.type, w.data});
        }
        root.Make(sub).Apply(std::move(set), unset);
        changed = true;
        return static_cast<int>(ts::kRegOk);
      })
                     : ts::kRegCantWrite;
    } catch (const std::exception& e) {
      DebugMsg("MyRegSwap(): %s", e.what());
      rc = ts::kRegCantWrite;
    }
    REG_LOCK();
    if (rc != ts::kRegOk) {
      // Added rather than assigned, since further changes may have been counted meanwhile.
      Hdr()->persistChanges += counted;  // try again at the next pass
    } else {
      for (const Write& w : writes) {
        _regitem& r = It(w.item);
        // The flag is tested again because the item may have changed while the lock was released.
        if (w.remove && (r.flags & kRegUnpersist)) r.flags |= kRegDeleted | kRegChanged;
      }
    }
  }
  // Deleted items go back to the free list here too, so that they are
  // recycled when no process shows the tree.
  REG_LOCK();
  uint32_t viewer = Hdr()->viewer;
  bool own = viewer == static_cast<uint32_t>(getpid());
  // View nodes may be dropped when nobody shows the tree, when this process does, or when the
  // process that did has ended.
  bool mayDrop = viewer == 0 || own || !ViewerAlive(*Hdr());
  RecycleBelow(kRoot, own ? gView : nullptr, mayDrop);
  // RecycleBelow starts at the root's children, so a deleted root is handled here.
  if (It(kRoot).flags & kRegDeleted && (mayDrop || !It(kRoot).viewItem)) Recycle(kRoot, nullptr);
  PublishFree();
}

int MyRegUpload() { return 1; }

int MyRegSave(const char* target) {
  if (!MyRegInit()) return 0;
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  out += "\n<tesmoraxml>";
  out += "\n  <registry REGROOT=\"Tesmora registry\">";
  {
    REG_LOCK();
    Dump(out, kRoot, 2);
  }
  out += "\n  </registry>";
  out += "\n</tesmoraxml>\n";
  if (!target) return 0;
  // The target is either a memory block, which MemIs recognises, or a file path.
  if (MemIs(target)) {
    mem* m = const_cast<mem*>(reinterpret_cast<const mem*>(target));
    return MemAdd(m, out.data(), static_cast<uint32_t>(out.size()));
  }
  FILE* f = std::fopen(target, "w");
  if (!f) return 0;
  bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // Closing writes out what is still buffered, so its failure counts as well; it runs even after a
  // failed write.
  ok = (std::fclose(f) == 0) && ok;
  return ok ? 1 : 0;
}

void MyRegView(RegTreeView* view, uint32_t item, int full) {
  if (!MyRegInit()) return;
  {
    REG_LOCK();
    PublishFree();
    if (view && !gView) gView = view;
    if (!view) view = gView;
    if (view && Hdr()->viewer != static_cast<uint32_t>(getpid())) SetViewer(*Hdr(), static_cast<uint32_t>(getpid()));
  }
  // Called without the lock: the lock is recursive, so holding it here would keep it held during
  // the store update.
  MyRegSwap();
  REG_LOCK();
  uint32_t i = ItemArg(item);
  if (!i) return;
  // ViewWalk clears this flag only on items below its start, so the start item is done here.
  It(i).flags &= static_cast<uint8_t>(~kRegSubtree);
  ViewWalk(view, i, full);
}

void MyRegForgetView(RegTreeView* view) {
  if (!MyRegInit()) return;
  REG_LOCK();
  if (!view || gView != view) return;
  gView = nullptr;
  if (Hdr()->viewer == static_cast<uint32_t>(getpid())) SetViewer(*Hdr(), 0);
}

bool MyRegItemInfo(uint32_t index, std::string* name, uint32_t* viewItem) {
  if (!MyRegInit()) return false;
  REG_LOCK();
  if (index == 0 || index >= gItems - 1) return false;
  const _regitem& r = It(index);
  if (r.flags & kRegDeleted) return false;
  if (name) {
    char text[512];
    MyRegGetName(&r, text, sizeof text);
    *name = text;
  }
  if (viewItem) *viewItem = r.viewItem;
  return true;
}

// The id is the key: returns 1 when an entry was updated, 2 when one was added and 0 without a
// list.
int MyRegAddControl(std::vector<RegControl>* owner, uint32_t value, uint32_t id, const char* text,
                    uint32_t a, uint32_t b) {
  if (!owner) return 0;
  for (RegControl& c : *owner) {
    if (c.id == id) {
      c.value = value;
      c.text = text ? text : "???";
      c.a = a;
      c.b = b;
      return 1;
    }
  }
  owner->push_back({value, id, text ? text : "???", a, b});
  return 2;
}
