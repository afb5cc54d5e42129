// The dispatcher of XML jobs.
#include "xml/TesmoraXML.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cache/CashQue.h"
#include "Clock.h"
#include "Cp1251.h"
#include "base/Registry.h"
#include "base/Settings.h"
#include "SharedSection.h"
#include "base/StrKey.h"
#include "base/TIMES.h"
#include "base/Tesmora.h"
#include "TsError.h"
#include "xml/Archiving.h"
#include "xml/XmlAnswer.h"
#include "xml/XmlDataExport2.h"
#include "xml/XmlDevQuery.h"
#include "xml/XmlKeys.h"
#include "xml/XmlReads.h"
#include "base/ZelXML.h"
#include "base/mem.h"
#include "db/tesmoradb.h"

namespace {

// The handlers built into the kernel; other modules add theirs.
XmlHandlers BuiltIn() {
  XmlHandlers h;
  h.cnfSave = XmlCnfSave;
  h.doc[2] = XmlCnfNew;
  h.doc[3] = XmlDataImport;
  h.doc[4] = XmlDBDump;
  h.doc[5] = XmlDevQuery;
  h.doc[6] = XmlDataRefresh;
  h.doc[7] = XmlDataDelete;
  h.doc[10] = XmlDataExport2;
  h.doc[13] = XmlDBUpdate;
  h.doc[17] = XmlCleanDB;
  h.makGen = XmlMakGen;
  h.rusGen = XmlRusGen;
  h.uppdGen = XmlUppdGen;
  h.archivingXml = ArchivingXML;
  h.archiving = Archiving;
  h.sweepSessions = roadlist::CheckActivity;
  return h;
}

XmlHandlers gHandlers = BuiltIn();
std::atomic<HostXmlJobFn> gHostJob{nullptr};

// Where "nul" goes for handlers that write to a path.
const char kNullDevice[] = "/dev/null";
const char kNoInput[] = "Отсутствует INPUT-файл";

bool IsMem(const char* p) { return p && MemIs(p); }
bool IsLiteral(const char* p) { return p && !IsMem(p) && p[0] == '<' && p[1] == '?'; }
bool IsPath(const char* p) { return p && *p && !IsMem(p) && !IsLiteral(p); }

__attribute__((format(printf, 3, 4))) void Tell(XmlCallback cb, void* context, const char* fmt, ...) {
  if (!cb) return;
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  cb(text, context);
}

// Whether the text the callback gets now is the job's failure: 1, or 2 for
// one that also stands in the answer as an `err` (a host that shows the
// answer's log has it there).
thread_local int gFailureText = 0;
// The failure texts the running job has given its callback.
thread_local std::vector<std::string> gFailures;

void SayFailure(XmlCallback cb, void* context, const char* text, int kind) {
  gFailures.emplace_back(text);
  if (!cb) return;
  struct Mark {
    explicit Mark(int k) { gFailureText = k; }
    ~Mark() { gFailureText = 0; }
  } mark(kind);
  cb(text, context);
}

__attribute__((format(printf, 3, 4))) void Failure(XmlCallback cb, void* context, const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  SayFailure(cb, context, text, 1);
}

struct Job;
void TellAnswerErrors(const Job& job, int result);

[[noreturn]] void NotAvailable(int action) { TsThrow("TesmoraXML: ACTION=%d not available", action); }

// The name with strftime fields of the local time t filled in.
std::string Expand(const char* pattern, uint32_t t) {
  const time_t tt = t;
  struct tm tmv;
  localtime_r(&tt, &tmv);
  std::vector<char> buf(std::strlen(pattern) * 4 + 256);
  const size_t n = std::strftime(buf.data(), buf.size(), pattern, &tmv);
  if (n == 0 && *pattern) TsThrow("TesmoraXML: output name '%.200s' cannot be expanded", pattern);
  return std::string(buf.data(), n);
}

using KeyList = XmlKeyList;

// A command key that holds a whole decimal number from 0 to `max`.
bool WholeNumber(const char* text, int64_t max, int64_t* out) {
  return XmlWholeNumber(text, 0, max, XmlNumForm::Dec, out);
}

bool ShutdownSet() { return std::atomic_ref<uint32_t>(TsShared().bShutdown).load() != 0; }

// A job for another kernel: the remaining keys with " SERVER=local", written
// by the one writer so that the other kernel reads every value back as it
// stands here; a key that cannot be written so refuses the job.
int Forward(int action, const char* input, const char* output, XmlCallback cb, KeyList& keys, const char* server,
            const char* baseText, void* context) {
  std::string line;
  const KeyPar* bad = nullptr;
  if (!KeyCombine(keys.pairs, &line, &bad))
    TsThrow("TesmoraXML: key '%.64s' can't be written for '%.64s' so that it reads back the same: the job is "
            "refused, nothing was done", keys.Typed(bad->key).c_str(), server);
  // BASETM, taken out for this kernel, goes on to the one that runs the job.
  if (baseText && !KeyAppend(&line, "BASETM", baseText))
    TsThrow("TesmoraXML: BASETM can't be written for '%.64s': the job is refused, nothing was done", server);
  line += " SERVER=local";
  if (line.size() > static_cast<size_t>(kXmlForwardMax))
    TsThrow("TesmoraXML: command keys too long to forward to '%s'", server);
  HostXmlJobFn job = gHostJob.load();
  if (!job) throw TsError("HostXmlJob(): not available");
  return job(action, input, output, cb, line.c_str(), server, context);
}

// The answer document of a job: on a buffer, on no target, or new and
// named after the file it goes to (what stands there is never read).
std::unique_ptr<zelxml> AnswerDoc(const char* output, const XmlAnswer* answer) {
  std::unique_ptr<zelxml> out;
  if (output && IsMem(output)) out = std::make_unique<zelxml>(const_cast<mem*>(reinterpret_cast<const mem*>(output)));
  else out = std::make_unique<zelxml>();
  if (answer) out->SetName(answer->Stream() ? nullptr : answer->Name().c_str());
  out->SetCP("CP1251");
  return out;
}

// The answer of a job that wrote to a path: in place, the failed job's
// with its errors; or, for a caller that keeps its OUTPUT on failure, only
// once the job succeeded, its text kept for the caller either way.
thread_local bool gKeepOnFailure = false;
thread_local std::string gAnswerText;
// The running job has begun its work (a refusal comes before it).
thread_local bool gJobRan = false;
// The last job changed what it was asked to, but its answer was lost.
thread_local bool gAnswerLost = false;
// What the running job has changed so far, as its handler said it.
thread_local std::vector<std::string> gChanges;
// The last job changed something, then failed.
thread_local bool gChangedThenFailed = false;
// FDELETE could not delete an input of the last job: 0, else the exit
// status a command-line caller ends with (3 when the job's change stays).
thread_local int gInputKept = 0;
// Jobs of this thread under way: a handler may run jobs of its own
// (archiving exports and imports), whose changes are the outer job's.
thread_local int gDepth = 0;

// "a; b; c" of what a job changed, the first few and how many more.
std::string ChangesText() {
  constexpr size_t kShown = 20;
  std::string text;
  for (size_t i = 0; i < gChanges.size() && i < kShown; ++i) text += (i ? "; " : "") + gChanges[i];
  if (gChanges.size() > kShown) text += "; and " + std::to_string(gChanges.size() - kShown) + " more";
  return text;
}

// The actions that change stored data or configuration.
bool Changes(int action) {
  return action == 2 || action == 3 || action == 5 || action == 6 || action == 7 || action == 13 || action == 17;
}

// A job that ran writes its answer whatever its result; with the caller's
// wish, only one refused before it did anything leaves the output.
void Deliver(std::unique_ptr<zelxml>& out, std::unique_ptr<XmlAnswer>& answer, bool ok) {
  ok = ok || gJobRan;
  if (gKeepOnFailure) {
    xmlChar* text = nullptr;
    int len = 0;
    xmlDocDumpFormatMemoryEnc(out->Doc(), &text, &len, "UTF-8", 1);
    if (text) gAnswerText.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(len));
    xmlFree(text);
  }
  if (ok || !gKeepOnFailure) {
    answer->Write(*out);
    answer->Commit();
  }
  out->ClearChanged();
  out.reset();
  answer.reset();
}

