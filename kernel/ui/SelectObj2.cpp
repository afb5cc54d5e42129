/*
 * Keeps up to four tree models, one per parent window, that arrange the rows of one database table
 * into groups stored in an XML file per user and subject. The exported functions look a fold up by
 * its parent on the views' thread. Opening one configures it, reads ids and names from the
 * database, merges them with the file's elements and builds the tree items from the result. Ids
 * carry their kind by sign: objects are positive, groups negative, and 0 stands for the top level.
 * Node records point into the loaded XML document, so both must be replaced together. Edits change
 * the document and are saved at once.
 */
#include "ui/SelectObj2.h"

#include <libxml/tree.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "base/UiHost.h"
#include "base/ZelXML.h"
#include "db/tesmoradb.h"
#include "ui/SelectObj.h"

namespace {

struct views {
  const char* table;
  const char* idCol;
};
// Indexed by the subject, which is four bits wide and can reach 15, so code must check for at most
// 6 before it reads this table.
const views Views[7] = {{"TB_Objects", "ObjId"},       {"TB_Devices", "DevId"},   {"TB_Connections", "ConnId"},
                        {"TB_Modems", "ModId"},        {"TB_Reactions", "ReactId"}, {"TB_Reports", "RepId"},
                        {"TB_Sheduler", "DispId"}};
constexpr int kSlots = 4;
// As a signed number this is positive, so the error item does not pass for a group.
constexpr uint32_t kErrorItem = 0x7FFFFFFF;

// A null entry is a free slot. Resetting an entry runs the destructor, which writes changes still
// pending.
std::array<std::unique_ptr<fold>, kSlots> gFolds;  // on the views' thread only

void OnThread(const std::function<void()>& fn) { OnViewsThread(fn, "DlgProcSelect2()"); }

// Returns the fold of the parent, if it has one, before anything is swept. Otherwise folds whose
// parent window is gone are dropped, and a new one is made only if `create` is set and a free slot
// was found.
fold* FindFold(intptr_t parent, int create) {
  int freeSlot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (gFolds[i] && gFolds[i]->parent() == parent) return gFolds[i].get();
    if (!gFolds[i] && freeSlot < 0) freeSlot = i;
  }
  for (auto& f : gFolds)
    if (f && !ParentAlive(f->parent())) f.reset();
  if (!create || freeSlot < 0) return nullptr;
  gFolds[static_cast<size_t>(freeSlot)] = std::make_unique<fold>(parent);
  return gFolds[static_cast<size_t>(freeSlot)].get();
}

// Accepts a null node, so lookups can be chained: a missing profile makes the search for its view
// return null as well. Names match in any letter case.
xmlNodePtr Child(xmlNodePtr node, const char* name) {
  for (xmlNodePtr c = node ? node->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char*>(c->name), name) == 0) return c;
  return nullptr;
}

// The whole text must be a decimal number: "-7" is read, while "7a" and an empty text are refused
// and leave `out` untouched.
bool ReadInt(const char* text, int32_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// An XML attribute name the host may use: a plain name, not the node's id.
bool HostAttribute(const char* name) {
  // "id" is refused because GetNodes matches elements to database rows by it.
  if (!name || !*name || std::strcmp(name, "id") == 0) return false;
  // The cast is needed because isalpha is undefined for negative char values, which letters
  // outside ASCII can have.
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (const char* p = name; *p; ++p)
    if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '-' || *p == '.')) return false;
  return true;
}

}  // namespace

fold::fold(intptr_t parent) : parent_(parent) {}

fold::~fold() {
  if (doc_ && doc_->Changed()) Save();
}

// Server 0 leaves its index out of the name: user 3 with subject 5 gives View3_5.xml, and the same
// on server 2 gives View3_5_2.xml.
std::string fold::FileName() const {
  char path[600];
  if (serverIndex_ == 0)
    std::snprintf(path, sizeof path, "%s/Settings/View%d_%d.xml", DataPathVal, userId_, subject_);
  else
    std::snprintf(path, sizeof path, "%s/Settings/View%d_%d_%d.xml", DataPathVal, userId_, subject_, serverIndex_);
  return path;
}

