// The object-selection view that host programs embed: a tree of groups and
// the list of a group's elements of one kind of configuration object
// (parameters, report templates, devices, connections, scheduler jobs,
// modems) of a chosen server, a search by id, a mark mode whose "Do" hands a
// set of objects over, and the context menus that edit the configuration.
// There are no windows here: each view is a model that lives on the views'
// UI thread; the host drives it through its methods (what the user does)
// and learns what happens through its two callbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TsExport.h"

struct rbtree;
class tesmora;

// One kind of object a view shows.
struct onview {
  bool typeKind;       // groups are Type 0 (else IsBranch 1)
  uint32_t kindBits;   // object-kind bits of the cache
  const char* table;
  const char* idCol;
  const char* noun;
};
extern const onview OnView[6];
// A parameter's image by its Calc kind (12 beyond the table).
int Calc2Image(uint32_t calc);

using OnSelectedFn = int (*)(int viewId, int id, char* name, char* server);
using OnFocusedFn = int (*)(int viewId, int id, char* name, char* server, int event, int zero);

// A group record: bit 31 of id marks an element; id -1 the error item.
struct SelGroup {
  uint32_t id;
  uint32_t parent;
  int32_t marked;
  uint32_t item;  // tree item
  uint32_t calc;
  std::string name;
};

struct SelTreeItem {
  uint32_t parentItem;  // 0 top
  uint32_t param;       // the record's id word
  std::string text;
  int image;
  bool checkbox;
  bool checked;
};

struct SelListRow {
  uint32_t id;
  std::string text;
  int image;
  bool checked;
  bool selected;
};

// Layout of the controls in a parent of w x h (server box height h0).
struct SelRect {
  int x, y, w, h;
};
struct SelLayout {
  SelRect split, server, edit, find, doButton, brkButton, tree, list;
  bool buttons, listShown;
};
SelLayout SelectLayout(int w, int h, int h0, bool inTree, bool markMode);

class view {
 public:
  explicit view(intptr_t parent);
  ~view();

  // ---- what the host sees
  intptr_t parent() const { return parent_; }
  int viewId() const { return viewId_; }
  int row() const { return row_; }
  bool markMode() const { return marks_ != nullptr; }
  bool elementsInTree() const { return inTree_; }
  bool editAllowed() const { return edit_; }
  const std::string& server() const { return serverName_; }
  int serverIndex() const { return serverIndex_; }
  const std::vector<std::string>& serverBox() const { return serverBox_; }
  bool serverBoxEnabled() const { return serverChoice_; }
  const std::string& idField() const { return idField_; }
  const std::vector<SelGroup>& groups() const { return groups_; }
  // Tree items by item number, children in text order.
  std::vector<uint32_t> Children(uint32_t item) const;
  const SelTreeItem* Item(uint32_t item) const;
  uint32_t selectedItem() const { return selItem_; }
  const std::vector<SelListRow>& list() const { return list_; }
  const std::string& listHeading() const { return heading_; }
  uint32_t listGroup() const { return listGroup_; }
  uint32_t currentId() const { return curId_; }
  const std::string& currentName() const { return curName_; }
  uint32_t findId() const { return findId_; }
  bool IsMarked(uint32_t id) const;
  // The item whose text is `text`, 0 when none.
  uint32_t FindItem(const std::string& text) const;
  int FindRow(uint32_t id) const;

  // ---- what the user does
  void ChooseServer(int index);
  void SelectTreeItem(uint32_t item);
  void DoubleClickTree(uint32_t item);
  void ToggleTreeCheck(uint32_t item);
  void ActivateRow(int row);
  void SelectRow(int row);
  void CheckRow(int row, bool on);
  // Enter, Space, Up, Down, PageUp, PageDown, Home, End in the list.
  enum Key { kEnter, kSpace, kUp, kDown, kPageUp, kPageDown, kHome, kEnd };
  void ListKey(Key key);
  // Space on the selected tree item.
  void TreeSpace();
  // Typing an id and Enter, or the "----" button.
  void EnterId(const std::string& text);
  void DoButton();
  void BrkButton();
  void Split(bool on);
  // Context menus (through the UiHost): the command chosen is carried out.
  void ListMenu();
  void TreeMenu();
  // Label edits: the begin is refused unless the view asked for it.
  bool BeginTreeEdit(uint32_t item);
  bool BeginListEdit(int row);
  void EndTreeEdit(uint32_t item, const std::string& text);
  void EndListEdit(int row, const std::string& text);

