/*
 * Keeps up to four object-selection views, one per parent window, each with a tree of groups, a
 * list of elements and optionally a set of marked ids. The exported calls run on one shared views'
 * thread, which alone touches gViews. A call finds or makes its view, Configure decodes the flags,
 * and BuilTree reads the database into groups_, then tree_, then the list of the current group.
 * User actions change the same state and report through two callbacks, onSelected and onFocused.
 * Marks outlive a rebuild, while tree item numbers do not.
 */
#include "ui/SelectObj.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/Log.h"
#include "base/Portable.h"
#include "base/RBTree.h"
#include "base/Settings.h"
#include "base/UiHost.h"
#include "db/tesmoradb.h"
#include "ui/UiThread.h"

// Indexed by row_, the kind that Configure takes from the flags. The first column tells how groups
// are recognised: true for Type 0, false for IsBranch 1. The order differs from the kind number in
// the top four bits of the second column.
const onview OnView[6] = {
    {true, 0x00000000, "TB_Objects", "ObjId", "параметр"},
    {true, 0x50000000, "TB_Reports", "RepId", "шаблон отчёта"},
    {false, 0x10000000, "TB_Devices", "DevId", "устройство"},
    {false, 0x20000000, "TB_Connections", "ConnId", "соединение"},
    {false, 0x60000000, "TB_Sheduler", "DispId", "задание"},
    {false, 0x30000000, "TB_Modems", "ModId", "модем"},
};

// Picks the icon for a parameter's Calc: 5 gives 3. Anything above 8 gives 12, and so does a
// negative number, which is huge once unsigned.
int Calc2Image(uint32_t calc) {
  static const int kImage[9] = {1, 9, 9, 7, 11, 3, 13, 0, 1};
  return calc <= 8 ? kImage[calc] : 12;
}

namespace {

constexpr uint32_t kElement = 0x80000000u;
constexpr uint32_t kErrorItem = 0xFFFFFFFFu;
constexpr int kSlots = 4;
constexpr char kFreeElements[] = "Своб.элементы";

int NoSelected(int, int, char*, char*) { return 0; }
int NoFocused(int, int, char*, char*, int, int) { return 0; }

std::mutex gMu;
std::unique_ptr<ts::UiThread> gUi;
std::array<std::unique_ptr<view>, kSlots> gViews;  // touched on the views' thread only

// Starts the views' thread on first use and again if it has ended. The lock keeps two callers from
// starting it twice.
ts::UiThread& Ui() {
  std::lock_guard<std::mutex> l(gMu);
  if (!gUi || !gUi->Running()) {
    gUi = std::make_unique<ts::UiThread>();
    gUi->Start(nullptr);
  }
  return *gUi;
}

void OnThread(const std::function<void()>& fn) { OnViewsThread(fn, "DlgProcSelect()"); }

bool Alive(intptr_t parent) { return ParentAlive(parent); }

// Returns the view of `parent`, making one if `create` is set and a slot was free. Null when there
// is none or all four slots were taken. To be called on the views' thread; the pointer is good
// only until the view is dropped.
view* FindView(intptr_t parent, int create) {
  int freeSlot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (gViews[i] && gViews[i]->parent() == parent) return gViews[i].get();
    if (!gViews[i] && freeSlot < 0) freeSlot = i;
  }
  // Views whose parent window is gone; their slots serve from the next call on.
  for (auto& v : gViews)
    if (v && !Alive(v->parent())) v.reset();
  if (!create || freeSlot < 0) return nullptr;
  gViews[static_cast<size_t>(freeSlot)] = std::make_unique<view>(parent);
  return gViews[static_cast<size_t>(freeSlot)].get();
}


}  // namespace

void OnViewsThread(const std::function<void()>& fn, const char* who) {
  // Exceptions are logged and stop here instead of leaving the thread's task. A caller therefore
  // sees a failure only through the result it had set beforehand.
  Ui().Send([&] {
    try {
      fn();
    } catch (const std::exception& e) {
      DebugMsg("%s: %s", who, e.what());
    } catch (...) {
      DebugMsg("%s: error", who);
    }
  });
}

bool ParentAlive(intptr_t parent) { return parent != 0 && ts::GetUiHost().IsWindow(parent); }

