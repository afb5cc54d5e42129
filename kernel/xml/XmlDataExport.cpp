// ACTION 0: export of stored values into the answer document.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "cache/GetOIdInfo.h"
#include "db/quvdb.h"
#include "db/quvrows.h"
#include "drivers/PendingValues.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "db/tesmoradb.h"
#include "xml/XmlReads.h"

namespace {

constexpr size_t kSerialMax = 127;
constexpr size_t kMemIndMax = 31;
// Parameters read under one read transaction.
constexpr size_t kBatchParams = 64;


// A memory index text: decimal, at most 31 characters.
bool MemIndValue(const char* text, uint32_t* out) {
  if (!text || !*text || std::strlen(text) > kMemIndMax) return false;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*end || v > 0xFFFFFFFFul) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

struct Param {
  int oid = 0;
  int period = 0;
  std::string name;
  int dimId = 0;
  int parent = 0;
  int calc = 0;
  std::string formula;
  uint32_t memInd = 0;
};

struct DeviceRow {
  int devId = 0;
  std::string name;
  int type = 0;
};

// What an export reads of the configuration, each table read once per job:
// a job of thousands of devices must not scan the tables per device.
class Configuration {
 public:
  void Read(tesmora& db) {
    // The first row of a serial number, as a look-up by serial finds it.
    db.Execute("SELECT DevId,Name,Type,SerialNumb FROM TB_Devices");
    while (db.Fetch() == 0) {
      std::string serial = db.GetString(4);
      if (!serial.empty()) devices_.try_emplace(std::move(serial), DeviceRow{db.GetInt(1), db.GetString(2), db.GetInt(3)});
    }
    db.Execute("SELECT ObjId,Period,Name,DimId,Parent,Calc,Formula,MemInd,Type,DevId,ShortName FROM TB_Objects");
    while (db.Fetch() == 0) {
      Param p;
      p.oid = db.GetInt(1);
      p.period = db.GetInt(2);
      p.name = db.GetString(3);
      p.dimId = db.GetInt(4);
      p.parent = db.GetInt(5);
      p.calc = db.GetInt(6);
      p.formula = db.GetString(7);
      p.memInd = static_cast<uint32_t>(db.GetInt(8));
      const int type = db.GetInt(9);
      names_.try_emplace(p.oid, p.name);
      if (type == 0) {
        std::string shortName = db.GetString(11);
        if (!shortName.empty()) folders_.try_emplace(std::move(shortName), p.parent);
      } else {
        params_[db.GetInt(10)].push_back(std::move(p));
      }
    }
    db.Execute("SELECT DimId,Name FROM TB_Dim");
    while (db.Fetch() == 0) units_.try_emplace(db.GetInt(1), db.GetString(2));
    // Every parameter of a device by memory index, in the order the rows came.
    for (auto& [dev, list] : params_)
      std::stable_sort(list.begin(), list.end(), [](const Param& a, const Param& b) { return a.memInd < b.memInd; });
  }