// Written whole to a temporary file and renamed: a reader never sees half a file.
void fold::Save() {
  if (!doc_) return;
  const std::string path = FileName();
  std::string dir = path.substr(0, path.rfind('/') + 1);
  CreatePath(dir.data());
  const std::string tmp = path + ".tmp";
  // Made with the mode of the data path's files, then written.
  unlink(tmp.c_str());
  // The rename comes last and only after both earlier steps succeeded, so a failed write leaves
  // the previous file in place.
  if (CreateDataFile(tmp.c_str()) && doc_->Save2File(tmp.c_str()) && std::rename(tmp.c_str(), path.c_str()) == 0) {
    doc_->ClearChanged();
    return;
  }
  unlink(tmp.c_str());
  DebugMsg("DlgProcSelect2(): can't write %s", path.c_str());
  // Cleared after a failure too, so neither the destructor nor GetNodes repeats the attempt. The
  // next edit saves the whole document again.
  doc_->ClearChanged();
}

std::vector<uint32_t> fold::Children(uint32_t item) const {
  std::vector<uint32_t> out;
  for (const auto& [id, it] : tree_)
    if (it.parentItem == item) out.push_back(id);
  // The ids come from tree_ itself, so Item cannot return null here. Items with equal text keep
  // the order in which they were added.
  std::stable_sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) { return Item(a)->text < Item(b)->text; });
  return out;
}

// The pointer leads into tree_ and is good only until items are added or removed. Copy what is
// needed before such a change.
const FoldItem* fold::Item(uint32_t item) const {
  for (const auto& [id, it] : tree_)
    if (id == item) return &it;
  return nullptr;
}

uint32_t fold::FindItem(const std::string& text) const {
  for (const auto& [id, it] : tree_)
    if (it.text == text) return id;
  return 0;
}

// Numbers go on counting across rebuilds, so a number kept from an old tree does not name a new
// item. The sign of `param` picks the image: 5 for a group, 12 otherwise.
uint32_t fold::AddItem(uint32_t parentItem, int32_t param, const std::string& text) {
  const uint32_t id = nextItem_++;
  tree_.emplace_back(id, FoldItem{parentItem, param, text.substr(0, 509), param >= 0 ? 12 : 5});
  return id;
}

void fold::Focused(int32_t id, const char* name, int event) {
  if (!onFocused) return;
  // Event 4 reports the top level, other events the children of `id`. For group -7 holding objects
  // 12 and 15 the host gets 12, 15, 0.
  const int* children = BuilChiLst(event == 4 ? 0 : id);
  // The callback takes non-const text, so it gets copies that last only for the call.
  std::string n = name ? name : "", s = serverName_;
  onFocused(viewId_, id, name ? n.data() : nullptr, s.data(), event, const_cast<int*>(children));
}

void fold::OnError(const std::string& text) {
  tree_.clear();
  selItem_ = 0;
  tree_.emplace_back(nextItem_++, FoldItem{0, static_cast<int32_t>(kErrorItem), text, 12});
}

// Sets the fields only; SelectServer must follow to load anything. Flags 0x8035 mean server
// choice, user 3 and subject 5. Without bit 0x8000 the flags are not masked, so 0x1234 gives user
// 291 and subject 4.
void fold::Configure(int flags, int edit, int reserved, const char* server) {
  if (flags & 0x8000) {
    serverChoice_ = true;
    flags &= 0xFF;
  }
  edit_ = edit != 0;
  reserved_ = reserved;
  userId_ = flags >> 4;
  subject_ = flags & 15;
  serverIndex_ = ServerOf(server);
  serverName_ = SrvDef[serverIndex_].name;
  serverBox_ = ServerBoxTexts();
}

