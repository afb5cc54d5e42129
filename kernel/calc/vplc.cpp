// The formula language: lexer, right-to-left parser and evaluation.
#include "calc/vplc.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "db/AggFunc.h"
#include "CLocale.h"
#include "cache/CashQue.h"
#include "base/TIMES.h"
#include "TsError.h"
#include "db/ODBC.h"
#include "db/quvdb.h"
#include "db/tesmoradb.h"

namespace {

constexpr uint8_t kNIBytes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

double NI() {
  double v;
  std::memcpy(&v, kNIBytes, sizeof v);
  return v;
}

// Keywords become the same token kinds as the signs, so "@1 > 0 IF 5 ELSE 7" parses exactly like
// "@1 > 0 ? 5 : 7", and "@1 IS NOINFO" is an equality test. The entry with kind 0 ends the search.
const struct {
  uint32_t kind;
  const char* word;
} Keys[] = {{kLexOr, "OR"},       {kLexAnd, "AND"},     {kLexEq, "LIKE"}, {kLexEq, "IS"},
            {kLexQuestion, "IF"}, {kLexColon, "ELSE"}, {kLexNot, "NOT"}, {0, nullptr}};

// LexParse turns these names into real tokens, so they never reach the parser as identifiers. The
// ni flag is needed because the marker is a byte pattern set by SetNI, not a number that could
// stand in the value column.
const struct {
  const char* name;
  double value;
  bool ni;
} Consts[] = {{"PI", 3.1415926, false},
              {"E", 2.718281828, false},
              {"G", 9.80665, false},
              {"V", 1.31e-06, false},
              {"NOINFO", 0, true},
              {nullptr, 0, false}};

// Code 0 ends the table and stops the loop in SeekFunc. The codes must stay within
// kFnSin..kFnArcsin, the range by which CalcNode and PrintVPLCNodes recognise a mathematical
// function.
const struct {
  uint32_t code;
  int args;
  const char* name;
} Func[] = {{kFnSin, 1, "SIN"},       {kFnCos, 1, "COS"},       {kFnCot, 1, "COT"}, {kFnAbs, 1, "ABS"},
            {kFnLn, 1, "LN"},         {kFnSqr, 1, "SQR"},       {kFnArcsin, 1, "ARCSIN"},
            {kFnArccos, 1, "ARCCOS"}, {0, 0, nullptr}};

// These tests compare plain ranges instead of calling isdigit or isalpha, so the result does not
// depend on the locale, and bytes above 0x7F, which may be negative as char, are simply not
// matched.
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsIdentChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '@'; }

// The buffer must hold kVplcErrSize bytes; a longer message is cut to 127 and still terminated.
__attribute__((format(printf, 2, 3))) void SetErr(char* error, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(error, kVplcErrSize, fmt, ap);
  va_end(ap);
}

// Holds one level of grammar nesting; too deep a nesting fails the parse.
class Nest {
 public:
  // A number in plain parentheses passes through six rules per level, so 165 pairs reach depth 996
  // and one more pair fails. Long chains count too, because each operator calls its own level
  // again. Only the first error is kept; the destructor lowers the depth even when the limit was
  // hit.
  explicit Nest(nodehdr* nh) : nh_(nh) {
    if (++nh_->depth > kMaxParseDepth && !nh_->error[0])
      SetErr(nh_->error, "Формула слишком сложна: вложенность больше %d", kMaxParseDepth);
  }
  ~Nest() { --nh_->depth; }
  // Tells a fatal error from an ordinary mismatch: both give -1, but only the fatal one leaves a
  // text in error, after which no rule may try another reading.
  bool ok() const { return !nh_->error[0]; }

 private:
  nodehdr* nh_;
};

// Cursor and node count of a rule's entry, put back when it fails.
struct Mark {
  lexhdr* lh;
  nodehdr* nh;
  int pos;
  size_t nodes;
  Mark(lexhdr* l, nodehdr* n) : lh(l), nh(n), pos(l->pos), nodes(n->nodes.size()) {}
  int fail() const {
    lh->pos = pos;
    // AddNode empties the vector when memory runs out, so it can be shorter than at entry; an
    // unconditional resize would then grow it with blank nodes.
    if (nh->nodes.size() > nodes) nh->nodes.resize(nodes);
    return -1;
  }
};

// Token kinds start at 1, so the 0 returned past either end matches no rule, and callers need no
// bounds check of their own.
uint32_t Peek(const lexhdr* lh) { return lh->pos >= 0 && lh->pos < lh->count() ? lh->lex[lh->pos].kind : 0; }

void Raise(const char* fmt, ...) __attribute__((format(printf, 1, 2), noreturn));
// Ends an evaluation from any depth of CalcNode; Calculator catches the exception and copies its
// text to the caller's buffer.
void Raise(const char* fmt, ...) {
  char buf[kVplcErrSize];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw TsError(buf);
}

