// ACTION 14: merge of answer files into one document.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/Portable.h"
#include "xml/TesmoraXML.h"
#include "xml/XmlAnswer.h"
#include "xml/XmlReads.h"
#include "TsError.h"
#include "base/ZelXML.h"

namespace {

bool Named(xmlNodePtr n, const char* name) { return std::strcmp(zelxml::Name(n), name) == 0; }

// Files of the mask's folder whose names match the mask's last part, sorted.
std::vector<std::string> MatchingFiles(const std::string& mask) {
  const size_t slash = mask.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : mask.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? mask : mask.substr(slash + 1);
  std::vector<std::string> out;
  DIR* d = opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (fnmatch(pattern.c_str(), e->d_name, FNM_PERIOD) != 0) continue;
    const std::string path = folder + e->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Copies every attribute of src onto dst.
void CopyAttributes(zelxml* out, xmlNodePtr dst, xmlNodePtr src) {
  for (xmlAttrPtr a = src->properties; a; a = a->next) {
    const char* name = reinterpret_cast<const char*>(a->name);
    const char* value = zelxml::GetPropA(src, name);
    const std::string text = out->FromUTF8(value ? value : "");
    out->SetPropA(dst, name, text.c_str());
  }
}

// The destination child of `name` whose `key` attribute equals src's (UTF-8).
xmlNodePtr ByKey(zelxml* out, xmlNodePtr dst, const char* name, const char* key, const char* valueUtf8) {
  const std::string value = out->FromUTF8(valueUtf8);
  return out->CreateChildByKey(dst, name, key, value.c_str());
}

// The answer's time attribute form: trailing "00" pairs and a bare 'T' cut.
std::string PointTime(uint32_t t) {
  char stamp[32];
  PrintT(stamp, t, 0);
  const size_t n = std::strlen(stamp);
  if (n && stamp[n - 1] == 'T') stamp[n - 1] = 0;
  return stamp;
}

// The destination `p` of time t, made when missing. Every `p` of the output
// carries the one form of its time (see OnePointForm), so the text finds it.
xmlNodePtr PointAt(zelxml* out, xmlNodePtr dstPar, uint32_t t) {
  return out->CreateChildByKey(dstPar, "p", "t", PointTime(t).c_str());
}

void MergeLine(zelxml* out, xmlNodePtr dstPar, uint32_t base, uint32_t period, xmlNodePtr v);

// Writes the time of every `p` below `node` in the one form, so that an
// output written by other programs merges by time as well; a value line of
// the output becomes `p` elements at the times it gives now, before a merged
// par's `t`, `h` or `period` could change what it means.
void OnePointForm(zelxml* out, xmlNodePtr node) {
  for (xmlNodePtr c = zelxml::Children(node); c;) {
    xmlNodePtr next = zelxml::Next(c);
    if (c->type == XML_ELEMENT_NODE && XmlIs(c, "v") && XmlIs(node, "par")) {
      MergeLine(out, node, XmlParBase(node), static_cast<uint32_t>(XmlParPeriod(node)), c);
      out->NodeDelete(c);
      c = next;
      continue;
    }
    if (c->type != XML_ELEMENT_NODE) {
      c = next;
      continue;
    }
    uint32_t t = 0;
    const char* text = XmlIs(c, "p") ? zelxml::GetPropA(c, "t") : nullptr;
    if (text && XmlTimeExact(text, &t)) {
      const std::string stamp = PointTime(t);
      if (stamp != text) out->SetPropA(c, "t", stamp.c_str());
    }
    OnePointForm(out, c);
    c = next;
  }
}

// The `v` line of a source par as `p` elements of the destination par, each
// value as the line holds it (an exponent or more digits are kept).
// Bare values count from the source par's `t` or `h`, as the import reads
// them.
void MergeLine(zelxml* out, xmlNodePtr dstPar, uint32_t base, uint32_t period, xmlNodePtr v) {
  xmlChar* content = zelxml::GetContent(v);
  std::string line = content ? out->FromUTF8(reinterpret_cast<const char*>(content)) : "";
  if (content) xmlFree(content);
  ReadValueLine(line.c_str(), base, period, [&](uint32_t t, const char* value, size_t len) {
    const std::string text(value, len);
    out->SetPropA(PointAt(out, dstPar, t), "v", text.c_str());
  });
}

// The text of an element (a `signal` line), in CP1251.
std::string Content(zelxml* doc, xmlNodePtr n) {
  xmlChar* content = zelxml::GetContent(n);
  std::string text = content ? doc->FromUTF8(reinterpret_cast<const char*>(content)) : "";
  if (content) xmlFree(content);
  return text;
}

// The destination `signal` of the same line, made when missing: each line
// is one element of its own.
xmlNodePtr SignalLike(zelxml* out, xmlNodePtr dst, const std::string& line) {
  for (xmlNodePtr c = zelxml::Children(dst); c; c = zelxml::Next(c))
    if (XmlIs(c, "signal") && Content(out, c) == line) return c;
  xmlNodePtr made = out->NodeCreate(dst, "signal", kXmlAlwaysNew);
  xmlNodeAddContent(made, reinterpret_cast<const xmlChar*>(out->ToUTF8(line.c_str())));
  return made;
}

// "par memind=2 of device 'S1'", where a refused part stands.
std::string PartName(xmlNodePtr n) {
  std::string text;
  for (; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
    const char* key = Named(n, "device") ? "serialnumb" : Named(n, "par") ? "memind" : Named(n, "p") ? "t" : nullptr;
    if (!key) continue;
    const char* value = zelxml::GetPropA(n, key);
    if (!text.empty()) text += " of ";
    text += std::string(zelxml::Name(n)) + " " + key + "='" + (value ? value : "") + "'";
  }
  return text;
}

}  // namespace

int _XmlMerge(zelxml* out, xmlNodePtr dst, xmlNodePtr src, XmlCallback cb, void* context) {
  for (xmlNodePtr s = zelxml::Children(src); s; s = zelxml::Next(s)) {
    if (s->type != XML_ELEMENT_NODE || Named(s, "log")) continue;
    xmlNodePtr d = nullptr;
    if (Named(s, "device") || Named(s, "par") || Named(s, "p")) {
      const char* key = Named(s, "device") ? "serialnumb" : Named(s, "par") ? "memind" : "t";
      const char* value = zelxml::GetPropA(s, key);
      // A part without its key could be merged nowhere: the whole merge is
      // refused (nothing saved, nothing deleted), never a part passed over.
      if (!value || !*value) {
        const std::string where = PartName(dst);
        TsThrow("в тэге '%s' отсутствует ключевое свойство '%s'%s%s", zelxml::Name(s), key, where.empty() ? "" : " in ",
                where.c_str());
      }
      if (Named(s, "p")) {
        // Times are compared as times: "20261211T" and "20261211" are one.
        uint32_t t = 0;
        if (!XmlTimeExact(value, &t)) TsThrow("%s: '%s' is no time", PartName(s).c_str(), value);
        d = PointAt(out, dst, t);
        CopyAttributes(out, d, s);
        out->SetPropA(d, "t", PointTime(t).c_str());
        _XmlMerge(out, d, s, cb, context);
        continue;
      }
      d = ByKey(out, dst, zelxml::Name(s), key, value);
    } else if (Named(s, "v")) {
      // A value line belongs to a par: its values become p elements there,
      // at the times its period gives. A line that does not read refuses the
      // whole merge (nothing is saved or deleted), not just this line.
      try {
        const auto period = static_cast<uint32_t>(XmlParPeriod(dst));
        MergeLine(out, dst, XmlParBase(src), period, s);
      } catch (const TsError& e) {
        TsThrow("%s: %s", PartName(dst).c_str(), e.what());
      }
      continue;
    } else if (Named(s, "signal")) {
      d = SignalLike(out, dst, Content(out, s));
      CopyAttributes(out, d, s);
      continue;
    } else {
      d = out->NodeCreate(dst, zelxml::Name(s));
    }
    CopyAttributes(out, d, s);
    _XmlMerge(out, d, s, cb, context);
  }
  return 1;
}

int XmlMerge(const char* inMask, const char* outPath, XmlCallback cb, KeyPar* keys, void* context) {
  const bool remove = XmlNumberAttr(nullptr, keys, "FDELETE", 0, 0, INT64_MAX) != 0;
  const std::string mask = inMask ? inMask : "";
  std::vector<std::string> files = MatchingFiles(mask);
  // A mask without wildcards names one file, which must be there.
  if (files.empty() && !mask.empty() && mask.find_first_of("*?[") == std::string::npos) files.push_back(mask);
  // Nothing to merge: said, and the output is left as it was.
  if (files.empty()) {
    XmlJobFailure(cb, context, ("XmlMerge(): no file matches '" + mask + "': nothing merged").c_str());
    return 0;
  }
  // FDELETE deletes only regular files of their own: a link, FIFO or device
  // among them refuses the merge before anything is read.
  if (remove) {
    for (const std::string& path : files) {
      struct stat st;
      // (one that is missing or a folder fails as it is read)
      if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        TsThrow("FDELETE: INPUT '%.900s' is no regular file of its own (a stream, device or link): the job is "
                "refused, nothing was done",
                path.c_str());
    }
  }
  // The answer so far is merged into (read through links); a stream starts
  // a new one. It is written only once the merge is whole.
  XmlAnswer answer(outPath ? outPath : "");
  std::unique_ptr<zelxml> doc = answer.Stream() ? std::make_unique<zelxml>() : std::make_unique<zelxml>(outPath);
  zelxml& out = *doc;
  out.SetName(answer.Stream() ? nullptr : outPath);
  const char* const refused = ": the merge is refused, nothing was saved or deleted";
  // What stands at OUTPUT is merged into, so it is an answer too: a
  // configuration save or a request there is never taken apart.
  try {
    XmlCheckAnswer(out, "XmlMerge(): OUTPUT '" + std::string(outPath ? outPath : "") + "' is no answer: the merge", refused);
    try {
      OnePointForm(&out, out.Root());
    } catch (const TsError& e) {
      TsThrow("XmlMerge(): OUTPUT '%.900s': %.900s%s", outPath ? outPath : "", e.what(), refused);
    }
  } catch (...) {
    out.ClearChanged();
    throw;
  }
  xmlNodePtr log = out.NodeCreate(out.Root(), "log");
  std::vector<std::string> merged;
  std::vector<XmlInputRead> reads;
  for (const std::string& path : files) {
    out.AddMessage(log, "msg", "обработка %s...", path.c_str());
    {
      std::unique_ptr<zelxml> in;
      try {
        // A file that cannot be read, or is empty, is never merged (nor
        // deleted with FDELETE) as if it held nothing.
        XmlInputRead read;
        in = XmlOpenInputFile(path.c_str(), false, &read);
        if (remove && !XmlInputIsFileRead(path.c_str(), read))
          TsThrow("FDELETE: INPUT '%.900s' changed while it was read: the job is refused, nothing was done",
                  path.c_str());
        reads.push_back(read);
        // Each file is an answer, checked whole before it is merged; a part
        // of it that cannot be taken refuses the merge, naming the file.
        XmlCheckAnswer(*in, "XmlMerge(): INPUT '" + path + "' is no answer: the merge", refused);
        try {
          _XmlMerge(&out, out.Root(), in->Root(), cb, context);
        } catch (const TsError& e) {
          TsThrow("XmlMerge(): INPUT '%.900s': %.900s%s", path.c_str(), e.what(), refused);
        }
      } catch (...) {
        // A refused merge leaves the output as it was.
        if (in) in->ClearChanged();
        out.ClearChanged();
        throw;
      }
      in->ClearChanged();
    }
    merged.push_back(path);
  }
  answer.Write(out);
  answer.Commit();
  // Inputs go only once what they held is saved in the output.
  if (remove) {
    for (size_t i = 0; i < merged.size(); ++i) XmlDeleteInput(merged[i].c_str(), cb, context, &reads[i]);
  }
  return 1;
}