std::vector<std::string> ServerBoxTexts() {
  std::vector<std::string> out;
  for (int i = 0; i < nSrvDef && i < kMaxSrvDef; ++i) {
    char text[320];
    std::snprintf(text, sizeof text, "%s (%s)", SrvDef[i].name, i == 0 ? "local DB" : SrvDef[i].addr);
    out.push_back(text);
  }
  return out;
}

// Compares without regard to case. A null or unknown name gives 0, the local database.
int ServerOf(const char* server) {
  for (int i = 0; i < nSrvDef && i < kMaxSrvDef; ++i)
    if (server && strcasecmp(SrvDef[i].name, server) == 0) return i;
  return 0;
}

// ---- layout

SelLayout SelectLayout(int w, int h, int h0, bool inTree, bool markMode) {
  // Splits the width: the tree takes 30 percent beside a list, or 99 percent when it holds the
  // elements itself. For 1000 x 600 with a bar of 40, list shown and no marking: tree width 300,
  // server box from 43 with width 165, edit from 211 with width 89, list from 300 with width 693.
  SelLayout l{};
  const double tw = (inTree ? 0.99 : 0.3) * w;
  const double gap = 0.01 * tw;
  const double bw = 0.12 * tw;
  l.split = {0, 0, h0, h0};
  l.server = {static_cast<int>(gap + h0), 0, static_cast<int>((markMode ? 0.45 : 0.55) * tw), h0};
  l.buttons = markMode;
  l.doButton = {static_cast<int>(tw - 2 * (bw + gap)), 0, static_cast<int>(bw), h0};
  l.brkButton = {static_cast<int>(tw - (bw + gap)), 0, static_cast<int>(bw), h0};
  const int editX = l.server.x + l.server.w + static_cast<int>(gap);
  const int editEnd = markMode ? l.doButton.x - static_cast<int>(gap) : static_cast<int>(tw);
  // A narrow window would make this width negative, so it stops at 0. The edit takes three
  // quarters of the bar's height and the find field the rest.
  l.edit = {editX, 0, std::max(0, editEnd - editX), h0 - h0 / 4};
  l.find = {editX, h0 - h0 / 4, l.edit.w, h0 / 4};
  l.tree = {0, h0, static_cast<int>(tw), static_cast<int>(0.98 * h - h0)};
  l.list = {static_cast<int>(tw), 0, static_cast<int>(0.99 * (w - tw)), static_cast<int>(0.98 * h)};
  l.listShown = !inTree;
  return l;
}

// ---- view

view::view(intptr_t parent) : onSelected(NoSelected), onFocused(NoFocused), parent_(parent) {}

view::~view() {
  if (marks_) RBTreeDestroy(marks_);
  CloseDb();
}

// Creates the connection object on first use, then selects the current server and opens the
// database at each call. Callers end their work with CloseDb, which keeps the object for the next
// time.
tesmora& view::Db() {
  if (!db_) db_ = std::make_unique<tesmora>();
  db_->SetServer(serverIndex_ == 0 ? "" : serverName_.c_str());
  db_->Open("TesmoraCNF");
  return *db_;
}

void view::CloseDb() {
  if (db_) db_->Close();
}

void view::Selected(uint32_t id, const char* name) {
  // The callbacks take writable text, so they get copies and cannot alter the view's own strings.
  std::string n = name ? name : "", s = serverName_;
  onSelected(viewId_, static_cast<int>(id), n.data(), s.data());
}

// The events sent from here: 0 a group gains the focus, 1 a group loses it, 2 and 3 the same for
// an element, 4 another server was chosen. A null name is passed on as null.
void view::Focused(uint32_t id, const char* name, int event) {
  std::string n = name ? name : "", s = serverName_;
  onFocused(viewId_, static_cast<int>(id), name ? n.data() : nullptr, s.data(), event, 0);
}

// Sorted by text for display; tree_ itself keeps the order of insertion.
std::vector<uint32_t> view::Children(uint32_t item) const {
  std::vector<uint32_t> out;
  for (const auto& [id, it] : tree_)
    if (it.parentItem == item) out.push_back(id);
  std::stable_sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) { return Item(a)->text < Item(b)->text; });
  return out;
}

// The pointer leads into tree_ and must not be kept across anything that adds or removes items.
const SelTreeItem* view::Item(uint32_t item) const {
  for (const auto& [id, it] : tree_)
    if (id == item) return &it;
  return nullptr;
}

