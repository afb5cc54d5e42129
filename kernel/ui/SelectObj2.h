// The folder-tree selector that host programs embed: the objects of one kind
// of a chosen server, sorted into the user's own named groups. Grouping,
// shown names and the host's own attributes of an item live in a view file
// per user, subject and server under the data path ("Settings/View%d_%d.xml"
// or "View%d_%d_%d.xml"), never in the database. A model on the views'
// thread, driven through its methods.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TsExport.h"

class zelxml;
struct _xmlNode;

// The longest attribute value TsSetCommand2 op 0 copies into the host's
// buffer (which must hold kFoldAttrMax + 1 bytes).
constexpr int kFoldAttrMax = 1023;

using OnFocused2Fn = int (*)(void* viewId, int id, char* name, char* server, int event, int* children);
using OnSelected2Fn = int (*)(void* viewId, int id, char* name, char* server);

struct idname {
  uint32_t id;
  char name[80];
};

// A node: a group's id is minus its number, an object's its object id.
struct flst {
  int32_t id;
  int32_t parent;
  _xmlNode* element;
};

struct FoldItem {
  uint32_t parentItem;
  int32_t param;
  std::string text;
  int image;
};

class fold {
 public:
  explicit fold(intptr_t parent);
  ~fold();

  intptr_t parent() const { return parent_; }
  void* viewId() const { return viewId_; }
  int userId() const { return userId_; }
  int subject() const { return subject_; }
  bool serverChoice() const { return serverChoice_; }
  int serverIndex() const { return serverIndex_; }
  const std::string& server() const { return serverName_; }
  const std::vector<std::string>& serverBox() const { return serverBox_; }
  const std::vector<flst>& nodes() const { return nodes_; }
  const std::vector<idname>& objects() const { return objects_; }
  std::string FileName() const;
  std::vector<uint32_t> Children(uint32_t item) const;
  const FoldItem* Item(uint32_t item) const;
  uint32_t FindItem(const std::string& text) const;
  uint32_t selectedItem() const { return selItem_; }

  // What the user does.
  void ChooseServer(int index);
  void SelectItem(uint32_t item);
  void Menu();
  bool BeginEdit(uint32_t item);
  void EndEdit(uint32_t item, const std::string& text);

  void Configure(int flags, int edit, int reserved, const char* server);
  void SelectServer(int index);
  void BuilTree();
  uint32_t GetNodes();
  uint32_t GenerateTree(int32_t parent, uint32_t parentItem);
  void AddTree(int32_t id, int32_t parent, _xmlNode* element);
  const int* BuilChiLst(int32_t id);
  const idname* FindIdName(uint32_t id) const;
  const flst* ExistInTree(int32_t id) const;
  void AddRoot2Tree();
  void ChangeName(int32_t id, const std::string& text);
  void OnError(const std::string& text);
  // The host's attribute of node `id`: 1, -1 no such node, -2 no such
  // attribute (op 0); op 1 sets it (0 for a name that is refused).
  int Command(int op, int32_t id, const char* attribute, char* buffer);

  OnFocused2Fn onFocused = nullptr;
  OnSelected2Fn onSelected = nullptr;
  void* viewId_ = nullptr;

 private:
  void Save();
  void Fresh();
  std::string NodeText(const flst& n);
  uint32_t AddItem(uint32_t parentItem, int32_t param, const std::string& text);
  void Focused(int32_t id, const char* name, int event);

  intptr_t parent_;
  int userId_ = 0, subject_ = 0;
  bool edit_ = false, serverChoice_ = false;
  int reserved_ = 0;
  int serverIndex_ = 0;
  std::string serverName_;
  std::vector<std::string> serverBox_;
  std::vector<idname> objects_;
  std::vector<flst> nodes_;
  std::vector<int> children_;
  std::unique_ptr<zelxml> doc_;
  _xmlNode* view_ = nullptr;
  std::vector<std::pair<uint32_t, FoldItem>> tree_;
  uint32_t nextItem_ = 1;
  uint32_t selItem_ = 0;
  int32_t curId_ = 0;
  uint32_t curItem_ = 0;
  int32_t remId_ = 0;
  std::string remName_;
  uint32_t remItem_ = 0;
  bool rename_ = false;
};

// ---- exports

// Opens or rebuilds the selector of `parent`: flags bit 15 allows the server
// choice (the low byte then counts), user id = flags >> 4, subject = flags &
// 15. 1, or 0 when no slot is free.
TS_EXPORT unsigned long SelectObj2(intptr_t parent, int flags, int edit, int reserved, const char* server);
// 0 drops the view of `viewId`; 1 and 2 install OnSelected and OnFocused;
// 3 and 4 enable and disable the parent window. 1 done, 0 not.
TS_EXPORT int TsSetEvent2(int cmd, void* callback, void* viewId, intptr_t parent);
// The host's attribute of the item `id`: op 0 reads it into buffer (room for
// kFoldAttrMax + 1 bytes), op 1 sets it from buffer. 1; 0 no view (or a
// refused attribute name); -1 no such item; -2 no such attribute.
TS_EXPORT int TsSetCommand2(int op, int id, const char* attribute, char* buffer, void* reserved, intptr_t parent);

// Runs `fn` with the selector of `parent` on the views' thread; false when there is none.
bool WithFold(intptr_t parent, const std::function<void(fold&)>& fn);
void DropFolds();
