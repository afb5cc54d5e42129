// zelxml: the kernel's XML documents over libxml2. Callers work in CP1251,
// documents and files are UTF-8. A document comes from a file, a `mem` buffer
// or literal XML text, remembers whether it changed, and saves itself to the
// same file or buffer when it is destroyed.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct mem;

// The most a document read from a file or stream may hold, in bytes.
constexpr size_t kXmlFileMax = size_t{256} << 20;
// The most memory a document read from a file or stream may take once
// built (its elements, attributes and texts), in bytes.
constexpr size_t kXmlMemoryMax = size_t{512} << 20;

// Flags of FindChild / NodeCreate.
enum : int {
  kXmlIgnoreCase = 1,  // compare names ignoring case
  kXmlRenew = 2,       // NodeCreate: delete an existing child and make it anew
  kXmlAlwaysNew = 4,   // NodeCreate: always make a new child
  kXmlDeep = 8,        // search each child's subtree before the next sibling
};

class zelxml {
 public:
  // A new empty document with the root "tesmoraxml"; no save target.
  zelxml();
  // Wraps `doc` (the object takes it over); root NULL means "tesmoraxml".
  zelxml(xmlDocPtr doc, const char* root);
  // `source`: literal XML text starting with "<?" (no save target), or a file
  // path (the save target; parsed when it exists and is not empty). A `mem`
  // record passed here is taken as one (see below).
  explicit zelxml(const char* source, const char* root = nullptr);
  // Reads the open stream `f` once, parsing as it reads, and stops at the
  // first fault: a stream that holds no XML, one that cannot be read, or one
  // longer than `limit` bytes, or whose document would take more than
  // `memory` bytes, throws. `what` names it in the messages; no save target.
  // *bytes (when given) gets the number of bytes read: an empty stream gives
  // a new document.
  zelxml(std::FILE* f, const char* what, const char* root, size_t* bytes = nullptr, size_t limit = kXmlFileMax,
         size_t memory = kXmlMemoryMax);
  // The buffer's bytes are parsed (empty: a new document); it becomes the save target.
  explicit zelxml(mem* buffer, const char* root = nullptr);
  // Root name that keeps whatever root element the document has (requests,
  // whose root may have any name); an empty document gets "tesmoraxml".
  static constexpr const char* kAnyRoot = "*";
  ~zelxml();
  zelxml(const zelxml&) = delete;
  zelxml& operator=(const zelxml&) = delete;

  // Writes the document to its target: a file as indented UTF-8, a buffer by
  // appending its UTF-8 text. 0 without a target or when writing failed.
  int Save();
  // Saves only when the first change is more than `ms` milliseconds old.
  int Save(uint32_t ms);
  // Saves as Save does, but a buffer target's old text is replaced.
  int SaveReplacing();
  // Writes the document as Save writes a file to an open descriptor; false
  // (errno set) when writing failed.
  bool SaveTo(int fd);
  // Makes the file the save target (nothing is saved now); false for a path
  // longer than the system takes.
  bool SetTarget(const char* path);
  // Makes `path` the save target and saves.
  int Save2File(const char* path);
  int Save2File(mem* buffer);
  int SetCP(const char* name);

  // Whether Save lays the document out indented (a file target).
  bool Indented() const { return hasFile_ || fileLayout_; }

  xmlDocPtr Doc() const { return doc_; }
  xmlNodePtr Root() const { return root_; }
  const char* Error() const { return error_; }
  // The file the document saves to, or the one it stands for (SetName);
  // NULL for a buffer or no target.
  const char* FilePath() const { return hasFile_ || named_ ? path_.c_str() : nullptr; }
  // Makes the document one that is written as a file but not saved by
  // itself (SaveTo), standing for the file `path` (none: NULL) without
  // reading it or making it the save target.
  void SetName(const char* path);
  bool Changed() const { return changeTick_ != 0; }
  // Forgets the changes, so the destructor does not save them.
  void ClearChanged() { changeTick_ = 0; }

