// The formula language over an in-memory source of parameters, inputs and
// stored values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/AggFunc.h"
#include "cache/CashQue.h"
#include "calc/vplc.h"
#include "TzPin.h"

namespace {

// Parameters with their inputs and stored values, all in memory.
class MemData : public FormulaData {
 public:
  // Adding an id again replaces and frees the earlier record, so a pointer handed out before is
  // then dead. The map owns the record, and fields not set here stay zero.
  cashcnf* Add(uint32_t id, uint16_t period = 0) {
    auto& e = params_[id];
    e = std::make_unique<cashcnf>();
    std::memset(e.get(), 0, sizeof(cashcnf));
    e->oid = id;
    e->Period = period;
    return e.get();
  }
  // Replaces the whole list. A test that wants one more input has to repeat the existing ones.
  void Bind(uint32_t par, std::vector<uint32_t> inputs) { inputs_[par] = std::move(inputs); }
  void Put(uint32_t id, uint32_t t, double v) { points_[id][t] = v; }

  // Inputs are numbered from 1, so @2 is element 1 of the bound list. A number past the list, or
  // an id without a record, gives nullptr.
  cashcnf* Input(cashcnf* par, uint32_t n) override {
    auto it = inputs_.find(par->oid);
    if (it == inputs_.end() || n > it->second.size()) return nullptr;
    return Param(it->second[n - 1]);
  }
  cashcnf* Param(uint32_t id) override {
    auto it = params_.find(id);
    return it == params_.end() ? nullptr : it->second.get();
  }
  // The interval is half open: a value at from counts, one at to does not. With several values
  // inside, the earliest wins, and with none *value is left as it was.
  bool First(cashcnf* p, uint32_t from, uint32_t to, double* value) override {
    ++reads;
    auto& pts = points_[p->oid];
    auto it = pts.lower_bound(from);
    if (it == pts.end() || it->first >= to) return false;
    *value = it->second;
    return true;
  }
  // Every stored point is fed in order of time, even those outside the interval. The range given
  // to AggStart does the filtering, and a return of 4 from the callback ends the feed early.
  long Aggregate(cashcnf* p, uint32_t from, uint32_t to, uint32_t func, double* value) override {
    calls.push_back({p->oid, from, to, func});
    dbraa c;
    AggStart(&c, p->oid, func, from, to, *value);
    for (const auto& [t, v] : points_[p->oid])
      if (DBReadAndAgregate_CB(t, v, &c) == 4) break;
    uint32_t tm;
    return AggEnd(&c, value, &tm);
  }

  struct Call {
    uint32_t oid, from, to, func;
  };
  // Grows through the whole test, so a test that counts calls clears it first.
  std::vector<Call> calls;
  // Counts First calls, including those that find nothing, but not Aggregate calls.
  int reads = 0;

