// What each XML action reads of its input document, and the check of a
// request against it.
#include "xml/XmlReads.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "TsError.h"
#include "base/ZelXML.h"
#include "xml/XmlKeys.h"

namespace {

constexpr int kActions = 18;

using Elements = std::vector<XmlReadElement>;
constexpr XmlStands kOnce = XmlStands::kOnce;
constexpr XmlStands kEach = XmlStands::kEach;
constexpr XmlStands kPassedOver = XmlStands::kPassedOver;

// The request of the data actions: one `query`, its one `select`, each
// device and each of its parameters.
Elements Query(std::vector<const char*> query, std::vector<const char*> device, std::vector<const char*> par,
               std::vector<const char*> root = {"serverto"}) {
  return {{"", std::move(root)},
          {"query", std::move(query)},
          {"query/select", {}},
          {"query/select/device", std::move(device), kEach},
          {"query/select/device/par", std::move(par), kEach}};
}

// A report's settings document, one for the three reports: one `profile`
// and the report's own section, whose contents the report checks; the other
// reports' sections are theirs (all found in any case).
Elements Settings(const char* section) {
  Elements grammar = {{"", {"serverto"}}, {"profile", {}, kOnce, true, false, true}};
  for (const char* s : {"profile/makets", "profile/makrus", "profile/uppds"}) {
    if (std::strcmp(s, section) == 0) grammar.push_back({s, {}, kOnce, true, true, true});
    else grammar.push_back({s, {}, kPassedOver, false, false, true});
  }
  return grammar;
}

// The grammars. ACTIONs 2 and 13 take what ACTIONs 1 and 4 write (`modified`,
// `t`, `src`, `sql`, `usehex`, `status`, the `log`s: written, passed over);
// ACTION 3 the answers of the exports, polls and merges and the archive
// files (their `log`s passed over).
const Elements& Table(int action) {
  static const Elements kTable[kActions] = {
      /* 0 export */ Query({"from", "to", "finfo", "fallpar"}, {"serialnumb"}, {"memind"}),
      /* 1 configuration save */ {},
      /* 2 configuration load */
      {{"", {"serverto", "modified"}},
       {"log", {}, kPassedOver},
       {"profile", {"t"}},
       {"profile/log", {}, kPassedOver},
       {"profile/TesmoraCNF", {"src", "sql", "esc"}},
       {"profile/TesmoraCNF/table", {"name"}, kEach},
       {"profile/TesmoraCNF/table/col", {"name", "n", "type", "sz"}, kEach},
       {"profile/TesmoraCNF/table/row", {}, kEach}},
      /* 3 import: what it reads, and what the answers it takes back carry
         beside it (written, passed over): `modified`, `sesid`, the range
         and `flast` of `data`, and `type`, `objid`, `calc`, `formula`. */
      {{"", {"serverto", "modified", "sesid"}},
       {"log", {}, kPassedOver},
       {"data", {"from", "to", "flast"}},
       {"data/log", {}, kPassedOver},
       {"data/select", {}},
       {"data/select/device", {"serialnumb", "name", "group", "type"}, kEach},
       {"data/select/device/log", {}, kPassedOver},
       {"data/select/device/par",
        {"memind", "t", "h", "period", "name", "group", "unit", "objid", "calc", "formula"},
        kEach},
       {"data/select/device/par/v", {}, kEach},
       {"data/select/device/par/p", {"t", "v", "a"}, kEach},
       {"data/select/signal", {}, kEach}},
      /* 4 dump */ {},
      /* 5 poll */
      Query({"from", "to", "fsmart", "fallpar", "fdebug", "flog", "save", "force_conn", "try", "hold", "seslim", "opt"},
            {"serialnumb", "from", "to", "name", "synch", "opt"}, {"memind", "from", "to", "period", "write"}),
      /* 6 refresh */ Query({"from", "to", "fallpar"}, {"serialnumb"}, {"memind"}),
      /* 7 delete */ Query({"from", "to", "fallpar"}, {"serialnumb"}, {"memind"}),
      /* 8 none */ {},
      /* 9 text report */ Settings("profile/makets"),
      /* 10 session export */
      Query({"from", "to", "fallpar", "finfo", "limit"}, {"serialnumb"}, {"memind"}, {"serverto", "sesid"}),
      /* 11 archiving */ {},
      /* 12 upload */ Settings("profile/uppds"),
      /* 13 dump load */
      {{"", {"serverto", "modified"}},
       {"log", {}, kPassedOver},
       {"profile", {"src", "sql"}},
       {"profile/dbdump", {"dsn", "usehex", "esc"}},
       {"profile/dbdump/table", {"name", "ftable", "rows", "status"}, kEach},
       {"profile/dbdump/table/log", {}, kPassedOver},
       {"profile/dbdump/table/col", {"name", "n", "type", "sz"}, kEach},
       {"profile/dbdump/table/r", {}, kEach}},
      /* 14 merge */ {},
      /* 15 XML report */ Settings("profile/makrus"),
      /* 16 registry dump */ {},
      /* 17 clean-up */ Query({"fallpar"}, {"serialnumb"}, {"memind"}),
  };
  static const Elements kNone;
  return action >= 0 && action < kActions ? kTable[action] : kNone;
}

const char* NameOf(xmlNodePtr n) { return reinterpret_cast<const char*>(n->name); }

// The path of the element `e` stands under ("" below the root).
std::string Parent(const XmlReadElement& e) {
  const char* slash = std::strrchr(e.path, '/');
  return slash ? std::string(e.path, slash) : std::string();
}

// The name `e` gives its element (the last name of its path).
const char* Last(const XmlReadElement& e) {
  const char* slash = std::strrchr(e.path, '/');
  return slash ? slash + 1 : e.path;
}

bool Names(const XmlReadElement& e, const char* name) {
  return e.ignoreCase ? strcasecmp(Last(e), name) == 0 : std::strcmp(Last(e), name) == 0;
}

// Who checks which document, and what a refusal leaves: a job's request, or
// a document another action reads as data (an answer a merge takes).
struct Form {
  int action;         // whose grammar
  std::string who;    // "ACTION=7"
  std::string noun;   // "request"
  std::string end;    // ": the job is refused, nothing was done"
};

std::string Refused(const Form& f, const std::string& text) { return f.who + " " + text + f.end; }

// "the request's 'query'", "the request's root element 'tesmoraxml'".
std::string Where(const Form& f, zelxml& in, xmlNodePtr n, const std::string& path) {
  return path.empty() ? "the " + f.noun + "'s root element '" + std::string(in.FromUTF8(NameOf(n))) + "'"
                      : "the " + f.noun + "'s '" + std::string(in.FromUTF8(NameOf(n))) + "'";
}

// " (it reads from, to)", " (it reads select there)", " (it reads none there)".
std::string ItReads(const std::vector<std::string>& names, bool there) {
  if (names.empty()) return " (it reads none there)";
  std::string text = " (it reads ";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text + (there ? " there)" : ")");
}

// "the attribute 'from' of the request's 'device' (it reads serialnumb)".
void CheckAttrs(const Form& f, zelxml& in, xmlNodePtr n, const XmlReadElement& e) {
  std::vector<std::string> names;
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    const char* name = reinterpret_cast<const char*>(a->name);
    bool read = false;
    for (const char* r : e.attrs) read = read || std::strcmp(r, name) == 0;
    if (!read) names.emplace_back(in.FromUTF8(name));
  }
  if (names.empty()) return;
  std::string text = names.size() > 1 ? "does not read the attributes" : "does not read the attribute";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : " '") + names[i] + "'";
  std::vector<std::string> reads(e.attrs.begin(), e.attrs.end());
  text += " of " + Where(f, in, n, e.path) + ItReads(reads, false);
  throw TsError(Refused(f, text));
}