  const DeviceRow* FindDevice(const std::string& serial) const {
    auto it = devices_.find(serial);
    return it == devices_.end() ? nullptr : &it->second;
  }
  // Parent of the device's folder (the folder row whose short name is the serial).
  bool FolderParent(const std::string& serial, int* parent) const {
    auto it = folders_.find(serial);
    if (it == folders_.end()) return false;
    *parent = it->second;
    return true;
  }
  const std::vector<Param>& Params(int devId) const {
    static const std::vector<Param> none;
    auto it = params_.find(devId);
    return it == params_.end() ? none : it->second;
  }
  const Param* FindParam(int devId, uint32_t memInd) const {
    const std::vector<Param>& list = Params(devId);
    auto it = std::lower_bound(list.begin(), list.end(), memInd,
                               [](const Param& p, uint32_t m) { return p.memInd < m; });
    return it != list.end() && it->memInd == memInd ? &*it : nullptr;
  }
  // Name of an object row, "" when there is none.
  std::string Name(int oid) const {
    auto it = names_.find(oid);
    return it == names_.end() ? "" : it->second;
  }
  const std::string* Unit(int dimId) const {
    auto it = units_.find(dimId);
    return it == units_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, DeviceRow> devices_;
  std::unordered_map<std::string, int> folders_;
  std::unordered_map<int, std::vector<Param>> params_;
  std::unordered_map<int, std::string> names_;
  std::unordered_map<int, std::string> units_;
};

// The answer's `select` content as the answer document saves it, written as
// text (one per device) instead of a node per element: devices in the order
// first named, a device or parameter named again sharing its element.
class Answer {
 public:
  struct Par {
    const Param* param;
    bool period = false;  // values came, so the period is shown without information too
    std::string lines;    // the `v` elements
  };
  struct Device {
    std::string serial;
    const DeviceRow* row;
    std::vector<Par> pars;
    std::unordered_map<uint32_t, size_t> byMemInd;
  };

  // `indent`: laid out as a file saves it, `select` at the second level.
  Answer(zelxml* doc, const Configuration& config, bool info, bool indent)
      : doc_(doc), config_(config), info_(info), indent_(indent) {}

  Device& FindDevice(const std::string& serial, const DeviceRow* row) {
    auto [it, made] = index_.try_emplace(serial, devices_.size());
    if (made) devices_.push_back(Device{serial, row, {}, {}});
    return devices_[it->second];
  }
  static Par& FindPar(Device& dev, const Param& p) {
    auto [it, made] = dev.byMemInd.try_emplace(p.memInd, dev.pars.size());
    if (made) dev.pars.push_back(Par{&p, false, {}});
    return dev.pars[it->second];
  }
  void AddLine(Par& par, const std::string& line) {
    Indent(par.lines, 5);
    par.lines += "<v>";
    par.lines += line;  // times and numbers: nothing to escape
    par.lines += "</v>";
    LineEnd(par.lines);
  }

  // The text below `select`, one device at a time.
  void Add(xmlNodePtr select) {
    std::string out;
    for (size_t i = 0; i < devices_.size(); ++i) {
      const Device& d = devices_[i];
      out.clear();
      if (i == 0 && indent_) out += '\n';
      Indent(out, 3);
      out += "<device";
      Attr(out, "serialnumb", d.serial.c_str());
      if (info_) {
        Attr(out, "name", d.row->name.c_str());
        Attr(out, "type", d.row->type);
        int parent = 0;
        if (config_.FolderParent(d.serial, &parent)) Attr(out, "group", config_.Name(parent).c_str());
      }
      if (d.pars.empty()) {
        out += "/>";
      } else {
        out += '>';
        LineEnd(out);
        for (const Par& par : d.pars) Write(out, par);
        Indent(out, 3);
        out += "</device>";
      }
      LineEnd(out);
      if (i + 1 == devices_.size() && indent_) out.append(4, ' ');
      doc_->AddMarkup(select, out);
    }
  }

