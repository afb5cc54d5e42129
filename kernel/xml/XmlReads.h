// What each XML action reads of its input document, as a grammar: the
// elements it reads (paths from the root), how often each may stand, and the
// attributes it takes on each. A request is checked whole against its
// action's grammar before the job opens anything for writing; the actions
// then walk it with XmlOne, which never passes a second element over.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <vector>

class zelxml;

// How often an element may stand under one parent.
enum class XmlStands {
  kOnce,        // at most once: the action reads one
  kEach,        // any number: the action reads each
  kPassedOver,  // what another action reads or writes there (a log, another
                // report's section): any number, never read
};

struct XmlReadElement {
  const char* path;                // names from the root, '/' between them; "" the root
  std::vector<const char*> attrs;  // the attributes taken there (exact names)
  XmlStands stands = XmlStands::kOnce;
  bool anyAttr = false;      // the action checks this element's attributes itself
  bool ownContent = false;   // ... and what stands below it
  bool ignoreCase = false;   // the action finds it by its name in any case
};

// The grammar of ACTION `action`'s input; empty for an action that reads no
// input document.
const std::vector<XmlReadElement>& XmlActionRequest(int action);

// Whether ACTION `action` refuses an attribute it does not read: the
// actions that delete or replace stored data or configuration, the import
// (3) and the poll (5).
bool XmlActionRefusesUnreadAttrs(int action);

// Checks the whole request against its action's grammar and refuses the job
// (TsError naming the element) when an element the action reads once stands
// more often, or an element stands at a path the grammar does not name. The
// actions of XmlActionRefusesUnreadAttrs also refuse an attribute they do
// not read; the others pass it over.
void XmlCheckRequest(int action, zelxml& in);

// Checks a document read as an answer (what an import reads back: the
// answers of exports, polls and merges) against the elements of the answer's
// form, the import's; `who` opens a refusal's text ("XmlMerge(): INPUT
// 'a.xml'"), `end` closes it. Attributes are not checked: whoever takes the
// document keeps them.
void XmlCheckAnswer(zelxml& in, const std::string& who, const std::string& end);

// The one child `name` of `parent` (nullptr when none stands there); a
// second one fails the job, so that it is never passed over.
xmlNodePtr XmlOne(xmlNodePtr parent, const char* name, bool ignoreCase = false);
