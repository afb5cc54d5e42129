/*
 * Loads, searches, changes and writes XML trees through libxml2 for callers whose strings are
 * CP1251. Each constructor runs Start, obtains a tree from memory, a stream or the caller, and
 * hands it to Finish, which settles the root element or throws. Attribute and content setters
 * convert through ToUTF8 and call Touch, whose mark tells the destructor to save. Parsing and
 * saving run under an ErrorScope that routes libxml2's messages to AddError; as that runs inside
 * the C library it only notes a memory shortage, and CheckMemory throws once the library has
 * returned.
 */
#include "base/ZelXML.h"

#include <libxml/entities.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "CLocale.h"
#include "Clock.h"
#include "Cp1251.h"
#include "TsError.h"
#include "base/mem.h"

namespace {

const char kDefaultRoot[] = "tesmoraxml";
constexpr size_t kReserve = 100000;
// Parsing never reaches the network and never expands external entities.
constexpr int kParseOptions = XML_PARSE_NONET;

// libxml2's static set-up, once per process.
struct zelxml_ini {
  zelxml_ini() {
    // Must precede xmlInitParser, which may allocate: a block has to be released by the same
    // allocator family that made it.
    xmlMemSetup(free, malloc, realloc, strdup);
    xmlInitParser();
  }
};
zelxml_ini INI;

void zelxmlErrorFunc(void* ctx, const char* fmt, ...) {
  char msg[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  if (ctx) static_cast<zelxml*>(ctx)->AddError(msg);
}

// Sends libxml2's messages of this thread to one object while it works.
class ErrorScope {
 public:
  explicit ErrorScope(zelxml* owner)
      : oldFunc_(xmlGenericError), oldCtx_(xmlGenericErrorContext) {
    xmlSetGenericErrorFunc(owner, zelxmlErrorFunc);
  }
  // Restoring the saved pair, not a default, lets scopes nest and keeps the thread's handler from
  // pointing at a destroyed object.
  ~ErrorScope() { xmlSetGenericErrorFunc(oldCtx_, oldFunc_); }
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

 private:
  xmlGenericErrorFunc oldFunc_;
  void* oldCtx_;
};

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// Exchanged documents need no DTD entities; an entity can multiply a small
// file into gigabytes when its references are expanded.
bool HasEntityDecl(xmlDocPtr doc) {
  for (xmlDtdPtr dtd : {doc->intSubset, doc->extSubset}) {
    if (!dtd) continue;
    for (xmlNodePtr n = dtd->children; n; n = n->next)
      if (n->type == XML_ENTITY_DECL) return true;
  }
  return false;
}

// What a document being read costs in memory, counted as its parser hands
// over each piece: a node (element, text, comment) with its allocation
// about 136 bytes, an attribute about 112 more besides its text node, and
// the bytes of texts and values (twice: a text grows by doubling). A
// document that would take more stops its parser.
constexpr size_t kNodeCost = 136, kAttrCost = 112;
struct TreeCost {
  size_t bytes = 0;
  size_t limit = 0;
  bool over = false;
  startElementNsSAX2Func start = nullptr;
  charactersSAXFunc characters = nullptr, blanks = nullptr, cdata = nullptr;
  commentSAXFunc comment = nullptr;

  static TreeCost& Of(void* ctx) { return *static_cast<TreeCost*>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }
  // False (and the parser stopped) once the document takes more than the limit.
  static bool Add(void* ctx, size_t n) {
    // Once over the limit the count only grows, so every later piece is refused too; the flag
    // keeps the parser from being stopped twice.
    TreeCost& c = Of(ctx);
    c.bytes += n;
    if (c.bytes <= c.limit) return true;
    if (!c.over) xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    c.over = true;
    return false;
  }
  static void Start(void* ctx, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri, int nns,
                    const xmlChar** ns, int nattrs, int ndefaulted, const xmlChar** attrs) {
    size_t n = kNodeCost;
    // libxml2 passes five pointers per attribute, the last two being the start and end of its
    // value. An element with one attribute of 5 bytes counts 136 + 112 + 136 + 2 * 5 = 394 bytes.
    for (int i = 0; i < nattrs; ++i) n += kAttrCost + kNodeCost + 2 * static_cast<size_t>(attrs[i * 5 + 4] - attrs[i * 5 + 3]);
    if (Add(ctx, n)) Of(ctx).start(ctx, name, prefix, uri, nns, ns, nattrs, ndefaulted, attrs);
  }
  static void Text(charactersSAXFunc TreeCost::*which, void* ctx, const xmlChar* text, int len) {
    if (Add(ctx, kNodeCost + 2 * static_cast<size_t>(len > 0 ? len : 0))) (Of(ctx).*which)(ctx, text, len);
  }
  static void Characters(void* ctx, const xmlChar* t, int len) { Text(&TreeCost::characters, ctx, t, len); }
  static void Blanks(void* ctx, const xmlChar* t, int len) { Text(&TreeCost::blanks, ctx, t, len); }
  static void Cdata(void* ctx, const xmlChar* t, int len) { Text(&TreeCost::cdata, ctx, t, len); }
  static void Comment(void* ctx, const xmlChar* text) {
    if (Add(ctx, kNodeCost + (text ? std::strlen(reinterpret_cast<const char*>(text)) : 0))) Of(ctx).comment(ctx, text);
  }
  // Puts the counting in front of the parser's own tree building.
  void Attach(xmlParserCtxtPtr p) {
    // The wrappers find this object through _private, so it must outlive the parsing. A slot is
    // replaced only where the parser has a handler, so the saved pointer a wrapper calls is never
    // null.
    xmlSAXHandlerPtr sax = p->sax;
    p->_private = this;
    if ((start = sax->startElementNs)) sax->startElementNs = Start;
    if ((characters = sax->characters)) sax->characters = Characters;
    if ((blanks = sax->ignorableWhitespace)) sax->ignorableWhitespace = Blanks;
    if ((cdata = sax->cdataBlock)) sax->cdataBlock = Cdata;
    if ((comment = sax->comment)) sax->comment = Comment;
  }
};

// The caller's text as it goes into a document: control characters other
// than CR and LF become '.'.
std::string Clean(const char* text, char replacement) {
  std::string s = text;
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // With '_' CR and LF are replaced as well, which keeps a message on one line. A tab is
    // replaced in both modes.
    if (u < 32 && (replacement == '_' || (u != '\r' && u != '\n'))) c = replacement;
  }
  return s;
}

}  // namespace