uint32_t view::FindItem(const std::string& text) const {
  for (const auto& [id, it] : tree_)
    if (it.text == text) return id;
  return 0;
}

int view::FindRow(uint32_t id) const {
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i].id == id) return static_cast<int>(i);
  return -1;
}

uint32_t view::ParamOf(uint32_t item) const {
  const SelTreeItem* it = Item(item);
  return it ? it->param : 0;
}

// A key of marks_ carries the server index in its top byte and the id in the low 24 bits, as
// DoButton takes it apart: id 7 on server 2 is 0x02000007. Marks of several servers can thus share
// one set.
bool view::IsMarked(uint32_t id) const { return marks_ && RBTreeFind(marks_, AbsOid(id)) != nullptr; }

uint32_t view::AddTreeItem(uint32_t parentItem, uint32_t param, const std::string& text, int image) {
  const uint32_t id = nextItem_++;
  tree_.emplace_back(id, SelTreeItem{parentItem, param, text, image, false, false});
  return id;
}

// Collects the item and all its descendants, then erases them together. With 4 under 3 and 5 under
// 4, the list grows from 3 to 3, 4, 5 while it is being scanned; it is indexed because growing may
// move its storage.
void view::RemoveTreeItem(uint32_t item) {
  std::vector<uint32_t> gone{item};
  for (size_t i = 0; i < gone.size(); ++i)
    for (const auto& [id, it] : tree_)
      if (it.parentItem == gone[i]) gone.push_back(id);
  tree_.erase(std::remove_if(tree_.begin(), tree_.end(),
                             [&](const auto& e) { return std::find(gone.begin(), gone.end(), e.first) != gone.end(); }),
              tree_.end());
  if (std::find(gone.begin(), gone.end(), selItem_) != gone.end()) selItem_ = 0;
}

void view::ClearTree() {
  tree_.clear();
  selItem_ = 0;
}

void view::OnError(const std::string& text) {
  list_.clear();
  ClearTree();
  AddTreeItem(0, kErrorItem, text, 12);
}

// Decodes the flags: 0x8000 server choice, 0x4000 elements inside the tree, 2 marking, and the
// kind in the low byte. 0x4016 is a marking view of kind 5 with elements in the tree. `changed` is
// only ever set to true, so the caller must start it at false.
void view::Configure(int flags, int edit, uint32_t id, const char* server, bool* changed) {
  const bool choice = flags & 0x8000, inTree = flags & 0x4000;
  if (choice != serverChoice_ || inTree != inTree_ || (edit != 0) != edit_) *changed = true;
  serverChoice_ = choice;
  inTree_ = inTree;
  edit_ = edit != 0;
  findId_ = id;
  serverIndex_ = ServerOf(server);
  serverName_ = SrvDef[serverIndex_].name;
  const int low = flags & ~2 & 0xFF;
  // The kind comes either plain or times four: both 1 and 4 mean kind 1.
  const int row = low < 4 ? low : low >> 2;
  if (row != row_) *changed = true;
  row_ = row;
  if (flags & 2) {
    if (!marks_) {
      marks_ = RBTreeInit(200, kRBUnique, nullptr);
      *changed = true;
    }
    // The given object starts out marked. Its group is stored with it, because GetNodes needs the
    // group to show which branches hold marks; a failed lookup leaves group 0.
    if (id) {
      uint32_t group = 0;
      tesmora& db = Db();
      db.SetThrow(0);
      if (db.Execute("SELECT Parent FROM %s WHERE %s=%u", Row().table, Row().idCol, id) && db.Fetch() == 0)
        group = static_cast<uint32_t>(db.GetInt(1));
      db.SetThrow(1);
      CloseDb();
      if (!RBTreeFind(marks_, AbsOid(id))) RBTreeInsert(marks_, AbsOid(id), group);
    }
    // Marking and editing exclude each other.
    edit_ = false;
    flags &= ~2;
  } else if (marks_) {
    RBTreeDestroy(marks_);
    marks_ = nullptr;
    *changed = true;
  }
}

void view::Rebuild() {
  serverBox_ = ServerBoxTexts();
  idField_ = curId_ ? std::to_string(curId_) : "";
  BuilTree();
}

