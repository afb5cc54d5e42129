// Block-sorting transform over a suffix array built by induced sorting
// (linear time, so no input can make the sort slow).
#include "base/BWT.h"

#include <cstring>
#include <vector>

namespace {

// Suffix array of s[0..n-1], where s[n-1] is the unique smallest symbol 0 and
// every symbol is below k. SA must hold n entries.
template <class Str>
void Sais(const Str& s, int32_t* sa, int32_t n, int32_t k) {
  std::vector<uint8_t> isS(size_t(n) + 1);
  isS[size_t(n - 1)] = 1;
  for (int32_t i = n - 2; i >= 0; --i)
    isS[size_t(i)] = s[i] < s[i + 1] || (s[i] == s[i + 1] && isS[size_t(i + 1)]);
  auto isLms = [&](int32_t i) { return i > 0 && isS[size_t(i)] && !isS[size_t(i - 1)]; };

  std::vector<int32_t> counts(size_t(k), 0);
  std::vector<int32_t> bucket(static_cast<size_t>(k));
  for (int32_t i = 0; i < n; ++i) ++counts[size_t(s[i])];
  auto bucketEnds = [&] {
    int32_t sum = 0;
    for (int32_t c = 0; c < k; ++c) bucket[size_t(c)] = sum += counts[size_t(c)];
  };
  auto bucketStarts = [&] {
    int32_t sum = 0;
    for (int32_t c = 0; c < k; ++c) {
      bucket[size_t(c)] = sum;
      sum += counts[size_t(c)];
    }
  };
  auto induce = [&] {
    bucketStarts();
    for (int32_t i = 0; i < n; ++i) {
      const int32_t j = sa[i] - 1;
      if (sa[i] > 0 && !isS[size_t(j)]) sa[bucket[size_t(s[j])]++] = j;
    }
    bucketEnds();
    for (int32_t i = n - 1; i >= 0; --i) {
      const int32_t j = sa[i] - 1;
      if (sa[i] > 0 && isS[size_t(j)]) sa[--bucket[size_t(s[j])]] = j;
    }
  };

  // Sort the LMS substrings.
  std::fill(sa, sa + n, -1);
  bucketEnds();
  for (int32_t i = n - 1; i >= 1; --i)
    if (isLms(i)) sa[--bucket[size_t(s[i])]] = i;
  induce();

  int32_t n1 = 0;
  for (int32_t i = 0; i < n; ++i)
    if (isLms(sa[i])) sa[n1++] = sa[i];

  // Name them; equal substrings get equal names.
  std::fill(sa + n1, sa + n, -1);
  int32_t names = 0, prev = -1;
  for (int32_t i = 0; i < n1; ++i) {
    const int32_t pos = sa[i];
    bool differ = prev < 0;
    for (int32_t d = 0; !differ; ++d) {
      if (s[pos + d] != s[prev + d] || isS[size_t(pos + d)] != isS[size_t(prev + d)]) {
        differ = true;
      } else if (d > 0 && (isLms(pos + d) || isLms(prev + d))) {
        differ = !(isLms(pos + d) && isLms(prev + d));
        break;
      }
    }
    if (differ) {
      ++names;
      prev = pos;
    }
    sa[n1 + pos / 2] = names - 1;
  }
  for (int32_t i = n - 1, j = n - 1; i >= n1; --i)
    if (sa[i] >= 0) sa[j--] = sa[i];

  // Order of the LMS suffixes: directly when the names are unique, else recursively.
  int32_t* s1 = sa + n - n1;
  if (names < n1) {
    Sais(s1, sa, n1, names);
  } else {
    for (int32_t i = 0; i < n1; ++i) sa[s1[i]] = i;
  }
  for (int32_t i = 1, j = 0; i < n; ++i)
    if (isLms(i)) s1[j++] = i;
  for (int32_t i = 0; i < n1; ++i) sa[i] = s1[sa[i]];

  // Place the sorted LMS suffixes at their bucket ends and induce the rest.
  std::fill(sa + n1, sa + n, -1);
  bucketEnds();
  for (int32_t i = n1 - 1; i >= 0; --i) {
    const int32_t j = sa[i];
    sa[i] = -1;
    sa[--bucket[size_t(s[j])]] = j;
  }
  induce();
}

// The block with its bytes mirrored (256 - b) and a smallest end symbol 0:
// in this alphabet the usual order (end first) is the reverse of ours.
struct Mirrored {
  const uint8_t* b;
  int32_t n;
  int32_t operator[](int32_t i) const { return i < n ? 256 - b[i] : 0; }
};

}  // namespace

uint32_t BwtForward(const uint8_t* in, uint8_t* out, uint32_t n) {
  std::vector<int32_t> sa(size_t(n) + 1);
  Sais(Mirrored{in, int32_t(n)}, sa.data(), int32_t(n) + 1, 257);
  // sa[0] is the end symbol; sa[1..n] ascend in the mirrored order.
  uint32_t index = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const int32_t i = sa[n - k];
    if (i == 0) {
      index = k;
      out[k] = in[n - 1];
    } else {
      out[k] = in[i - 1];
    }
  }
  return index;
}

bool BwtInverse(const uint8_t* in, uint8_t* out, uint32_t n, uint32_t index) {
  if (index >= n) return false;
  std::vector<uint32_t> occ(n);
  uint32_t counts[256] = {};
  for (uint32_t k = 0; k < n; ++k)
    if (k != index) occ[k] = counts[in[k]]++;
  occ[index] = counts[in[index]]++;  // the byte at the index counts last
  uint32_t base[256];
  for (uint32_t c = 0, sum = 0; c < 256; ++c) {
    base[c] = sum;
    sum += counts[c];
  }
  uint32_t row = index;
  for (uint32_t i = n; i-- > 0;) {
    const uint8_t c = in[row];
    out[i] = c;
    row = base[c] + occ[row];
  }
  return true;
}

void MtfEncode(uint8_t* data, uint32_t n) {
  uint8_t list[256];
  for (int i = 0; i < 256; ++i) list[i] = uint8_t(i);
  uint32_t prev = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t v = data[k];
    uint32_t i = 0;
    while (list[i] != v) ++i;
    data[k] = uint8_t(i);
    if (i >= 2) {
      memmove(list + 2, list + 1, i - 1);
      list[1] = v;
    } else if (i == 1 && prev != 0) {
      list[1] = list[0];
      list[0] = v;
    }
    prev = i;
  }
}

void MtfDecode(uint8_t* data, uint32_t n) {
  uint8_t list[256];
  for (int i = 0; i < 256; ++i) list[i] = uint8_t(i);
  uint32_t prev = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t i = data[k];
    const uint8_t v = list[i];
    data[k] = v;
    if (i >= 2) {
      memmove(list + 2, list + 1, i - 1);
      list[1] = v;
    } else if (i == 1 && prev != 0) {
      list[1] = list[0];
      list[0] = v;
    }
    prev = i;
  }
}
