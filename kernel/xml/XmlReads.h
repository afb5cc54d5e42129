// What each XML action reads of its input document: the elements it walks
// (paths from the root) and the attributes it takes on each of them. The
// actions that delete or replace stored data or configuration refuse a
// request that carries an attribute they would not read.
#pragma once

#include <string>
#include <vector>

class zelxml;

struct XmlReadElement {
  const char* path;                // names from the root, '/' between them; "" the root
  std::vector<const char*> attrs;  // the attributes taken there (exact names)
  bool anyAttr = false;            // the action checks this element's attributes itself
};

// The elements and attributes ACTION `action` reads of its input; empty for
// an action that reads no input document.
const std::vector<XmlReadElement>& XmlActionRequest(int action);

// Refuses a job (TsError naming the element and its attributes) of an action
// that refuses what it does not read, when an element it walks carries an
// attribute it does not take. Elements it never walks are passed over.
void XmlRefuseUnreadAttrs(int action, zelxml& in);
