// Second-stream model of the block codec: a value is coded as its group
// (powers of two) and its offset within the group, each with a
// sorted-frequency model.
#include <algorithm>
#include <cstring>

#include "base/CODING.h"

namespace {

// Symbols at indexes 1..n sorted by falling frequency; cum[i] is the sum of
// the frequencies above index i, cum[0] the total.
class FreqModel {
 public:
  void Init(uint32_t n) {
    n_ = n;
    for (uint32_t i = 1; i <= n; ++i) {
      sym_[i] = uint16_t(i - 1);
      index_[i - 1] = uint16_t(i);
      f_[i] = 1;
    }
    f_[0] = 0;
    for (uint32_t i = 0; i <= n; ++i) cum_[i] = n - i;
  }

  uint32_t total() const { return cum_[0]; }
  uint32_t IndexOf(uint32_t symbol) const { return index_[symbol]; }
  uint32_t SymbolAt(uint32_t i) const { return sym_[i]; }
  uint32_t Low(uint32_t i) const { return cum_[i]; }
  uint32_t High(uint32_t i) const { return cum_[i - 1]; }
  // The index whose interval holds the scaled value v.
  uint32_t Find(uint32_t v) const {
    uint32_t i = 1;
    while (i < n_ && cum_[i] > v) ++i;
    return i;
  }

  // Group model: the coded symbol gains 2 and moves up past the symbols
  // that were one ahead of it.
  void UpdateGroup(uint32_t i) {
    if (cum_[0] >= 256) Halve();
    const uint32_t g = f_[i];
    uint32_t j = i;
    while (j > 1 && f_[j - 1] == g) --j;
    Swap(j, i);
    uint32_t h = j;
    while (h > 1 && f_[h - 1] == g + 1) --h;
    Swap(h, j);
    if (h == j) {
      f_[j] += 2;
    } else {
      f_[h] += 1;
      f_[j] += 1;
    }
    for (uint32_t x = h; x < j; ++x) cum_[x] += 1;
    for (uint32_t x = 0; x < h; ++x) cum_[x] += 2;
  }

  // Offset model: the coded symbol gains 1.
  void UpdateOffset(uint32_t i) {
    if (cum_[0] >= std::min<uint32_t>(128 * n_, 16384)) Halve();
    const uint32_t g = f_[i];
    uint32_t j = i;
    while (j > 1 && f_[j - 1] == g) --j;
    Swap(j, i);
    f_[j] += 1;
    for (uint32_t x = 0; x < j; ++x) cum_[x] += 1;
  }

 private:
  void Halve() {
    cum_[n_] = 0;
    for (uint32_t i = n_; i >= 1; --i) {
      f_[i] = (f_[i] + 1) / 2;
      cum_[i - 1] = cum_[i] + f_[i];
    }
  }

  void Swap(uint32_t a, uint32_t b) {
    if (a == b) return;
    std::swap(sym_[a], sym_[b]);
    index_[sym_[a]] = uint16_t(a);
    index_[sym_[b]] = uint16_t(b);
  }

  uint32_t n_ = 0;
  uint16_t sym_[258];
  uint16_t index_[257];
  uint32_t f_[258];
  uint32_t cum_[258];
};

// The groups that the model byte M gives: group 0 is the value 2, group k
// (k >= 1) starts at 2^k + 1; the groups share the values 2..M+1.
struct Groups {
  uint32_t count = 1;           // K, group 0 included
  uint32_t size[10] = {1};      // values per group
  bool empty[10] = {};          // the group after the last one that took leftovers

  explicit Groups(uint8_t model) {
    uint32_t left = model >= 2 ? model - 1u : 0u;
    uint32_t last = 0;
    for (uint32_t k = 1; left > 0 && k < 9; ++k) {
      const uint32_t take = 1u << k;
      if (left >= take) {
        size[k] = take;
        left -= take;
        last = k;
        count = k + 1;
      } else {
        size[last] += left;
        left = 0;
        empty[k] = true;
      }
    }
  }
};

class Sm1Model {
 public:
  explicit Sm1Model(uint8_t model) : groups_(model) {
    group_.Init(groups_.count);
    for (uint32_t k = 1; k < groups_.count; ++k) offset_[k].Init(groups_.size[k]);
  }

  const Groups& groups() const { return groups_; }
  FreqModel& group() { return group_; }
  FreqModel& offset(uint32_t k) { return offset_[k]; }

 private:
  Groups groups_;
  FreqModel group_;
  FreqModel offset_[9];
};

}  // namespace

uint32_t Zip_SM1(uint32_t count, const uint8_t* values, uint8_t model, std::vector<uint8_t>& out) {
  ArithEncoder coder(out);
  Sm1Model m(model);
  for (uint32_t n = 0; n < count; ++n) {
    const uint32_t v = values[n];
    uint32_t k = 0, offset = 0;
    if (v > 2) {
      const uint32_t u = v - 1;
      k = 31 - uint32_t(__builtin_clz(u));
      if (m.groups().empty[k]) --k;
      offset = u - (1u << k);
    }
    FreqModel& g = m.group();
    const uint32_t i = g.IndexOf(k);
    coder.Encode(g.Low(i), g.High(i), g.total());
    g.UpdateGroup(i);
    if (k >= 1) {
      FreqModel& o = m.offset(k);
      const uint32_t j = o.IndexOf(offset);
      coder.Encode(o.Low(j), o.High(j), o.total());
      o.UpdateOffset(j);
    }
  }
  return uint32_t(coder.Finish());
}

bool Unzip_SM1(uint32_t count, uint8_t* out, uint8_t model, const uint8_t* in, size_t inLength) {
  ArithDecoder coder(in, inLength);
  Sm1Model m(model);
  for (uint32_t n = 0; n < count; ++n) {
    FreqModel& g = m.group();
    const uint32_t i = g.Find(coder.Target(g.total()));
    coder.Consume(g.Low(i), g.High(i), g.total());
    const uint32_t k = g.SymbolAt(i);
    g.UpdateGroup(i);
    uint32_t v = 2;
    if (k >= 1) {
      FreqModel& o = m.offset(k);
      const uint32_t j = o.Find(coder.Target(o.total()));
      coder.Consume(o.Low(j), o.High(j), o.total());
      v = o.SymbolAt(j) + (1u << k) + 1;
      o.UpdateOffset(j);
    }
    if (coder.failed() || v > model) return false;
    out[n] = uint8_t(v);
  }
  return true;
}

uint32_t Sm1GroupSizes(uint8_t model, uint32_t sizes[9]) {
  const Groups g(model);
  for (uint32_t k = 0; k < 9; ++k) sizes[k] = k < g.count ? g.size[k] : 0;
  return g.count;
}