void fold::SelectServer(int index) {
  // Index 0 is accepted even when no server is defined, hence the lower bound of 1.
  if (index < 0 || index >= std::max(nSrvDef, 1)) return;
  serverIndex_ = index;
  serverName_ = SrvDef[index].name;
  objects_.clear();
  if (subject_ <= 6) {
    try {
      tesmora db;
      db.SetServer(index == 0 ? "" : serverName_.c_str());
      db.Open("TesmoraCNF");
      db.Execute("SELECT %s,Name FROM %s WHERE %s>0", Views[subject_].idCol, Views[subject_].table,
                 Views[subject_].idCol);
      while (db.Fetch() == 0) {
        idname o{};
        o.id = static_cast<uint32_t>(db.GetInt(1));
        const std::string name = db.GetString(2);
        // A name of 77 bytes or more keeps its first 77 and gets two dots.
        if (name.size() >= 77) std::snprintf(o.name, sizeof o.name, "%.77s..", name.c_str());
        else std::snprintf(o.name, sizeof o.name, "%s", name.c_str());
        objects_.push_back(o);
      }
      db.Close();
    } catch (const std::exception&) {
      // A list read halfway is dropped. The tree then shows the file's groups without objects,
      // while the elements of those objects stay in the document.
      objects_.clear();
    }
  }
  BuilTree();
  // Sent after the build, so that the child list holds the new server's top level.
  Focused(0, nullptr, 4);
}

void fold::BuilTree() {
  OnFocused2Fn keep = onFocused;
  onFocused = nullptr;
  tree_.clear();
  selItem_ = 0;
  onFocused = keep;
  curItem_ = 0;
  // The marked object belongs to the old tree and its item number is no longer valid. curId_ is
  // kept on purpose, so that GenerateTree can find the same object again.
  remId_ = 0;
  remItem_ = 0;
  remName_.clear();
  if (subject_ > 6) {
    nodes_.clear();
    OnError("Subject " + std::to_string(subject_) + " is unknown");
    return;
  }
  const uint32_t last = GetNodes();
  // Prefers the item that was current before the rebuild, else the last one on the top level. Both
  // are 0 for an empty tree, and nothing is selected.
  const uint32_t pick = curItem_ ? curItem_ : last;
  if (pick) SelectItem(pick);
}

void fold::AddTree(int32_t id, int32_t parent, _xmlNode* element) {
  // Grows the room from 0 to 2, 8, 26 and so on. Adding a record can move the others, so pointers
  // into nodes_ must not be held across this call.
  if (nodes_.size() == nodes_.capacity()) nodes_.reserve(nodes_.capacity() * 3 + 2);
  nodes_.push_back(flst{id, parent, element});
}

const idname* fold::FindIdName(uint32_t id) const {
  for (const idname& o : objects_)
    if (o.id == id) return &o;
  return nullptr;
}

// Groups are looked up by their negative id, so group 5 and object 5 do not clash.
const flst* fold::ExistInTree(int32_t id) const {
  for (const flst& n : nodes_)
    if (n.id == id) return &n;
  return nullptr;
}

// The list ends with 0 and lives in a member that the next call overwrites.
const int* fold::BuilChiLst(int32_t id) {
  children_.clear();
  for (const flst& n : nodes_)
    if (n.parent == id) children_.push_back(n.id);
  children_.push_back(0);
  return children_.data();
}

// Starts an empty document when the file can't be used. The records are cleared first because
// their elements belong to the document being replaced.
void fold::Fresh() {
  nodes_.clear();
  doc_ = std::make_unique<zelxml>();
  doc_->SetCP("CP1251");
  xmlNodePtr profile = doc_->NodeCreate(doc_->Root(), "profile", kXmlAlwaysNew);
  view_ = doc_->NodeCreate(profile, "view", kXmlAlwaysNew);
  doc_->SetPropA(view_, "uid", userId_);
  doc_->SetPropA(view_, "subj", subject_);
}

