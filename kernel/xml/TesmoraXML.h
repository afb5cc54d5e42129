// The XML command interface: host programs hand TesmoraXML2 an action, an
// input and an output document and a key=value command string; the
// dispatcher opens the documents, runs the action's handler (here or on a
// remote kernel) and saves the answer. Also the request and answer
// vocabulary that the data actions share: time texts, value lines and the
// value record.
#pragma once

#include <libxml/tree.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "base/Portable.h"
#include "base/ZelXML.h"
#include "TsExport.h"
#include "xml/XmlKeys.h"

class zelxml;
class tesmora;
struct cashcnf;

// Progress callback: a CP1251 text and the caller's context; 555 stops the job.
using XmlCallback = int (*)(const char* text, void* context);
constexpr int kXmlUserBreak = 555;
// Slots of the command string's key list, the closing empty pair included.
constexpr int kXmlKeySlots = kXmlKeyListSlots;
// Longest forwarded key text (the characters before the terminating NUL).
constexpr int kXmlForwardMax = 511;

// ---- exports ----

// Runs one job. `input` and `output` are file paths, `mem` buffers or (input
// only) literal XML text; `keys` may be NULL. The handler's result, -1 when
// the job failed, or the remote kernel's result for a forwarded job. An
// output path gets the answer as XmlAnswer writes it, once the job has
// ended; what stands there is never read (but by a merge).
TS_EXPORT int TesmoraXML2(int action, const char* input, const char* output, XmlCallback cb, const char* keys,
                          void* context);
// The older form: `oldCb` is a function of one text (or NULL).
TS_EXPORT int TesmoraXML(int action, const char* input, const char* output, void* oldCb, const char* keys);
// For the calling thread's jobs from now on: whether a job that fails
// leaves an output path as it was (non-zero) or writes its answer there
// with the errors in its log (0, the default).
TS_EXPORT void TesmoraXmlKeepOutputOnFailure(int keep);
// For a thread that keeps its output on failure: the answer document (UTF-8)
// of its last job, written or (the job failed) left out; empty else.
TS_EXPORT const char* TesmoraXmlAnswerText();
// 1 when the calling thread's last job changed stored data or configuration
// (it ran, or ended with its success value) but its answer could not be
// written: the job's result stands, the change stays; else 0.
TS_EXPORT int TesmoraXmlAnswerLost();
// 1 when the calling thread's last job changed stored data or configuration
// and then failed (its result is not the action's success): the callback got
// "TesmoraXML(): ACTION=%d changed, then failed ..." naming what it changed,
// which stays changed; else 0.
TS_EXPORT int TesmoraXmlChangedThenFailed();
// When the calling thread's last job could not delete an input FDELETE
// named (its failure went to the callback, its result stands): 3 when the
// job changed stored data or configuration and succeeded, else 1; 0 when
// no input was kept.
TS_EXPORT int TesmoraXmlInputKept();

// Inside a job's callback: 1 when the text it got is the job's failure (a
// refusal, an error that ended it, an answer it could not write), 2 when it
// is a failure the job's answer holds as an `err` (told once a job ended
// without success and without a failure told, so that a host that reads no
// answer learns why), 0 for its progress and messages.
TS_EXPORT int TesmoraXmlFailureText();

// ---- used by the handlers ----

// Said by a handler once it has begun its work (polled, filed, deleted):
// from then on the job's answer is written whatever its result, even for
// a caller that keeps its output on failure.
void XmlJobRan();
// Said by a handler for each change it has made (a deletion posted, a table
// loaded): the job has begun its work, and should it fail, it names these.
void XmlJobChanged(const std::string& what);
// A job's failure reason (the callback then knows it for one, and a host
// shows it as such: `tesmora xml` on stderr).
void XmlJobFailure(XmlCallback cb, void* context, const char* text);
// Adapter of TesmoraXML: calls the one-argument callback in `oldCb`, else 0.
int cbTesmoraXML2(const char* text, void* oldCb);
// Progress guard: sends `text` (NULL: an empty heartbeat, at most every
// 500 ms measured from *lastTick; a NULL lastTick always sends), throws
// TsError "User break" on 555 and "Shutdown task" when the shared shutdown
// flag is set. Nothing when cb is NULL.
void Event(XmlCallback cb, uint32_t* lastTick, const char* text, void* context);
// What a job read of an input file: the file it opened (device, inode),
// whether that was a regular file.
struct XmlInputRead {
  unsigned long long dev = 0, ino = 0;
  bool regular = false;
};
// Whether `path` (its last part not followed) is the regular file the job
// read: only such a file may be deleted with FDELETE.
bool XmlInputIsFileRead(const char* path, const XmlInputRead& read);
// FDELETE of one input file: "Try to delete %s ..." then "ok" or "error %d"
// to the callback. Given what was read, a name that now stands for anything
// but that regular file is kept ("error: not the file read").
void XmlDeleteInput(const char* path, XmlCallback cb, void* context, const XmlInputRead* read = nullptr);