// A token's text of at most kMaxLexText characters; false when longer.
bool TokenText(lexhdr* lh, const char* text, size_t at, size_t len, std::string* out) {
  if (len > kMaxLexText) {
    SetErr(lh->error, "Pos[%d]: Лексема длиннее %d символов", static_cast<int>(at), static_cast<int>(kMaxLexText));
    return false;
  }
  out->assign(text + at, len);
  return true;
}

// Keeps FormulaInput callable before a real lookup is installed: no parameter then has inputs, and
// @1 in a formula is reported as an unknown variable.
cashcnf* NoInput(cashcnf*, uint32_t) { return nullptr; }

// Values read through a database session on the data database.
class SessionData : public FormulaData {
 public:
  explicit SessionData(tesmora* db) : db_(db) {}
  cashcnf* Input(cashcnf* par, uint32_t n) override { return par ? FormulaInput(par, n) : nullptr; }
  cashcnf* Param(uint32_t id) override { return CurCashGet(kKindParam, id, 0); }
  bool First(cashcnf* p, uint32_t from, uint32_t to, double* value) override {
    Session();
    uint32_t time, attr;
    return FirstStored(db_, p->oid & kIdMask, from, to, &time, value, &attr);
  }
  long Aggregate(cashcnf* p, uint32_t from, uint32_t to, uint32_t func, double* value) override {
    Session();
    return DBReadAndAgregate(db_, p, from, to, static_cast<int>(func), value, nullptr);
  }

 private:
  // Runs before each stored read instead of in the constructor, so a formula such as 2+2 without
  // inputs works with a null session. The exception for a null one travels through the evaluation
  // to Calculator.
  void Session() {
    if (!db_) throw TsError("Calculator(): no database session");
    if (!db_->Block()) db_->Open("Tesmora");
  }
  tesmora* db_;
};

}  // namespace

cashcnf* (*FormulaInput)(cashcnf* par, uint32_t n) = NoInput;

bool FirstStored(tesmora* db, uint32_t oid, uint32_t from, uint32_t to, uint32_t* time, double* value,
                 uint32_t* attr) {
  _qodbc* q = db->Block();
  // The block store is asked directly only while the session is open, the id is in the trend
  // range, no tracing is on and the store serves this very session. In the other cases the read
  // goes through the session below.
  if (q && oid <= kMaxTrendOid && !db->Tracing() && Quv.Serves(q)) {
    // What the session's SELECT= would pump: the store's records, in order.
    try {
      if (Quv.GetTrend(oid, from, to, 0, 0, 0) <= 0) return false;
    } catch (const std::exception&) {
      // A failure in the store counts as "no record", so the formula gets NI for this value
      // instead of failing as a whole.
      return false;
    }
    // The count was above zero, so a first record exists; it is the earliest one because the
    // records come in order.
    const QuvRec& r = Quv.Records().front();
    *time = r.time;
    *value = r.value;
    *attr = r.flags;
    return true;
  }
  // Limits the answer to the first row; its columns 1, 2 and 3 are time, value and attributes. The
  // outputs are written only after a row was fetched.
  if (!db->Trend(oid, from, to, 0) || db->Fetch() != 0) return false;
  *time = static_cast<uint32_t>(db->GetInt(1));
  *value = db->GetDouble(2);
  *attr = static_cast<uint32_t>(db->GetInt(3));
  return true;
}

// As an IEEE double the marker is a NaN, so == would be false even against itself. Comparing bytes
// also tells it from other NaNs that arithmetic may produce. A null pointer is not NI.
bool IsNI(const double* v) { return v && std::memcmp(v, kNIBytes, sizeof *v) == 0; }
void SetNI(double* v) { std::memcpy(v, kNIBytes, sizeof *v); }

// Returns the first character that is not a digit. The terminator is not one, so a result pointing
// at 0 means that the text held digits only.
const char* PassDigit(const char* p) {
  while (IsAsciiDigit(*p)) ++p;
  return p;
}