 private:
  void Write(std::string& out, const Par& par) {
    const Param& p = *par.param;
    Indent(out, 4);
    out += "<par";
    Attr(out, "memind", std::to_string(p.memInd).c_str());
    if (info_) {
      Attr(out, "objid", p.oid);
      if (p.period) Attr(out, "period", p.period);
      Attr(out, "name", p.name.c_str());
      if (p.calc) {
        Attr(out, "calc", p.calc);
        Attr(out, "formula", p.formula.c_str());
      }
      if (p.dimId)
        if (const std::string* unit = config_.Unit(p.dimId)) Attr(out, "unit", unit->c_str());
      Attr(out, "group", config_.Name(p.parent).c_str());
    } else if (par.period) {
      Attr(out, "period", p.period);
    }
    if (par.lines.empty()) {
      out += "/>";
    } else {
      out += '>';
      LineEnd(out);
      out += par.lines;
      Indent(out, 4);
      out += "</par>";
    }
    LineEnd(out);
  }
  // An attribute of CP1251 text: in UTF-8, control characters other than
  // CR and LF as '.', escaped as libxml2 escapes attribute values.
  void Attr(std::string& out, const char* name, const char* text) {
    out += ' ';
    out += name;
    out += "=\"";
    // Printable ASCII stays as it is.
    const char* c = text;
    while (*c >= 32 && *c < 127) ++c;
    for (c = *c ? doc_->ToUTF8(text) : text; *c; ++c) {
      switch (*c) {
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        case '\t': out += "&#9;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += *c;
      }
    }
    out += '"';
  }
  void Attr(std::string& out, const char* name, int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    Attr(out, name, buf);
  }
  void Indent(std::string& out, int level) const {
    if (indent_) out.append(2 * static_cast<size_t>(level), ' ');
  }
  void LineEnd(std::string& out) const {
    if (indent_) out += '\n';
  }

  zelxml* doc_;
  const Configuration& config_;
  bool info_, indent_;
  std::vector<Device> devices_;
  std::unordered_map<std::string, size_t> index_;
};

class Export {
 public:
  Export(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), cb_(cb), keys_(keys), ctx_(ctx) {}

  void Run() {
    cnf_.Open("TesmoraCNF");
    data_.Open("Tesmora");
    xmlNodePtr query = XmlOne(in_->Root(), "query");
    if (!query) throw TsError("section 'query' absent");
    const char* fromText = TesmoraXmlAttr(query, keys_, "from");
    const char* toText = TesmoraXmlAttr(query, keys_, "to");
    from_ = XmlRequestTime("from", fromText ? fromText : "MONTH0");
    to_ = XmlRequestTime("to", toText ? toText : "CURRENT");
    if (to_ < from_) throw TsError("Неверный диапазон: from > to");
    xmlNodePtr data = out_->NodeCreate(out_->Root(), "data");
    out_->SetTimeProp(data, "from", from_);
    // Read before the values: what a session posts later is stamped at or after it.
    out_->SetTimeProp(data, "to", PendingTo(from_, to_));
    log_ = out_->NodeCreate(data, "log");
    xmlNodePtr select = XmlOne(query, "select");
    if (!select) throw TsError("section 'select' absent");
    info_ = XmlSwitch(query, keys_, "finfo", true);
    allPars_ = XmlSwitch(query, keys_, "fallpar", false);
    select_ = out_->NodeCreate(data, "select");
    answer_.emplace(out_, config_, info_, out_->Indented() && !zelxml::Children(select_));
    config_.Read(cnf_);
    served_ = CacheServed();
    QuvReadBatch batch(data_.Block());
    batch_ = &batch;
    for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d))
      if (d->type == XML_ELEMENT_NODE && std::strcmp(zelxml::Name(d), "device") == 0) Device(d);
    batch_ = nullptr;
    // A request that names no device or parameter the installation knows
    // exported nothing: no success (each part it named in vain is warned about).
    if (matched_ == 0) throw TsError("nothing in the request matches a parameter: nothing was exported");
    out_->SetTimeProp(out_->Root(), "modified", ts::Now());
  }

  void Finish(int result) {
    cnf_.Close();
    data_.Close();
    // What was answered, after an error too.
    if (answer_) answer_->Add(select_);
    answer_.reset();
    out_->AddMessage(log_, "msg", "Экспорт завершен. Код %d", result);
  }

  xmlNodePtr Log() {
    if (!log_) log_ = out_->NodeCreate(out_->NodeCreate(out_->Root(), "data"), "log");
    return log_;
  }