uint32_t fold::GetNodes() {
  nodes_.clear();
  // Must come before the reset, which discards the document along with any pending changes.
  if (doc_ && doc_->Changed()) Save();
  doc_.reset();
  view_ = nullptr;
  const std::string path = FileName();
  bool ok = false;
  try {
    doc_ = std::make_unique<zelxml>(path.c_str(), zelxml::kAnyRoot);
    doc_->SetCP("CP1251");
    xmlNodePtr profile = Child(doc_->Root(), "profile");
    view_ = Child(profile, "view");
    ok = view_ != nullptr;
    // One malformed entry rejects the whole file: `ok` turns false, Fresh starts over, and the
    // Save below replaces the file with all objects on the top level.
    for (xmlNodePtr c = view_ ? view_->children : nullptr; ok && c; c = c->next) {
      if (c->type != XML_ELEMENT_NODE) continue;
      const char* name = reinterpret_cast<const char*>(c->name);
      auto addObj = [&](xmlNodePtr e, int32_t parent) {
        int32_t id = 0;
        if (!ReadInt(zelxml::GetPropA(e, "id"), &id)) return false;
        const idname* o = FindIdName(static_cast<uint32_t>(id));
        if (!o) return true;  // gone from the database: the element stays, the tree leaves it out
        // Only a missing name is taken from the database, so a name changed by the user survives
        // reloading.
        if (!zelxml::GetPropA(e, "name")) doc_->SetPropA(e, "name", o->name);
        AddTree(id, parent, e);
        return true;
      };
      if (strcasecmp(name, "grp") == 0) {
        int32_t number = 0;
        if (!ReadInt(zelxml::GetPropA(c, "id"), &number) || !zelxml::GetPropA(c, "name")) {
          ok = false;
          break;
        }
        // The file holds positive group numbers: id 7 becomes node -7, and the objects inside it
        // get -7 as their parent.
        AddTree(-number, 0, c);
        for (xmlNodePtr e = c->children; ok && e; e = e->next)
          if (e->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char*>(e->name), "obj") == 0)
            ok = addObj(e, -number);
      } else if (strcasecmp(name, "obj") == 0) {
        ok = addObj(c, 0);
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) Fresh();
  // Database objects the file does not hold go to the top level.
  for (const idname& o : objects_) {
    // Objects already placed by the file, in a group or not, are skipped and keep their place.
    if (ExistInTree(static_cast<int32_t>(o.id))) continue;
    xmlNodePtr e = doc_->NodeCreate(view_, "obj", kXmlAlwaysNew);
    char id[16];
    std::snprintf(id, sizeof id, "%u", o.id);
    doc_->SetPropA(e, "id", id);
    doc_->SetPropA(e, "name", o.name);
    AddTree(static_cast<int32_t>(o.id), 0, e);
  }
  Save();
  return GenerateTree(0, 0);
}

std::string fold::NodeText(const flst& n) {
  const char* name = zelxml::GetPropA(n.element, "name");
  if (name) return doc_->FromUTF8(name);
  return "id" + std::to_string(n.id);
}

// Adds the nodes of one parent and descends into groups, which have negative ids. Returns the last
// item added directly under the parent, not one inside a group, or `parentItem` when there was
// none.
uint32_t fold::GenerateTree(int32_t parent, uint32_t parentItem) {
  uint32_t last = parentItem;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const flst n = nodes_[i];
    if (n.parent != parent) continue;
    const uint32_t item = AddItem(parentItem, n.id, NodeText(n));
    if (n.id == curId_) curItem_ = item;
    if (n.id < 0) GenerateTree(n.id, item);
    last = item;
  }
  return last;
}

void fold::ChooseServer(int index) { SelectServer(index); }

void fold::SelectItem(uint32_t item) {
  const FoldItem* it = Item(item);
  if (!it) return;
  // The new selection is in place before the host hears of it: first event 1 for the item left,
  // then event 0 for the new one. Selecting the same item again sends event 0 only.
  const uint32_t old = selItem_;
  selItem_ = item;
  curId_ = it->param;
  if (const FoldItem* o = Item(old); o && old != item && o->param != 0) {
    const std::string text = o->text;
    Focused(o->param, text.c_str(), 1);
  }
  if (it->param != 0) {
    const std::string text = it->text;
    Focused(it->param, text.c_str(), 0);
  }
}