// Rebuilds everything from the database. The order matters: SetSelection decides the group to
// open, GetNodes notes its tree item while building, and only then can that item be selected,
// which fills the list. The element remembered for a move or clone is dropped, as its item number
// is gone.
void view::BuilTree() {
  building_ = true;
  list_.clear();
  ClearTree();
  building_ = false;
  SetSelection();
  curGroupItem_ = 0;
  remId_ = remItem_ = 0;
  remName_.clear();
  GetNodes();
  if (curGroupItem_) SelectTreeItem(curGroupItem_);
}

// Finds the group to open for findId_: the record itself if it is a group, else its parent, so
// element 12 in group 5 opens 5. If the record is not found, or elements are in the tree,
// curGroup_ stays equal to findId_.
void view::SetSelection() {
  curGroup_ = findId_;
  if (inTree_ || !findId_) return;
  tesmora& db = Db();
  const char* groupCol = Row().typeKind ? "Type" : "IsBranch";
  db.Execute("SELECT Parent,%s FROM %s WHERE %s=%u", groupCol, Row().table, Row().idCol, findId_);
  if (db.Fetch() == 0) {
    const int parent = db.GetInt(1);
    const int kind = db.GetInt(2);
    const bool group = Row().typeKind ? kind == 0 : kind == 1;
    curGroup_ = group ? findId_ : static_cast<uint32_t>(parent);
  }
  CloseDb();
}

void view::GetNodes() {
  groups_.clear();
  const onview& r = Row();
  try {
    tesmora& db = Db();
    char sql[512];
    if (r.typeKind)
      std::snprintf(sql, sizeof sql, row_ == 0 ? "SELECT %s,NAME,Parent,Type,Calc FROM %s WHERE %s>0"
                                               : "SELECT %s,NAME,Parent,Type FROM %s WHERE %s>0",
                    r.idCol, r.table, r.idCol);
    else
      std::snprintf(sql, sizeof sql, "SELECT %s,NAME,Parent,IsBranch FROM %s WHERE %s>0", r.idCol, r.table, r.idCol);
    std::string q = sql;
    if (!inTree_) q += r.typeKind ? " AND Type=0" : " AND IsBranch=1";
    // Passed as an argument, so that a percent sign in the query would not be read as a format.
    db.Execute("%s", q.c_str());
    while (db.Fetch() == 0) {
      SelGroup g{};
      g.id = static_cast<uint32_t>(db.GetInt(1));
      g.name = db.GetString(2);
      g.parent = static_cast<uint32_t>(db.GetInt(3));
      const int kind = db.GetInt(4);
      const bool element = r.typeKind ? kind != 0 : kind != 1;
      // Marks the record as an element in the id itself; comparisons with a parent must mask the
      // bit off.
      if (element) g.id |= kElement;
      if (row_ == 0) g.calc = static_cast<uint32_t>(db.GetInt(5));
      groups_.push_back(std::move(g));
    }
    // A record whose group is not loaded goes to the top.
    for (SelGroup& g : groups_) {
      const bool known = std::any_of(groups_.begin(), groups_.end(),
                                     [&](const SelGroup& o) { return (o.id & ~kElement) == g.parent && !(o.id & kElement); });
      // Without this the record would never be shown, since GenerateTree reaches only what hangs
      // below 0.
      if (!known) g.parent = 0;
    }
    // With a separate list the tree shows no elements, so those whose group is not loaded need a
    // node of their own. One such element is enough to add it. Its id 0 makes a click list the
    // elements of parent 0.
    if (!inTree_) {
      db.Execute("SELECT Parent FROM %s WHERE %s", r.table,
                 r.typeKind ? "Type<>0" : "((IsBranch=0) OR (IsBranch is NULL))");
      while (db.Fetch() == 0) {
        const uint32_t p = static_cast<uint32_t>(db.GetInt(1));
        const bool known =
            std::any_of(groups_.begin(), groups_.end(), [&](const SelGroup& o) { return o.id == p && p != 0; });
        if (!known) {
          groups_.push_back(SelGroup{0, 0, 0, 0, 0, kFreeElements});
          break;
        }
      }
    }
  } catch (const std::exception&) {
    // A failure leaves a single node with the error text, in place of a half-loaded tree.
    groups_.clear();
    std::string text = db_ ? db_->Error() : "";
    if (text.size() > 255) text.resize(255);
    groups_.push_back(SelGroup{kErrorItem, 0, 0, 0, 0, text});
  }
  CloseDb();
  // Must come before the marks are counted: Checking sets icons on the items made here.
  GenerateTree(0, 0);
  if (marks_) {
    std::vector<std::pair<uint32_t, uint32_t>> ours;
    RBTreeWalk(
        marks_,
        [](rbnode* n, void* arg) {
          static_cast<std::vector<std::pair<uint32_t, uint32_t>>*>(arg)->emplace_back(n->key, n->data);
          return 0;
        },
        &ours);
    // Freshly loaded groups count from zero, so each mark of the current server is counted again
    // into its stored group.
    for (const auto& [key, group] : ours)
      if ((key >> 24) == static_cast<uint32_t>(serverIndex_)) Checking(group, 1);
  }
}