// An attribute name stands once on an element: a namespace prefix lets it
// stand twice ('x:fallpar="1" fallpar="0"'), and every reader takes the
// first by its name, whatever the check saw.
void CheckTwinAttrs(const Form& f, zelxml& in, xmlNodePtr n, const std::string& path) {
  for (xmlAttrPtr a = n->properties; a; a = a->next) {
    int count = 0;
    for (xmlAttrPtr b = n->properties; b; b = b->next)
      if (xmlStrEqual(a->name, b->name)) ++count;
    if (count < 2) continue;
    throw TsError(Refused(f, "reads the attribute '" + std::string(in.FromUTF8(reinterpret_cast<const char*>(a->name))) +
                                 "' of " + Where(f, in, n, path) + " once; it stands " + std::to_string(count) +
                                 " times"));
  }
}

// Checks the element `n`, which stands at the grammar's `path`, and what
// stands below it; `attrs`: its attributes too.
void Check(const Form& f, zelxml& in, xmlNodePtr n, const XmlReadElement& at, bool attrs) {
  const Elements& grammar = Table(f.action);
  CheckTwinAttrs(f, in, n, at.path);
  if (attrs && !at.anyAttr) CheckAttrs(f, in, n, at);
  if (at.ownContent) return;
  const std::string path = at.path;
  // What may stand once stands once.
  for (const XmlReadElement& e : grammar) {
    if (e.stands != kOnce || !*e.path || Parent(e) != path) continue;
    int count = 0;
    for (xmlNodePtr c = n->children; c; c = c->next)
      if (c->type == XML_ELEMENT_NODE && Names(e, NameOf(c))) ++count;
    if (count < 2) continue;
    std::string text = "reads one '" + std::string(Last(e)) + "'";
    if (path.empty()) text += "; the " + f.noun + " holds " + std::to_string(count);
    else
      text += " in each '" + std::string(Last(at)) + "'; " + Where(f, in, n, path) + " holds " + std::to_string(count);
    throw TsError(Refused(f, text));
  }
  for (xmlNodePtr c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const XmlReadElement* found = nullptr;
    for (const XmlReadElement& e : grammar)
      if (*e.path && Parent(e) == path && Names(e, NameOf(c))) {
        found = &e;
        break;
      }
    if (!found) {
      std::vector<std::string> reads;
      for (const XmlReadElement& e : grammar)
        if (*e.path && e.stands != kPassedOver && Parent(e) == path) reads.emplace_back(Last(e));
      throw TsError(Refused(f, "does not read the element '" + std::string(in.FromUTF8(NameOf(c))) + "' of " +
                                   Where(f, in, n, path) + ItReads(reads, true)));
    }
    if (found->stands != kPassedOver) Check(f, in, c, *found, attrs);
  }
}

}  // namespace

