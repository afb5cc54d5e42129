// The command keys of each XML action.
#include "xml/XmlKeys.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <vector>

#include "Cp1251.h"
#include "base/StrKey.h"
#include "TsError.h"

namespace {

constexpr int kActions = 18;

// The dispatcher's own keys: every action reads them.
const char* const kCommon[] = {"ACTION", "INPUT", "OUTPUT", "SERVER", "CONSOLE", "BASETM", "FDELETE"};

// A key of the form "<serial>.PASSW": a device's password for a poll.
const char kPasswordTail[] = ".PASSW";
const char kPasswordKey[] = "<serial>.PASSW";

struct Action {
  std::vector<const char*> keys;  // as docs/xml.md writes them
  int success;
  bool refusesUnread;
};

// Keys whose empty value means something: no exclusions, no options, no
// password, nothing ignored.
const char* const kMayBeEmpty[] = {"EXCLUDE", "opt", "IGNORE"};

const Action kTable[kActions] = {
    /* 0 export */ {{"from", "to", "finfo", "fallpar"}, 0, false},
    /* 1 configuration save */ {{}, 0, false},
    /* 2 configuration load */ {{}, 0, true},
    /* 3 import */ {{}, 1, false},
    /* 4 dump */ {{"DSN", "IGNORE"}, 1, false},
    /* 5 poll */
    {{"from", "to", "fsmart", "fallpar", "fdebug", "flog", "save", "force_conn", "try", "hold", "seslim", "EXCLUDE",
      "opt", kPasswordKey},
     1,
     false},
    /* 6 refresh */ {{"from", "to", "fallpar"}, 1, true},
    /* 7 delete */ {{"from", "to", "fallpar"}, 1, true},
    /* 8 none */ {{}, 1, false},
    /* 9 text report */ {{"DATE", "CODE", "MODES"}, 1, false},
    /* 10 session export */ {{"from", "to", "fallpar", "finfo", "limit", "sesid"}, 1, false},
    /* 11 archiving */ {{}, 1, true},
    /* 12 upload */ {{"DATE", "GROUPID"}, 1, false},
    /* 13 dump load */ {{}, 1, true},
    /* 14 merge */ {{}, 1, false},
    /* 15 XML report */ {{"DATE", "CODE", "MODES", "SELECTOR"}, 1, false},
    /* 16 registry dump */ {{}, 1, false},
    /* 17 clean-up */ {{"fallpar"}, 0, true},
};

bool Same(const char* a, const char* b) { return Cp1251StrICmp(a, b) == 0; }

bool IsPasswordKey(const char* key) {
  const size_t n = std::strlen(key), tail = sizeof kPasswordTail - 1;
  return n > tail && Same(key + n - tail, kPasswordTail);
}

// " 'a', 'b'".
std::string Names(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : " '") + names[i] + "'";
  return text;
}

// "ACTION=7 does not read the key 'fro' (it reads from, to, fallpar): ...".
std::string UnreadText(int action, const std::vector<std::string>& names) {
  std::string text = "ACTION=" + std::to_string(action) + " does not read the key";
  if (names.size() > 1) text += 's';
  text += Names(names);
  const std::vector<const char*>& own = kTable[action].keys;
  if (own.empty()) {
    text += " (it reads no key of its own)";
  } else {
    text += " (it reads ";
    for (size_t i = 0; i < own.size(); ++i) text += (i ? ", " : "") + std::string(own[i]);
    text += ")";
  }
  text += kTable[action].refusesUnread ? ": the job is refused, nothing was done" : ": passed over";
  return text;
}

}  // namespace

XmlKeyList::XmlKeyList(const char* keys) {
  pairs[0] = {nullptr, nullptr};
  if (!keys) return;
  const size_t len = std::strlen(keys);
  typed = keys;
  text.assign(keys, keys + len + 1);
  if (Syntax(text.data(), pairs, kXmlKeyListSlots) >= 0) return;
  // Tell a list that is too long from one that does not parse.
  std::vector<char> again(keys, keys + len + 1);
  std::vector<KeyPar> all(len / 2 + 2);
  if (Syntax(again.data(), all.data(), static_cast<int>(all.size())) >= 0)
    TsThrow("Syntax() error: more than %d keys", kXmlKeyListSlots - 1);
  throw TsError("Syntax() error");
}

std::string XmlKeyList::Typed(const char* key) const {
  return typed.substr(static_cast<size_t>(key - text.data()), std::strlen(key));
}

std::vector<std::string> XmlKeyList::Twice() const {
  std::vector<std::string> names;
  for (const KeyPar* p = pairs; p->key; ++p) {
    bool earlier = false, again = false;
    for (const KeyPar* q = pairs; q != p; ++q) earlier = earlier || Same(q->key, p->key);
    for (const KeyPar* q = p + 1; q->key; ++q) again = again || Same(q->key, p->key);
    if (again && !earlier) names.push_back(Typed(p->key));
  }
  return names;
}