// Adds the records below `parentId` depth first, searching all of groups_ at each level, so the
// records may come in any order. curGroupItem_ is noted when the group to open goes by.
void view::GenerateTree(uint32_t parentId, uint32_t parentItem) {
  for (size_t i = 0; i < groups_.size(); ++i) {
    SelGroup& g = groups_[i];
    if (g.parent != parentId) continue;
    const bool element = g.id != kErrorItem && (g.id & kElement);
    const int image = g.id == kErrorItem ? 12 : element ? (row_ == 0 ? Calc2Image(g.calc) : 12) : 5;
    g.item = AddTreeItem(parentItem, g.id, g.name, image);
    if (element && marks_) {
      for (auto& [id, it] : tree_)
        if (id == g.item) it.checkbox = true, it.checked = IsMarked(g.id & ~kElement);
    }
    if (!element && g.id != kErrorItem && g.id == curGroup_) curGroupItem_ = g.item;
    // The node for free elements has id 0, which is also the top level; descending into it would
    // start over without end.
    if (!element && g.id != kErrorItem && g.id > 0) GenerateTree(g.id, g.item);
  }
}

// Loads the elements of one group into the list and remembers the group, which later marks and new
// elements are filed under. Does nothing when the elements are in the tree.
void view::AddItems(uint32_t group) {
  if (inTree_) return;
  listGroup_ = group;
  list_.clear();
  const onview& r = Row();
  heading_ = r.noun;
  tesmora& db = Db();
  if (row_ == 0)
    db.Execute("SELECT %s,NAME,Calc FROM %s WHERE TYPE<>0 AND Parent=%u  AND %s>0", r.idCol, r.table, group, r.idCol);
  else if (row_ == 1)
    db.Execute("SELECT %s,NAME FROM %s WHERE TYPE<>0 AND Parent=%u  AND %s>0", r.idCol, r.table, group, r.idCol);
  else if (group)
    db.Execute("SELECT %s,NAME FROM %s WHERE ((IsBranch=0) OR (IsBranch is NULL)) AND Parent=%u AND %s>0", r.idCol,
               r.table, group, r.idCol);
  else
    db.Execute("SELECT %s,NAME FROM %s WHERE ((IsBranch=0) OR (IsBranch is NULL)) AND ((Parent=0) OR (Parent is "
               "NULL)) AND %s>0",
               r.idCol, r.table, r.idCol);
  bool found = false;
  while (db.Fetch() == 0) {
    SelListRow row{};
    row.id = static_cast<uint32_t>(db.GetInt(1));
    row.text = db.GetString(2);
    row.image = row_ == 0 ? Calc2Image(static_cast<uint32_t>(db.GetInt(3))) : 12;
    row.checked = IsMarked(row.id);
    // The searched element comes up selected and becomes the current one.
    if (findId_ && row.id == findId_) {
      row.selected = true;
      curId_ = row.id;
      curName_ = row.text.substr(0, 255);
      idField_ = std::to_string(row.id);
      found = true;
    }
    list_.push_back(std::move(row));
  }
  CloseDb();
  // The list is sorted by text.
  std::stable_sort(list_.begin(), list_.end(), [](const SelListRow& a, const SelListRow& b) { return a.text < b.text; });
  // Reported only after the connection is closed and the list is complete, and not while marking,
  // where DoButton reports.
  if (found && !marks_) Selected(curId_, curName_.c_str());
}

