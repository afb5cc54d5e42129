// The editing commands of the object-selection view: new elements and
// groups, clones of parameters, renaming, deletion with its warnings, moves,
// and marking all. Every change goes straight to the view's configuration
// database.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.h"
#include "base/Log.h"
#include "base/Portable.h"
#include "base/UiHost.h"
#include "cache/CashQue.h"
#include "db/tesmoradb.h"
#include "ui/SelectObj.h"

namespace {

// The top bit of a tree item's param tells an element from a group; the rest is the database id.
// kErrorItem has that bit too, so it must be ruled out before the bit is tested.
constexpr uint32_t kElement = 0x80000000u;
constexpr uint32_t kErrorItem = 0xFFFFFFFFu;
constexpr int kYes = 6, kNo = 7;
constexpr char kNewGroup[] = "Новая ветвь";
constexpr char kEditor[] = "TesmoraCNF Editor";

uint32_t Now() { return static_cast<uint32_t>(ts::Now()); }

struct Kind {
  const char* noun;
  const char* table;
  const char* idCol;
};
// Indexed by the top four bits of a full object id, not by row_: 0x50000007 is kind 5, record 7 of
// TB_Reports.
const Kind kKinds[7] = {
    {"Выч.параметр ", "TB_Objects", "ObjId"},  {"Устройство ", "TB_Devices", "DevId"},
    {"Соединение ", "TB_Connections", "ConnId"}, {"Модем ", "TB_Modems", "ModId"},
    {"Реакция ", "TB_Reactions", "ReactId"},   {"Отчёт ", "TB_Reports", "RepId"},
    {"Задание ", "TB_Sheduler", "DispId"},
};

}  // namespace

// Inserts an element under `group` in the table of the current kind, then adds it to the loaded
// list without reading the list again. `clone` is the id of a parameter to copy, 0 for none, and
// is looked at only for parameters.
void view::Add2List(uint32_t group, uint32_t clone) {
  const onview& r = Row();
  tesmora& db = Db();
  const int id = db.GetNewId(r.table, r.idCol);
  // Without a new id nothing is inserted and the list stays as it was.
  if (id <= 0) {
    CloseDb();
    return;
  }
  char name[160];
  std::snprintf(name, sizeof name, "New %s, id = %d", r.noun, id);
  if (row_ == 0) {
    // The new parameter hangs on the first device fetched with Type 15, or on device 0 when there
    // is none.
    int dev = 0;
    db.Execute("SELECT DevId FROM TB_Devices WHERE Type=15");
    if (db.Fetch() == 0) dev = db.GetInt(1);
    char shortName[32];
    std::snprintf(shortName, sizeof shortName, "Item%d", id);
    db.Execute(
        "INSERT INTO TB_Objects(ObjId,Name,ShortName,Type,Parent,MemInd,Calc,DevId,Koeff,TmCreate) VALUES "
        "(%d,%s,%s,1,%u,%d,5,%d,1,%u)",
        id, SqlQuote(name).c_str(), SqlQuote(shortName).c_str(), group, id, dev, Now());
    if (clone) {
      // The clone is an update of the row just inserted, so that row keeps its own id, short name,
      // group, MemInd and device. If the source is gone, the plain new row remains.
      db.Execute("SELECT Name,Period,Type,Calc,CalcId,DimId,Formula FROM TB_Objects WHERE ObjId=%u", clone);
      if (db.Fetch() == 0) {
        const std::string src = std::string("Клон ") + db.GetString(1);
        // All columns are copied out before the update runs, because it goes through the same
        // database object as the select.
        const int period = db.GetInt(2), type = db.GetInt(3), calc = db.GetInt(4), calcId = db.GetInt(5),
                  dim = db.GetInt(6);
        const std::string formula = db.GetString(7);
        db.Execute(
            "UPDATE TB_Objects SET Name=%s,Period=%d,Type=%d,Calc=%d,CalcId=%d,DimId=%d,Formula=%s WHERE ObjId=%d",
            SqlQuote(src.c_str()).c_str(), period, type, calc, calcId, dim, SqlQuote(formula.c_str()).c_str(), id);
        // The list row shows at most 159 bytes of the name; the database got the whole of it.
        std::snprintf(name, sizeof name, "%s", src.c_str());
      }
    }
  } else if (row_ == 1) {
    db.Execute(
        "INSERT INTO TB_Reports(RepId,Name,Media,FileName,Type,Parent,TmCreate) VALUES (%d,%s,'XLS','Shb%d',1,%u,%u)",
        id, SqlQuote(name).c_str(), id, group, Now());
  } else {
    db.Execute("INSERT INTO %s(%s,Name,IsBranch,Parent,TmCreate) VALUES (%d,%s,0,%u,%u)", r.table, r.idCol, id,
               SqlQuote(name).c_str(), group, Now());
  }
  CloseDb();
  SelListRow row{static_cast<uint32_t>(id), name, 0, false, false};
  list_.push_back(row);
  // Same order as AddItems gives, so the row stands where a reload would put it.
  std::stable_sort(list_.begin(), list_.end(), [](const SelListRow& a, const SelListRow& b) { return a.text < b.text; });
  // A new row opens for its name at once.
  listRename_ = true;
}