 private:
  std::map<uint32_t, std::unique_ptr<cashcnf>> params_;
  std::map<uint32_t, std::vector<uint32_t>> inputs_;
  std::map<uint32_t, std::map<uint32_t, double>> points_;
};

// Integer division drops the remainder: 1700000000 / 3600 is 472222, which gives 1699999200, 800
// seconds earlier.
constexpr uint32_t kHour = 1700000000 / 3600 * 3600;  // start of an hour

struct Case {
  const char* formula;
  const char* expect;
};

// The formulas belong to parameter 1000 with an hourly period. In the hour from kHour, @1 is 5 and
// @2 is 2. Each test gets a fresh fixture, so changes to the data do not carry over, though parsed
// formulas are kept by the thread.
class CalculatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    par_ = data_.Add(1000, 3600);
    data_.Add(11, 3600);
    data_.Add(12, 3600);
    data_.Bind(1000, {11, 12});
    data_.Put(11, kHour + 60, 5);
    data_.Put(11, kHour - 3000, -1);  // the hour before
    data_.Put(12, kHour + 120, 2);
  }
  // The value of a formula, "NI", "unset" (success without a numeric value)
  // or "!" and the error text.
  std::string Eval(const std::string& formula) {
    // A value that no case may produce: if it is still there after a successful call, the formula
    // set no number.
    double v = 42.5;
    char err[kVplcErrSize] = "untouched";
    // The time is the middle of the hour, so the results also show that the period is taken from
    // its start at kHour, not from the time of the call.
    if (!Calculator(data_, formula.c_str(), &v, par_, kHour + 1800, err, nullptr)) return std::string("!") + err;
    // The marker is a NaN bit pattern, so it has to be recognised before the number is formatted.
    if (IsNI(&v)) return "NI";
    if (v == 42.5) return "unset";
    char buf[64];
    // Ten significant digits hide rounding noise and still show a time in seconds, such as
    // 1420070400, in full.
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
  }
  // A null value pointer asks for parsing only, so names and inputs are not looked up and the time
  // 0 plays no part.
  std::string Check(const std::string& formula) {
    char err[kVplcErrSize] = "";
    return Calculator(data_, formula.c_str(), nullptr, par_, 0, err, nullptr) ? "OK" : err;
  }
  // Evaluates (or with parseOnly checks) every case.
  void RunTable(const std::vector<Case>& cases, bool parseOnly = false) {
    // The formula is added to the message because all cases fail on this same line.
    for (const Case& c : cases) EXPECT_EQ(parseOnly ? Check(c.formula) : Eval(c.formula), c.expect) << c.formula;
  }

  MemData data_;
  cashcnf* par_ = nullptr;
  tk::TzPin tz_{"UTC"};  // for the whole test
};

TEST_F(CalculatorTest, OperatorsGroupFromTheLeftWithTheirPrecedence) {
  // 2^3^2 is (2^3)^2 = 64, not 2^9 = 512, and 12/4/3 is 1, not 9. A leading minus covers the whole
  // product or power after it: -2^2 is -(2^2). After another operator it needs parentheses.
  RunTable({{"2+3*4", "14"},
            {"2^3^2", "64"},
            {"10-4-3", "3"},
            {"-2^2", "-4"},
            {"-2+5", "3"},
            {"-2*3+1", "-5"},
            {"2*(-3)", "-6"},
            {"2*-3", "!Неполный синтаксический разбор"},
            {"12/4/3", "1"},
            {"1 < 2 = 1", "1"},
            {"3 > 2 AND 0 OR 1", "1"},
            {"0 AND 1 OR 0", "0"},
            {"2 != 3", "1"},
            {"2 !~ 2", "0"},
            {"2 LIKE 2", "1"},
            {"2 is 3", "0"},
            {"2 >= 2", "1"},
            {"2 <= 1", "0"},
            {"(1+2)*(3+4)", "21"}});
}

TEST_F(CalculatorTest, NumbersConstantsAndFunctions) {
  // Comma and point both mark decimals. PI prints as 3.1415926 because the constant has only those
  // digits, while ARCSIN(1)*2 comes from the math library. SQR is the square root, and an unknown
  // upper-case function such as FOO returns its argument.
  RunTable({{"1,5+1", "2.5"},
            {"1.5+1", "2.5"},
            {"7.", "7"},
            {"3000000000 + 1", "3000000001"},
            {"PI", "3.1415926"},
            {"pi*0+e", "2.718281828"},
            {"G", "9.80665"},
            {"v", "1.31e-06"},
            {"sin(1)", "1"},  // lower case is not a function: the parentheses stand alone
            {"SIN(0)", "0"},
            {"SIN(1)", "0.8414709848"},
            {"COS(0)", "1"},
            {"ABS(-3)", "3"},
            {"SQR(16)", "4"},
            {"LN(1)", "0"},
            {"ARCSIN(1)*2", "3.141592654"},
            {"ARCCOS(1)", "0"},
            {"COT(1)", "0.6420926159"},
            {"FOO(7)", "7"},
            {"LPCALC(7)", "NI"},  // a calculation function has no value here
            {".5", "!Неполный синтаксический разбор"},
            {"1.5.3", "!Неполный синтаксический разбор"},
            {"NOT 1", "!Неполный синтаксический разбор"},
            {"a.b", "!Неполный синтаксический разбор"},
            {"#1", "!Неполный синтаксический разбор"}});
}