void fold::AddRoot2Tree() {
  if (subject_ > 6 || !doc_) return;
  int number = 0;
  {
    tesmora db;
    // With throwing off, a failed Open is seen by its result. The number then stays 0 and no group
    // is added.
    db.SetThrow(0);
    db.SetServer(serverIndex_ == 0 ? "" : serverName_.c_str());
    if (db.Open("TesmoraCNF")) number = db.GetNewId(Views[subject_].table, Views[subject_].idCol);
    db.Close();
  }
  if (number <= 0) return;
  char name[64];
  std::snprintf(name, sizeof name, "New group, id = %d", number);
  xmlNodePtr g = doc_->NodeCreate(view_, "grp", kXmlAlwaysNew);
  doc_->SetPropA(g, "id", number);
  doc_->SetPropA(g, "name", name);
  AddTree(-number, 0, g);
  Save();
  const uint32_t item = AddItem(0, -number, name);
  SelectItem(item);
  // A new group opens for its name at once.
  rename_ = true;
}

// Changes the name in the XML file only; the database row keeps its own.
void fold::ChangeName(int32_t id, const std::string& text) {
  for (const flst& n : nodes_)
    if (n.id == id) {
      doc_->SetPropA(n.element, "name", text.c_str());
      Save();
      return;
    }
}

// Editing is open only after the Rename command or right after a group was added.
bool fold::BeginEdit(uint32_t) { return rename_; }

void fold::EndEdit(uint32_t item, const std::string& text) {
  // An empty text leaves the old name. The permission ends either way, so each command allows one
  // edit.
  if (rename_ && !text.empty())
    for (auto& [id, it] : tree_)
      if (id == item) {
        ChangeName(it.param, text);
        it.text = text.substr(0, 509);
      }
  rename_ = false;
}

void fold::Menu() {
  if (!edit_) return;
  const FoldItem* it = Item(selItem_);
  std::vector<std::string> menu{"Add group"};
  // With nothing selected `p` is 0 and the menu offers only "Add group".
  const int32_t p = it ? it->param : 0;
  if (it) {
    menu.push_back("-");
    // The brackets keep this title from matching a command below, even if the item itself is
    // called "Rename".
    menu.push_back("[" + it->text.substr(0, 255) + "]");
    menu.push_back("Rename");
    if (p >= 1) menu.push_back("Mark");
    else if (remId_ && remId_ != p) menu.push_back("Add '" + remName_ + "'");
  }
  const int choice = ts::GetUiHost().PopupMenu(menu);
  if (choice < 0 || choice >= static_cast<int>(menu.size())) return;
  const std::string& c = menu[choice];
  if (c == "Add group") {
    AddRoot2Tree();
  } else if (c == "Rename") {
    rename_ = true;
  } else if (c == "Mark") {
    remId_ = p;
    remName_ = it->text.substr(0, 255);
    remItem_ = selItem_;
  } else if (c.rfind("Add '", 0) == 0) {
    xmlNodePtr grp = nullptr;
    // Groups are stored under positive numbers, so the item with param -7 is looked for as id 7.
    for (xmlNodePtr g = view_ ? view_->children : nullptr; g; g = g->next) {
      int32_t number = 0;
      if (g->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char*>(g->name), "grp") == 0 &&
          ReadInt(zelxml::GetPropA(g, "id"), &number) && number == -p) {
        grp = g;
        break;
      }
    }
    if (!grp) return;
    flst* node = nullptr;
    for (flst& n : nodes_)
      if (n.id == remId_) node = &n;
    if (!node) return;
    // The record and the XML element must move together, or the child lists given to the host
    // would differ from the saved file.
    node->parent = p;
    doc_->NodeMove(grp, node->element);
    Save();
    if (const FoldItem* r = Item(remItem_)) {
      // Copied first because erasing and adding items invalidates `r`.
      FoldItem copy = *r;
      tree_.erase(std::remove_if(tree_.begin(), tree_.end(), [&](const auto& e) { return e.first == remItem_; }),
                  tree_.end());
      // The moved object gets a new item number. Remembering it lets the same marked object be
      // moved on to another group.
      remItem_ = AddItem(selItem_, copy.param, copy.text);
    }
    // The host hears once: the group got the object.
    Focused(p, it ? it->text.c_str() : nullptr, 0);
  }
}

