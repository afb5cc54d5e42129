// Formula texts from outside: parsing and evaluating must end with a value or
// an error text, never crash, overrun a buffer or recurse without bound.
#include <cstdint>
#include <cstring>
#include <string>

#include "db/AggFunc.h"
#include "cache/CashQue.h"
#include "calc/vplc.h"

namespace {

// Two inputs and one aggregatable parameter, all in memory.
class Data : public FormulaData {
 public:
  Data() {
    for (int i = 0; i < 3; ++i) {
      std::memset(&p_[i], 0, sizeof p_[i]);
      p_[i].oid = static_cast<uint32_t>(i + 1);
      p_[i].Period = 3600;
    }
  }
  cashcnf* Input(cashcnf*, uint32_t n) override { return n <= 2 ? &p_[n] : nullptr; }
  cashcnf* Param(uint32_t id) override { return id >= 1 && id <= 3 ? &p_[id - 1] : nullptr; }
  bool First(cashcnf* p, uint32_t from, uint32_t, double* value) override {
    if (from % 7200 == 0) return false;
    *value = p->oid * 1.5;
    return true;
  }
  long Aggregate(cashcnf*, uint32_t from, uint32_t to, uint32_t func, double* value) override {
    dbraa c;
    AggStart(&c, 1, func, from, to, *value);
    for (uint32_t t = from - 600; t < to + 600; t += 300)
      if (DBReadAndAgregate_CB(t, t % 3 == 0 ? 0 : 1, &c) == 4) break;
    uint32_t tm;
    return AggEnd(&c, value, &tm);
  }
  cashcnf* Par() { return &p_[0]; }

 private:
  cashcnf p_[3];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Data src;
  uint32_t objs[kMaxFormulaObjs + 1];
  char err[kVplcErrSize];
  std::memset(err, 0, sizeof err);
  if (!Calculator(src, text.c_str(), nullptr, src.Par(), 0, err, objs)) {
    if (!err[0] || std::strlen(err) >= kVplcErrSize) __builtin_trap();
    return 0;
  }
  double v = 0;
  Calculator(src, text.c_str(), &v, src.Par(), 1700000000, err, objs);
  if (std::strlen(err) >= kVplcErrSize) __builtin_trap();
  return 0;
}