TEST_F(CalculatorTest, NoValueMarkerPropagatesAndComparesEqualOnlyToItself) {
  // Only = gives a real answer for the marker; != yields NI. As a condition the marker counts as
  // true. NOINFO/0 is NI, since the marker is handled ahead of the zero divisor, while 1/0 fails
  // the whole formula.
  RunTable({{"NOINFO = NOINFO", "1"},
            {"NOINFO = 5", "0"},
            {"5 = noinfo", "0"},
            {"NOINFO + 1", "NI"},
            {"NOINFO != 1", "NI"},
            {"NOINFO AND 0", "NI"},
            {"-NOINFO", "NI"},
            {"ABS(NOINFO)", "NI"},
            {"NOINFO ? 1 : 2", "1"},
            {"1/NOINFO", "NI"},
            {"NOINFO/0", "NI"},
            {"1/0", "!Деление на ноль"},
            {"NOINFO + 1/0", "!Деление на ноль"},  // both operands are evaluated
            {"'abc' + 1", "unset"},
            {"'abc'", "unset"}});
  // The marker is the eight bytes 0xFF, not any NaN.
  double v = 0;
  // Negation has to pass the marker through: flipping its sign bit would turn the top byte into
  // 0x7F and IsNI would no longer know it.
  ASSERT_EQ(Calculator(data_, "-NOINFO", &v, par_, kHour, nullptr, nullptr), 1);
  const unsigned char ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Bytes are compared because a NaN is unequal even to itself.
  EXPECT_EQ(std::memcmp(&v, ff, 8), 0);
  double nan = std::nan("");
  EXPECT_FALSE(IsNI(&nan));
  // Sets the sign bit as the marker does, but leaves most of the lower bits zero, so a test for
  // sign and NaN alone would be fooled.
  double negNan = -std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(IsNI(&negNan));
}

TEST_F(CalculatorTest, ConditionalTakesOnlyTheChosenBranch) {
  // The 1/0 in the branch not taken would fail the formula if it were evaluated. IF and ELSE stand
  // where ? and : do, with the condition first. After AND a conditional needs parentheses around
  // itself or around the condition.
  RunTable({{"@1 > 0 ? @1 : 0", "5"},
            {"@1 > 0 IF @1 ELSE 0", "5"},
            {"@1 < 0 ? @1 : 0", "0"},
            {"@1 < 0 IF @1 ELSE 0", "0"},
            {"1 ? 2 : 1/0", "2"},
            {"0 ? 1/0 : 3", "3"},
            {"'x' ? 1 : 2", "unset"},
            {"@1 AND @2 ? 1 : 2", "!Неполный синтаксический разбор"},
            {"@1 AND (@2 ? 1 : 2)", "1"},
            {"(@1 AND @2) ? 1 : 2", "1"},
            {"1 : 2", "!Неполный синтаксический разбор"},
            {"1 ? 2", "!Неполный синтаксический разбор"}});
}

TEST_F(CalculatorTest, OperatorWithNothingToItsLeft) {
  // Most of these operators simply let the operand through: /5 is 5, not 0.2, and <5 is 5, not a
  // truth value. Only minus changes it.
  RunTable({{"+5", "5"},
            {"/5", "5"},
            {"=5", "5"},
            {"<5", "5"},
            {"^5", "5"},
            {"AND 5", "5"},
            {"-5", "-5"},
            {"*5", "!Неполный синтаксический разбор"},
            {"OR 5", "!Неполный синтаксический разбор"},
            {"? 5", "!Неполный синтаксический разбор"},
            {": 5", "!Неполный синтаксический разбор"}});
}