// Inserts a group and adds it both to groups_ and to the tree. The two must agree: Checking finds
// a group's record in groups_ and reaches its tree item through the record's item number.
void view::Add2Tree(uint32_t parentItem, uint32_t parentId) {
  const onview& r = Row();
  tesmora& db = Db();
  const int id = db.GetNewId(r.table, r.idCol);
  if (id <= 0) {
    CloseDb();
    return;
  }
  // A group is marked by Type 0 in the tables with a type and by IsBranch 1 in the others, the
  // same test that GetNodes and CheckGroup apply.
  if (r.typeKind)
    db.Execute("INSERT INTO %s(%s,Name,Type,Parent,TmCreate) VALUES(%d,%s,0,%u,%u)", r.table, r.idCol, id,
               SqlQuote(kNewGroup).c_str(), parentId, Now());
  else
    db.Execute("INSERT INTO %s(%s,Name,IsBranch,Parent,TmCreate) VALUES(%d,%s,1,%u,%u)", r.table, r.idCol, id,
               SqlQuote(kNewGroup).c_str(), parentId, Now());
  CloseDb();
  groups_.push_back(SelGroup{static_cast<uint32_t>(id), parentId, 0, 0, 0, kNewGroup});
  const uint32_t item = AddTreeItem(parentItem, static_cast<uint32_t>(id), kNewGroup, 5);
  // The tree item's number is known only now, so the record is completed after it was pushed.
  groups_.back().item = item;
  selItem_ = item;
  treeRename_ = true;
}

// Gives an empty name for an unknown kind, a failed query or a missing record: throwing is
// switched off for the lookup and on again after it. The query replaces any result the caller was
// still reading on this connection.
std::string view::Name(uint32_t kind, uint32_t id) {
  if (kind >= 7) return std::string();
  tesmora& db = Db();
  db.SetThrow(0);
  std::string name;
  if (db.Execute("SELECT Name FROM %s WHERE %s=%u", kKinds[kind].table, kKinds[kind].idCol, id) && db.Fetch() == 0)
    name = db.GetString(1);
  db.SetThrow(1);
  return name;
}

// Asks before a deletion and lists up to ten records of TB_Depend that have this id as their base.
// True only when the user answers yes.
bool view::CheckDelete(uint32_t id, const std::string& title) {
  tesmora& db = Db();
  std::vector<uint32_t> deps;
  db.Execute("SELECT ObjId FROM TB_Depend WHERE BaseId=%u", id);
  while (db.Fetch() == 0 && deps.size() < 10) deps.push_back(static_cast<uint32_t>(db.GetInt(1)));
  std::string text;
  if (!deps.empty()) {
    text = "Элемент зависит от:";
    for (uint32_t d : deps) {
      // 0x50000007 splits into kind 5 and number 7 and is shown as [7] with the noun and name of a
      // report. A kind of 7 or more shows the number alone.
      const uint32_t kind = d >> 28, low = d & 0x0FFFFFFF;
      text += "\n[" + std::to_string(low) + "] ";
      if (kind < 7) text += std::string(kKinds[kind].noun) + Name(kind, low);
    }
    text += "\n\nРЕКОМЕНДУЕТСЯ предварительно удалить/исправить зависимости\n\nИтак, удалять элемент?";
  } else {
    text = "Удалять элемент?";
  }
  CloseDb();
  return ts::GetUiHost().Ask(title, text, kNo) == kYes;
}

// Deletes the record of a list row with its access rights, its dependencies and its cache entry.
// The row itself stays: the caller erases it when the result is not 0. An invalid row or a refusal
// gives 0.
int view::DeleteListItem(int row) {
  if (row < 0 || row >= static_cast<int>(list_.size())) return 0;
  const std::string text = list_[row].text.substr(0, 255);
  const uint32_t id = list_[row].id;
  if (!CheckDelete(id, text)) return 0;
  tesmora& db = Db();
  const int done = db.Execute("DELETE from %s WHERE %s=%u", Row().table, Row().idCol, id);
  if (row_ == 0) db.Execute("DELETE from TB_ObjectsACL WHERE ObjId=%u", id);
  if (row_ == 1) db.Execute("DELETE from TB_ReportsACL WHERE RepId=%u", id);
  db.Execute("DELETE from TB_Depend WHERE ObjId=%u", id);
  CloseDb();
  CurCashDel(Row().kindBits, id);
  FormatLog(2, "Удален Id=%u <%s>", id, text.c_str());
  return done;
}

