// ACTION 0: export of stored values into the answer document.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "Clock.h"
#include "base/Portable.h"
#include "base/Settings.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "db/tesmoradb.h"

namespace {

constexpr size_t kSerialMax = 127;
constexpr size_t kMemIndMax = 31;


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

const char kParamColumns[] = "SELECT ObjId,Period,Name,DimId,Parent,Calc,Formula,MemInd FROM TB_Objects";

Param ReadParam(tesmora& db) {
  Param p;
  p.oid = db.GetInt(1);
  p.period = db.GetInt(2);
  p.name = db.GetString(3);
  p.dimId = db.GetInt(4);
  p.parent = db.GetInt(5);
  p.calc = db.GetInt(6);
  p.formula = db.GetString(7);
  p.memInd = static_cast<uint32_t>(db.GetInt(8));
  return p;
}

// Name of an object row, "" when there is none.
std::string ObjectName(tesmora& db, int oid) {
  db.Execute("SELECT Name FROM TB_Objects WHERE ObjId=%d", oid);
  return db.Fetch() == 0 ? db.GetString(1) : "";
}

class Export {
 public:
  Export(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), cb_(cb), keys_(keys), ctx_(ctx) {}

  void Run() {
    cnf_.Open("TesmoraCNF");
    names_.Open("TesmoraCNF");
    data_.Open("Tesmora");
    xmlNodePtr query = zelxml::FindChild(in_->Root(), "query");
    if (!query) throw TsError("section 'query' absent");
    const char* fromText = TesmoraXmlAttr(query, keys_, "from");
    const char* toText = TesmoraXmlAttr(query, keys_, "to");
    from_ = XmlTime(fromText ? fromText : "MONTH0", "t");
    to_ = XmlTime(toText ? toText : "CURRENT", "t");
    if (to_ < from_) throw TsError("Неверный диапазон: from > to");
    xmlNodePtr data = out_->NodeCreate(out_->Root(), "data");
    out_->SetTimeProp(data, "from", from_);
    out_->SetTimeProp(data, "to", to_);
    log_ = out_->NodeCreate(data, "log");
    xmlNodePtr select = zelxml::FindChild(query, "select");
    if (!select) throw TsError("section 'select' absent");
    const char* finfo = TesmoraXmlAttr(query, keys_, "finfo");
    const char* fallpar = TesmoraXmlAttr(query, keys_, "fallpar");
    info_ = finfo ? std::atoi(finfo) != 0 : true;
    allPars_ = fallpar && std::atoi(fallpar) != 0;
    answer_ = out_->NodeCreate(data, "select");
    for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d))
      if (d->type == XML_ELEMENT_NODE && std::strcmp(zelxml::Name(d), "device") == 0) Device(d);
    out_->SetTimeProp(out_->Root(), "modified", ts::Now());
  }

  void Finish(int result) {
    cnf_.Close();
    names_.Close();
    data_.Close();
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
    cnf_.Execute("SELECT DevId,Name,Type FROM TB_Devices WHERE SerialNumb=%s", SqlQuote(serial.c_str()).c_str());
    if (cnf_.Fetch() != 0) {
      out_->AddMessage(log_, "warn", "Устройство SerNumb='%s' отсутствует в БД", serial.c_str());
      return;
    }
    const int devId = cnf_.GetInt(1);
    const std::string devName = cnf_.GetString(2);
    const int type = cnf_.GetInt(3);
    xmlNodePtr dev = out_->CreateChildByKey(answer_, "device", "serialnumb", serial.c_str());
    if (info_) {
      out_->SetPropA(dev, "name", devName.c_str());
      out_->SetPropA(dev, "type", type);
      names_.Execute("SELECT Parent FROM TB_Objects WHERE Type=0 AND ShortName=%s", SqlQuote(serial.c_str()).c_str());
      if (names_.Fetch() == 0) {
        const int parent = names_.GetInt(1);
        out_->SetPropA(dev, "group", ObjectName(names_, parent).c_str());
      }
    }
    std::vector<Param> params;
    if (allPars_) {
      cnf_.Execute("%s WHERE DevId=%d AND Type<>0 ORDER BY MemInd", kParamColumns, devId);
      while (cnf_.Fetch() == 0) params.push_back(ReadParam(cnf_));
    } else {
      for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
        if (p->type != XML_ELEMENT_NODE || std::strcmp(zelxml::Name(p), "par") != 0) continue;
        const char* memText = zelxml::GetPropA(p, "memind");
        if (!memText) throw TsError("select.device.par: property 'memind' absent");
        uint32_t memInd = 0;
        bool found = false;
        if (MemIndValue(memText, &memInd)) {
          cnf_.Execute("%s WHERE DevId=%d AND Type<>0 AND MemInd=%u", kParamColumns, devId, memInd);
          if (cnf_.Fetch() == 0) {
            params.push_back(ReadParam(cnf_));
            found = true;
          }
        }
        if (!found)
          out_->AddMessage(log_, "warn", "Параметр SerNumb='%s' MemInd=%.31s отсутствует в БД", serial.c_str(),
                           in_->FromUTF8(memText));
      }
    }
    for (const Param& p : params) Parameter(dev, p);
  }

  void Parameter(xmlNodePtr dev, const Param& p) {
    xmlNodePtr par = out_->CreateChildByKey(dev, "par", "memind", std::to_string(p.memInd).c_str());
    if (info_) {
      out_->SetPropA(par, "objid", p.oid);
      if (p.period) out_->SetPropA(par, "period", p.period);
      out_->SetPropA(par, "name", p.name.c_str());
      if (p.calc) {
        out_->SetPropA(par, "calc", p.calc);
        out_->SetPropA(par, "formula", p.formula.c_str());
      }
      if (p.dimId) {
        names_.Execute("SELECT Name FROM TB_Dim WHERE DimId=%d", p.dimId);
        if (names_.Fetch() == 0) out_->SetPropA(par, "unit", names_.GetString(1));
      }
      out_->SetPropA(par, "group", ObjectName(names_, p.parent).c_str());
    }
    std::vector<xmlv::trend> values;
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
    if (p.period == 0) {
      PrintNonPeriodicalV(out_, par, values.data(), n);
    } else {
      out_->SetPropA(par, "period", p.period);
      PrintPeriodicalV(out_, par, static_cast<uint32_t>(p.period), values.data(), n);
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
  tesmora cnf_, names_, data_;
  uint32_t from_ = 0, to_ = 0;
  bool info_ = true, allPars_ = false;
  xmlNodePtr log_ = nullptr;
  xmlNodePtr answer_ = nullptr;
};

}  // namespace

int XmlDataExport(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  Export job(in, out, cb, keys, context);
  return RunXmlJob(job, out, 0);
}