TEST_F(CalculatorTest, InputsAndTheirPeriods) {
  // The index counts periods: @1[-1] reads the hour before, where the value is -1, and -1.9 also
  // becomes -1. @1[1] is the next hour, which holds nothing, hence NI. An input number that is not
  // bound is an error instead.
  RunTable({{"@1 + @2", "7"},
            {"@1[-1]", "-1"},
            {"@1[1-2]", "-1"},
            {"@1[-1.9]", "-1"},  // shifts are truncated towards zero
            {"@1[0]", "5"},
            {"@1[1]", "NI"},
            {"@1[NOINFO]", "NI"},
            {"@001 * 2", "10"},
            {"@0", "!Неизвестная @Переменная"},
            {"@3", "!Неизвестная @Переменная"},
            {"@5", "!Неизвестная @Переменная"},
            {"@", "!Неизвестная @Переменная"},
            {"@a", "!Неизвестная @Переменная"},
            {"@99999999999999999999", "!Неизвестная @Переменная"},
            {"foo + 1", "!Идентификатор foo не поддерживается"},
            {"SUM", "!Идентификатор SUM не поддерживается"},
            {"x[1]", "!Идентификатор x не поддерживается"},
            {"@1(3)", "3"}});
  // An input without a value in the period is NI.
  data_.Add(13, 3600);
  // Input 13 exists but has no points, which separates a missing value (NI) from an unknown
  // variable (error).
  data_.Bind(1000, {11, 12, 13});
  EXPECT_EQ(Eval("@3"), "NI");
  EXPECT_EQ(Eval("@3 = NOINFO"), "1");
}

// A formula is parsed once per thread and kept by its text: the kept form
// reads the values, inputs and times of each call, and a text that fails
// fails every time.
TEST_F(CalculatorTest, AKeptFormulaReadsEachCallsValues) {
  EXPECT_EQ(Eval("@1 * 2 + @2"), "12");
  // Same id and time as in SetUp, so the 5 is overwritten: 7*2+2 = 16.
  data_.Put(11, kHour + 60, 7);
  EXPECT_EQ(Eval("@1 * 2 + @2"), "16");
  // Swapping the inputs gives 2*2+7 = 11, so the kept form must hold input numbers, not the
  // parameters they led to.
  data_.Bind(1000, {12, 11});
  EXPECT_EQ(Eval("@1 * 2 + @2"), "11");
  double v = 0;
  char err[kVplcErrSize] = "";
  ASSERT_EQ(Calculator(data_, "@1 * 2 + @2", &v, par_, kHour - 1800, err, nullptr), 1) << err;
  EXPECT_TRUE(IsNI(&v)) << "no value of input 12 in the hour before";
  // The same broken text is run twice, so that a failed parse cannot come back as a usable kept
  // formula.
  const std::string failed = Eval("@1 *");
  EXPECT_EQ(failed.substr(0, 1), "!");
  EXPECT_EQ(Eval("@1 *"), failed);
}

TEST_F(CalculatorTest, WithoutPeriodTheIntervalIsOneSecond) {
  par_->Period = 0;
  // Exactly the time Eval passes, the only second that the interval covers.
  data_.Put(11, kHour + 1800, 9);
  EXPECT_EQ(Eval("@1"), "9");
  EXPECT_EQ(Eval("@1[-5]"), "9");  // shifting no period stays at the time
  par_->Period = 3600;
  // Back to the whole hour, where the value at kHour + 60 comes before the 9 at kHour + 1800. The
  // text was evaluated already, so the period is read on each call.
  EXPECT_EQ(Eval("@1"), "5");
}

