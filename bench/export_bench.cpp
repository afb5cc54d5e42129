// The export (ACTION 0) of every parameter of an installation over a day,
// beside its anchor: the same document written with libxml2's xmlTextWriter
// from a plain table in memory. The export should stay within twice the
// anchor and grow about linearly with the devices.
#include <benchmark/benchmark.h>
#include <libxml/xmlwriter.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TesmoraXmlFixture.h"
#include "cache/GetOIdInfo.h"

namespace {

// Fills a temporary installation with devices, parameters and half-hour values, and keeps the same
// data in a plain table. Start must succeed before Export or WriteAnchor runs: it writes the
// configuration, the request file and the stored values, and fills the table that the anchor
// reads. Each benchmark builds its own installation outside the timed loop, so only the writing of
// the document is measured. Both count items alike, which makes their rates directly comparable.
constexpr int kParamsPerDevice = 4;
constexpr int kValuesPerParam = 48;               // a day of half hours
constexpr uint32_t kDay = 1435795200;             // 2015-07-02 00:00 UTC

struct Row {
  int memInd, oid;
  std::vector<double> values;
};
struct Dev {
  std::string serial;
  std::vector<Row> params;
};

// Borrows a test fixture outside a test run: SetUp and TearDown are called by hand from Start and
// Stop, and the empty TestBody only makes the class concrete.
class Installation : public XmlJobTest {
 public:
  explicit Installation(int devices) : devices_(devices) {}
  void TestBody() override {}
  bool Start() {
    SetUp();
    // SetUp returns nothing, so a failed assertion inside it can be seen only through the test
    // framework's failure state.
    if (::testing::Test::HasFailure()) return false;
    CurCashQueFree();
    // Each device takes four parameters and one meter object, and the rest is spare: 100 devices
    // give 6 * 100 + 2000 = 2600.
    MaxObjects = (kParamsPerDevice + 2) * devices_ + 2000;
    std::string sql = "BEGIN;INSERT INTO TB_Dim(DimId,IsBranch,Name) VALUES (1,0,'kWh');"
                      "INSERT INTO TB_Objects(ObjId,Type,Name,ShortName,Parent) VALUES (1,0,'Plant','',0);";
    std::string request = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tesmoraxml><query from=\"20150702\" "
                          "to=\"20150703\" fallpar=\"1\"><select>";
    // Ids are derived from the index in separate ranges. Device i = 2 gets DevId 1002, meter
    // object 100002 and parameters 200008 to 200011. Parameters hang under their meter object and
    // that under object 1, which is where the anchor's group names "Meter" and "Plant" come from.
    for (int i = 0; i < devices_; ++i) {
      const int dev = 1000 + i;
      Dev d{"S" + std::to_string(dev), {}};
      sql += "INSERT INTO TB_Devices(DevId,IsBranch,SerialNumb,Name,Type,ConnId) VALUES (" + std::to_string(dev) +
             ",0,'" + d.serial + "','Meter',7,0);";
      sql += "INSERT INTO TB_Objects(ObjId,Type,Name,ShortName,Parent) VALUES (" + std::to_string(100000 + i) +
             ",0,'Meter','" + d.serial + "',1);";
      for (int k = 0; k < kParamsPerDevice; ++k) {
        const int oid = 200000 + i * kParamsPerDevice + k;
        sql += "INSERT INTO TB_Objects(ObjId,Type,DevId,Name,MemInd,Period,DimId,Parent,Koeff) VALUES (" +
               std::to_string(oid) + ",1," + std::to_string(dev) + ",'Energy'," + std::to_string(k + 1) +
               ",1800,1," + std::to_string(100000 + i) + ",1);";
        Row r{k + 1, oid, {}};
        // Value v of parameter k is v / 4 + k, so k = 1 and v = 3 give 1.75. The table keeps these
        // doubles and the store is filled from them later, so both documents carry the same
        // numbers.
        for (int v = 0; v < kValuesPerParam; ++v) r.values.push_back(v * 0.25 + k);
        d.params.push_back(r);
      }
      request += "<device serialnumb=\"" + d.serial + "\"/>";
      // The move empties d, so its serial number has to be in the request before this line.
      table_.push_back(std::move(d));
    }
    // One transaction covers all the inserts, which spares a commit for each row.
    sql += "COMMIT;";
    request += "</select></query></tesmoraxml>";
    Sql(DbFile("TESMORACNF"), sql.c_str());
    Write(Path("request.xml"), request);
    tesmora cnf;
    cnf.Open("TesmoraCNF");
    if (GetOIdInfo(&cnf, kKindDevice) != 1 || GetOIdInfo(&cnf, kKindParam) != 1) return false;
    tesmora data;
    data.Open("Tesmora");
    // Declared after data, so it is destroyed first, while the database whose block it was given
    // still exists.
    quvdb store;
    store.SetDB(data.Block());
    for (const Dev& d : table_)
      for (const Row& r : d.params)
        for (int v = 0; v < kValuesPerParam; ++v) {
          // Slots are 1800 seconds apart: v = 0 is midnight and v = 47 is kDay + 84600, or 23:30,
          // so all 48 values stay inside the requested day.
          const uint32_t t = kDay + 1800 * static_cast<uint32_t>(v);
          if (store.Add(static_cast<uint32_t>(r.oid), t, r.values[v], 3, t) != 0) return false;
        }
    return store.Save() == 1;
  }
  void Stop() { TearDown(); }
  int Export() { return Job(0, Path("request.xml").c_str(), Path("answer.xml").c_str(), nullptr); }