void zelxml::Start(const char* root) {
  std::snprintf(rootName_, sizeof rootName_, "%s", root ? root : kDefaultRoot);
  std::snprintf(cp_, sizeof cp_, "CP1251");
  error_[0] = 0;
  path_.clear();
  // Held back for the moment memory runs out: AddError or Finish releases it so that building and
  // handling the exception has something to draw on.
  reserve_ = xmlMalloc(kReserve);
  xmlCheckVersion(20708);
}

// Takes ownership of doc and sets doc_ and root_. Null means failure and always throws, with the
// collected messages if there are any. A root of another name is dropped with all its content:
// expecting "a", the document <b>1</b> becomes an empty <a/>. With "*" the present root stays and
// its name is taken over.
void zelxml::Finish(xmlDocPtr doc) {
  if (!doc) {
    std::string text = error_[0] ? error_ : "XML document cannot be parsed";
    // A constructor that throws gets no destructor call, so the reserve has to be released here.
    if (reserve_) xmlFree(reserve_);
    reserve_ = nullptr;
    throw TsError(text);
  }
  doc_ = doc;
  xmlNodePtr r = xmlDocGetRootElement(doc_);
  const bool anyRoot = std::strcmp(rootName_, kAnyRoot) == 0;
  if (anyRoot) std::snprintf(rootName_, sizeof rootName_, "%s", r ? C(r->name) : kDefaultRoot);
  if (r && !anyRoot && std::strcmp(C(r->name), rootName_) != 0) {
    xmlUnlinkNode(r);
    xmlFreeNode(r);
    r = nullptr;
  }
  if (!r) {
    r = xmlNewDocNode(doc_, nullptr, X(rootName_), nullptr);
    xmlDocSetRootElement(doc_, r);
  }
  root_ = r;
}

void zelxml::Parse(const char* bytes, int len, const char* what) {
  xmlDocPtr doc;
  {
    ErrorScope scope(this);
    doc = xmlReadMemory(bytes, len, what, nullptr, kParseOptions);
  }
  // Without entity substitution the parser leaves references as nodes, so the tree is still small
  // here. It is dropped before reading a node's content could expand them.
  if (doc && HasEntityDecl(doc)) {
    xmlFreeDoc(doc);
    doc = nullptr;
    AddError("XML: documents with entity declarations (<!ENTITY ...>) are not accepted\n");
  }
  Finish(doc);
}