 private:
  void Device(xmlNodePtr d) {
    const char* serialUtf8 = zelxml::GetPropA(d, "serialnumb");
    if (!serialUtf8) throw TsError("select.device: property 'serialnumb' absent");
    const std::string serial = in_->FromUTF8(serialUtf8);
    if (serial.size() > kSerialMax) TsThrow("select.device: 'serialnumb' longer than %zu characters", kSerialMax);
    const DeviceRow* device = config_.FindDevice(serial);
    if (!device) {
      out_->AddMessage(log_, "warn", "Устройство SerNumb='%s' отсутствует в БД", serial.c_str());
      return;
    }
    Answer::Device& dev = answer_->FindDevice(serial, device);
    std::vector<const Param*> params;
    if (allPars_) {
      for (const Param& p : config_.Params(device->devId)) params.push_back(&p);
    } else {
      for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
        if (p->type != XML_ELEMENT_NODE || std::strcmp(zelxml::Name(p), "par") != 0) continue;
        const char* memText = zelxml::GetPropA(p, "memind");
        if (!memText) throw TsError("select.device.par: property 'memind' absent");
        uint32_t memInd = 0;
        const Param* found = MemIndValue(memText, &memInd) ? config_.FindParam(device->devId, memInd) : nullptr;
        if (found) params.push_back(found);
        else
          out_->AddMessage(log_, "warn", "Параметр SerNumb='%s' MemInd=%.31s отсутствует в БД", serial.c_str(),
                           in_->FromUTF8(memText));
      }
    }
    ++matched_;
    for (const Param* p : params) Parameter(dev, *p);
  }

  void Parameter(Answer::Device& dev, const Param& p) {
    Answer::Par& par = Answer::FindPar(dev, p);
    // Without a server the block store loads the parameter itself; one it
    // cannot load would be answered without values as if it had none.
    QuvParam known{};
    if (!served_ && !GetQuvParamSource()(static_cast<uint32_t>(p.oid), &known))
      TsThrow("parameter ObjId=%d '%.200s' could not be loaded into the cache (see the log): its values were not read",
              p.oid, p.name.c_str());
    // Writers get their turn between batches of parameters.
    if (batch_ && ++read_ % kBatchParams == 0) batch_->Renew();
    std::vector<xmlv::trend>& values = values_;
    values.clear();
    try {
      data_.Trend(static_cast<uint32_t>(p.oid), from_, to_, 0);
      while (data_.Fetch() == 0) {
        if (values.size() == values.capacity()) values.reserve(values.capacity() * 2 + 500);
        xmlv::trend t{};
        t.time = static_cast<uint32_t>(data_.GetInt(1));
        t.value = data_.GetDouble(2);
        values.push_back(t);
      }
    } catch (const std::bad_alloc&) {
      throw TsError("Memory error");
    }
    if (values.empty()) return;
    const uint32_t n = static_cast<uint32_t>(values.size());
    auto put = [&](const std::string& line) { answer_->AddLine(par, line); };
    if (p.period == 0) {
      NonPeriodicalLines(values.data(), n, ValueDigits::PrintF, put);
    } else {
      par.period = true;
      PeriodicalLines(static_cast<uint32_t>(p.period), values.data(), n, ValueDigits::PrintF, put);
    }
    char line[512];
    std::snprintf(line, sizeof line, "%s : экспортировано %u значений", p.name.c_str(), n);
    if (cb_) cb_(line, ctx_);
  }

  zelxml* in_;
  zelxml* out_;
  XmlCallback cb_;
  KeyPar* keys_;
  void* ctx_;
  tesmora cnf_, data_;
  Configuration config_;
  std::optional<Answer> answer_;
  std::vector<xmlv::trend> values_;  // of the parameter read last
  uint32_t from_ = 0, to_ = 0;
  bool info_ = true, allPars_ = false, served_ = true;
  QuvReadBatch* batch_ = nullptr;
  size_t read_ = 0;
  size_t matched_ = 0;  // devices the request named that the installation knows
  xmlNodePtr log_ = nullptr;
  xmlNodePtr select_ = nullptr;
};

}  // namespace

int XmlDataExport(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  Export job(in, out, cb, keys, context);
  return RunXmlJob(job, out, 0);
}