bool IsDateTime(const char* text, int64_t* t) {
  int y, mo, d, h, mi, s;
  if (std::sscanf(text, "%04d-%02d-%02d %02d:%02d:%02d", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  *t = MakeSec(y, mo, d, h, mi, s);
  return true;
}

// ---- lexer ----

int AddLex(lexhdr* lh, const lexem& lex) {
  try {
    lh->lex.push_back(lex);
    return lh->count() - 1;
  } catch (const std::bad_alloc&) {
    SetErr(lh->error, "Memory allocate error");
    lh->lex.clear();
    return -1;
  }
}

// Scans the text once from the left and appends a token for each lexeme. The first unknown or
// overlong one stops the scan with 0. Brackets are not matched here; that is left to the parser.
int LexParse(lexhdr* lh, const char* text) {
  lh->lex.clear();
  lh->error[0] = 0;
  // A null text counts as empty. Trailing spaces and bytes of value 7 are cut first, so a text
  // made only of them ends with the "no formula" error.
  size_t len = text ? std::strlen(text) : 0;
  while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == 7)) --len;
  size_t i = 0;
  for (;;) {
    while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= len) break;
    const int pos = static_cast<int>(i);
    const char c = text[i];
    lexem t{};
    switch (c) {
      case '!':
        if (i + 1 < len && (text[i + 1] == '=' || text[i + 1] == '~')) {
          t.kind = kLexNe;
          i += 2;
        } else {
          SetErr(lh->error, "Pos[%d]: Неизвестная лексема '!%c'", pos, i + 1 < len ? text[i + 1] : 0);
          return 0;
        }
        break;
      case '<':
      case '>':
        if (i + 1 < len && text[i + 1] == '=') {
          t.kind = c == '<' ? kLexLe : kLexGe;
          i += 2;
        } else {
          t.kind = c == '<' ? kLexLt : kLexGt;
          ++i;
        }
        break;
      case '=': t.kind = kLexEq, ++i; break;
      case '#': t.kind = kLexHash, ++i; break;
      case '(': t.kind = kLexOpen, ++i; break;
      case ')': t.kind = kLexClose, ++i; break;
      case '*': t.kind = kLexTimes, ++i; break;
      case '+': t.kind = kLexPlus, ++i; break;
      case '-': t.kind = kLexMinus, ++i; break;
      case '.': t.kind = kLexPoint, ++i; break;
      case '/': t.kind = kLexDivide, ++i; break;
      case ':': t.kind = kLexColon, ++i; break;
      case '?': t.kind = kLexQuestion, ++i; break;
      case '[': t.kind = kLexLBracket, ++i; break;
      case ']': t.kind = kLexRBracket, ++i; break;
      case '^': t.kind = kLexPower, ++i; break;
      case '\'': {
        // The literal runs to the very next quote; there is no escape for a quote inside it.
        const char* end = static_cast<const char*>(std::memchr(text + i + 1, '\'', len - i - 1));
        if (!end) {
          SetErr(lh->error, "Pos[%d]: Отсутствует ' в конце текста", pos + 1);
          return 0;
        }
        if (!TokenText(lh, text, i + 1, static_cast<size_t>(end - text) - i - 1, &t.text)) return 0;
        // A date literal becomes an integer token holding its seconds, so it can be compared and
        // calculated with like any number. Other quoted texts stay strings, which have no numeric
        // value.
        if (IsDateTime(t.text.c_str(), &t.i)) {
          t.kind = kLexInt;
          t.text.clear();
        } else {
          t.kind = kLexString;
        }
        i = static_cast<size_t>(end - text) + 1;
        break;
      }
      default:
        // A number never carries a sign: "-5" gives a minus and a 5, which IsExp3 joins into a
        // negation.
        if (IsAsciiDigit(c)) {
          size_t j = i;
          while (j < len && IsAsciiDigit(text[j])) ++j;
          bool real = false;
          // Point and comma both start a fraction, so "3,5" is 3.5, and "3." is accepted as the
          // real 3.
          if (j < len && (text[j] == '.' || text[j] == ',')) {
            real = true;
            ++j;
            while (j < len && IsAsciiDigit(text[j])) ++j;
          }
          std::string digits;
          if (!TokenText(lh, text, i, j - i, &digits)) return 0;
          if (real) digits[digits.find_first_of(".,")] = '.';
          // strtod takes its decimal sign from the locale; under the C locale the point written
          // above is the right one.
          ScopedCLocale cLocale;
          if (!real) {
            // strtoll sets errno on overflow but never clears it, so an old value would spoil the
            // test below. 2147483647 stays an integer, while 2147483648 and numbers too long for
            // 64 bits become reals.
            errno = 0;
            const long long v = std::strtoll(digits.c_str(), nullptr, 10);
            // Integers beyond 32 bits are kept as reals, never wrapped.
            if (errno == 0 && v <= INT32_MAX) {
              t.kind = kLexInt;
              t.i = v;
            } else {
              real = true;
            }
          }
          if (real) {
            t.kind = kLexReal;
            t.d = std::strtod(digits.c_str(), nullptr);
          }
          i = j;
        } else if (IsAsciiLetter(c) || c == '@') {
          size_t j = i;
          while (j < len && IsIdentChar(text[j])) ++j;
          if (!TokenText(lh, text, i, j - i, &t.text)) return 0;
          i = j;
          t.kind = kLexIdent;
          // Keywords are looked up before constants, both ignoring case. What matches neither
          // stays an identifier with its spelling kept, since SeekFunc compares the mathematical
          // names exactly.
          for (int k = 0; Keys[k].kind; ++k)
            if (strcasecmp(t.text.c_str(), Keys[k].word) == 0) {
              t.kind = Keys[k].kind;
              break;
            }
          if (t.kind == kLexIdent)
            for (int k = 0; Consts[k].name; ++k)
              if (strcasecmp(t.text.c_str(), Consts[k].name) == 0) {
                t.kind = kLexReal;
                if (Consts[k].ni) SetNI(&t.d);
                else t.d = Consts[k].value;
                break;
              }
          if (t.kind != kLexIdent) t.text.clear();
        } else {
          SetErr(lh->error, "Pos[%d]: Неизвестная лексема: %.*s", pos, static_cast<int>(len - i), text + i);
          return 0;
        }
    }
    if (AddLex(lh, t) < 0) return 0;
  }
  if (lh->lex.empty()) {
    SetErr(lh->error, "Формула отсутствует");
    return 0;
  }
  return 1;
}