// Deletes the record behind a tree item, provided nothing has it as parent. As with the list, the
// caller removes the item from the tree when the result is not 0.
int view::DeleteTreeItem(uint32_t item) {
  const SelTreeItem* it = Item(item);
  if (!it || it->param == kErrorItem) return 0;
  const std::string text = it->text;
  const uint32_t param = it->param;
  const uint32_t id = param & ~kElement;
  tesmora& db = Db();
  db.SetThrow(0);
  // Children are counted in the database, not in the tree: with the separate list shown, the tree
  // holds groups only, and a group full of elements would look empty.
  const bool ok = db.Execute("SELECT count(%s) FROM %s WHERE Parent=%u", Row().idCol, Row().table, id) &&
                  db.Fetch() == 0;
  const int children = ok ? db.GetInt(1) : 0;
  db.SetThrow(1);
  // A failed count must stop the deletion, or children could be left without their group.
  if (!ok) {
    CloseDb();
    return 0;
  }
  if (children != 0) {
    CloseDb();
    ts::GetUiHost().ShowMessage(kEditor, "Удаление невозможно!\nВначале, удалите подэлементы!");
    return 0;
  }
  if (ts::GetUiHost().Ask(kEditor, "Вам действительно нужно удалить '" + text + "'?", kNo) != kYes) {
    CloseDb();
    return 0;
  }
  const int done = db.Execute("DELETE from %s WHERE (%s=%u)", Row().table, Row().idCol, id);
  // An element leaves as it does from the list: access, dependencies, cache.
  if (param & kElement) {
    if (row_ == 0) db.Execute("DELETE from TB_ObjectsACL WHERE ObjId=%u", id);
    if (row_ == 1) db.Execute("DELETE from TB_ReportsACL WHERE RepId=%u", id);
    db.Execute("DELETE from TB_Depend WHERE ObjId=%u", id);
    CurCashDel(Row().kindBits, id);
  }
  CloseDb();
  FormatLog(2, "Удалено Id=%u <%s>", id, text.c_str());
  return done;
}

// Takes a list id or a tree param, since the element bit is masked off. SafeStr works in place,
// hence the copy.
void view::ChangeName(uint32_t id, const std::string& text) {
  std::string safe = text;
  SafeStr(safe.data());
  tesmora& db = Db();
  db.Execute("UPDATE %s SET Name = %s WHERE (%s=%u)", Row().table, SqlQuote(safe.c_str()).c_str(), Row().idCol,
             id & ~kElement);
  CloseDb();
}

// Writes the name only if a menu command or a new group had asked for the rename and the text is
// not empty. The flag is cleared in either case, so the next edit has to be asked for again.
void view::EndTreeEdit(uint32_t item, const std::string& text) {
  if (treeRename_ && !text.empty())
    for (auto& [id, it] : tree_)
      if (id == item && it.param != kErrorItem) {
        ChangeName(it.param, text);
        it.text = text;
      }
  treeRename_ = false;
}

void view::EndListEdit(int row, const std::string& text) {
  if (listRename_ && !text.empty() && row >= 0 && row < static_cast<int>(list_.size())) {
    ChangeName(list_[row].id, text);
    list_[row].text = text;
  }
  listRename_ = false;
}

// The host returns an index into the menu, and the command is then recognised by its text, so a
// label must be spelled alike where it is added and where it is compared. Titles in brackets and
// separators match no command.
void view::ListMenu() {
  if (!edit_ && !marks_) return;
  int sel = -1;
  for (size_t i = 0; i < list_.size(); ++i)
    if (list_[i].selected) sel = static_cast<int>(i);
  std::vector<std::string> menu;
  if (!marks_) {
    menu.push_back("Добавить");
    if (sel >= 0) {
      menu.push_back("-");
      menu.push_back("[" + list_[sel].text + "]");
      for (const char* c : {"Удалить", "Удалить все", "Переименовать", "Пометить"}) menu.push_back(c);
    }
    // Cloning is offered only for an element remembered from the list, not for one remembered in
    // the tree.
    if (remId_ && remFromList_) {
      menu.push_back("-");
      menu.push_back("Клонировать '" + remName_ + "'");
    }
  } else {
    menu.push_back("Отметить все");
    menu.push_back("Снять отметки");
  }
  const int choice = ts::GetUiHost().PopupMenu(menu);
  if (choice < 0 || choice >= static_cast<int>(menu.size())) return;
  const std::string& c = menu[choice];
  if (c == "Добавить") {
    Add2List(listGroup_, 0);
  } else if (c == "Удалить") {
    if (DeleteListItem(sel)) list_.erase(list_.begin() + sel);
  } else if (c == "Удалить все") {
    while (!list_.empty() && DeleteListItem(0)) list_.erase(list_.begin());
  } else if (c == "Переименовать") {
    listRename_ = true;
  } else if (c == "Пометить") {
    remId_ = list_[sel].id;
    remName_ = list_[sel].text;
    remItem_ = 0;
    remFromList_ = true;
  } else if (c.rfind("Клонировать", 0) == 0) {
    // Only parameters are copied; for the other kinds this adds a plain new element.
    Add2List(listGroup_, row_ == 0 ? remId_ : 0);
  } else if (c == "Отметить все" || c == "Снять отметки") {
    const bool on = c == "Отметить все";
    for (size_t i = 0; i < list_.size(); ++i) CheckRow(static_cast<int>(i), on);
  }
}