  // Navigation: names and texts are the document's UTF-8.
  static xmlNodePtr Children(xmlNodePtr node) { return node ? node->children : nullptr; }
  static xmlNodePtr Next(xmlNodePtr node) { return node ? node->next : nullptr; }
  static const char* Name(xmlNodePtr node) {
    return node ? reinterpret_cast<const char*>(node->name) : nullptr;
  }
  // The node's text as a new libxml2 string (release with xmlFree).
  static xmlChar* GetContent(xmlNodePtr node);
  static xmlNodePtr FindChild(xmlNodePtr node, const char* name, int flags = 0);
  // The attribute's text inside the document, NULL when absent.
  static const char* GetPropA(xmlNodePtr node, const char* name);
  // The same on the node or its nearest ancestor that has it.
  static const char* GetPropUp(xmlNodePtr node, const char* name);
  // 1 and the value as a number when the attribute exists and is not empty.
  static int GetPropA(xmlNodePtr node, const char* name, double* v);
  // First child named `name` (any case) whose `keyattr` is exactly `value`.
  xmlNodePtr FindChildByKey(xmlNodePtr node, const char* name, const char* keyattr,
                            const char* value);
  xmlNodePtr FindChildByKey(xmlNodePtr node, const char* name, const char* keyattr, int value);

  // Changes (each records the first change). A NULL parent means the root.
  xmlNodePtr NodeCreate(xmlNodePtr parent, const char* name, int flags = 0);
  xmlNodePtr CreateChildByKey(xmlNodePtr parent, const char* name, const char* keyattr,
                              const char* value);
  xmlNodePtr CreateChildByKey(xmlNodePtr parent, const char* name, const char* keyattr,
                              int value);
  void SetPropA(xmlNodePtr node, const char* name, const char* text);
  void SetPropA(xmlNodePtr node, const char* name, int value);
  void SetPropA(xmlNodePtr node, const char* name, unsigned value);
  void SetPropA(xmlNodePtr node, const char* name, double value);
  void SetTimeProp(xmlNodePtr node, const char* name, int64_t t, int flags = 0);
  void SetContent(xmlNodePtr node, const char* text);
  void AddContent(xmlNodePtr node, const char* text);
  void SetCDATA(xmlNodePtr parent, const char* data, int len);
  // Appends elements given as text (UTF-8, escaped as Save escapes) below
  // `parent`. Below a parent without children, or whose last child is such
  // text, the text is saved as it stands, so together the texts must be laid
  // out as Save lays out the parent's content (when Indented(): a line break
  // first, each element on a line of its own indented two spaces a level, the
  // parent's own indent last); below other children it is parsed into nodes
  // and must come without layout.
  void AddMarkup(xmlNodePtr parent, const std::string& text);
  __attribute__((format(printf, 4, 5))) xmlNodePtr AddMessage(xmlNodePtr node, const char* name,
                                                              const char* fmt, ...);
  void NodeDelete(xmlNodePtr node);
  void NodeMove(xmlNodePtr newparent, xmlNodePtr node);
  void DelProp(xmlNodePtr node, const char* name);

  // CP1251 -> UTF-8 and back; the result stays valid until the next
  // conversion on this object. FromUTF8(NULL) is NULL.
  const char* ToUTF8(const char* text);
  const char* FromUTF8(const char* text);

  // Collects one libxml2 message (the generic error handler).
  void AddError(const char* text);

 private:
  void Start(const char* root);
  void Finish(xmlDocPtr doc);
  void Parse(const char* bytes, int len, const char* what);
  void ReadStream(std::FILE* f, const char* what, size_t* bytes, size_t limit, size_t memory = kXmlMemoryMax);
  void Touch();
  void CheckMemory();

  char cp_[64];
  std::string conv_;
  char rootName_[64];
  void* reserve_ = nullptr;
  xmlDocPtr doc_ = nullptr;
  xmlNodePtr root_ = nullptr;
  mem* target_ = nullptr;  // a buffer target, or NULL
  bool hasFile_ = false;   // path_ is the target
  bool named_ = false;     // path_ is only the document's name
  bool fileLayout_ = false;  // laid out as a file, written by SaveTo
  std::string path_;
  char error_[1024];
  uint32_t changeTick_ = 0;
  bool outOfMemory_ = false;
};

// UTC calendar time of `t` with strftime (at most 64 bytes); "(none)" for t < 1.
int _FormatTimeGMT(char* buf, const char* fmt, int64_t t);
// "%f" without trailing zeros and point: 1.5 -> "1.5", 2.0 -> "2". buf >= 330 bytes.
char* _PrintF(char* buf, double value);