// ---- parser ----

int AddNode(nodehdr* nh, uint32_t code, int a, int b, int c) {
  try {
    nh->nodes.push_back(node{code, a, b, c});
    return static_cast<int>(nh->nodes.size()) - 1;
  } catch (const std::bad_alloc&) {
    SetErr(nh->error, "Memory allocate error");
    nh->nodes.clear();
    return -1;
  }
}

// The cursor moves only on a match, and the value returned is the index of the token just
// consumed.
int IsTerm(lexhdr* lh, uint32_t kind) {
  if (Peek(lh) != kind) return -1;
  return lh->pos--;
}

int IsRelOp(lexhdr* lh) {
  const uint32_t k = Peek(lh);
  static const uint32_t kCodes[][2] = {{kLexEq, kNodeEq}, {kLexNe, kNodeNe}, {kLexGt, kNodeGt},
                                       {kLexGe, kNodeGe}, {kLexLt, kNodeLt}, {kLexLe, kNodeLe}};
  for (const auto& c : kCodes)
    if (c[0] == k) {
      --lh->pos;
      return static_cast<int>(c[1]);
    }
  return -1;
}

uint32_t SeekFunc(const char* name) {
  for (int i = 0; Func[i].code; ++i)
    if (std::strcmp(name, Func[i].name) == 0) return Func[i].code;
  return GetFunkId(name);
}

// The parser reads from the right, so an operand is recognised by its last token: ")" announces a
// group or a function call, "]" a shifted variable.
int IsSingle(lexhdr* lh, nodehdr* nh) {
  Nest nest(nh);
  if (!nest.ok()) return -1;
  const Mark m(lh, nh);
  const uint32_t k = Peek(lh);
  if (k == kLexIdent || k == kLexInt || k == kLexString || k == kLexReal) {
    const int t = lh->pos--;
    // In an operand node, a is a token index, not a node index. The token list must therefore live
    // as long as the tree.
    const int n = AddNode(nh, kNodeOperand, t, -1, -1);
    return n < 0 ? m.fail() : n;
  }
  if (k == kLexClose) {
    --lh->pos;
    const int inner = isFormul(lh, nh);
    if (inner < 0 || IsTerm(lh, kLexOpen) < 0) return m.fail();
    if (Peek(lh) != kLexIdent) return inner;
    // For SIN(1) the cursor has passed ")", the argument and "(", and now stands on the name.
    // Without an identifier there, the group was plain parentheses.
    const uint32_t code = SeekFunc(lh->lex[lh->pos--].text.c_str());
    if (code == kNoFunc) return inner;  // an unknown name is ignored
    const int n = AddNode(nh, code, inner, -1, -1);
    return n < 0 ? m.fail() : n;
  }
  if (k == kLexRBracket) {
    --lh->pos;
    const int index = isFormul(lh, nh);
    if (index < 0 || IsTerm(lh, kLexLBracket) < 0) return m.fail();
    const int name = IsTerm(lh, kLexIdent);
    if (name < 0) return m.fail();
    // For @1[-1], a is the token of @1 and b the root node of the shift; b = -1 marks a variable
    // without a shift.
    const int n = AddNode(nh, kNodeOperand, name, index, -1);
    return n < 0 ? m.fail() : n;
  }
  return m.fail();
}

namespace {

// One binary level: `operand`, optionally preceded by an operator of the
// level and, further left, the level itself (so operators group from the
// left). What happens when nothing parses left of the operator depends on it.
enum class Lone { Drop, Keep, Negate };

struct LevelOp {
  uint32_t kind;
  uint32_t code;
  Lone lone;
};

// For 1-2-3 the operand is 3, and the level then calls itself on "1-2", giving (1-2)-3. Powers
// group the same way: 2^3^2 is (2^3)^2 = 64. The operand function must be the next tighter level,
// which is what gives the operators their precedence.
int Level(lexhdr* lh, nodehdr* nh, int (*operand)(lexhdr*, nodehdr*), int (*self)(lexhdr*, nodehdr*),
          const LevelOp* ops, int nops) {
  Nest nest(nh);
  if (!nest.ok()) return -1;
  const Mark m(lh, nh);
  const int right = operand(lh, nh);
  if (right < 0) return m.fail();
  const uint32_t k = Peek(lh);
  const LevelOp* op = nullptr;
  for (int i = 0; i < nops; ++i)
    if (ops[i].kind == k) op = &ops[i];
  if (!op) return right;
  const Mark afterRight(lh, nh);
  --lh->pos;
  const int left = self(lh, nh);
  // A left side that failed on depth or memory must not pass for a missing one, or the operator
  // would be quietly dropped from a valid formula.
  if (!nest.ok()) return m.fail();
  int n;
  if (left >= 0) {
    n = AddNode(nh, op->code, left, right, -1);
  } else if (op->lone == Lone::Drop) {
    return right;
  } else if (op->lone == Lone::Keep) {
    // Called for its side effect only: the cursor goes back onto the operator while the nodes of
    // the right operand stay.
    afterRight.fail();
    return right;
  } else {
    n = AddNode(nh, kNodeNeg, right, -1, -1);
  }
  return n < 0 ? m.fail() : n;
}

}  // namespace