void view::TreeMenu() {
  if (!edit_ && !marks_) return;
  const SelTreeItem* it = Item(selItem_);
  // With nothing selected this is 0, the top level, so a new element goes there.
  const uint32_t p = it ? it->param : 0;
  std::vector<std::string> menu;
  const std::string newElement = std::string("Новый элемент-") + Row().noun;
  // The error item stands for no record, so only a new root can be offered on it.
  if (it && p == kErrorItem) {
    if (edit_) menu.push_back("Новый корень");
  } else {
    if (edit_) {
      menu.push_back(kNewGroup);
      if (inTree_) menu.push_back(newElement);
      menu.push_back("Новый корень");
    }
    if (it) {
      menu.push_back("-");
      menu.push_back("[" + it->text + "]");
      if (edit_) {
        menu.push_back("Удалить");
        menu.push_back("Переименовать");
        menu.push_back("Отметить");
        if (remId_ && remId_ != (p & ~kElement)) menu.push_back("Перенести '" + remName_ + "'");
      }
      if (marks_) {
        menu.push_back("-");
        menu.push_back("Отметить все элементы");
        menu.push_back("Снять все отметки");
      }
    }
  }
  const int choice = ts::GetUiHost().PopupMenu(menu);
  if (choice < 0 || choice >= static_cast<int>(menu.size())) return;
  const std::string& c = menu[choice];
  if (c == kNewGroup) {
    Add2Tree(selItem_, curGroup_ & ~kElement);
  } else if (c == "Новый корень") {
    Add2Tree(0, 0);
  } else if (c == newElement) {
    Add2List(p & ~kElement, 0);
  } else if (c == "Удалить") {
    const uint32_t item = selItem_;
    if (DeleteTreeItem(item)) RemoveTreeItem(item);
  } else if (c == "Переименовать") {
    treeRename_ = true;
  } else if (c == "Отметить") {
    remId_ = p & ~kElement;
    remName_ = it->text;
    remItem_ = selItem_;
    remFromList_ = false;
  } else if (c.rfind("Перенести", 0) == 0) {
    // Never under an element, onto itself or into its own subtree.
    if (p & kElement) {
      ts::GetUiHost().ShowMessage(kEditor, "Перенос в элемент невозможен");
      return;
    }
    // Climbs from the target to the top by parentItem. Moving group 5 onto group 9 that lies below
    // it meets 5 on the way and is refused.
    for (uint32_t a = selItem_; a; a = Item(a) ? Item(a)->parentItem : 0)
      if ((Item(a)->param & ~kElement) == remId_ && !(Item(a)->param & kElement)) {
        ts::GetUiHost().ShowMessage(kEditor, "Перенос в собственную ветвь невозможен");
        return;
      }
    tesmora& db = Db();
    db.SetThrow(0);
    // Throwing is off, so a failed update gives 0 and the tree keeps the old place.
    const int ok = db.Execute("UPDATE %s SET Parent=%u WHERE %s=%u", Row().table, p, Row().idCol, remId_);
    db.SetThrow(1);
    CloseDb();
    if (ok && remItem_ && Item(remItem_)) {
      // Copied by value, because RemoveTreeItem erases the entry the pointer leads to.
      SelTreeItem copy = *Item(remItem_);
      RemoveTreeItem(remItem_);
      remItem_ = AddTreeItem(selItem_, copy.param, copy.text, copy.image);
    }
  } else if (c == "Отметить все элементы" || c == "Снять все отметки") {
    CheckGroup(p & ~kElement, c == "Отметить все элементы");
    // CheckGroup changes the marks; loading the list again brings its check boxes in line.
    AddItems(p & ~kElement);
  }
}