zelxml::zelxml() {
  Start(nullptr);
  Finish(xmlNewDoc(X("1.0")));
}

zelxml::zelxml(xmlDocPtr doc, const char* root) {
  Start(root);
  Finish(doc);
}

zelxml::zelxml(mem* buffer, const char* root) {
  Start(root);
  target_ = buffer;
  if (buffer && MemLen(buffer) > 0)
    Parse(MemPtr(buffer), static_cast<int>(MemLen(buffer)), nullptr);
  else
    Finish(xmlNewDoc(X("1.0")));
}

// The order of the tests matters: a mem record is recognised first, then literal text by its "<?",
// and anything else is a path. XML text without the "<?" would therefore be taken for a file name.
zelxml::zelxml(const char* source, const char* root) {
  Start(root);
  if (source && MemIs(source)) {
    mem* buffer = const_cast<mem*>(reinterpret_cast<const mem*>(source));
    target_ = buffer;
    if (MemLen(buffer) > 0) Parse(MemPtr(buffer), static_cast<int>(MemLen(buffer)), nullptr);
    else Finish(xmlNewDoc(X("1.0")));
    return;
  }
  if (source && source[0] == '<' && source[1] == '?') {
    Parse(source, static_cast<int>(std::strlen(source)), nullptr);
    return;
  }
  // Finish(nullptr) throws the message SetTarget left in error_, so a refused path never reaches
  // fopen.
  if (!SetTarget(source ? source : "")) Finish(nullptr);
  std::FILE* f = std::fopen(path_.c_str(), "rb");
  if (!f) {
    Finish(xmlNewDoc(X("1.0")));
    return;
  }
  // ReadStream reports faults by throwing, and the FILE has no owner that would close it on the
  // way out.
  try {
    ReadStream(f, path_.c_str(), nullptr, kXmlFileMax);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
}

zelxml::zelxml(std::FILE* f, const char* what, const char* root, size_t* bytes, size_t limit, size_t memory) {
  Start(root);
  ReadStream(f, what, bytes, limit, memory);
}

void zelxml::ReadStream(std::FILE* f, const char* what, size_t* bytes, size_t limit, size_t memory) {
  // Parsed chunk by chunk: a stream that is no XML ends at its first chunk,
  // however long it would run.
  struct Ctxt {
    xmlParserCtxtPtr p = nullptr;
    ~Ctxt() {
      if (p) {
        // xmlFreeParserCtxt does not free the tree, so a partly built one is released here on
        // every early exit.
        if (p->myDoc) xmlFreeDoc(p->myDoc);
        xmlFreeParserCtxt(p);
      }
    }
  } ctxt;
  size_t total = 0;
  int readError = 0;
  bool tooLong = false;
  TreeCost cost;
  cost.limit = memory;
  std::vector<char> buf(65536);
  {
    ErrorScope scope(this);
    for (;;) {
      const size_t n = std::fread(buf.data(), 1, buf.size(), f);
      if (n == 0) {
        if (std::ferror(f)) readError = errno ? errno : EIO;
        break;
      }
      // total never exceeds limit, so the subtraction cannot wrap. With a limit of 100000 a first
      // chunk of 65536 leaves 34464, and a second full chunk is refused without being counted or
      // parsed.
      if (n > limit - total) {
        tooLong = true;
        break;
      }
      total += n;
      if (!ctxt.p) {
        // With no user data given, libxml2 passes the parser context itself to the SAX handlers,
        // which is what TreeCost::Of relies on.
        ctxt.p = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, what);
        if (!ctxt.p) break;
        xmlCtxtUseOptions(ctxt.p, kParseOptions);
        // Comes after the options, since setting options can change the handlers that Attach saves
        // and wraps.
        cost.Attach(ctxt.p);
      }
      if (xmlParseChunk(ctxt.p, buf.data(), static_cast<int>(n), 0) != 0 || !ctxt.p->wellFormed || cost.over) break;
    }
    // The closing call tells the parser that no more input follows; only then does it notice an
    // element left open at the end.
    if (ctxt.p && ctxt.p->wellFormed && !readError && !tooLong && !cost.over) xmlParseChunk(ctxt.p, nullptr, 0, 1);
  }
  if (bytes) *bytes = total;
  // Finish of no document throws the text (and gives back the reserve).
  if (readError) std::snprintf(error_, sizeof error_, "XML: can't read it (%s)", std::strerror(readError));
  if (tooLong)
    std::snprintf(error_, sizeof error_, "XML: it holds more than %zu bytes, the most a document may hold", limit);
  if (cost.over)
    std::snprintf(error_, sizeof error_,
                  "XML: it would take more than %zu bytes of memory as a document, the most a document may take",
                  cost.limit);
  if (readError || tooLong || cost.over) Finish(nullptr);
  if (total == 0) {
    Finish(xmlNewDoc(X("1.0")));
    return;
  }
  xmlDocPtr doc = nullptr;
  // Swapping the tree out leaves the context with null, so Ctxt's destructor does not free what
  // Finish takes over. A document that is not well formed stays behind, and Finish throws the
  // parser's messages.
  if (ctxt.p && ctxt.p->wellFormed) std::swap(doc, ctxt.p->myDoc);
  if (doc && HasEntityDecl(doc)) {
    xmlFreeDoc(doc);
    doc = nullptr;
    AddError("XML: documents with entity declarations (<!ENTITY ...>) are not accepted\n");
  }
  Finish(doc);
}