// Adds or takes one mark on the group and on each group above it, and shows icon 17 while the
// count is at least 1. With 9 under 5, one mark in 9 and one in 5 give counts of 1 and 2; removing
// the first leaves 0 and 1, so only 5 keeps the icon.
void view::Checking(uint32_t group, int on) {
  uint32_t id = group & ~kElement;
  // The limit ends the climb if parents in the database form a ring.
  for (int guard = 0; guard < 10000; ++guard) {
    uint32_t parent = 0;
    bool any = false;
    for (SelGroup& g : groups_) {
      if (g.id == kErrorItem || (g.id & ~kElement) != id || (g.id & kElement)) continue;
      g.marked += on ? 1 : -1;
      for (auto& [item, it] : tree_)
        if (item == g.item) it.image = g.marked >= 1 ? 17 : 5;
      parent = g.parent;
      any = true;
    }
    if (!any || id == 0 || parent == id) break;
    id = parent;
    if (id == 0) break;
  }
  RefreshChecks();
}

void view::RefreshChecks() {
  if (!marks_) return;
  for (auto& [item, it] : tree_)
    if (it.checkbox) it.checked = IsMarked(it.param & ~kElement);
}

// Changes the set and the group counts together. Marking what is already marked does nothing, or
// the branch would be counted twice and keep its icon after the mark is gone. `group` must be the
// element's own group, the same for setting and clearing.
void view::Mark(uint32_t id, uint32_t group, bool on) {
  if (!marks_) return;
  const uint32_t key = AbsOid(id);
  if (on) {
    if (!RBTreeFind(marks_, key)) {
      RBTreeInsert(marks_, key, group);
      Checking(group, 1);
    }
  } else if (RBTreeFind(marks_, key)) {
    RBTreeDel(marks_, key);
    Checking(group, 0);
  }
}

// Marks or clears all elements of a group and its subgroups, read from the database because the
// list holds one group at most.
void view::CheckGroup(uint32_t group, int on) {
  if (!marks_) return;
  const onview& r = Row();
  const char* groupCol = r.typeKind ? "Type" : "IsBranch";
  tesmora& db = Db();
  if (group)
    db.Execute("SELECT %s,%s FROM %s WHERE Parent=%u", r.idCol, groupCol, r.table, group);
  else
    db.Execute("SELECT %s,%s FROM %s WHERE (Parent=0) OR (Parent is NULL)", r.idCol, groupCol, r.table);
  std::vector<uint32_t> subgroups, elements;
  while (db.Fetch() == 0) {
    const uint32_t id = static_cast<uint32_t>(db.GetInt(1));
    const int kind = db.GetInt(2);
    const bool isGroup = r.typeKind ? kind == 0 : kind == 1;
    (isGroup ? subgroups : elements).push_back(id);
  }
  // Both lists are complete before the recursion, which reuses this connection.
  CloseDb();
  for (uint32_t id : elements) Mark(id, group, on != 0);
  for (uint32_t g : subgroups)
    if (g != group) CheckGroup(g, on);
}

// ---- what the user does

void view::ChooseServer(int index) {
  if (index < 0 || index >= nSrvDef) return;
  serverIndex_ = index;
  serverName_ = SrvDef[index].name;
  // The marks are kept, so a user can collect objects from one server after another.
  BuilTree();
  Focused(0, nullptr, 4);
}

// Makes an item current: a group fills the list, an element only the id field. Then the old item's
// loss of focus is reported before the new item's gain. Selecting the same item again reports only
// the gain.
void view::SelectTreeItem(uint32_t item) {
  if (building_ || !Item(item)) return;
  const uint32_t old = selItem_;
  selItem_ = item;
  const SelTreeItem& it = *Item(item);
  const uint32_t param = it.param;
  curGroup_ = param;
  if (param != kErrorItem && !(param & kElement)) AddItems(param);
  if (param != kErrorItem && (param & kElement)) idField_ = std::to_string(param & ~kElement);
  if (const SelTreeItem* o = Item(old); o && old != item)
    Focused(o->param & ~kElement, o->text.c_str(), (o->param & kElement) ? 3 : 1);
  if (param != kErrorItem) Focused(param & ~kElement, it.text.c_str(), (param & kElement) ? 2 : 0);
}

// Chooses an element in the tree; groups are ignored. While marking, it becomes current but is not
// reported.
void view::DoubleClickTree(uint32_t item) {
  const SelTreeItem* it = Item(item);
  if (!it || it->param == kErrorItem || !(it->param & kElement)) return;
  curId_ = it->param & ~kElement;
  curName_ = it->text.substr(0, 255);
  if (!marks_) Selected(curId_, curName_.c_str());
}