TEST_F(CalculatorTest, DateLiteralsAreLocalTimes) {
  const uint32_t t2015 = 1420070400;  // 2015-01-01 00:00:00 UTC
  EXPECT_EQ(Eval("'2015-01-01 00:00:00'"), std::to_string(t2015));
  EXPECT_EQ(Eval("'2015-01-01 00:00:00' < @1"), "0");
  // More than 2147483647, the largest signed 32-bit number.
  EXPECT_EQ(Eval("'2040-01-01 00:00:00'"), "2208988800");  // beyond 32-bit signed seconds
  EXPECT_EQ(Eval("'2015-01-01'"), "unset");  // not all six fields: a string
  setenv("TZ", "Europe/Moscow", 1);
  // Makes the C library read the changed TZ. The same text was evaluated in UTC above, so its
  // seconds must not be fixed at parsing. Moscow is three hours ahead, so its midnight comes
  // earlier.
  tzset();
  EXPECT_EQ(Eval("'2015-01-01 00:00:00'"), std::to_string(t2015 - 3 * 3600));
}

TEST_F(CalculatorTest, AggregatesReadStoredValuesOfTheirArgument) {
  // Parameter 77 has no period of its own; the interval comes from the formula's parameter, as the
  // recorded from and to show.
  data_.Add(77);
  data_.Put(77, kHour + 10, 3);
  data_.Put(77, kHour + 20, 4);
  data_.Put(77, kHour + 7200, 100);  // outside the period
  EXPECT_EQ(Eval("SUM(77)"), "7");
  EXPECT_EQ(Eval("max(77) + Min(77)"), "7");
  // The argument 77.9 is cut to id 77.
  EXPECT_EQ(Eval("POINT_CNT(70+7.9)"), "2");
  ASSERT_FALSE(data_.calls.empty());
  EXPECT_EQ(data_.calls.back().oid, 77u);
  EXPECT_EQ(data_.calls.back().func, kAggPointCnt);
  EXPECT_EQ(data_.calls.back().from, kHour);
  EXPECT_EQ(data_.calls.back().to, kHour + 3600);
  EXPECT_EQ(Eval("PROJ(77)"), "7");
  EXPECT_EQ(Eval("SUM(12)"), "2");
  data_.Add(78);
  EXPECT_EQ(Eval("SUM(78)"), "NI");  // nothing stored
  EXPECT_EQ(Eval("SUM(99)"), "!Неизвестный objid=99 в аргументе");
  EXPECT_EQ(Eval("SUM(-77)"), "!Неизвестный objid=0 в аргументе");
  EXPECT_EQ(Eval("SUM(NOINFO)"), "!Неизвестный objid=0 в аргументе");
  // The number is 2^28 + 77, so dropping its high bits would wrongly find parameter 77.
  EXPECT_EQ(Eval("SUM(268435533)"), "!Неизвестный objid=0 в аргументе");  // a device's id
  // MIN(1,5) is MIN of 1.5, read as parameter 1.
  data_.calls.clear();
  EXPECT_EQ(Eval("MIN(1,5)"), "!Неизвестный objid=1 в аргументе");
  data_.Add(1);
  EXPECT_EQ(Eval("MIN(1,5)"), "NI");
  // The first MIN(1,5) failed before it reached Aggregate, so only the second was recorded.
  ASSERT_EQ(data_.calls.size(), 1u);
  EXPECT_EQ(data_.calls[0].oid, 1u);
  EXPECT_EQ(data_.calls[0].func, kAggMin);
}