zelxml::~zelxml() {
  if (changeTick_) {
    // An exception must not leave a destructor, so a failed last save goes unreported; a caller
    // who needs the result calls Save first.
    try {
      Save();
    } catch (...) {
    }
  }
  if (reserve_) xmlFree(reserve_);
  if (doc_) xmlFreeDoc(doc_);
}

bool zelxml::SetTarget(const char* path) {
  // A cut path would name another file.
  if (std::strlen(path) >= PATH_MAX) {
    std::snprintf(error_, sizeof error_, "XML: file path longer than %d characters: %.200s...", PATH_MAX - 1, path);
    hasFile_ = false;
    target_ = nullptr;
    return false;
  }
  path_ = path;
  hasFile_ = true;
  named_ = fileLayout_ = false;
  target_ = nullptr;
  return true;
}

void zelxml::SetName(const char* path) {
  path_ = path ? path : "";
  named_ = !path_.empty();
  fileLayout_ = true;
  hasFile_ = false;
  target_ = nullptr;
}

void zelxml::AddError(const char* text) {
  char line[96];
  size_t n = std::strlen(text);
  // A long message becomes 80 characters plus "...\n", 84 in all, which fits the 96 bytes.
  if (n > 80) std::snprintf(line, sizeof line, "%.80s...\n", text);
  else std::snprintf(line, sizeof line, "%s", text);
  size_t have = std::strlen(error_);
  // A line is added whole or not at all. With 960 characters held, a line of 84 would make 1044
  // and is left out, while a later one of 20 still fits.
  if (have + std::strlen(line) < 1022) std::strcat(error_, line);
  // Keep memory for the handler up the stack when libxml2 runs dry.
  void* probe = xmlMalloc(1000);
  if (!probe) {
    if (reserve_) xmlFree(reserve_);
    reserve_ = nullptr;
    outOfMemory_ = true;
  } else {
    xmlFree(probe);
  }
}

void zelxml::CheckMemory() {
  if (outOfMemory_) {
    // Cleared before throwing, so one shortage is reported once and the object can be used again.
    // Messages that came without a shortage do not throw here.
    outOfMemory_ = false;
    throw TsError(error_[0] ? error_ : "XML: out of memory");
  }
}

void zelxml::Touch() {
  if (!changeTick_) {
    changeTick_ = ts::TickCount();
    // Zero means unchanged, so a change made at tick 0 is recorded as tick 1.
    if (!changeTick_) changeTick_ = 1;
  }
}

int zelxml::Save() {
  if (!hasFile_ && !target_) return 0;
  int ok = 0;
  {
    ErrorScope scope(this);
    // At most one target is set at a time, because choosing a file clears target_ and choosing a
    // buffer clears hasFile_.
    if (target_) {
      xmlChar* out = nullptr;
      int len = 0;
      xmlDocDumpMemoryEnc(doc_, &out, &len, "UTF-8");
      if (out) {
        ok = MemAdd(target_, out, static_cast<uint32_t>(len));
        xmlFree(out);
      }
    } else {
      ok = xmlSaveFormatFileEnc(path_.c_str(), doc_, "UTF-8", 1) >= 0;
    }
  }
  CheckMemory();
  if (!ok) return 0;
  // Reset only after success: a failed save leaves the change pending for the next Save or the
  // destructor.
  changeTick_ = 0;
  return 1;
}