// Export of a session in volumes: name, name_001, name_002 ...
int Volumes(zelxml* in, std::unique_ptr<zelxml>& out, std::unique_ptr<XmlAnswer>& answer, const char* output,
            uint32_t now, XmlCallback cb, KeyPar* keys, void* context) {
  XmlDocHandler handler = gHandlers.doc[10];
  if (!handler) NotAvailable(10);
  if (!output || IsMem(output)) {
    out = AnswerDoc(output, nullptr);
    return handler(in, out.get(), cb, keys, context);
  }
  const std::string name = Expand(output, now);
  const size_t slash = name.rfind('/');
  const size_t dot = name.rfind('.');
  const size_t split = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? dot : name.size();
  const std::string stem = name.substr(0, split), ext = name.substr(split);
  // A stream (a pipe, FIFO, device or descriptor) takes every volume, one
  // after another: no volume is named beside it.
  for (int i = 0;; ++i) {
    if (!answer) {
      std::string path = name;
      if (i > 0) {
        char num[16];
        std::snprintf(num, sizeof num, "_%03d", i);
        path = stem + num + ext;
      }
      answer = std::make_unique<XmlAnswer>(path);
    }
    out = AnswerDoc(output, answer.get());
    const int r = handler(in, out.get(), cb, keys, context);
    if (r != 1) return r;
    xmlNodePtr data = zelxml::FindChild(out->Root(), "data");
    const char* flast = zelxml::GetPropA(data, "flast");
    const char* sesid = zelxml::GetPropA(out->Root(), "sesid");
    if (!flast || std::strcmp(flast, "0") != 0 || !sesid) return r;
    in->SetPropA(in->Root(), "sesid", in->FromUTF8(sesid));
    if (answer->Stream()) {
      answer->Write(*out);
      out->ClearChanged();
      out.reset();
    } else {
      Deliver(out, answer, true);
    }
  }
}

