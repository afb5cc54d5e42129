// ACTION 17: selected parameters taken out of the configuration; their
// devices no longer get new parameters created.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Clock.h"
#include "main/MainTred.h"
#include "main/NewObj.h"
#include "xml/TesmoraXML.h"
#include "TsError.h"
#include "base/ZelXML.h"
#include "db/tesmoradb.h"
#include "xml/XmlReads.h"

namespace {

// Cleans in two passes joined by the answer document. The first turns each requested device and
// parameter into database rows and lists them under the answer's "select" section; the second
// walks that section, not the request, flags each listed device and deletes the listed rows by
// their object id. A fault in the request therefore ends the job before the first change. Both
// passes share one configuration connection and one log node.
class Clean {
 public:
  Clean(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* ctx)
      : in_(in), out_(out), keys_(keys) {
    (void)cb;
    (void)ctx;
  }

  void Run() {
    xmlNodePtr query = XmlOne(in_->Root(), "query");
    if (!query) throw TsError("section 'query' absent");
    cnf_.Open("TesmoraCNF");
    data_.Open("Tesmora");
    xmlNodePtr data = out_->NodeCreate(out_->Root(), "data");
    log_ = out_->NodeCreate(data, "log");
    xmlNodePtr select = XmlOne(query, "select");
    if (!select) throw TsError("section 'select' absent");
    answer_ = out_->NodeCreate(data, "select");
    // With "fallpar" on, one request device stands for its whole type: naming a device of type 5
    // with memind 12 selects parameter 12 of every type 5 device.
    const bool all = XmlSwitch(query, keys_, "fallpar", false);
    int selected = 0;
    for (xmlNodePtr d = zelxml::Children(select); d; d = zelxml::Next(d))
      if (XmlIs(d, "device")) selected += Select(d, all);
    out_->AddMessage(log_, "msg", "Для удаления выбрано %d параметров", selected);
    // Thrown before Remove is reached, so a request without a match leaves the device flags alone
    // too.
    if (selected == 0) throw TsError("nothing in the request matches a parameter: nothing was cleaned");
    for (xmlNodePtr d = zelxml::Children(answer_); d; d = zelxml::Next(d))
      if (XmlIs(d, "device")) Remove(d);
    out_->SetTimeProp(out_->Root(), "modified", ts::Now());
    RefreshCash(0);
  }

  // Uses Log() rather than log_, because Run can throw before it has made the log, as it does when
  // "query" is absent.
  void Finish(int result) {
    cnf_.Close();
    data_.Close();
    out_->AddMessage(Log(), "msg", "Чистка завершена. Код %d", result);
  }

  xmlNodePtr Log() {
    if (!log_) log_ = out_->NodeCreate(out_->NodeCreate(out_->Root(), "data"), "log");
    return log_;
  }