namespace {

// Where SaveTo writes, and the first write error.
struct FdSink {
  int fd;
  int err = 0;
};

// Loops because write may take only part of the bytes. An interrupted call is repeated; a result
// of 0 counts as EIO, since retrying it might never end. The first error is kept in the sink, as
// errno may be overwritten before SaveTo returns.
int FdWrite(void* context, const char* bytes, int len) {
  FdSink* sink = static_cast<FdSink*>(context);
  for (int done = 0; done < len;) {
    const ssize_t n = write(sink->fd, bytes + done, static_cast<size_t>(len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sink->err = n < 0 ? errno : EIO;
      return -1;
    }
    done += static_cast<int>(n);
  }
  return len;
}

// Called when the save context closes; the descriptor stays open because it belongs to SaveTo's
// caller.
int FdKeep(void*) { return 0; }

}  // namespace

// Leaves the change mark alone: writing to a descriptor does not count as saving to the target.
bool zelxml::SaveTo(int fd) {
  FdSink sink{fd};
  bool ok = false;
  {
    ErrorScope scope(this);
    if (xmlSaveCtxtPtr save = xmlSaveToIO(FdWrite, FdKeep, &sink, "UTF-8", XML_SAVE_FORMAT)) {
      ok = xmlSaveDoc(save, doc_) >= 0;
      // Closing flushes what is still buffered, so a write error may first show here. It stands
      // left of && so that it runs, and frees the context, even when xmlSaveDoc failed.
      ok = xmlSaveClose(save) >= 0 && ok;
    }
  }
  CheckMemory();
  if (sink.err) {
    errno = sink.err;
    return false;
  }
  if (!ok) {
    errno = EIO;
    return false;
  }
  return true;
}

int zelxml::Save(uint32_t ms) {
  if (!changeTick_) return 1;
  int32_t diff = static_cast<int32_t>(ts::TicksSince(changeTick_));
  // A negative difference counts by its size, so -1 is an age of 1 and not 4294967295. Negating in
  // 64 bits keeps the smallest int32_t from overflowing.
  uint32_t age = static_cast<uint32_t>(diff < 0 ? -static_cast<int64_t>(diff) : diff);
  if (age <= ms) return 1;
  return Save();
}

int zelxml::SaveReplacing() {
  if (!target_) return Save();
  int ok = 0;
  {
    ErrorScope scope(this);
    xmlChar* out = nullptr;
    int len = 0;
    xmlDocDumpMemoryEnc(doc_, &out, &len, "UTF-8");
    if (out) {
      // The old text goes only once the new one is there.
      MemReset(target_);
      ok = MemAdd(target_, out, static_cast<uint32_t>(len));
      xmlFree(out);
    }
  }
  CheckMemory();
  if (!ok) return 0;
  changeTick_ = 0;
  return 1;
}

int zelxml::Save2File(const char* path) {
  if (path && MemIs(path)) return Save2File(const_cast<mem*>(reinterpret_cast<const mem*>(path)));
  if (!SetTarget(path ? path : "")) return 0;
  return Save();
}

int zelxml::Save2File(mem* buffer) {
  // A null buffer leaves the document without any target, and Save then returns 0.
  hasFile_ = named_ = fileLayout_ = false;
  target_ = buffer;
  return Save();
}

int zelxml::SetCP(const char* name) {
  std::snprintf(cp_, sizeof cp_, "%s", name ? name : "");
  return 1;
}

xmlChar* zelxml::GetContent(xmlNodePtr node) { return node ? xmlNodeGetContent(node) : nullptr; }

xmlNodePtr zelxml::FindChild(xmlNodePtr node, const char* name, int flags) {
  if (!node || !name) return nullptr;
  for (xmlNodePtr c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    bool same = (flags & kXmlIgnoreCase) ? strcasecmp(C(c->name), name) == 0
                                         : std::strcmp(C(c->name), name) == 0;
    if (same) return c;
    // A match inside an earlier sibling wins over a later direct child: in <a><b><x/></b><x/></a>
    // the search for x from a gives the one in b.
    if (flags & kXmlDeep) {
      if (xmlNodePtr d = FindChild(c, name, flags)) return d;
    }
  }
  return nullptr;
}

const char* zelxml::GetPropA(xmlNodePtr node, const char* name) {
  if (!node || !name || node->type != XML_ELEMENT_NODE) return nullptr;
  xmlAttrPtr a = xmlHasProp(node, X(name));
  if (!a) return nullptr;
  // Only a value held as one text node can be returned without a copy. An empty value, or one made
  // of several nodes, gives "". The pointer belongs to the tree and dies when the attribute is set
  // again or removed.
  if (a->children && a->children->type == XML_TEXT_NODE && !a->children->next &&
      a->children->content)
    return C(a->children->content);
  return "";
}

const char* zelxml::GetPropUp(xmlNodePtr node, const char* name) {
  // The walk ends at the document node above the root, which is not an element. An empty attribute
  // counts as found and hides the one further up.
  for (xmlNodePtr n = node; n && n->type == XML_ELEMENT_NODE; n = n->parent)
    if (const char* v = GetPropA(n, name)) return v;
  return nullptr;
}

int zelxml::GetPropA(xmlNodePtr node, const char* name, double* v) {
  const char* s = GetPropA(node, name);
  if (!s || !*s) return 0;
  // The C locale makes "1.5" read as 1.5 even where the process uses a decimal comma. Text that
  // starts with no number stores 0 and still returns 1.
  if (v) *v = strtod_l(s, nullptr, ScopedCLocale::CLocale());
  return 1;
}

xmlNodePtr zelxml::FindChildByKey(xmlNodePtr node, const char* name, const char* keyattr,
                                  const char* value) {
  if (!node || !name || !keyattr) return nullptr;
  // Converted into a local string rather than through ToUTF8, so a result the caller still holds
  // in conv_ stays valid.
  std::string want = Cp1251ToUtf8(value ? value : "");
  for (xmlNodePtr c = node->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || strcasecmp(C(c->name), name) != 0) continue;
    const char* v = GetPropA(c, keyattr);
    if (v && want == v) return c;
  }
  return nullptr;
}