void view::ToggleTreeCheck(uint32_t item) {
  SelTreeItem* it = nullptr;
  for (auto& [id, i] : tree_)
    if (id == item) it = &i;
  if (!it || it->param == kErrorItem || !marks_) return;
  if (it->param & kElement) {
    const uint32_t id = it->param & ~kElement;
    const SelTreeItem* parent = Item(it->parentItem);
    Mark(id, parent ? parent->param & ~kElement : 0, !IsMarked(id));
  } else {
    // A group: all its elements, by the state its first element had.
    const bool on = !(it->image == 17);
    // Icon 17 stands for at least one mark in the group or below it. A group of ten with three
    // marked is thus cleared by the first click and marked whole by the second.
    CheckGroup(it->param, on);
    AddItems(it->param);
  }
}

void view::TreeSpace() {
  // Space acts only on an item with nothing below it in the tree.
  if (!selItem_ || !Children(selItem_).empty()) return;
  ToggleTreeCheck(selItem_);
}

void view::ActivateRow(int row) {
  if (row < 0 || row >= static_cast<int>(list_.size())) return;
  curId_ = list_[row].id;
  curName_ = list_[row].text.substr(0, 255);
  idField_ = std::to_string(curId_);
  if (!marks_) Selected(curId_, curName_.c_str());
}

// Keeps one row selected: rows losing the selection are reported with event 3 before the new one
// with event 2.
void view::SelectRow(int row) {
  if (row < 0 || row >= static_cast<int>(list_.size())) return;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (list_[i].selected && static_cast<int>(i) != row) {
      list_[i].selected = false;
      Focused(list_[i].id, list_[i].text.c_str(), 3);
    }
  }
  list_[row].selected = true;
  idField_ = std::to_string(list_[row].id);
  Focused(list_[row].id, list_[row].text.c_str(), 2);
}

void view::CheckRow(int row, bool on) {
  if (!marks_ || row < 0 || row >= static_cast<int>(list_.size())) return;
  list_[row].checked = on;
  Mark(list_[row].id, listGroup_, on);
}

// With nothing selected sel is -1, so both up and down land on row 0. The page keys move by one
// row like the arrows. Enter and space toggle the mark while marking and otherwise choose the row.
void view::ListKey(Key key) {
  int sel = -1;
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i].selected) sel = static_cast<int>(i);
  const int last = static_cast<int>(list_.size()) - 1;
  if (last < 0) return;
  switch (key) {
    case kEnter:
    case kSpace:
      if (sel < 0) return;
      curId_ = list_[sel].id;
      curName_ = list_[sel].text.substr(0, 255);
      idField_ = std::to_string(curId_);
      if (marks_) CheckRow(sel, !list_[sel].checked);
      else Selected(curId_, curName_.c_str());
      return;
    case kUp:
    case kPageUp:
      SelectRow(std::max(0, sel - 1));
      return;
    case kDown:
    case kPageDown:
      SelectRow(std::min(last, sel + 1));
      return;
    case kHome:
      SelectRow(0);
      return;
    case kEnd:
      SelectRow(last);
      return;
  }
}

void view::EnterId(const std::string& text) {
  idField_ = text;
  // Text that does not start with a number gives 0, and the tree is then built with no object to
  // look for.
  findId_ = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
  BuilTree();
}

// Reports the marks of the current server one by one in ascending id, then id 0 as the end of the
// list. The keys are copied first, so no callback runs during the walk. Marks on other servers are
// left out.
void view::DoButton() {
  if (!marks_) return;
  std::vector<uint32_t> keys;
  RBTreeWalk(
      marks_,
      [](rbnode* n, void* arg) {
        static_cast<std::vector<uint32_t>*>(arg)->push_back(n->key);
        return 0;
      },
      &keys);
  std::sort(keys.begin(), keys.end());
  for (uint32_t key : keys)
    if ((key >> 24) == static_cast<uint32_t>(serverIndex_)) Selected(key & 0xFFFFFF, "selected object");
  Selected(0, "end-of-selection list");
}

void view::BrkButton() {
  // The id reaches the callback as -1, distinct from the 0 that ends a list.
  if (marks_) Selected(static_cast<uint32_t>(-1), "selection cancel by user");
}