int IsExp1(lexhdr* lh, nodehdr* nh) {
  static const LevelOp ops[] = {{kLexPower, kNodePow, Lone::Drop}};
  return Level(lh, nh, IsSingle, IsExp1, ops, 1);
}

int IsExp2(lexhdr* lh, nodehdr* nh) {
  static const LevelOp ops[] = {{kLexTimes, kNodeMul, Lone::Keep}, {kLexDivide, kNodeDiv, Lone::Drop}};
  return Level(lh, nh, IsExp1, IsExp2, ops, 2);
}

int IsExp3(lexhdr* lh, nodehdr* nh) {
  static const LevelOp ops[] = {{kLexPlus, kNodeAdd, Lone::Drop}, {kLexMinus, kNodeSub, Lone::Negate}};
  return Level(lh, nh, IsExp2, IsExp3, ops, 2);
}

// Comparisons also group from the left: 3 > 2 > 1 is (3 > 2) > 1, that is 1 > 1, which gives 0.
int IsRel(lexhdr* lh, nodehdr* nh) {
  Nest nest(nh);
  if (!nest.ok()) return -1;
  const Mark m(lh, nh);
  const int right = IsExp3(lh, nh);
  if (right < 0) return m.fail();
  const int code = IsRelOp(lh);
  if (code < 0) return right;
  const int left = IsRel(lh, nh);
  if (!nest.ok()) return m.fail();
  if (left < 0) return right;  // the comparison is dropped
  const int n = AddNode(nh, static_cast<uint32_t>(code), left, right, -1);
  return n < 0 ? m.fail() : n;
}

int isFormul(lexhdr* lh, nodehdr* nh) {
  Nest nest(nh);
  if (!nest.ok()) return -1;
  const Mark m(lh, nh);
  // Both readings begin with the comparison at the right end: it is parsed
  // once, as the value-if-false of a conditional or the right operand.
  const int last = IsRel(lh, nh);
  if (last < 0) return m.fail();
  const Mark afterLast(lh, nh);
  // "a ? b : c" is read as c, then b, then a. Each part is a single comparison, so AND, OR or a
  // further conditional inside a part needs parentheses, as in (a AND b) ? 1 : 2.
  if (IsTerm(lh, kLexColon) >= 0) {
    const int ifTrue = IsRel(lh, nh);
    if (ifTrue >= 0 && IsTerm(lh, kLexQuestion) >= 0) {
      const int cond = IsRel(lh, nh);
      if (cond >= 0) {
        const int n = AddNode(nh, kNodeIf, cond, ifTrue, last);
        return n < 0 ? m.fail() : n;
      }
    }
    if (!nest.ok()) return m.fail();
    // The attempt at a conditional failed, so its nodes are discarded and the cursor returns to
    // the colon, where only the last comparison counts.
    afterLast.fail();
  }
  // OR and AND share one precedence and group from the left: 1 OR 0 AND 0 is (1 OR 0) AND 0, which
  // gives 0. Mixed conditions need parentheses to read otherwise.
  const uint32_t k = Peek(lh);
  if (k != kLexOr && k != kLexAnd) return last;
  --lh->pos;
  const int left = isFormul(lh, nh);
  if (!nest.ok()) return m.fail();
  if (left < 0) {
    if (k == kLexOr) afterLast.fail();  // OR stays unconsumed, AND is dropped
    return last;
  }
  const int n = AddNode(nh, k == kLexOr ? kNodeOr : kNodeAnd, left, last, -1);
  return n < 0 ? m.fail() : n;
}

// ---- evaluation ----

void Add2Objs(nodehdr* nh, uint32_t id) {
  if (!nh->objs || id == 0) return;  // 0 ends the list
  for (int i = 0; i < nh->nObjs; ++i)
    if (nh->objs[i] == id) return;
  // The last id goes to index 126 and the end mark to 127, so the caller's array needs
  // kMaxFormulaObjs + 1 elements. Further ids are left out without an error.
  if (nh->nObjs >= kMaxFormulaObjs) return;
  nh->objs[nh->nObjs++] = id;
  nh->objs[nh->nObjs] = 0;
}

