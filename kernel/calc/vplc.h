// The formula language of calculated parameters: a formula text is turned
// into tokens and a syntax tree (kept per thread by its text) and evaluated
// for one period of the parameter. Arithmetic, comparisons, logic, a conditional,
// mathematical functions, named constants, the inputs @1..@4 (optionally
// shifted by whole periods, @1[-1]) and aggregates over stored values.
// A missing value is the marker NI, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class tesmora;
struct cashcnf;

// ---- the no-value marker ----

// NI: a double whose eight bytes are all 0xFF. Tested byte for byte only.
bool IsNI(const double* v);
void SetNI(double* v);

// ---- tokens ----

enum : uint32_t {
  kLexIdent = 1,
  kLexInt = 2,
  kLexString = 3,
  kLexOpen = 4,
  kLexClose = 5,
  kLexOr = 6,
  kLexAnd = 7,
  kLexEq = 8,
  kLexNe = 9,
  kLexGt = 10,
  kLexGe = 11,
  kLexLt = 12,
  kLexLe = 13,
  kLexPlus = 14,
  kLexMinus = 15,
  kLexTimes = 16,
  kLexDivide = 17,
  kLexReal = 18,
  kLexPoint = 19,
  kLexHash = 20,
  kLexPower = 23,
  kLexQuestion = 24,
  kLexColon = 25,
  kLexNot = 26,
  kLexLBracket = 27,
  kLexRBracket = 28,
};

// Longest identifier, number or string literal (characters).
constexpr size_t kMaxLexText = 255;
// Error texts: 127 characters and the terminator.
constexpr size_t kVplcErrSize = 128;
// Room of a caller's object list: ids, then the end mark 0.
constexpr int kMaxFormulaObjs = 127;
// Deepest nesting of grammar rules the parser follows.
constexpr int kMaxParseDepth = 1000;

struct lexem {
  uint32_t kind;
  int64_t i;  // integer: a number or the local time of a date literal
  double d;   // real
  std::string text;  // identifier or string
};

struct lexhdr {
  int pos = -1;  // parser cursor, moves from the last token towards 0
  std::vector<lexem> lex;
  char error[kVplcErrSize] = "";
  int count() const { return static_cast<int>(lex.size()); }
};

// ---- syntax tree and evaluation context ----

enum : uint32_t {
  kNodeOperand = 100,
  kNodeNeg = 101,
  kNodeOr = 102,
  kNodeAnd = 103,
  kNodeEq = 104,
  kNodeNe = 105,
  kNodeGt = 106,
  kNodeGe = 107,
  kNodeLt = 108,
  kNodeLe = 109,
  kNodeAdd = 110,
  kNodeSub = 111,
  kNodeMul = 112,
  kNodeDiv = 113,
  kNodePow = 114,
  kNodeIf = 115,
  // Mathematical functions: 0xCC..0xD4 (table Func).
  kFnSin = 0xCC,
  kFnCos = 0xCD,
  kFnCot = 0xCE,
  kFnLn = 0xCF,
  kFnAbs = 0xD0,
  kFnSqr = 0xD2,
  kFnArccos = 0xD3,
  kFnArcsin = 0xD4,
};

// Operands are node indexes, token indexes or -1.
struct node {
  uint32_t code;
  int a, b, c;
};

// Where a formula's values come from. The kernel's reads go through a
// database session (Calculator with a tesmora*); tests bring their own.
class FormulaData {
 public:
  virtual ~FormulaData() = default;
  // The parameter bound to variable n (1..4) of `par`, or null.
  virtual cashcnf* Input(cashcnf* par, uint32_t n) = 0;
  // The cache entry of parameter `id`, or null.
  virtual cashcnf* Param(uint32_t id) = 0;
  // The first stored value of `p` in [from, to); false when there is none.
  virtual bool First(cashcnf* p, uint32_t from, uint32_t to, double* value) = 0;
  // Aggregate `func` of `p` over [from, to) (DBReadAndAgregate): its return,
  // the value in *value.
  virtual long Aggregate(cashcnf* p, uint32_t from, uint32_t to, uint32_t func, double* value) = 0;
};