void view::Split(bool on) {
  // Packs the current state back into flags as Configure reads them: kind 5 while marking gives 20
  // + 2. The current object is passed too, so it is found again in the new layout.
  int flags = (serverChoice_ ? 0x8000 : 0) | (on ? 0x4000 : 0) | (marks_ ? 2 : 0) | (row_ * 4);
  const std::string server = serverName_;
  bool changed = false;
  Configure(flags, edit_, curId_, server.c_str(), &changed);
  if (changed) Rebuild();
  else BuilTree();
}

// Allows a label edit only when a command asked for it. With elements in the tree, an edit that
// was not asked for counts as choosing the element.
bool view::BeginTreeEdit(uint32_t item) {
  if (treeRename_) return true;
  if (inTree_) DoubleClickTree(item);
  return false;
}

bool view::BeginListEdit(int) { return listRename_; }

// ---- exports

int SelectObjOn(intptr_t parent, int flags, int edit, unsigned long id, const char* server) {
  // Decodes the kind as Configure does and refuses a bad one before any view is touched, which
  // keeps row_ within 0 to 5. 0x14 is kind 5; 0x18 would be 6 and 5 is no multiple of four, so
  // both are refused.
  const int low = flags & ~2 & 0xFF;
  const int row = low < 4 ? low : low >> 2;
  if (row > 5 || (low >= 4 && (low & 3))) {
    DebugMsg("SelectObj(): no kind of object for flags 0x%X", flags);
    return 0;
  }
  view* v = FindView(parent, 1);
  if (!v) return 0;
  // An empty server box shows that the view was never built, for instance when TsSetEvent made it
  // first.
  const bool fresh = v->serverBox_.empty();
  bool changed = false;
  v->Configure(flags, edit, static_cast<uint32_t>(id), server, &changed);
  if (fresh || changed) v->Rebuild();
  else v->BuilTree();
  return 1;
}

TS_EXPORT int SelectObj(intptr_t parent, int flags, int edit, unsigned long id, const char* server) {
  int result = 0;
  OnThread([&] { result = SelectObjOn(parent, flags, edit, id, server); });
  return result;
}

// Command 0 drops a view by its id, 1 and 2 set its callbacks, 3 rebuilds it and 4 asks whether it
// exists; these last four go by parent window. Only 1 and 2 create a view. The result is 1 on
// success and 0 otherwise.
TS_EXPORT int TsSetEvent(int cmd, void* callback, int viewId, intptr_t parent) {
  int result = 0;
  OnThread([&] {
    switch (cmd) {
      case 0:
        for (auto& v : gViews)
          if (v && v->viewId() == viewId) {
            v.reset();
            result = 1;
            return;
          }
        return;
      case 1:
      case 2: {
        if (cmd == 1 && !Alive(parent))
          ts::GetUiHost().ShowMessage("Please, upgrade TesmoraView component!", "Need upgrade");
        view* v = FindView(parent, 1);
        if (!v) return;
        // This id comes back as the first argument of both callbacks.
        v->viewId_ = viewId;
        if (cmd == 1) v->onSelected = callback ? reinterpret_cast<OnSelectedFn>(callback) : nullptr;
        else v->onFocused = callback ? reinterpret_cast<OnFocusedFn>(callback) : nullptr;
        if (!v->onSelected) v->onSelected = NoSelected;
        if (!v->onFocused) v->onFocused = NoFocused;
        result = 1;
        return;
      }
      case 3:
        if (view* v = FindView(parent, 0)) {
          v->BuilTree();
          result = 1;
        }
        return;
      case 4:
        result = FindView(parent, 0) ? 1 : 0;
        return;
      default:
        return;
    }
  });
  return result;
}

// Runs `fn` on the views' thread with an existing view, never making one. The view belongs to its
// slot, so `fn` must not keep the reference. True tells that the view was found, even if `fn`
// threw.
bool WithView(intptr_t parent, const std::function<void(view&)>& fn) {
  bool found = false;
  OnThread([&] {
    for (auto& v : gViews)
      if (v && v->parent() == parent) {
        found = true;
        fn(*v);
        return;
      }
  });
  return found;
}

// Destroys the views on the thread that uses them; the thread itself keeps running.
void DropViews() {
  OnThread([] {
    for (auto& v : gViews) v.reset();
  });
}
