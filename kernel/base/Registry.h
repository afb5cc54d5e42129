// MyReg: the shared registry tree. A small key-value tree in the pool
// "TesmoraDLL_Registry" that every process reads and writes; items are linked
// by index. Persistent leaves are kept in the settings store under the
// installation key's subkey MyReg and come back when their path is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "TsExport.h"

// Value types.
enum : uint32_t {
  kRegInt = 0,
  kRegText = 1,
  kRegTime = 2,
  kRegInt32 = 3,
  kRegFloat = 4,
  kRegDouble = 5,
};

// Item flags.
enum : uint8_t {
  kRegDeleted = 1,
  kRegChanged = 2,
  kRegSubtree = 4,
  kRegUnpersist = 8,  // persistent item deleted: remove from the store
  kRegSelected = 64,
  kRegPersistent = 128,
};

constexpr uint32_t kRegRing = 8196;
constexpr uint32_t kRegNameText = 128;

#pragma pack(push, 1)
struct _regitem {
  uint32_t prev;
  uint32_t next;  // in the free list: the next free item
  uint32_t parent;
  uint32_t child;
  uint32_t viewItem;  // node in this process's tree view, 0 = not shown
  uint32_t userTag;
  char name[kRegNameText];  // name, NUL, then the text of a text item
  uint8_t type;
  uint8_t flags;
  uint32_t state;    // display state (image number)
  uint8_t value[8];  // a text item: u32 offset of its text in `name`
};
struct RegHeader {
  uint32_t selected;  // selected item (index)
  uint32_t persistChanges;
  uint32_t reserved8;
  uint32_t viewerStart[2];  // its start (clock ticks since boot, low word first); 0 when not kept
  uint32_t viewer;  // process id of the process that shows the tree, 0 = none
  uint32_t ring[kRegRing];
  uint32_t ringRead;
  uint32_t ringWrite;
  uint32_t freeItems;
  uint8_t freeChanged;
};
#pragma pack(pop)
static_assert(sizeof(_regitem) == 166);
static_assert(offsetof(_regitem, name) == 24);
static_assert(offsetof(_regitem, type) == 152);
static_assert(offsetof(_regitem, state) == 154);
static_assert(offsetof(_regitem, value) == 158);
static_assert(offsetof(RegHeader, viewerStart) == 12 && offsetof(RegHeader, viewer) == 20);
static_assert(offsetof(RegHeader, ring) == 24);
static_assert(offsetof(RegHeader, ringRead) == 32808);
static_assert(offsetof(RegHeader, freeItems) == 32816);
static_assert(sizeof(RegHeader) == 32821);

// Size of the pool's user area for `maxObjects` objects.
constexpr uint32_t RegPoolSize(uint32_t maxObjects) { return maxObjects * 332 + 32987; }

TS_EXPORT uint32_t MyRegCrKey(uint32_t parent, const char* path, uint32_t type, const void* value,
                              ...);
TS_EXPORT uint32_t MyRegGetVal(uint32_t parent, const char* path, void* out, uint32_t outlen,
                               int* type);
TS_EXPORT uint32_t MyRegSynch(uint32_t parent, const char* path, void* value, uint32_t len,
                              uint32_t type);
TS_EXPORT uint32_t MyRegDelKey(uint32_t parent, const char* path);
TS_EXPORT uint32_t MyRegCntrl(uint32_t item, uint32_t code);

// Creates or opens the pool; 1, or 0 when it cannot be had.
int MyRegInit();
// Item index of the path below `parent`, 0 when absent (created when `create`).
uint32_t MyRegOpen(uint32_t parent, const char* path, int create);
// Makes the item a text item; non-zero when name and text fit.
int MyRegTxt(_regitem* item, const char* text);
// Full path from "REGROOT" with '\' between levels; empty when it does not fit.
void MyRegGetName(const _regitem* item, char* out, int len);
uint32_t MyRegGetSel();
void MyRegUsrSelect(uint32_t oldNode, uint32_t newNode);
// Writes the changed persistent leaves to the settings store, removes the
// deleted ones, and recycles deleted items that no view of another process shows.
void MyRegSwap();
int MyRegUpload();
// XML dump into a `mem` buffer or a file of that path; 1, 0 when it cannot be written.
int MyRegSave(const char* target);
void MyRegSignal(_regitem* item);
// 1 when item b is a or lies in a's subtree.
int MyRegIsChild(uint32_t a, uint32_t b);
// The item of an index, NULL when out of range (the caller holds the lock).
_regitem* MyRegItem(uint32_t index);
// The value as a view shows it.
std::string MyRegValueText(const _regitem* item);

// What the registry editor shows: a tree view. Nodes are numbered by the view.
class RegTreeView {
 public:
  virtual ~RegTreeView() = default;
  // Sets the text of `node`, or adds a node under `parent` when `node` is 0 (0 = top).
  virtual uint32_t SetTreeText(uint32_t parent, uint32_t node, const std::string& text) = 0;
  virtual void SetItemTreeIcon(uint32_t node, uint32_t image) = 0;
  virtual void DeleteNode(uint32_t node) = 0;
};
// Refreshes `view` (the remembered one when NULL) with the subtree of `item`
// (root when 0) and recycles deleted items.
void MyRegView(RegTreeView* view, uint32_t item, int full);
// The view goes away: the registry no longer refreshes it.
void MyRegForgetView(RegTreeView* view);
// Full name and tree node of a live item; false for none.
bool MyRegItemInfo(uint32_t index, std::string* name, uint32_t* viewItem);

// Entries that an owner keeps per id.
struct RegControl {
  uint32_t value;
  uint32_t id;
  std::string text;
  uint32_t a, b;
};
int MyRegAddControl(std::vector<RegControl>* owner, uint32_t value, uint32_t id, const char* text,
                    uint32_t a, uint32_t b);

// Forgets this process's pool and view (at unload).
void MyRegDetach();