namespace {

// The value of a real in [lo, hi], truncated towards zero; false for NI,
// infinities and values outside.
bool Truncate(double v, double lo, double hi, int64_t* out) {
  // The limits are checked on the double before the cast, because converting a value that does not
  // fit the integer is undefined. -1.9 becomes -1, and 0.5 becomes 0, which a lower limit of 1
  // rejects.
  if (IsNI(&v) || !std::isfinite(v)) return false;
  v = std::trunc(v);
  if (v < lo || v > hi) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

int Operand(lexhdr* lh, nodehdr* nh, const node& nd, double* out) {
  lexem& t = lh->lex[nd.a];
  switch (t.kind) {
    case kLexInt:
      *out = static_cast<double>(t.i);
      return kLexReal;
    case kLexReal:
      // Copied as bytes so that a NOINFO constant keeps its exact pattern.
      std::memcpy(out, &t.d, sizeof *out);
      return kLexReal;
    case kLexIdent:
      break;
    default:
      return 0;  // a string has no numeric value
  }
  const std::string& name = t.text;
  if (name.empty() || name[0] != '@') Raise("Идентификатор %s не поддерживается", name.c_str());
  const char* digits = name.c_str() + 1;
  int64_t n = 0;
  // After "@" only digits may follow, at most nine, which keeps strtol well in range. The number
  // must not exceed the inputs found: with two inputs bound, @3 is an error and not NI.
  if (*digits == 0 || *PassDigit(digits) != 0 || std::strlen(digits) > 9 ||
      (n = std::strtol(digits, nullptr, 10)) < 1 || n > nh->nInputs)
    Raise("Неизвестная @Переменная");
  // A variable without a shift uses the value Calculator has already read; only a shifted one
  // costs another read.
  if (nd.b < 0) {
    std::memcpy(out, &nh->values[n - 1], sizeof *out);
    return kLexReal;
  }
  double shift;
  int64_t k;
  // NI is the answer unless a record is found: a shift that is NI, not numeric or beyond a million
  // periods gives no value, not an error.
  SetNI(out);
  if (CalcNode(lh, nh, nd.b, &shift) != kLexReal || !Truncate(shift, -1e6, 1e6, &k)) return kLexReal;
  // Both ends move by the same number of periods, so @1[-1] reads the period just before the
  // current one.
  const uint32_t from = ReduceSecond(nh->start, static_cast<int>(nh->period), static_cast<int>(k));
  const uint32_t to = ReduceSecond(nh->end, static_cast<int>(nh->period), static_cast<int>(k));
  double v;
  if (nh->data->First(nh->inputs[n - 1], from, to, &v)) *out = v;
  return kLexReal;
}

// Angles are in radians and LN is the natural logarithm, as in the standard library. NI is
// filtered out by CalcNode before the call.
double MathFunc(uint32_t code, double x) {
  switch (code) {
    case kFnSin: return std::sin(x);
    case kFnCos: return std::cos(x);
    case kFnCot: return std::cos(x) / std::sin(x);
    case kFnAbs: return std::fabs(x);
    case kFnLn: return std::log(x);
    case kFnSqr: return std::sqrt(x);
    case kFnArcsin: return std::asin(x);
    case kFnArccos: return std::acos(x);
    default: return NI();
  }
}

}  // namespace

// Walks the tree recursively; a return of 0 from an operand makes the whole expression
// non-numeric. The parser's depth limit also bounds this recursion.
int CalcNode(lexhdr* lh, nodehdr* nh, int n, double* out) {
  if (n < 0 || n >= static_cast<int>(nh->nodes.size())) return 0;
  const node nd = nh->nodes[n];
  double l, r;
  switch (nd.code) {
    case kNodeOperand:
      return Operand(lh, nh, nd, out);
    case kNodeNeg:
      if (CalcNode(lh, nh, nd.a, &l) != kLexReal) return 0;
      // Negation flips the sign bit, so -NI would begin with the byte pattern 0x7F and no longer
      // match the marker.
      if (IsNI(&l)) SetNI(out);
      else *out = -l;
      return kLexReal;
    case kNodeIf:
      // Only the chosen branch is evaluated, so "@1 != 0 ? 10/@1 : 0" does not raise a division
      // error when @1 is 0.
      if (CalcNode(lh, nh, nd.a, &l) != kLexReal) return 0;
      // NI is not 0: it takes the value-if-true.
      return CalcNode(lh, nh, !IsNI(&l) && l == 0 ? nd.c : nd.b, out);
    default:
      break;
  }
  if (nd.code >= kNodeOr && nd.code <= kNodePow) {
    // Both sides are always evaluated, for AND and OR too: "@1 != 0 AND 10/@1 > 2" raises on a
    // zero @1. A conditional is the way to guard such a division.
    const int rl = CalcNode(lh, nh, nd.a, &l);
    const int rr = CalcNode(lh, nh, nd.b, &r);
    if (rl != kLexReal || rr != kLexReal) return 0;
    const bool nl = IsNI(&l), nr = IsNI(&r);
    // Equality comes before the NI test because it alone gives a definite answer for NI: NI = NI
    // is 1 and NI = 5 is 0. This is what makes "@1 IS NOINFO" work.
    if (nd.code == kNodeEq) {
      *out = nl && nr ? 1 : nl || nr ? 0 : l == r ? 1 : 0;
      return kLexReal;
    }
    // For the other operators one NI side makes the result NI, even in NI OR 1. Plain double
    // comparison would give 0 for NI > 3 and hide the missing value.
    if (nl || nr) {
      SetNI(out);
      return kLexReal;
    }
    switch (nd.code) {
      case kNodeOr: *out = l == 0 && r == 0 ? 0 : 1; break;
      case kNodeAnd: *out = l == 0 || r == 0 ? 0 : 1; break;
      case kNodeNe: *out = l != r ? 1 : 0; break;
      case kNodeGt: *out = l > r ? 1 : 0; break;
      case kNodeGe: *out = l >= r ? 1 : 0; break;
      case kNodeLt: *out = l < r ? 1 : 0; break;
      case kNodeLe: *out = l <= r ? 1 : 0; break;
      case kNodeAdd: *out = l + r; break;
      case kNodeSub: *out = l - r; break;
      case kNodeMul: *out = l * r; break;
      case kNodeDiv:
        // Tested explicitly because double division would yield an infinity instead of stopping
        // the formula.
        if (r == 0) Raise("Деление на ноль");
        *out = l / r;
        break;
      default: *out = std::pow(l, r); break;
    }
    return kLexReal;
  }
  if (nd.code >= kFnSin && nd.code <= kFnArcsin) {
    if (CalcNode(lh, nh, nd.a, &l) != kLexReal) return 0;
    if (IsNI(&l)) SetNI(out);
    else *out = MathFunc(nd.code, l);
    return kLexReal;
  }
  if (IsAggregate(nd.code)) {
    int64_t id = 0;
    // The argument of an aggregate is a parameter id, not a value to aggregate. It may be
    // computed, so it is evaluated, truncated and limited to 1..kIdMask; anything else ends as id
    // 0 and raises below.
    if (CalcNode(lh, nh, nd.a, &l) != kLexReal || !Truncate(l, 1, kIdMask, &id)) {
      id = 0;
    } else {
      // Ids from computed arguments, such as 2+3, are known only here; literal ones were already
      // listed by PrintVPLCNodes.
      Add2Objs(nh, static_cast<uint32_t>(id));
    }
    cashcnf* p = id ? nh->data->Param(static_cast<uint32_t>(id)) : nullptr;
    if (!p) Raise("Неизвестный objid=%d в аргументе", static_cast<int>(id));
    double v = 1;  // PROJ inside a formula copies values unscaled
    if (nh->data->Aggregate(p, nh->start, nh->end, nd.code, &v) != 0) *out = v;
    else SetNI(out);
    return kLexReal;
  }
  SetNI(out);  // calculation functions have no value inside a formula
  return kLexReal;
}

// ---- object ids and rendering ----

void PrintVPLCNodes(std::string* out, lexhdr* lh, nodehdr* nh, int n) {
  // With a null out the same walk prints nothing and only collects ids, which is how Calculator
  // uses it.
  auto put = [out](const char* s) {
    if (out) out->append(s);
  };
  if (n < 0 || n >= static_cast<int>(nh->nodes.size())) {
    put("(?\?\?)");
    return;
  }
  const node nd = nh->nodes[n];
  // The order must follow the codes kNodeOr..kNodePow, as the index is code - kNodeOr: kNodeMul is
  // 112 - 102 = 10, "*". The text is for reading only, since LexParse knows neither "|" nor "&".
  static const char* const kOps[] = {"|", "&", "=", "!=", ">", ">=", "<", "<=", "+", "-", "*", "/", "^"};
  if (nd.code == kNodeOperand) {
    const lexem& t = lh->lex[nd.a];
    char buf[64];
    switch (t.kind) {
      case kLexInt:
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(t.i));
        put(buf);
        break;
      case kLexReal:
        if (IsNI(&t.d)) {
          put("NOINFO");
        } else {
          ScopedCLocale cLocale;
          std::snprintf(buf, sizeof buf, "%.10g", t.d);
          put(buf);
        }
        break;
      case kLexString:
        put("'");
        put(t.text.c_str());
        put("'");
        break;
      default:
        put(t.text.c_str());
    }
    if (nd.b >= 0) {
      put("[");
      PrintVPLCNodes(out, lh, nh, nd.b);
      put("]");
    }
  } else if (nd.code == kNodeNeg) {
    put("-(");
    PrintVPLCNodes(out, lh, nh, nd.a);
    put(")");
  } else if (nd.code >= kNodeOr && nd.code <= kNodePow) {
    put("(");
    PrintVPLCNodes(out, lh, nh, nd.a);
    put(kOps[nd.code - kNodeOr]);
    PrintVPLCNodes(out, lh, nh, nd.b);
    put(")");
  } else if (nd.code == kNodeIf) {
    put("DBFN(");
    PrintVPLCNodes(out, lh, nh, nd.a);
    put(")?(");
    PrintVPLCNodes(out, lh, nh, nd.b);
    put("):(");
    PrintVPLCNodes(out, lh, nh, nd.c);
    put(")");
  } else if (IsAggregate(nd.code) || (nd.code >= kFnSin && nd.code <= kFnArcsin)) {
    // Only a bare integer literal is listed here. The walk also visits both branches of a
    // conditional, so ids are found in the branch that evaluation skips.
    if (IsAggregate(nd.code) && nd.a >= 0 && nd.a < static_cast<int>(nh->nodes.size())) {
      const node& arg = nh->nodes[nd.a];
      if (arg.code == kNodeOperand && arg.b < 0) {
        const lexem& t = lh->lex[arg.a];
        if (t.kind == kLexInt && t.i > 0 && t.i <= kIdMask) Add2Objs(nh, static_cast<uint32_t>(t.i));
      }
    }
    put(IsAggregate(nd.code) ? "DBFN(" : "Func(");
    PrintVPLCNodes(out, lh, nh, nd.a);
    put(")");
  } else {
    put("(?\?\?)");
  }
}