xmlNodePtr zelxml::FindChildByKey(xmlNodePtr node, const char* name, const char* keyattr,
                                  int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return FindChildByKey(node, name, keyattr, buf);
}

// Returns an existing child unless told otherwise; kXmlAlwaysNew skips the search and so overrides
// kXmlRenew. With kXmlRenew and kXmlDeep the node found may lie deeper, but its replacement
// becomes a direct child of parent. Pointers into a renewed node are invalid afterwards.
xmlNodePtr zelxml::NodeCreate(xmlNodePtr parent, const char* name, int flags) {
  if (!parent) parent = root_;
  if (!(flags & kXmlAlwaysNew)) {
    if (xmlNodePtr found = FindChild(parent, name, flags & (kXmlIgnoreCase | kXmlDeep))) {
      if (!(flags & kXmlRenew)) return found;
      xmlUnlinkNode(found);
      xmlFreeNode(found);
    }
  }
  xmlNodePtr n;
  {
    ErrorScope scope(this);
    n = xmlNewChild(parent, nullptr, X(name ? name : ""), nullptr);
  }
  CheckMemory();
  if (!n) throw TsError(error_[0] ? error_ : "NodeCreate(): node cannot be made");
  Touch();
  return n;
}

xmlNodePtr zelxml::CreateChildByKey(xmlNodePtr parent, const char* name, const char* keyattr,
                                    const char* value) {
  if (!parent) parent = root_;
  if (xmlNodePtr n = FindChildByKey(parent, name, keyattr, value)) return n;
  // kXmlAlwaysNew is needed: a search by name alone would return a sibling with another key and
  // overwrite that key.
  xmlNodePtr n = NodeCreate(parent, name, kXmlAlwaysNew);
  SetPropA(n, keyattr, value);
  return n;
}

xmlNodePtr zelxml::CreateChildByKey(xmlNodePtr parent, const char* name, const char* keyattr,
                                    int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  return CreateChildByKey(parent, name, keyattr, buf);
}

void zelxml::SetPropA(xmlNodePtr node, const char* name, const char* text) {
  if (!node || !name) return;
  xmlSetProp(node, X(name), X(ToUTF8(text ? text : "(null)")));
  Touch();
}

void zelxml::SetPropA(xmlNodePtr node, const char* name, int value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", value);
  SetPropA(node, name, buf);
}

void zelxml::SetPropA(xmlNodePtr node, const char* name, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u", value);
  SetPropA(node, name, buf);
}