// Returns -1 when the id is not in the tree, -2 when the attribute is absent, 0 when its name is
// refused and 1 otherwise. Groups are addressed by their negative id.
int fold::Command(int op, int32_t id, const char* attribute, char* buffer) {
  const flst* n = ExistInTree(id);
  if (!n || !doc_) return -1;
  if (op == 0) {
    if (buffer) buffer[0] = 0;
    const char* v = attribute ? zelxml::GetPropA(n->element, attribute) : nullptr;
    if (!v) return -2;
    // The caller's buffer must hold kFoldAttrMax + 1 bytes. A null buffer only asks whether the
    // attribute exists.
    if (buffer) std::snprintf(buffer, kFoldAttrMax + 1, "%s", doc_->FromUTF8(v));
    return 1;
  }
  if (op == 1) {
    // A name that is no XML name, or the node's id, would spoil the file.
    if (!HostAttribute(attribute)) return 0;
    doc_->SetPropA(n->element, attribute, buffer ? buffer : "");
    Save();
  }
  return 1;
}

// ---- exports

TS_EXPORT unsigned long SelectObj2(intptr_t parent, int flags, int edit, int reserved, const char* server) {
  // Captured by reference, so OnThread must have finished the function before it returns. Stays 0
  // when no slot is free.
  unsigned long result = 0;
  OnThread([&] {
    fold* f = FindFold(parent, 1);
    if (!f) return;
    f->Configure(flags, edit, reserved, server);
    // Configure has already resolved the server name to an index; this call does the loading and
    // building.
    f->SelectServer(f->serverIndex());
    result = 1;
  });
  return result;
}

TS_EXPORT int TsSetEvent2(int cmd, void* callback, void* viewId, intptr_t parent) {
  int result = 0;
  OnThread([&] {
    // Destroying goes by view id, while the other commands go by parent.
    if (cmd == 0) {
      for (auto& f : gFolds)
        if (f && f->viewId() == viewId) {
          f.reset();
          result = 1;
          return;
        }
      return;
    }
    // Checked before FindFold, so that an unknown command does not create a fold.
    if (cmd < 1 || cmd > 4) return;
    // Creates the fold if needed, so callbacks can be installed before SelectObj2 is called and
    // then hear its first events.
    fold* f = FindFold(parent, 1);
    if (!f) return;
    // Each of the commands 1 to 4 stores the id, by which command 0 later finds the fold.
    f->viewId_ = viewId;
    if (cmd == 1) f->onSelected = reinterpret_cast<OnSelected2Fn>(callback);
    if (cmd == 2) f->onFocused = reinterpret_cast<OnFocused2Fn>(callback);
    if (cmd == 3 || cmd == 4) ts::GetUiHost().EnableWindow(parent, cmd == 3);
    result = 1;
  });
  return result;
}

TS_EXPORT int TsSetCommand2(int op, int id, const char* attribute, char* buffer, void*, intptr_t parent) {
  int result = 0;
  OnThread([&] {
    // Does not create a fold: a parent without one gets 0.
    fold* f = FindFold(parent, 0);
    if (f) result = f->Command(op, id, attribute, buffer);
  });
  return result;
}

bool WithFold(intptr_t parent, const std::function<void(fold&)>& fn) {
  bool found = false;
  OnThread([&] {
    for (auto& f : gFolds)
      if (f && f->parent() == parent) {
        // Set before the call, so the result tells that the fold exists even if `fn` throws.
        found = true;
        fn(*f);
        return;
      }
  });
  return found;
}

void DropFolds() {
  OnThread([] {
    for (auto& f : gFolds) f.reset();
  });
}