// ---- entry point ----

namespace {

// A formula's tokens and tree, kept per thread by its text: a calculated
// parameter's formula is parsed once, not at every job. Texts with a quoted
// literal are parsed every time (a date literal is read in the time zone of
// the moment).
struct Parsed {
  lexhdr lh;
  std::vector<node> nodes;
  int root = -1;
};
constexpr size_t kParsedKept = 256;
// Each thread has its own map, so no lock is needed.
thread_local std::unordered_map<std::string, std::shared_ptr<Parsed>> t_parsed;

void Parse(const char* formula, lexhdr* lh, nodehdr* nh) {
  if (!LexParse(lh, formula)) throw TsError(lh->error);
  // Parsing starts at the last token and is complete only when the cursor has passed the first, at
  // -1. For "1 2" it stops at 0, which is reported as an incomplete parse.
  lh->pos = lh->count() - 1;
  nh->root = isFormul(lh, nh);
  if (nh->error[0]) throw TsError(nh->error);
  if (lh->pos != -1) throw TsError("Неполный синтаксический разбор");
}

}  // namespace

int Calculator(FormulaData& data, const char* formula, double* result, cashcnf* par, uint32_t time, char* err,
               uint32_t* objs) {
  // Done before anything can fail, so the caller has a properly ended list even when the formula
  // does not parse.
  if (objs) *objs = 0;
  try {
    nodehdr nh;
    // Held to the end: a nested calculation may clear the kept ones.
    std::shared_ptr<Parsed> parsed;
    // A null formula also goes this way, so that it is never used as a map key; LexParse then
    // reports it as absent.
    if (!formula || std::strchr(formula, '\'')) {
      parsed = std::make_shared<Parsed>();
      Parse(formula, &parsed->lh, &nh);
    } else if (auto it = t_parsed.find(formula); it != t_parsed.end()) {
      parsed = it->second;
      // The tree is copied into this call's own context, while the tokens stay shared and are only
      // read during evaluation.
      nh.nodes = parsed->nodes;
      nh.root = parsed->root;
    } else {
      parsed = std::make_shared<Parsed>();
      Parse(formula, &parsed->lh, &nh);
      parsed->nodes = nh.nodes;
      parsed->root = nh.root;
      // A full cache is dropped whole, and formulas in use are parsed again on their next call.
      // Only texts that parsed get here, so a faulty one reports its error each time.
      if (t_parsed.size() >= kParsedKept) t_parsed.clear();
      t_parsed.emplace(formula, parsed);
    }
    lexhdr& lh = parsed->lh;
    nh.data = &data;
    nh.period = par ? par->Period : 0;
    nh.objs = objs;
    // Runs without a result too, so a caller can learn the literal ids of a formula without
    // evaluating it.
    if (objs) PrintVPLCNodes(nullptr, &lh, &nh, nh.root);
    if (nh.period) {
      nh.start = ReduceSecond(time, static_cast<int>(nh.period), 0);
      nh.end = ReduceSecond(time, static_cast<int>(nh.period), 1);
    } else {
      nh.start = time;
      // Without a period the interval is the single second [time, time + 1). At the largest time
      // the sum would wrap to 0, so the interval is left empty.
      nh.end = time == UINT32_MAX ? time : time + 1;
    }
    if (result) {
      for (uint32_t n = 1; n <= 4; ++n) {
        cashcnf* p = data.Input(par, n);
        // Inputs must be bound without gaps: if variable 2 is missing, 3 and 4 are not looked up.
        if (!p) break;
        nh.inputs[n - 1] = p;
        if (!data.First(p, nh.start, nh.end, &nh.values[n - 1])) SetNI(&nh.values[n - 1]);
        // Each input found is listed, whether or not the formula names it, but only when a result
        // is asked for.
        Add2Objs(&nh, p->oid & kIdMask);
        nh.nInputs = static_cast<int>(n);
      }
      CalcNode(&lh, &nh, nh.root, result);
      if (nh.error[0]) throw TsError(nh.error);
    }
    return 1;
  } catch (const TsError& e) {
    if (err) std::snprintf(err, kVplcErrSize, "%s", e.what());
  } catch (...) {
    if (err) std::snprintf(err, kVplcErrSize, "%s", "Неизвестная ошибка");
  }
  return 0;
}

int Calculator(tesmora* db, const char* formula, double* result, cashcnf* par, uint32_t time, char* err,
               uint32_t* objs) {
  SessionData data(db);
  return Calculator(data, formula, result, par, time, err, objs);
}