void zelxml::SetPropA(xmlNodePtr node, const char* name, double value) {
  // The largest double has 309 digits before the point; with sign, point and six decimals that is
  // 317 characters.
  char buf[330];
  SetPropA(node, name, _PrintF(buf, value));
}

void zelxml::SetTimeProp(xmlNodePtr node, const char* name, int64_t t, int) {
  if (!node || !name) return;
  char buf[72];
  // The attribute's name chooses the format: one starting with 'h' or 'o' gets the low 32 bits in
  // hexadecimal, so 255 gives "ff".
  if (name[0] == 'h' || name[0] == 'o') {
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(t));
  } else if (_FormatTimeGMT(buf, "%Y%m%dT%H%M%S", t) > 0 && t >= 1) {
    // Zeros go in pairs from the end, so hours, minutes and seconds stay whole. 131400 is
    // 19700102T123000 and becomes "19700102T1230"; 86400 is 19700102T000000, loses all three pairs
    // and then the T. The T stops the loop, so the date is never shortened.
    size_t n = std::strlen(buf);
    while (n >= 2 && buf[n - 1] == '0' && buf[n - 2] == '0') n -= 2;
    if (n && buf[n - 1] == 'T') --n;
    buf[n] = 0;
  }
  SetPropA(node, name, buf);
}

// The text goes in by xmlNodeAddContent because xmlNodeSetContent expects escaped input and reads
// entity references; "a&b" is thus kept literally and escaped on saving.
void zelxml::SetContent(xmlNodePtr node, const char* text) {
  if (!node) return;
  xmlNodeSetContent(node, nullptr);  // drops the children
  xmlNodeAddContent(node, X(ToUTF8(text ? text : "")));
  Touch();
}

void zelxml::AddContent(xmlNodePtr node, const char* text) {
  if (!node) return;
  xmlNodeAddContent(node, X(ToUTF8(text ? text : "")));
  Touch();
}

void zelxml::SetCDATA(xmlNodePtr parent, const char* data, int len) {
  if (!parent) return;
  // The data is not converted as in the other setters, so it must already be UTF-8.
  xmlNodePtr c = xmlNewCDataBlock(doc_, X(data ? data : ""), data ? len : 0);
  if (c) xmlAddChild(parent, c);
  Touch();
}

void zelxml::AddMarkup(xmlNodePtr parent, const std::string& text) {
  if (!parent || text.empty()) return;
  // The parser takes an int length; the margin of 16 covers the seven characters of the <x>
  // wrapper.
  if (text.size() > INT_MAX - 16) throw TsError("XML: elements of more than 2 GB cannot be added");
  bool ok = true;
  {
    ErrorScope scope(this);
    xmlNodePtr last = parent->last;
    // libxml2 recognises unescaped text by the address of this name, not its spelling, so
    // comparing and assigning the pointer is right. Such text is not parsed here, so the caller
    // must supply well-formed elements.
    if (!last || (last->type == XML_TEXT_NODE && last->name == xmlStringTextNoenc)) {
      // A text node written unescaped, linked behind the one before
      // (adding would merge the two).
      xmlNodePtr n = xmlNewTextLen(X(text.data()), static_cast<int>(text.size()));
      ok = n != nullptr;
      if (n) {
        n->name = xmlStringTextNoenc;
        n->doc = doc_;
        n->parent = parent;
        n->prev = last;
        if (last) last->next = n;
        else parent->children = n;
        parent->last = n;
      }
    } else {
      std::string wrapped;
      wrapped.reserve(text.size() + 7);
      // The wrapper gives the parser the single root it demands, so that text may hold several
      // elements side by side.
      wrapped.append("<x>").append(text).append("</x>");
      xmlDocPtr part = xmlReadMemory(wrapped.data(), static_cast<int>(wrapped.size()), nullptr, "UTF-8", kParseOptions);
      ok = part != nullptr;
      for (xmlNodePtr c = part ? xmlDocGetRootElement(part)->children : nullptr; ok && c; c = c->next) {
        // Copied into doc_ because the parsed nodes belong to part, which is freed below.
        xmlNodePtr copy = xmlDocCopyNode(c, doc_, 1);
        ok = copy && xmlAddChild(parent, copy);
      }
      if (part) xmlFreeDoc(part);
    }
  }
  CheckMemory();
  if (!ok) throw TsError(error_[0] ? error_ : "XML: elements cannot be added");
  Touch();
}