// The input document of a job read once from the file `path` (also a pipe
// or device): a file that is missing, unreadable, longer than kXmlFileMax,
// empty (unless `emptyOk`) or no well-formed XML throws a text that names
// the file and why. A regular file is the document's save target (the
// reports save their settings back); a stream only names it.
// `read` (when given) gets what was opened.
std::unique_ptr<zelxml> XmlOpenInputFile(const char* path, bool emptyOk = false, XmlInputRead* read = nullptr);
// `name` from the key list when there, else the node's attribute (UTF-8), else NULL.
const char* TesmoraXmlAttr(xmlNodePtr node, const KeyPar* keys, const char* name);

// Handlers of the actions. A handler that is not installed makes its action
// fail with "TesmoraXML: ACTION=%d not available".
using XmlDocHandler = int (*)(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// Handlers that write to a path (or buffer) of their own.
using XmlPathHandler = int (*)(zelxml* in, const char* output, XmlCallback cb, KeyPar* keys, void* context);
struct XmlHandlers {
  // Actions 0, 2, 3, 4, 5, 6, 7, 10, 13 and 17 by number.
  XmlDocHandler doc[18] = {};
  // Action 1: the answer and the configuration data source name.
  int (*cnfSave)(zelxml* out, const char* dsn, XmlCallback cb, KeyPar* keys, void* context) = nullptr;
  XmlPathHandler makGen = nullptr;   // action 9
  XmlPathHandler uppdGen = nullptr;  // action 12
  XmlPathHandler rusGen = nullptr;   // action 15
  // Action 11: the archive pass, then one call per live parameter.
  int (*archivingXml)(uint32_t base, XmlCallback cb, void* context) = nullptr;
  int (*archiving)(tesmora* db, cashcnf* par, uint32_t base, XmlCallback cb, void* context) = nullptr;
  // End of every local job: drops idle export sessions.
  void (*sweepSessions)() = nullptr;
};
// Installs one handler set (modules fill in their own entries).
XmlHandlers& TesmoraXmlHandlers();

// A job for a remote kernel: the action, the input and output texts, the
// callback, the key text, the server name and the context; the remote result.
using HostXmlJobFn = int (*)(int action, const char* input, const char* output, XmlCallback cb, const char* keys,
                             const char* server, void* context);
// Installs the remote job runner; without one a forwarded job fails with
// "HostXmlJob(): not available".
void SetHostXmlJob(HostXmlJobFn fn);

// ---- vocabulary ----

// One stored value as the value writers take it (not the drivers' value
// record of the same name, hence its own namespace).
namespace xmlv {
struct __attribute__((packed)) trend {
  double value;
  uint32_t time;  // seconds since 1970, UTC
  uint16_t attr;  // status flags
};
static_assert(sizeof(trend) == 14);
}  // namespace xmlv

// Time text to seconds: "CURRENT", "MONTHn", "DAYn", "HOURn" (any case), or
// by form[0]: 't' a date-time text in UTC, 'h' hexadecimal seconds, 'o'
// decimal seconds. Unreadable texts and other forms give now.
uint32_t XmlTime(const char* text, const char* form);
// XmlTime of form 't' for a date-time text that names exactly one time: the
// fields must be in their ranges (nothing rolls over) and the time within
// 1970..2106. False for anything else (relative words included), which
// XmlTime would read as now or as another time.
bool XmlTimeExact(const char* text, uint32_t* out);
// A request time (`from`, `to`, DATE): "CURRENT", "MONTHn", "DAYn" or
// "HOURn" (any case, n a whole decimal) or a date-time text that names
// exactly one time (as XmlTimeExact, 1970-01-01 included). Anything else
// throws TsError naming the attribute and its text: XmlTime would take it
// as now or as another time.
uint32_t XmlRequestTime(const char* name, const char* text);
// Reads every `from` and `to` of the request's devices and parameters with
// XmlRequestTime, so that a bad one refuses the job before anything is done.
void XmlCheckSelectTimes(xmlNodePtr query);
// The forms a numeric request key takes: decimal only, or also
// hexadecimal ("0x200") for the keys that are written so (bit sets).
enum class XmlNumForm { Dec, DecHex };
// A whole number in [min, max]: decimal digits with an optional sign, or
// with DecHex also "0x"/"0X" and hexadecimal digits. False for anything
// else (an empty text, blanks, a fraction, a trailing character).
bool XmlWholeNumber(const char* text, int64_t min, int64_t max, XmlNumForm form, int64_t* out);
// A numeric request key through TesmoraXmlAttr (node may be NULL: the key
// list only): `dflt` when absent, else a whole number in [min, max];
// throws TsError naming the key for any other text.
int64_t XmlNumberAttr(xmlNodePtr node, const KeyPar* keys, const char* name, int64_t dflt, int64_t min,
                      int64_t max, XmlNumForm form = XmlNumForm::Dec);
// A numeric attribute of a document's body (a template's `code`, a `par`'s
// `period`, a column's `type` ...): `dflt` when absent, else a whole number
// in [min, max] as XmlWholeNumber reads it. Throws TsError naming the
// element, the attribute and the text ("par.period='1x' is no number").
int64_t XmlNumberProp(xmlNodePtr node, const char* name, int64_t dflt, int64_t min, int64_t max,
                      XmlNumForm form = XmlNumForm::Dec);
// A decimal number and nothing else: an optional sign, digits with an
// optional point and an optional exponent, finite. False for anything else
// (hexadecimal, "inf", blanks, a trailing character).
bool XmlDecimalNumber(const char* text, double* out);
// A decimal attribute of a document's body: `dflt` when absent, else as
// XmlDecimalNumber; throws as XmlNumberProp.
double XmlDecimalProp(xmlNodePtr node, const char* name, double dflt);
// The refusal of an attribute text: throws TsError
// "<element>.<name>='<text>' is no number".
[[noreturn]] void XmlBadNumberProp(xmlNodePtr node, const char* name, const char* text);
// A switch of the request (`fallpar`, `finfo`, ...): a whole decimal int,
// non-zero for on; `dflt` when absent. Throws as XmlNumberAttr.
bool XmlSwitch(xmlNodePtr node, const KeyPar* keys, const char* name, bool dflt);
// The report day of a request (ACTION 15's DATE): "CURDAY", "LASTDAY",
// "LASTMON" (any case), "DAYn" or "MONTHn" (n a whole signed decimal), or a
// whole date of year, month and day (8 digits, or three numbers joined by
// '-', '/' or '.'), with an optional time after 'T', every field in range,
// taken as local time. Anything else throws TsError naming the key.
uint32_t XmlRequestDay(const char* name, const char* text);
// "%Y%m%dT%H%M%S" of the time (UTC, or local with `local`) without trailing
// "00" pairs; buf holds 32 bytes. Returns a pointer to the last character.
char* PrintT(char* buf, uint32_t time, int local);
// How a value line writes a value: as PrintF (at most six decimals), or
// with every digit (the shortest text that reads back the same double).
enum class ValueDigits { PrintF, Exact };
// The value lines of a parameter with a period, and of one without, each
// handed to `put` in turn (the texts of its `v` elements).
using ValueLineSink = std::function<void(const std::string& line)>;
void PeriodicalLines(uint32_t period, const xmlv::trend* pts, uint32_t n, ValueDigits digits,
                     const ValueLineSink& put);
void NonPeriodicalLines(const xmlv::trend* pts, uint32_t n, ValueDigits digits, const ValueLineSink& put);
// Value lines (`v` elements) of a parameter with a period, and of one
// without, with every digit.
uint32_t PrintPeriodicalV(zelxml* doc, xmlNodePtr par, uint32_t period, const xmlv::trend* pts, uint32_t n);
uint32_t PrintNonPeriodicalV(zelxml* doc, xmlNodePtr par, const xmlv::trend* pts, uint32_t n);
// One `p` element per value, with every digit.
uint32_t PrintSimple(zelxml* doc, xmlNodePtr par, const xmlv::trend* pts, uint32_t n);

// Reads one value line: `put` gets each value's time and its text (the item
// after ':', never empty). Throws TsError with the line's error texts.
void ReadValueLine(const char* line, uint32_t base, uint32_t period,
                   const std::function<void(uint32_t time, const char* value, size_t len)>& put);

// Limits of request texts: a serial number and a memory-index text.
constexpr size_t kXmlSerialMax = 127;
constexpr size_t kXmlMemIndMax = 31;
// A memory-index text: decimal, at most 31 characters. False otherwise.
bool XmlMemInd(const char* text, uint32_t* out);
// The `period` of a `par` (a parameter's period code, 16 bits): 0 when
// absent; throws as XmlNumberProp.
int XmlParPeriod(xmlNodePtr par);
// The time a `par`'s value lines count from: its `t`, else its `h` (hex
// seconds), else 0 (each line then names its own time); throws TsError
// when the one it has names no time.
uint32_t XmlParBase(xmlNodePtr par);
// The `serialnumb` of a request `device` in CP1251; throws TsError when it
// is absent or longer than the limit.
std::string XmlSerial(zelxml* doc, xmlNodePtr device);
// Whether the node is an element of that name.
bool XmlIs(xmlNodePtr node, const char* name);

// ---- handlers of this module ----

// Runs a handler's job: Run, then Finish(result); an exception of either
// goes into the job's log of `out` and makes the result -1. `ok` is the
// handler's own success value.
template <typename Job>
int RunXmlJob(Job& job, zelxml* out, int ok) {
  int result = ok;
  try {
    job.Run();
  } catch (const std::exception& e) {
    out->AddMessage(job.Log(), "err", "%s", e.what());
    result = -1;
  } catch (...) {
    out->AddMessage(job.Log(), "err", "Неизвестная ошибка");
    result = -1;
  }
  try {
    job.Finish(result);
  } catch (const std::exception& e) {
    out->AddMessage(job.Log(), "err", "%s", e.what());
    result = -1;
  }
  return result;
}

// ACTION 0: stored values of the selected parameters; 0, or -1 after an error.
int XmlDataExport(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 14: merges every file matching `inMask` into the document `outPath`;
// 1, or 0 when no file matches (said to the callback; the output is left as it was).
int XmlMerge(const char* inMask, const char* outPath, XmlCallback cb, KeyPar* keys, void* context);
int _XmlMerge(zelxml* out, xmlNodePtr dst, xmlNodePtr src, XmlCallback cb, void* context);

// ACTION 3: files the values of a data document; 1, or -1 after an error.
int XmlDataImport(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// The object id of the parameter a `par` of a `device` names, created
// through the main thread when unknown; its period through `period`; 0 when
// it could not be created; `created` says whether it asked for one.
uint32_t CheckPar2(zelxml* doc, xmlNodePtr device, xmlNodePtr par, int* period, bool* created = nullptr);
// ACTION 6: refresh of stored values over a range; 1, or -1.
int XmlDataRefresh(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 7: deletion of stored values over a range; 1, or -1.
int XmlDataDelete(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 17: parameters taken out of the configuration, their devices
// closed to new parameters; 0, or -1.
int XmlCleanDB(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 1: the configuration database `dsn` into `out`, BLOB cells into
// side files beside it; 0, or -1.
int XmlCnfSave(zelxml* out, const char* dsn, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 2: the configuration backed up, then replaced table by table from
// the document; the cache reloaded. 0, or -1.
int XmlCnfNew(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 4: a database dumped into `out`, rows and BLOB cells into side
// files (keys DSN and IGNORE); 1, or -1.
int XmlDBDump(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 13: a dump loaded back into its database; 1, or -1.
int XmlDBUpdate(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 9: a day as a text report (keys CODE, MODES, DATE) into the output
// path or mem buffer, templates from the settings document `in`; 1, or -1.
int XmlMakGen(zelxml* in, const char* output, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 12: a day of an upload group (keys GROUPID, DATE) sent to the UPPD
// server of the settings document `in`; the output written empty; 1, or -1.
int XmlUppdGen(zelxml* in, const char* output, XmlCallback cb, KeyPar* keys, void* context);
// ACTION 15: a day as an 80020 message or a 51070 package (keys CODE, MODES,
// SELECTOR, DATE) beside the output path, or into its mem buffer; 1, or -1.
int XmlRusGen(zelxml* in, const char* output, XmlCallback cb, KeyPar* keys, void* context);