int Archive(uint32_t base, XmlCallback cb, void* context) {
  if (!gHandlers.archivingXml || !gHandlers.archiving) NotAvailable(11);
  // A file left where it was for a reason the job could not mend (it holds
  // another meter's values) makes the result -1; the reason went to the
  // callback. Everything else still runs.
  int result = gHandlers.archivingXml(base, cb, context) < 0 ? -1 : 1;
  tesmora db;
  db.Open("Tesmora");
  CurCashQueInit();
  std::vector<uint32_t> oids;
  {
    CASH_LOCK(lock);
    CashForEach(kKindParam, [&](cashcnf* e) { oids.push_back(e->oid); });
  }
  for (uint32_t oid : oids)
    if (cashcnf* e = CurCashGet(kKindParam, oid, 0))
      if (gHandlers.archiving(&db, e, base, cb, context) < 0) result = -1;
  db.Close();
  return result;
}

struct Job {
  int action = 0;
  const char* input = nullptr;
  const char* output = nullptr;
  XmlCallback cb = nullptr;
  void* context = nullptr;
  const char* fdelete = nullptr;
  bool deleteInput = false;
  XmlInputRead read;  // the input file it would delete
  bool forwarded = false;
  std::unique_ptr<zelxml> in;
  std::unique_ptr<zelxml> out;
  std::unique_ptr<XmlAnswer> answer;  // where a path output goes
};

// A job that did not succeed and has told its callback no failure tells it
// why, where only its answer held it: each `err` of the answer.
void TellAnswerErrors(const Job& job, int result) {
  if (TesmoraXmlSucceeded(job.action, result) || !gFailures.empty()) return;
  std::vector<std::string> errors;
  if (job.out && job.out->Root()) {
    std::vector<xmlNodePtr> todo{job.out->Root()};
    while (!todo.empty()) {
      xmlNodePtr n = todo.back();
      todo.pop_back();
      for (xmlNodePtr c = zelxml::Children(n); c; c = zelxml::Next(c)) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (std::strcmp(zelxml::Name(c), "err") != 0) {
          todo.push_back(c);
          continue;
        }
        xmlChar* content = zelxml::GetContent(c);
        std::string text = content ? job.out->FromUTF8(reinterpret_cast<const char*>(content)) : "";
        if (content) xmlFree(content);
        // The tick AddMessage writes before the text.
        const size_t at = text.find("  ");
        if (at != std::string::npos && text.find_first_not_of("0123456789.") == at) text.erase(0, at + 2);
        errors.push_back(text);
      }
    }
  }
  for (const std::string& e : errors) SayFailure(job.cb, job.context, e.c_str(), 2);
}