  // The same document from the plain table.
  bool WriteAnchor() {
    xmlTextWriterPtr w = xmlNewTextWriterFilename(Path("anchor.xml").c_str(), 0);
    if (!w) return false;
    // Holds one parameter's whole list, 3072 bytes. A %.15g number takes at most 22 characters and
    // its comma one more, so 48 values and the 12-character prefix need under 1,120.
    char line[64 * kValuesPerParam];
    xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr);
    xmlTextWriterStartElement(w, BAD_CAST "tesmoraxml");
    // Constant text, so the anchor's output is the same in every iteration.
    xmlTextWriterWriteAttribute(w, BAD_CAST "modified", BAD_CAST "20200913T122640");
    xmlTextWriterStartElement(w, BAD_CAST "data");
    xmlTextWriterWriteAttribute(w, BAD_CAST "from", BAD_CAST "20150702");
    xmlTextWriterWriteAttribute(w, BAD_CAST "to", BAD_CAST "20150703");
    xmlTextWriterStartElement(w, BAD_CAST "log");
    xmlTextWriterEndElement(w);
    xmlTextWriterStartElement(w, BAD_CAST "select");
    for (const Dev& d : table_) {
      xmlTextWriterStartElement(w, BAD_CAST "device");
      xmlTextWriterWriteAttribute(w, BAD_CAST "serialnumb", BAD_CAST d.serial.c_str());
      xmlTextWriterWriteAttribute(w, BAD_CAST "name", BAD_CAST "Meter");
      xmlTextWriterWriteAttribute(w, BAD_CAST "type", BAD_CAST "7");
      xmlTextWriterWriteAttribute(w, BAD_CAST "group", BAD_CAST "Plant");
      for (const Row& r : d.params) {
        xmlTextWriterStartElement(w, BAD_CAST "par");
        xmlTextWriterWriteFormatAttribute(w, BAD_CAST "memind", "%d", r.memInd);
        xmlTextWriterWriteFormatAttribute(w, BAD_CAST "objid", "%d", r.oid);
        xmlTextWriterWriteAttribute(w, BAD_CAST "period", BAD_CAST "1800");
        xmlTextWriterWriteAttribute(w, BAD_CAST "name", BAD_CAST "Energy");
        xmlTextWriterWriteAttribute(w, BAD_CAST "unit", BAD_CAST "kWh");
        xmlTextWriterWriteAttribute(w, BAD_CAST "group", BAD_CAST "Meter");
        // n is the length so far, and each value is appended at line + n. The comma goes before
        // every value but the first, so k = 0 yields "20150702T00:0,0.25,0.5" and so on.
        int n = std::snprintf(line, sizeof line, "20150702T00:");
        for (size_t v = 0; v < r.values.size(); ++v)
          n += std::snprintf(line + n, sizeof line - n, v ? ",%.15g" : "%.15g", r.values[v]);
        xmlTextWriterWriteElement(w, BAD_CAST "v", BAD_CAST line);
        xmlTextWriterEndElement(w);
      }
      xmlTextWriterEndElement(w);
    }
    xmlTextWriterStartElement(w, BAD_CAST "log");
    xmlTextWriterWriteElement(w, BAD_CAST "msg", BAD_CAST "Export finished. Code 0");
    xmlTextWriterEndElement(w);
    // Ending the document also closes the elements still open here: select, data and tesmoraxml.
    // Only this result is checked, besides the opening of the file.
    const bool ok = xmlTextWriterEndDocument(w) >= 0;
    // Freeing the writer also closes its file, so this has to come after the end of the document.
    xmlFreeTextWriter(w);
    return ok;
  }

 private:
  int devices_;
  std::vector<Dev> table_;
};

void BM_Export(benchmark::State& state) {
  Installation inst(static_cast<int>(state.range(0)));
  if (!inst.Start()) {
    state.SkipWithError("the installation was not made");
    return;
  }
  for (auto _ : state)
    if (inst.Export() != 0) {
      state.SkipWithError("the export failed");
      break;
    }
  // With 100 devices one iteration counts 100 * 4 * 48 = 19,200 values.
  state.SetItemsProcessed(state.iterations() * state.range(0) * kParamsPerDevice * kValuesPerParam);
  state.SetLabel("items: values exported");
  inst.Stop();
}
BENCHMARK(BM_Export)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Makes the full installation although the loop reads only the table, so both benchmarks start
// from the same state.
void BM_ExportAnchor(benchmark::State& state) {
  Installation inst(static_cast<int>(state.range(0)));
  if (!inst.Start()) {
    state.SkipWithError("the installation was not made");
    return;
  }
  for (auto _ : state)
    if (!inst.WriteAnchor()) {
      state.SkipWithError("the anchor was not written");
      break;
    }
  state.SetItemsProcessed(state.iterations() * state.range(0) * kParamsPerDevice * kValuesPerParam);
  state.SetLabel("items: values written by xmlTextWriter");
  inst.Stop();
}
BENCHMARK(BM_ExportAnchor)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