const std::vector<XmlReadElement>& XmlActionRequest(int action) { return Table(action); }

bool XmlActionRefusesUnreadAttrs(int action) {
  // The import files what its document says, and a poll writes to meters
  // and files what it read: a mistyped attribute would change what they do.
  return XmlActionRefusesUnread(action) || action == 3 || action == 5;
}

namespace {

// The form a document read as data has, by the section it holds: "" when
// it holds none of the forms below.
std::string FormOf(xmlNodePtr root) {
  for (xmlNodePtr c = root ? root->children : nullptr; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (std::strcmp(NameOf(c), "data") == 0) return "an answer of stored values (ACTION 3 imports it)";
    if (std::strcmp(NameOf(c), "profile") != 0) continue;
    for (xmlNodePtr p = c->children; p; p = p->next) {
      if (p->type != XML_ELEMENT_NODE) continue;
      if (std::strcmp(NameOf(p), "TesmoraCNF") == 0) return "a configuration save (ACTION 2 loads it)";
      if (std::strcmp(NameOf(p), "dbdump") == 0) return "a database dump (ACTION 13 loads it)";
      for (const char* report : {"makets", "makrus", "uppds"})
        if (strcasecmp(NameOf(p), report) == 0) return "report settings (of ACTIONs 9, 12, 15)";
    }
  }
  return "";
}

// A load given a document of another form is refused by the form's name,
// before its grammar is looked at.
void RefuseOtherForm(int action, zelxml& in) {
  const char* own = action == 2 ? "a configuration save (ACTION 2 loads it)"
                    : action == 13 ? "a database dump (ACTION 13 loads it)"
                                   : nullptr;
  if (!own) return;
  const std::string form = FormOf(in.Root());
  if (form.empty() || form == own) return;
  const Form f{action, "ACTION=" + std::to_string(action), "request", ": the job is refused, nothing was done"};
  throw TsError(Refused(f, std::string("loads ") + (action == 2 ? "a configuration save" : "a database dump") +
                                    "; INPUT is " + form));
}

}  // namespace

void XmlCheckRequest(int action, zelxml& in) {
  const Elements& grammar = Table(action);
  if (grammar.empty() || !in.Root()) return;
  RefuseOtherForm(action, in);
  const Form f{action, "ACTION=" + std::to_string(action), "request", ": the job is refused, nothing was done"};
  Check(f, in, in.Root(), grammar.front(), XmlActionRefusesUnreadAttrs(action));
}

void XmlCheckAnswer(zelxml& in, const std::string& who, const std::string& end) {
  const Elements& grammar = Table(3);
  if (!in.Root()) return;
  Check(Form{3, who, "answer", end}, in, in.Root(), grammar.front(), false);
}

xmlNodePtr XmlOne(xmlNodePtr parent, const char* name, bool ignoreCase) {
  xmlNodePtr found = nullptr;
  for (xmlNodePtr c = parent ? parent->children : nullptr; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (ignoreCase ? strcasecmp(NameOf(c), name) != 0 : std::strcmp(NameOf(c), name) != 0) continue;
    if (found)
      throw TsError(std::string("the request holds more than one '") + name + "' in '" + NameOf(parent) +
                    "', and one is read: the job is refused, nothing was done");
    found = c;
  }
  return found;
}