// Whether an answer goes to a file that keeps it: a buffer, or a path that
// is (or will be) a regular file, not a stream or the null device.
bool OutputKeeps(const char* output) {
  if (!output) return false;
  if (IsMem(output)) return true;
  if (!*output) return false;
  struct stat st;
  if (stat(output, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// FDELETE deletes only a regular file the job read, and only where an
// answer file then holds what it was read for (a load's input goes into
// the database instead); anything else refuses the job before it runs.
void RefuseInputDeletion(const Job& job) {
  const char* const refused = ": the job is refused, nothing was done";
  // A report's INPUT is its settings document, which the job writes back
  // (templates, INN, message numbers): deleting it would start them afresh.
  if (job.action == 9 || job.action == 12 || job.action == 15)
    TsThrow("FDELETE=%s: ACTION=%d keeps its settings document INPUT (templates, INN, message counter)%s",
            job.fdelete, job.action, refused);
  if (job.action == 14) {
    if (!OutputKeeps(job.output))
      TsThrow("FDELETE=%s: ACTION=14 keeps the files it merges unless OUTPUT names a file to hold them%s", job.fdelete,
              refused);
    return;
  }
  const char* input = job.input;
  if (!IsPath(input)) TsThrow("FDELETE=%s: the INPUT is no file%s", job.fdelete, refused);
  if (!XmlInputIsFileRead(input, job.read))
    TsThrow("FDELETE=%s: INPUT '%.900s' is no regular file of its own (a stream, device or link)%s", job.fdelete,
            input, refused);
  const bool load = job.action == 2 || job.action == 3 || job.action == 13;
  if (!load && !OutputKeeps(job.output))
    TsThrow("FDELETE=%s: no OUTPUT file holds the answer INPUT '%.900s' was read for%s", job.fdelete, input, refused);
}

int Run(Job& job, KeyList& keys) {
  KeyPar* k = keys.pairs;
  // Numbers are taken whole: "7x" is no action and "1x" no FDELETE.
  int64_t number = 0;
  job.fdelete = GetPar(k, "FDELETE");
  if (job.fdelete && !WholeNumber(job.fdelete, INT64_MAX, &number))
    TsThrow("FDELETE='%.64s' is no number", job.fdelete);
  job.deleteInput = job.fdelete && number != 0;
  // The action first: a job the dispatcher does not run, or whose keys it
  // refuses, starts no server.
  if (const char* a = GetPar(k, "ACTION")) {
    if (!WholeNumber(a, INT_MAX, &number)) throw TsError("TesmoraXML: unknown/unsupported action");
    job.action = static_cast<int>(number);
  }
  if (!XmlActionKnown(job.action))
    throw TsError(job.action == 8 ? "TesmoraXML: ACTION=8 unsupported" : "TesmoraXML: unknown/unsupported action");
  XmlRefuseEmptyKeys(job.action, k, [&keys](const char* key) { return keys.Typed(key); });
  XmlRefuseTwiceKeys(job.action, keys);
  VerifyDB();
  GetParDel(k, "CONSOLE");  // no console to leave on this platform
  GetParDel(k, "ACTION");
  if (const char* s = GetParDel(k, "INPUT")) job.input = s;
  if (const char* s = GetParDel(k, "OUTPUT")) job.output = s;
  const char* server = GetParDel(k, "SERVER");
  const char* baseText = GetParDel(k, "BASETM");
  const int action = job.action;
  uint32_t base = static_cast<uint32_t>(ts::Now());
  if (action == 11 && baseText) {
    if (!WholeNumber(baseText, 0xFFFFFFFFul, &number)) TsThrow("BASETM='%.64s': no such time", baseText);
    base = static_cast<uint32_t>(number);
  }
  const char* output = job.output;

  const bool noInput = action == 1 || action == 4 || action == 11 || action == 14 || action == 16;
  if (!noInput) {
    if (!job.input || (!IsMem(job.input) && !*job.input)) throw TsError(kNoInput);
    // The reports start from an empty settings file: they fill it with
    // default templates.
    const bool settings = action == 9 || action == 15;
    job.in = IsPath(job.input) ? XmlOpenInputFile(job.input, settings, &job.read)
                               : std::make_unique<zelxml>(job.input, zelxml::kAnyRoot);
  }

  std::string serverName;
  if (server) serverName = server;
  else if (job.in)
    if (const char* to = zelxml::GetPropA(job.in->Root(), "serverto")) serverName = job.in->FromUTF8(to);
  // The keys and the request, before anything is done here or the job goes
  // to another kernel: a forwarded job is checked as a local one is.
  const std::string passed = XmlTakeUnreadKeys(action, k, [&keys](const char* key) { return keys.Typed(key); });
  if (!passed.empty()) Tell(job.cb, job.context, "%s", passed.c_str());
  if (job.in) XmlCheckRequest(action, *job.in);
  if (!serverName.empty() && Cp1251StrICmp(serverName.c_str(), SrvDef[0].name) != 0 &&
      Cp1251StrICmp(serverName.c_str(), "local") != 0) {
    job.forwarded = true;
    // The old answer stays until the remote kernel's answer replaces it.
    return Forward(action, job.input, output, job.cb, keys, serverName.c_str(), baseText, job.context);
  }
  if (job.deleteInput) RefuseInputDeletion(job);

  const uint32_t now = static_cast<uint32_t>(ts::Now());
  if ((action >= 0 && action <= 7) || action == 13 || action == 17) {
    if (IsPath(output))
      job.answer = std::make_unique<XmlAnswer>(Expand(output, now), false, XmlAnswerHoldsSecrets(action));
    job.out = AnswerDoc(output, job.answer.get());
  }

  zelxml* in = job.in.get();
  zelxml* out = job.out.get();
  XmlCallback cb = job.cb;
  void* ctx = job.context;
  switch (action) {
    case 0:
      return XmlDataExport(in, out, cb, k, ctx);
    case 1:
      if (!gHandlers.cnfSave) NotAvailable(1);
      return gHandlers.cnfSave(out, "TesmoraCNF", cb, k, ctx);
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 13:
    case 17:
      if (!gHandlers.doc[action]) NotAvailable(action);
      return gHandlers.doc[action](in, out, cb, k, ctx);
    case 8:
      throw TsError("TesmoraXML: ACTION=8 unsupported");
    case 9: {
      if (!gHandlers.makGen) NotAvailable(9);
      std::string path;
      if (!output) {
        path = kNullDevice;
      } else if (!IsMem(output)) {
        const char* date = GetPar(k, "DATE");
        path = Expand(output, date ? XmlRequestTime("DATE", date) : ReduceSecond(now, PERIOD_DAY, -1));
      }
      return gHandlers.makGen(in, IsMem(output) ? output : path.c_str(), cb, k, ctx);
    }
    case 10:
      return Volumes(in, job.out, job.answer, output, now, cb, k, ctx);
    case 11:
      return Archive(baseText ? base : now, cb, ctx);
    case 12: {
      // Its answer is an empty file, made once the upload went well.
      if (!gHandlers.uppdGen) NotAvailable(12);
      if (!IsPath(output)) return gHandlers.uppdGen(in, output, cb, k, ctx);
      XmlAnswer answer(output);
      const int r = gHandlers.uppdGen(in, nullptr, cb, k, ctx);
      if (r >= 0 || !gKeepOnFailure) answer.Commit();
      return r;
    }
    case 14:
      if (!job.input || !*job.input) throw TsError(kNoInput);
      return XmlMerge(job.input, output ? output : kNullDevice, cb, k, ctx);
    case 15:
      if (!gHandlers.rusGen) NotAvailable(15);
      return gHandlers.rusGen(in, output, cb, k, ctx);
    case 16: {
      if (IsMem(output)) return MyRegSave(output);
      XmlAnswer answer(output ? Expand(output, now) : kNullDevice);
      mem text;
      MemInit(&text);
      const int r = MyRegSave(reinterpret_cast<const char*>(&text));
      const std::string bytes = MemLen(&text) ? std::string(MemPtr(&text), MemLen(&text)) : std::string();
      MemFree(&text);
      if (r <= 0) throw TsError("MyRegSave(): the shared registry can't be read");
      answer.Write(bytes);
      answer.Commit();
      return r;
    }
    default:
      throw TsError("TesmoraXML: unknown/unsupported action");
  }
}

}  // namespace

XmlHandlers& TesmoraXmlHandlers() { return gHandlers; }

const char* TesmoraXmlAnswerText() { return gAnswerText.c_str(); }

int TesmoraXmlAnswerLost() { return gAnswerLost ? 1 : 0; }

int TesmoraXmlChangedThenFailed() { return gChangedThenFailed ? 1 : 0; }

int TesmoraXmlInputKept() { return gInputKept; }

void XmlJobRan() { gJobRan = true; }

bool XmlJobIsOuter() { return gDepth <= 1; }

void XmlJobChanged(const std::string& what) {
  gJobRan = true;
  gChanges.push_back(what);
}

void XmlJobFailure(XmlCallback cb, void* context, const char* text) { Failure(cb, context, "%s", text); }

int TesmoraXmlFailureText() { return gFailureText; }

void TesmoraXmlKeepOutputOnFailure(int keep) { gKeepOnFailure = keep != 0; }

void SetHostXmlJob(HostXmlJobFn fn) { gHostJob.store(fn); }

TS_EXPORT int TesmoraXML2(int action, const char* input, const char* output, XmlCallback cb, const char* keys,
                          void* context) {
  gAnswerText.clear();
  gJobRan = false;
  gAnswerLost = false;
  struct Depth {
    Depth() { ++gDepth; }
    ~Depth() { --gDepth; }
  } depth;
  const bool outer = gDepth == 1;
  if (outer) {
    gChanges.clear();
    gChangedThenFailed = false;
    gInputKept = 0;
    gFailures.clear();
  }
  Job job;
  job.action = action;
  job.input = input;
  job.output = output;
  job.cb = cb;
  job.context = context;
  int result = -1;
  std::unique_ptr<KeyList> list;
  const uint32_t unanswered = CurCashUnanswered();
  try {
    list = std::make_unique<KeyList>(keys);
    result = Run(job, *list);
    // Stored values read while the server did not answer may lack the newest.
    if (const char* told = CurCashAskText(unanswered)) {
      Tell(cb, context, "%s", told);
      if (job.out) job.out->AddMessage(job.out->NodeCreate(job.out->NodeCreate(job.out->Root(), "data"), "log"), "warn",
                                       "%s", told);
    }
  } catch (const std::exception& e) {
    DebugMsg("TesmoraXML() exception: %s", e.what());
    Failure(cb, context, "%s", e.what());
    result = -1;
  } catch (...) {
    DebugMsg("TesmoraXML() exception: Неизвестная ошибка");
    Failure(cb, context, "TesmoraXML(): Неизвестная ошибка");
    result = -1;
  }
  if (job.in) job.in->ClearChanged();
  job.in.reset();
  if (job.forwarded) return result;
  if (outer) TellAnswerErrors(job, result);
  // A job that failed after it changed something says what stays changed.
  if (outer && !gChanges.empty() && !TesmoraXmlSucceeded(job.action, result)) {
    gChangedThenFailed = true;
    Failure(cb, context, "TesmoraXML(): ACTION=%d changed, then failed (result=%d); what it changed stays changed: %s",
            job.action, result, ChangesText().c_str());
  }
  if (job.out) {
    // An answer that cannot be written fails the job; after a job that
    // changed stored data or configuration, the change stays and is said.
    const bool changed = Changes(job.action) && (gJobRan || TesmoraXmlSucceeded(job.action, result));
    std::string lost;
    try {
      if (job.answer) Deliver(job.out, job.answer, result >= 0);
      else if (!job.out->Save() && IsPath(job.output)) lost = std::string("can't write ") + job.output;
    } catch (const std::exception& e) {
      lost = e.what();
    }
    if (!lost.empty() && changed) {
      gAnswerLost = true;
      Failure(cb, context, "TesmoraXML(): ACTION=%d ran (result=%d) and what it changed stays changed; only its answer "
            "was lost: %s", job.action, result, lost.c_str());
    } else if (!lost.empty()) {
      Failure(cb, context, "TesmoraXML(): %s", lost.c_str());
      result = -1;
    }
    if (job.out) job.out->ClearChanged();
    job.out.reset();
    job.answer.reset();
  }
  // The input goes only after its job succeeded: a failed or refused job keeps it.
  if (job.deleteInput && job.action != 14 && IsPath(job.input) && result >= 0 && !gAnswerLost) {
    XmlDeleteInput(job.input, cb, context, &job.read);
  }
  // An input FDELETE asked to delete that is still there: the job did not
  // do all it was asked (its result stays the action's).
  if (outer && gInputKept)
    gInputKept = Changes(job.action) && TesmoraXmlSucceeded(job.action, result) ? 3 : 1;
  if (gHandlers.sweepSessions) gHandlers.sweepSessions();
  return result;
}

std::unique_ptr<zelxml> XmlOpenInputFile(const char* path, bool emptyOk, XmlInputRead* read) {
  // Read once, as it comes (a pipe or a process's output gives its bytes
  // only once), bounded; a file it would take for an empty document is
  // refused: a mistyped name, or a file not yet written.
  // A descriptor of this process that it was not handed is none of the
  // caller's (its reader could wait for ever on the program's own pipe).
  if (UnhandedDescriptor(path)) TsThrow("INPUT '%.900s': can't read it (%s)", path, std::strerror(EBADF));
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    if (errno == ENOENT) TsThrow("INPUT '%.900s': no such file", path);
    TsThrow("INPUT '%.900s': can't read it (%s)", path, std::strerror(errno));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(f, std::fclose);
  size_t bytes = 0;
  std::unique_ptr<zelxml> doc;
  try {
    doc = std::make_unique<zelxml>(f, path, zelxml::kAnyRoot, &bytes);
  } catch (const std::exception& e) {
    std::string why = e.what();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    std::replace(why.begin(), why.end(), '\n', ' ');
    // The document's own refusals (entity declarations, size, reading) say what they are.
    if (why.rfind("XML: ", 0) == 0) TsThrow("INPUT '%.900s': %.900s", path, why.c_str() + 5);
    TsThrow("INPUT '%.900s' is not well-formed XML: %.900s", path, why.c_str());
  }
  if (bytes == 0 && !emptyOk) TsThrow("INPUT '%.900s': the file is empty", path);
  // It stands for its file (side folders lie beside it); a report's
  // settings go back into a regular file, never into a stream.
  struct stat st;
  const bool known = fstat(fileno(f), &st) == 0;
  if (known && S_ISREG(st.st_mode)) doc->SetTarget(path);
  else doc->SetName(path);
  if (read) *read = known ? XmlInputRead{st.st_dev, st.st_ino, S_ISREG(st.st_mode)} : XmlInputRead{};
  return doc;
}

bool XmlInputIsFileRead(const char* path, const XmlInputRead& read) {
  struct stat st;
  return read.regular && path && lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == read.dev &&
         st.st_ino == read.ino;
}

void XmlDeleteInput(const char* path, XmlCallback cb, void* context, const XmlInputRead* read) {
  Tell(cb, context, "Try to delete %s ...", path);
  if (read && !XmlInputIsFileRead(path, *read)) {
    gInputKept = 1;
    Failure(cb, context, "error: not the file read; '%.900s' is kept", path);
  } else if (unlink(path) == 0) {
    Tell(cb, context, "ok");
  } else {
    const int e = errno;
    gInputKept = 1;
    Failure(cb, context, "error %d: '%.900s' could not be deleted (%s)", e, path, std::strerror(e));
  }
}

int cbTesmoraXML2(const char* text, void* oldCb) {
  if (!oldCb) return 0;
  return reinterpret_cast<int (*)(const char*)>(oldCb)(text);
}

TS_EXPORT int TesmoraXML(int action, const char* input, const char* output, void* oldCb, const char* keys) {
  return TesmoraXML2(action, input, output, cbTesmoraXML2, keys, oldCb);
}

void Event(XmlCallback cb, uint32_t* lastTick, const char* text, void* context) {
  if (!cb) return;
  const uint32_t now = ts::TickCount();
  const bool due = text || !lastTick || ts::TicksSince(*lastTick, now) >= 500;
  if (due && cb(text ? text : "", context) == kXmlUserBreak) throw TsError("User break");
  if (ShutdownSet()) throw TsError("Shutdown task");
  if (due && lastTick) *lastTick = now;
}

const char* TesmoraXmlAttr(xmlNodePtr node, const KeyPar* keys, const char* name) {
  if (const char* v = GetPar(keys, name)) return v;
  return zelxml::GetPropA(node, name);
}
