// What each XML action reads of its input document.
#include "xml/XmlReads.h"

#include <cstring>
#include <string>

#include "TsError.h"
#include "base/ZelXML.h"
#include "xml/XmlKeys.h"

namespace {

constexpr int kActions = 18;

using Elements = std::vector<XmlReadElement>;

// The request of the data actions: `query`, its `select`, the devices and
// their parameters.
Elements Query(std::vector<const char*> query, std::vector<const char*> device, std::vector<const char*> par,
               std::vector<const char*> root = {"serverto"}) {
  return {{"", std::move(root)},
          {"query", std::move(query)},
          {"query/select", {}},
          {"query/select/device", std::move(device)},
          {"query/select/device/par", std::move(par)}};
}

// A report's settings section: its elements are checked by the report.
Elements Settings(const char* section) { return {{"", {"serverto"}}, {section, {}, true}}; }

// The table. ACTIONs 2 and 13 take what ACTIONs 1 and 4 write (`modified`,
// `t`, `src`, `sql`, `usehex`, `status`: written, passed over).
const Elements& Table(int action) {
  static const Elements kTable[kActions] = {
      /* 0 export */ Query({"from", "to", "finfo", "fallpar"}, {"serialnumb"}, {"memind"}),
      /* 1 configuration save */ {},
      /* 2 configuration load */
      {{"", {"serverto", "modified"}},
       {"profile", {"t"}},
       {"profile/TesmoraCNF", {"src", "sql", "esc"}},
       {"profile/TesmoraCNF/table", {"name"}},
       {"profile/TesmoraCNF/table/col", {"name", "n", "type", "sz"}},
       {"profile/TesmoraCNF/table/row", {}}},
      /* 3 import */
      {{"", {"serverto"}, true},
       {"data", {}, true},
       {"data/select", {}, true},
       {"data/select/device", {}, true},
       {"data/select/device/par", {}, true},
       {"data/select/device/par/v", {}, true},
       {"data/select/device/par/p", {}, true},
       {"data/select/signal", {}, true}},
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
       {"profile", {"src", "sql"}},
       {"profile/dbdump", {"dsn", "usehex", "esc"}},
       {"profile/dbdump/table", {"name", "ftable", "rows", "status"}},
       {"profile/dbdump/table/col", {"name", "n", "type", "sz"}},
       {"profile/dbdump/table/r", {}}},
      /* 14 merge */ {},
      /* 15 XML report */ Settings("profile/makrus"),
      /* 16 registry dump */ {},
      /* 17 clean-up */ Query({"fallpar"}, {"serialnumb"}, {"memind"}),
  };
  static const Elements kNone;
  return action >= 0 && action < kActions ? kTable[action] : kNone;
}

bool IsElement(xmlNodePtr n, const std::string& name) {
  return n && n->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(n->name);
}

// Every element at `path` below the root.
std::vector<xmlNodePtr> At(xmlNodePtr root, const char* path) {
  std::vector<xmlNodePtr> found{root};
  for (const char* at = path; *at;) {
    const char* end = std::strchr(at, '/');
    const std::string name = end ? std::string(at, end) : std::string(at);
    std::vector<xmlNodePtr> next;
    for (xmlNodePtr n : found)
      for (xmlNodePtr c = n ? n->children : nullptr; c; c = c->next)
        if (IsElement(c, name)) next.push_back(c);
    found = std::move(next);
    at = end ? end + 1 : at + name.size();
  }
  return found;
}

// "the attribute 'from' of the request's 'device' (it reads serialnumb)".
std::string Unread(const XmlReadElement& e, const char* element, const std::vector<std::string>& names) {
  std::string text = names.size() > 1 ? "the attributes" : "the attribute";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : " '") + names[i] + "'";
  text += *e.path ? std::string(" of the request's '") + element + "'"
                  : std::string(" of the request's root element '") + element + "'";
  if (e.attrs.empty()) {
    text += " (it reads none there)";
  } else {
    text += " (it reads ";
    for (size_t i = 0; i < e.attrs.size(); ++i) text += (i ? ", " : "") + std::string(e.attrs[i]);
    text += ")";
  }
  return text;
}

}  // namespace

const std::vector<XmlReadElement>& XmlActionRequest(int action) { return Table(action); }

void XmlRefuseUnreadAttrs(int action, zelxml& in) {
  if (!XmlActionRefusesUnread(action) || !in.Root()) return;
  for (const XmlReadElement& e : Table(action)) {
    if (e.anyAttr) continue;
    for (xmlNodePtr n : At(in.Root(), e.path)) {
      std::vector<std::string> names;
      for (xmlAttrPtr a = n->properties; a; a = a->next) {
        const char* name = reinterpret_cast<const char*>(a->name);
        bool read = false;
        for (const char* r : e.attrs) read = read || std::strcmp(r, name) == 0;
        if (!read) names.emplace_back(in.FromUTF8(name));
      }
      if (names.empty()) continue;
      throw TsError("ACTION=" + std::to_string(action) + " does not read " +
                    Unread(e, in.FromUTF8(reinterpret_cast<const char*>(n->name)), names) +
                    ": the job is refused, nothing was done");
    }
  }
}