 private:
  // Records the rows a request device selects in the answer; their number.
  int Select(xmlNodePtr d, bool all) {
    const std::string serial = XmlSerial(in_, d);
    const std::string sn = SqlQuote(serial.c_str());
    int type = 0;
    if (all) {
      cnf_.Execute("SELECT Type FROM TB_Devices WHERE SerialNumb=%s", sn.c_str());
      // A device that is not in the database has no type: taking it as type 0
      // would clean the parameter out of every device of type 0.
      if (cnf_.Fetch() != 0) {
        out_->AddMessage(log_, "warn", "Устройство SerNumb='%s' отсутствует в БД", serial.c_str());
        return 0;
      }
      type = cnf_.GetInt(1);
    }
    int n = 0;
    bool listed = false;
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      if (!XmlIs(p, "par")) continue;
      listed = true;
      const char* memText = zelxml::GetPropA(p, "memind");
      // A missing memind ends the whole job, while an unreadable or unknown one below only costs a
      // warning and the other parameters go on.
      if (!memText) throw TsError("select.device.par: property 'memind' absent");
      uint32_t memInd = 0;
      if (!XmlMemInd(memText, &memInd)) {
        NoMatch(serial, memText);
        continue;
      }
      // Both queries pass over objects of type 0, so such a row is neither listed nor deleted.
      if (all)
        cnf_.Execute("SELECT o.ObjId,d.SerialNumb FROM TB_Objects o JOIN TB_Devices d ON o.DevId=d.DevId "
                     "WHERE d.Type=%d AND o.MemInd=%u AND o.Type<>0",
                     type, memInd);
      else
        cnf_.Execute("SELECT o.ObjId,d.SerialNumb FROM TB_Objects o JOIN TB_Devices d ON o.DevId=d.DevId "
                     "WHERE d.SerialNumb=%s AND o.MemInd=%u AND o.Type<>0",
                     sn.c_str(), memInd);
      std::vector<std::pair<int, std::string>> rows;
      while (cnf_.Fetch() == 0) rows.emplace_back(cnf_.GetInt(1), cnf_.GetString(2));
      if (rows.empty()) NoMatch(serial, memText);
      for (const auto& [oid, owner] : rows) {
        // Filed under the row's owner, which with "fallpar" may be a device the request never
        // named.
        xmlNodePtr dev = out_->CreateChildByKey(answer_, "device", "serialnumb", owner.c_str());
        xmlNodePtr par = out_->CreateChildByKey(dev, "par", "memind", std::to_string(memInd).c_str());
        // Remove deletes by this id alone; a "par" without it is skipped there.
        out_->SetPropA(par, "objid", oid);
        // Counts matches, so a row matched by two request entries counts twice.
        ++n;
      }
    }
    if (!listed) out_->AddMessage(log_, "warn", "device SerNumb='%s': no 'par' listed: nothing to clean", serial.c_str());
    return n;
  }

  void NoMatch(const std::string& serial, const char* memText) {
    out_->AddMessage(log_, "warn", "Параметр SerNumb='%s' MemInd=%.31s отсутствует в БД", serial.c_str(),
                     in_->FromUTF8(memText));
  }

  void Remove(xmlNodePtr d) {
    const std::string serial = in_->FromUTF8(zelxml::GetPropA(d, "serialnumb"));
    const std::string sn = SqlQuote(serial.c_str());
    int flags = 0;
    std::string name;
    cnf_.Execute("SELECT Flags,Name FROM TB_Devices WHERE SerialNumb=%s", sn.c_str());
    if (cnf_.Fetch() == 0) {
      flags = cnf_.GetInt(1);
      name = cnf_.GetString(2);
    }
    out_->AddMessage(log_, "msg", "Для [%s] %s установлен запрет создания параметров", serial.c_str(), name.c_str());
    // The old flags are read first so that only bit 0 changes: 4 becomes 5, and 5 stays 5.
    cnf_.Execute("UPDATE TB_Devices SET Flags=%d WHERE SerialNumb=%s", flags | 1, sn.c_str());
    XmlJobChanged("[" + serial + "] creation of parameters forbidden");
    int removed = 0;
    for (xmlNodePtr p = zelxml::Children(d); p; p = zelxml::Next(p)) {
      const char* objid = XmlIs(p, "par") ? zelxml::GetPropA(p, "objid") : nullptr;
      if (!objid) continue;
      cnf_.Execute("DELETE FROM TB_Objects WHERE ObjId=%d", std::atoi(objid));
      // Counts the DELETE statements issued, not the rows the database reports gone.
      ++removed;
    }
    // Flushed before the removal is recorded as a change of the job.
    cnf_.Flush();
    XmlJobChanged("[" + serial + "] " + std::to_string(removed) + " parameters removed");
  }

  zelxml* in_;
  zelxml* out_;
  KeyPar* keys_;
  tesmora cnf_, data_;
  // Null until Run creates it; Log() fills it in when Run stopped earlier.
  xmlNodePtr log_ = nullptr;
  xmlNodePtr answer_ = nullptr;
};

}  // namespace

int XmlCleanDB(zelxml* in, zelxml* out, XmlCallback cb, KeyPar* keys, void* context) {
  // The constructor only keeps the pointers; databases are opened in Run.
  Clean job(in, out, cb, keys, context);
  return RunXmlJob(job, out, 0);
}