xmlNodePtr zelxml::AddMessage(xmlNodePtr node, const char* name, const char* fmt, ...) {
  if (!node) return nullptr;
  char text[2000];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // Always a new node, so repeated messages of one name line up as siblings. NodeCreate also
  // records the change.
  xmlNodePtr n = NodeCreate(node, name, kXmlAlwaysNew);
  std::string clean = Clean(text, '_');
  char line[2100];
  {
    ScopedCLocale c;
    // Prefixes the tick count in seconds, 12345 giving "12.3"; the C locale keeps the decimal
    // point.
    std::snprintf(line, sizeof line, "%.1f  %s", ts::TickCount() / 1000.0, clean.c_str());
  }
  xmlNodeAddContent(n, X(ToUTF8(line)));
  return n;
}

void zelxml::NodeDelete(xmlNodePtr node) {
  // root_ is the default parent for new nodes and must stay valid, so it can be neither deleted
  // nor moved.
  if (!node || node == root_) return;
  xmlUnlinkNode(node);
  xmlFreeNode(node);
}

void zelxml::NodeMove(xmlNodePtr newparent, xmlNodePtr node) {
  if (!newparent || !node || node == root_) return;
  // Starts at newparent itself, so moving a node into itself is refused as well; either move would
  // make a cycle.
  for (xmlNodePtr p = newparent; p; p = p->parent)
    if (p == node) return;  // not below itself
  xmlUnlinkNode(node);
  xmlAddChild(newparent, node);
}

void zelxml::DelProp(xmlNodePtr node, const char* name) {
  if (node && name) xmlUnsetProp(node, X(name));
}

const char* zelxml::ToUTF8(const char* text) {
  // Clean copies the text before conv_ is assigned, so text may itself be an earlier result of
  // this object.
  conv_ = Cp1251ToUtf8(Clean(text ? text : "", '.'));
  return conv_.c_str();
}

const char* zelxml::FromUTF8(const char* text) {
  if (!text) return nullptr;
  conv_ = Utf8ToCp1251(text);
  return conv_.c_str();
}

int _FormatTimeGMT(char* buf, const char* fmt, int64_t t) {
  if (t < 1) {
    std::strcpy(buf, "(none)");
    return 6;
  }
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  if (!gmtime_r(&tt, &tmv)) {
    std::strcpy(buf, "(none)");
    return 6;
  }
  // buf needs at least 64 bytes. strftime returns 0 when the result does not fit, and the caller
  // then gets an empty string.
  size_t n = std::strftime(buf, 64, fmt, &tmv);
  buf[n] = 0;
  return static_cast<int>(n);
}

char* _PrintF(char* buf, double value) {
  // A value that is a whole number of millionths (whole values, halves,
  // quarters ...) is that number with the point put in.
  if (std::fabs(value) < 1e9) {
    const double millionths = std::nearbyint(value * 1e6);
    // The product may have been rounded, so fma tests it exactly. 0.5 gives 500000 with nothing
    // left over; 0.1 also rounds to 100000 but leaves a tiny remainder and takes the general path.
    // Below 1e9 the millionths stay under 2^53, so they are exact.
    if (std::fma(value, 1e6, -millionths) == 0) {
      const uint64_t m = static_cast<uint64_t>(std::fabs(millionths));
      char* p = buf;
      // signbit also catches negative zero, which prints as "-0" just as trimming "%f" output
      // would.
      if (std::signbit(value)) *p++ = '-';
      p = std::to_chars(p, buf + 32, m / 1000000).ptr;
      if (uint64_t f = m % 1000000) {
        *p++ = '.';
        // Fills six places from the right so that leading zeros survive: 0.015625 has f = 15625
        // and gives "015625". Since f is not 0, the trimming below stops at a digit before it
        // reaches the point.
        for (int i = 5; i >= 0; --i, f /= 10) p[i] = static_cast<char>('0' + f % 10);
        p += 6;
        while (p[-1] == '0') --p;
      }
      *p = 0;
      return buf;
    }
  }
  // "%f" in the C locale, without printf's cost per value.
  const std::to_chars_result r = std::to_chars(buf, buf + 329, value, std::chars_format::fixed, 6);
  size_t n = static_cast<size_t>(r.ptr - buf);
  buf[n] = 0;
  // Infinity and NaN come out without a point and are left as they are.
  if (std::memchr(buf, '.', n)) {
    while (n && buf[n - 1] == '0') buf[--n] = 0;
    if (n && buf[n - 1] == '.') buf[--n] = 0;
  }
  return buf;
}