bool XmlActionKnown(int action) { return action >= 0 && action < kActions && action != 8; }

bool XmlActionReads(int action, const char* key) {
  if (!key) return false;
  for (const char* k : kCommon)
    if (Same(k, key)) return true;
  if (!XmlActionKnown(action)) return false;
  for (const char* k : kTable[action].keys) {
    if (k == kPasswordKey ? IsPasswordKey(key) : Same(k, key)) return true;
  }
  return false;
}

bool XmlActionRefusesUnread(int action) { return XmlActionKnown(action) && kTable[action].refusesUnread; }

int XmlActionSuccess(int action) { return XmlActionKnown(action) ? kTable[action].success : 1; }

std::string XmlTakeUnreadKeys(int action, KeyPar* pairs, const std::function<std::string(const char*)>& typed) {
  if (!XmlActionKnown(action) || !pairs) return "";
  std::vector<std::string> names, keys;
  for (const KeyPar* p = pairs; p->key; ++p) {
    if (XmlActionReads(action, p->key)) continue;
    names.push_back(typed(p->key));
    keys.push_back(p->key);
  }
  if (names.empty()) return "";
  const std::string text = UnreadText(action, names);
  if (XmlActionRefusesUnread(action)) throw TsError(text);
  for (const std::string& key : keys) DelPar(pairs, key.c_str());
  return text;
}

void XmlRefuseEmptyKeys(int action, const KeyPar* pairs, const std::function<std::string(const char*)>& typed) {
  if (!pairs) return;
  std::vector<std::string> names;
  for (const KeyPar* p = pairs; p->key; ++p) {
    if (*p->value) continue;
    bool mayBe = IsPasswordKey(p->key);
    for (const char* k : kMayBeEmpty) mayBe = mayBe || Same(k, p->key);
    // Other actions pass over a key they do not read, empty or not.
    if (!XmlActionRefusesUnread(action) && (mayBe || !XmlActionReads(action, p->key))) continue;
    names.push_back(typed(p->key));
  }
  if (names.empty()) return;
  std::string text = names.size() > 1 ? "the keys" : "the key";
  text += Names(names) + (names.size() > 1 ? " have" : " has") + " no value";
  if (XmlActionKnown(action)) text = "ACTION=" + std::to_string(action) + ": " + text;
  throw TsError(text + ": the job is refused, nothing was done");
}

void XmlRefuseTwiceKeys(int action, const XmlKeyList& list) {
  // Besides the actions that refuse an unread key, the reports and the
  // upload take a key once: they write their settings document back
  // (message numbers) and a message for the day and code their keys chose.
  const bool writes = action == 9 || action == 12 || action == 15;
  std::vector<std::string> names = list.Twice();
  // Every action takes the dispatcher's own keys once: a second FDELETE,
  // INPUT or OUTPUT would otherwise choose silently which file is read,
  // written or deleted.
  if (!XmlActionRefusesUnread(action) && !writes)
    std::erase_if(names, [](const std::string& name) {
      for (const char* k : kCommon)
        if (Same(k, name.c_str())) return false;
      return true;
    });
  if (names.empty()) return;
  throw TsError("ACTION=" + std::to_string(action) + ": " + (names.size() > 1 ? "the keys" : "the key") +
                Names(names) + (names.size() > 1 ? " are" : " is") +
                " given more than once: the job is refused, nothing was done");
}

TS_EXPORT int TesmoraXmlKeysCheck(int action, const char* keys, char* why, int size) {
  if (why && size > 0) why[0] = 0;
  std::string text;
  int result = 1;
  try {
    XmlKeyList list(keys);
    if (XmlActionKnown(action)) {
      auto typed = [&list](const char* key) { return list.Typed(key); };
      XmlRefuseEmptyKeys(action, list.pairs, typed);
      XmlRefuseTwiceKeys(action, list);
      text = XmlTakeUnreadKeys(action, list.pairs, typed);
      if (!text.empty()) result = 0;
    }
  } catch (const std::exception& e) {
    text = e.what();
    result = -1;
  } catch (...) {
    text = "Неизвестная ошибка";
    result = -1;
  }
  if (why && size > 0) std::snprintf(why, static_cast<size_t>(size), "%s", text.c_str());
  return result;
}

TS_EXPORT int TesmoraXmlActionKnown(int action) { return XmlActionKnown(action) ? 1 : 0; }

TS_EXPORT int TesmoraXmlKeyRead(int action, const char* key, char* why, int size) {
  if (why && size > 0) why[0] = 0;
  if (!XmlActionKnown(action) || XmlActionReads(action, key)) return 1;
  try {
    if (why && size > 0)
      std::snprintf(why, static_cast<size_t>(size), "%s", UnreadText(action, {key ? key : ""}).c_str());
  } catch (...) {
  }
  return XmlActionRefusesUnread(action) ? -1 : 0;
}

TS_EXPORT int TesmoraXmlSucceeded(int action, int result) {
  return XmlActionKnown(action) && result == kTable[action].success ? 1 : 0;
}