TEST_F(CalculatorTest, LexerErrors) {
  // Positions count bytes from 0. For an unclosed string the position is that of the text after
  // the quote: the quote is at 4, the error says 5.
  RunTable({{"", "Формула отсутствует"},
            {"   ", "Формула отсутствует"},
            {" \a \a ", "Формула отсутствует"},
            {"\t\r\n", "Формула отсутствует"},
            {"!5", "Pos[0]: Неизвестная лексема '!5'"},
            {"1 + !", "Pos[4]: Неизвестная лексема '!"},
            {"1 + 'abc", "Pos[5]: Отсутствует ' в конце текста"},
            {"1 + $x + 2", "Pos[4]: Неизвестная лексема: $x + 2"},
            {"1 + \xd0\xb0", "Pos[4]: Неизвестная лексема: \xd0\xb0"},
            {"1 + 2 \a", "OK"},
            {"\n 1 +\t2\r", "OK"}},
           true);
  char err[kVplcErrSize] = "x";
  EXPECT_EQ(Calculator(data_, nullptr, nullptr, par_, 0, err, nullptr), 0);
  EXPECT_STREQ(err, "Формула отсутствует");
}

TEST_F(CalculatorTest, LongTextsAreRefusedAndErrorsCut) {
  const std::string longName(256, 'a');
  // 255 characters is the longest lexeme allowed, and the quotes of a string do not count towards
  // it.
  EXPECT_EQ(Check("1 + " + std::string(255, 'a')), "OK");
  EXPECT_EQ(Check("1 + " + longName), "Pos[4]: Лексема длиннее 255 символов");
  EXPECT_EQ(Check(std::string(256, '1')), "Pos[0]: Лексема длиннее 255 символов");
  EXPECT_EQ(Check("'" + longName + "'"), "Pos[1]: Лексема длиннее 255 символов");
  EXPECT_EQ(Eval("1" + std::string(254, '0')), "1e+254");
  // An error text of the lexer holds the rest of the formula, cut to 127 characters.
  char err[kVplcErrSize];
  // Filled with non-zero bytes, so the length check below proves that the call itself ended the
  // text, in the last byte of the buffer.
  std::memset(err, 'z', sizeof err);
  const std::string tail(1000, '$');
  EXPECT_EQ(Calculator(data_, ("1+" + tail).c_str(), nullptr, par_, 0, err, nullptr), 0);
  EXPECT_EQ(std::strlen(err), kVplcErrSize - 1);
  EXPECT_EQ(std::string(err).rfind("Pos[2]: Неизвестная лексема: $$$", 0), 0u);
}

TEST_F(CalculatorTest, DeepNestingIsRefusedNotFollowed) {
  const std::string deep = std::string(5000, '(') + "1" + std::string(5000, ')');
  const std::string err = Eval(deep);
  EXPECT_EQ(err.rfind("!Формула слишком сложна", 0), 0u) << err;
  std::string chain = "1";
  // Operators group from the left, so each +1 adds a level to the tree: a long chain is as deep as
  // nested parentheses, and 20000 is refused where 500 is not.
  for (int i = 0; i < 20000; ++i) chain += "+1";
  EXPECT_EQ(Eval(chain).rfind("!Формула слишком сложна", 0), 0u);
  // Formulas of ordinary depth are unaffected.
  EXPECT_EQ(Eval(std::string(100, '(') + "2" + std::string(100, ')')), "2");
  std::string sum = "0";
  for (int i = 0; i < 500; ++i) sum += "+1";
  EXPECT_EQ(Eval(sum), "500");
  std::string cond = "1";
  // Each pass wraps the last: (1 ? 1 : 0), then (1 ? (1 ? 1 : 0) : 0), up to 60 levels.
  for (int i = 0; i < 60; ++i) cond = "(1 ? " + cond + " : 0)";
  EXPECT_EQ(Eval(cond), "1");
}