  // ---- the view's own steps
  void Configure(int flags, int edit, uint32_t id, const char* server, bool* changed);
  void Rebuild();
  void BuilTree();
  void SetSelection();
  void GetNodes();
  void GenerateTree(uint32_t parentId, uint32_t parentItem);
  void AddItems(uint32_t group);
  void Checking(uint32_t group, int on);
  void CheckGroup(uint32_t group, int on);
  void OnError(const std::string& text);

  // Editing commands.
  void Add2List(uint32_t group, uint32_t clone);
  void Add2Tree(uint32_t parentItem, uint32_t parentId);
  bool CheckDelete(uint32_t id, const std::string& title);
  int DeleteListItem(int row);
  int DeleteTreeItem(uint32_t item);
  void ChangeName(uint32_t id, const std::string& text);

  OnSelectedFn onSelected = nullptr;
  OnFocusedFn onFocused = nullptr;
  int viewId_ = 0;

 private:
  friend int SelectObjOn(intptr_t, int, int, unsigned long, const char*);
  const onview& Row() const { return OnView[row_]; }
  tesmora& Db();
  void CloseDb();
  uint32_t AbsOid(uint32_t id) const { return (static_cast<uint32_t>(serverIndex_) << 24) | (id & 0xFFFFFF); }
  void Mark(uint32_t id, uint32_t group, bool on);
  void Selected(uint32_t id, const char* name);
  void Focused(uint32_t id, const char* name, int event);
  uint32_t AddTreeItem(uint32_t parentItem, uint32_t param, const std::string& text, int image);
  void RemoveTreeItem(uint32_t item);
  void ClearTree();
  void RefreshChecks();
  uint32_t ParamOf(uint32_t item) const;
  std::string Name(uint32_t table, uint32_t id);

  intptr_t parent_;
  int row_ = 0;
  bool edit_ = false, serverChoice_ = false, inTree_ = false;
  uint32_t findId_ = 0;
  std::string serverName_;
  int serverIndex_ = 0;
  std::vector<std::string> serverBox_;
  std::string idField_;
  std::vector<SelGroup> groups_;
  std::vector<std::pair<uint32_t, SelTreeItem>> tree_;  // item number, item
  uint32_t nextItem_ = 1;
  uint32_t selItem_ = 0;
  bool building_ = false;
  std::vector<SelListRow> list_;
  std::string heading_;
  uint32_t listGroup_ = 0;
  uint32_t curGroup_ = 0, curGroupItem_ = 0;
  uint32_t curId_ = 0;
  std::string curName_;
  // The item remembered for cloning or moving.
  uint32_t remId_ = 0;
  std::string remName_;
  uint32_t remItem_ = 0;
  bool remFromList_ = false;
  bool listRename_ = false, treeRename_ = false;
  rbtree* marks_ = nullptr;
  std::unique_ptr<tesmora> db_;
};

// ---- exports

// Opens or changes the view of `parent`: flags bit 0x8000 server choice,
// 0x4000 elements in the tree, 2 mark mode, the low byte the kind (0..3, or
// 4, 8, 12, 16, 20 for rows 0..5). 1, or 0 when no view slot is free or the
// kind is unknown.
TS_EXPORT int SelectObj(intptr_t parent, int flags, int edit, unsigned long id, const char* server);
// 0 destroys the view of `viewId`; 1 and 2 install OnSelected and OnFocused
// for the view of `parent`; 3 rebuilds it, 4 lays it out. 1 done, 0 not.
TS_EXPORT int TsSetEvent(int cmd, void* callback, int viewId, intptr_t parent);

// What both selectors share: their thread (`fn` runs there, exceptions are
// logged as "<who>: text"), the liveness of a parent window, the server box
// texts and the server definition of a name (definition 0 when none has it).
void OnViewsThread(const std::function<void()>& fn, const char* who);
bool ParentAlive(intptr_t parent);
std::vector<std::string> ServerBoxTexts();
int ServerOf(const char* server);

// Runs `fn` with the view of `parent` on the views' thread; false when there is none.
bool WithView(intptr_t parent, const std::function<void(view&)>& fn);
// Drops every view (tests, unload).
void DropViews();
