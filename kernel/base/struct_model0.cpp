// First-stream model of the block codec: ternary symbols predicted from the
// three previous ones through 27 contexts mapped onto 14 count models.
#include <cstring>

#include "base/CODING.h"

namespace {

// Indexed by the last symbol plus 3 times the one before plus 9 times the third. Only three zeros
// in a row lead to model 0.
constexpr uint8_t kContextMap[27] = {0, 1, 7, 2,  3, 8, 4, 10, 9, 2, 12, 11, 2, 3,
                                     8, 5, 5, 9, 4, 7, 8, 4,  10, 9, 6, 6,  13};
constexpr uint32_t kLimit[14] = {256, 96, 128, 128, 144, 144, 144, 144, 144, 144, 144, 128, 128, 256};

// Coder and decoder each run their own instance and stay in step only if both call Table, then
// Update, once per symbol.
class Sm0Model {
 public:
  Sm0Model() { memset(counts_, 0, sizeof counts_); }

  // Fills the cumulative table t[0..3] and the symbols at positions 1..3
  // (top of the interval first) for the current context.
  void Table(uint32_t t[4], uint8_t order[3]) {
    model_ = kContextMap[s1_ + 3 * s2_ + 9 * s3_];
    const uint32_t* c = counts_[model_];
    // Adding 1 gives a symbol not yet seen a non-empty interval, so it can still be coded.
    const uint32_t f[3] = {c[0] + 1, c[1] + 1, c[2] + 1};
    total_ = f[0] + f[1] + f[2];
    if (f[0] >= f[1]) {
      if (f[1] >= f[2]) Set(order, 0, 1, 2);
      else if (f[2] >= f[0]) Set(order, 2, 0, 1);
      else Set(order, 0, 2, 1);
    } else {
      if (f[0] >= f[2]) Set(order, 1, 0, 2);
      else if (f[1] >= f[2]) Set(order, 1, 2, 0);
      else Set(order, 2, 1, 0);
    }
    // Counts {5, 1, 0} give f = {6, 2, 1}, order 0, 1, 2 and t = {9, 3, 1, 0}: symbol 0 owns 3 to
    // 8, symbol 1 owns 1 to 2, symbol 2 owns 0.
    t[0] = total_;
    t[1] = f[order[1]] + f[order[2]];
    t[2] = f[order[2]];
    t[3] = 0;
  }

  // Relies on model_ and total_ as the preceding Table call left them.
  void Update(uint8_t x) {
    s3_ = s2_;
    s2_ = s1_;
    s1_ = x;
    uint32_t* c = counts_[model_];
    // The else branch takes the first zero coded in model 0 after a nonzero symbol. It opens a
    // run, in which the counts may then grow to 8192 before halving.
    if (model_ != 0 || x > 0 || run_ == 1) {
      if (x > 0) run_ = 0;
      const uint32_t limit = run_ == 1 ? 8192 : kLimit[model_];
      if (total_ > limit) {
        c[0] /= 2;
        c[1] /= 2;
        c[2] /= 2;
      }
      c[x] += 2;
    } else {
      c[0] = c[0] / 2 + 3;
      c[1] /= 2;
      c[2] /= 2;
      run_ = 1;
    }
  }

 private:
  static void Set(uint8_t o[3], uint8_t top, uint8_t mid, uint8_t bottom) {
    o[0] = top;
    o[1] = mid;
    o[2] = bottom;
  }

  uint32_t counts_[14][3];
  uint32_t s1_ = 0, s2_ = 0, s3_ = 0;
  uint32_t run_ = 1;
  uint32_t model_ = 0;
  uint32_t total_ = 0;
};

}  // namespace

uint32_t Zip_SM0(uint32_t count, const uint8_t* symbols, std::vector<uint8_t>& out) {
  ArithEncoder coder(out);
  Sm0Model model;
  uint32_t t[4];
  uint8_t order[3];
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t x = symbols[i];
    model.Table(t, order);
    const uint32_t p = order[0] == x ? 1 : order[1] == x ? 2 : 3;
    coder.Encode(t[p], t[p - 1], t[0]);
    model.Update(x);
  }
  return uint32_t(coder.Finish());
}

bool Unzip_SM0(uint32_t count, uint8_t* out, const uint8_t* in, size_t inLength) {
  ArithDecoder coder(in, inLength);
  Sm0Model model;
  uint32_t t[4];
  uint8_t order[3];
  for (uint32_t i = 0; i < count; ++i) {
    model.Table(t, order);
    const uint32_t v = coder.Target(t[0]);
    // Finds the interval that holds v; with t = {9, 3, 1, 0} a v of 2 gives position 2.
    const uint32_t p = t[1] <= v ? 1 : t[2] <= v ? 2 : 3;
    coder.Consume(t[p], t[p - 1], t[0]);
    // Checked before the symbol is stored. On false, out holds only the symbols decoded so far.
    if (coder.failed()) return false;
    out[i] = order[p - 1];
    model.Update(out[i]);
  }
  return true;
}