TEST_F(CalculatorTest, ObjectListCollectsAggregateLiteralsAndInputs) {
  // One element more than the limit, for the zero that ends a full list.
  uint32_t objs[kMaxFormulaObjs + 1];
  std::memset(objs, 0xAB, sizeof objs);
  char err[kVplcErrSize];
  // Parsing only: the integer literals of aggregate calls, once each.
  ASSERT_EQ(Calculator(data_, "@1 + SUM(1234) + MAX(77) * SUM(1234) + MIN(5+1) + SIN(9) + SUM(@1)", nullptr,
                       par_, 0, err, objs),
            1)
      << err;
  // Order of first appearance, with the second 1234 dropped. 5+1 is no literal, SIN is no
  // aggregate, and inputs are not added when only parsing.
  EXPECT_EQ(objs[0], 1234u);
  EXPECT_EQ(objs[1], 77u);
  EXPECT_EQ(objs[2], 0u);
  // Evaluating adds the inputs and the ids that arguments evaluate to.
  data_.Add(6);
  data_.Add(77);
  double v = 0;
  ASSERT_EQ(Calculator(data_, "SUM(77) + SUM(5+1)", &v, par_, kHour, err, objs), 1) << err;
  const std::vector<uint32_t> got(objs, objs + 4);
  // 77 is found at parsing, then come both bound inputs although the formula uses neither, then 6
  // once SUM(5+1) is evaluated.
  EXPECT_EQ(got, (std::vector<uint32_t>{77, 11, 12, 6}));
  // The list never grows beyond its room.
  std::string many = "0";
  for (int i = 1; i <= 200; ++i) many += "+SUM(" + std::to_string(i) + ")";
  ASSERT_EQ(Calculator(data_, many.c_str(), nullptr, par_, 0, err, objs), 1) << err;
  // The ids run from 1, so the last one kept equals the limit and later ones are dropped.
  EXPECT_EQ(objs[kMaxFormulaObjs - 1], static_cast<uint32_t>(kMaxFormulaObjs));
  EXPECT_EQ(objs[kMaxFormulaObjs], 0u);
  // A failed call leaves the list empty.
  objs[0] = 5;
  EXPECT_EQ(Calculator(data_, "1 +", nullptr, par_, 0, err, objs), 0);
  EXPECT_EQ(objs[0], 0u);
}

TEST_F(CalculatorTest, ParsingOnlyReadsNothing) {
  char err[kVplcErrSize];
  // An unbound input, an unknown id and an unsupported name would each fail an evaluation, but
  // parsing resolves none of them.
  EXPECT_EQ(Calculator(data_, "@9 + SUM(99) + foo", nullptr, par_, 0, err, nullptr), 1);
  EXPECT_EQ(data_.reads, 0);
  EXPECT_TRUE(data_.calls.empty());
}

TEST_F(CalculatorTest, TreeKeepsTheGrammarsShape) {
  struct {
    const char* formula;
    const char* tree;
  } cases[] = {
      {"a - b - c", "((a-b)-c)"},
      {"-a + b", "(-(a)+b)"},
      {"-a * b", "-((a*b))"},
      {"a ^ b ^ c", "((a^b)^c)"},
      {"c ? a : b", "DBFN(c)?(a):(b)"},
      {"a OR b AND c", "((a|b)&c)"},
      {"@1[k - 1] + SUM(7) + SIN(x)", "((@1[(k-1)]+DBFN(7))+Func(x))"},
      {"2.5 + 'txt' + NOINFO", "((2.5+'txt')+NOINFO)"},
  };
  for (const auto& c : cases) {
    lexhdr lh;
    nodehdr nh;
    ASSERT_EQ(LexParse(&lh, c.formula), 1) << c.formula;
    // The parser walks from the last lexeme to the first, so it starts at the end, and a position
    // of -1 afterwards means that nothing was left over.
    lh.pos = lh.count() - 1;
    nh.root = isFormul(&lh, &nh);
    EXPECT_EQ(lh.pos, -1) << c.formula;
    std::string text;
    // The printed brackets show the grouping: -a * b negates the product, while -a + b negates
    // only a.
    PrintVPLCNodes(&text, &lh, &nh, nh.root);
    EXPECT_EQ(text, c.tree) << c.formula;
  }
}

}  // namespace