struct nodehdr {
  std::vector<node> nodes;
  int root = -1;
  FormulaData* data = nullptr;
  uint32_t period = 0;
  uint32_t start = 0, end = 0;  // [start, end)
  int nInputs = 0;
  cashcnf* inputs[4] = {};
  double values[4] = {};
  uint32_t* objs = nullptr;  // caller's list ended by 0, or null
  int nObjs = 0;
  int depth = 0;  // current nesting of grammar rules
  char error[kVplcErrSize] = "";
};

// ---- entry point ----

// Parses `formula` and, when `result` is given, evaluates it for the period
// of `par` that holds `time`. 1 on success (*result the value, NI, or left
// as it was when the formula has no numeric value); 0 with the reason in
// `err` (at most 127 characters; null: none). `objs`, when given, is emptied
// and receives the ids the formula reads (room for kMaxFormulaObjs).
int Calculator(tesmora* db, const char* formula, double* result, cashcnf* par, uint32_t time, char* err,
               uint32_t* objs);
// The same over a source of values of the caller's choice.
int Calculator(FormulaData& data, const char* formula, double* result, cashcnf* par, uint32_t time, char* err,
               uint32_t* objs);

// The lookup of a calculated parameter's inputs by variable number; the
// dependency table installs it. The default finds none.
extern cashcnf* (*FormulaInput)(cashcnf* par, uint32_t n);

// The first stored value of `oid` in [from, to) read through session `db`
// (SELECT= with DT2 0): its time, value and attribute flags; false when
// there is none or it cannot be read. The main thread's own session is
// answered by its block store directly, with the same records.
bool FirstStored(tesmora* db, uint32_t oid, uint32_t from, uint32_t to, uint32_t* time, double* value,
                 uint32_t* attr);

// ---- the pieces ----

// Text to tokens: 1, or 0 with the reason in the token list's error text.
int LexParse(lexhdr* lh, const char* text);
// Grammar rules, from the lowest precedence to the highest: each parses from
// the cursor towards the first token and returns a node index, or -1 with
// the cursor and the node count as they were.
int isFormul(lexhdr* lh, nodehdr* nh);
int IsRel(lexhdr* lh, nodehdr* nh);
int IsExp3(lexhdr* lh, nodehdr* nh);
int IsExp2(lexhdr* lh, nodehdr* nh);
int IsExp1(lexhdr* lh, nodehdr* nh);
int IsSingle(lexhdr* lh, nodehdr* nh);
// Consumes a comparison token: node code 104..109, or -1.
int IsRelOp(lexhdr* lh);
// Consumes one token of `kind`: its index, or -1.
int IsTerm(lexhdr* lh, uint32_t kind);
// Mathematical function (exact name) or aggregate/calculation function id
// (case ignored), or 0xFFFFFFFF.
uint32_t SeekFunc(const char* name);
int AddLex(lexhdr* lh, const lexem& lex);
int AddNode(nodehdr* nh, uint32_t code, int a, int b, int c);
// Evaluates a subtree: kLexReal when *out got a value (NI included), 0 when
// the subtree has no numeric value. Raises TsError.
int CalcNode(lexhdr* lh, nodehdr* nh, int n, double* out);
// Records the integer-literal arguments of aggregate calls in the object
// list; with `out` also appends a text rendering of the subtree.
void PrintVPLCNodes(std::string* out, lexhdr* lh, nodehdr* nh, int n);
// Adds an id to the object list unless it is there or the list is full.
void Add2Objs(nodehdr* nh, uint32_t id);
// "%04d-%02d-%02d %02d:%02d:%02d": true with the local time in *t.
bool IsDateTime(const char* text, int64_t* t);
const char* PassDigit(const char* p);
