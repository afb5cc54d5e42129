/*
 * Turns a link string into a LinkSpec in two stages. The scanner first splits the whole text into
 * upper-cased layer names and their items, without knowing which layers exist. ParseLink then
 * walks that list once by index, in the fixed order modem, trace, line, and looks up each layer's
 * items by key. Both stages put their reason into the same error string and stop at the first
 * failure. The result is built in a local spec and handed over at the very end, so a refused
 * string leaves the caller's LinkSpec as it was.
 */
#include "LinkString.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

namespace tavro {
namespace {

struct Item {
  std::string key;  // upper case; empty for the positional first item
  std::string value;
};

struct Field {
  std::string name;  // upper case
  // Tells "NAME:" from a bare "NAME"; ASYNC uses it to refuse even an empty item list.
  bool hasItems = false;
  std::vector<Item> items;
};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// One forward pass over the text with a single cursor. The view is not copied, so the text must
// outlive the scanner; names and values are copied out into the fields.
class Scanner {
 public:
  Scanner(std::string_view s, std::string* error) : s_(s), error_(error) {}

  bool Fields(std::vector<Field>* out) {
    if (s_.empty()) return Fail("empty link string");
    for (;;) {
      Field f;
      if (!ReadField(&f)) return false;
      out->push_back(std::move(f));
      if (pos_ == s_.size()) return true;
      // ReadField succeeds at the end of the text or on a slash, so this steps over a slash. After
      // a trailing one, the next ReadField finds no name and fails.
      ++pos_;  // '/'
    }
  }

 private:
  // The cursor is wherever scanning stopped, so the reported position is that of the offending
  // character or just behind the offending item.
  bool Fail(std::string why) {
    *error_ = std::move(why) + " at position " + std::to_string(pos_);
    return false;
  }
  bool End() const { return pos_ == s_.size(); }
  char Peek() const { return s_[pos_]; }
  void Blanks() {
    while (!End() && Peek() == ' ') ++pos_;
  }

  bool ReadField(Field* f) {
    size_t start = pos_;
    while (!End() && isalnum(static_cast<unsigned char>(Peek()))) ++pos_;
    if (pos_ == start) return Fail("layer name expected");
    f->name = Upper(s_.substr(start, pos_ - start));
    if (End() || Peek() == '/') return true;
    if (Peek() != ':') return Fail("':' expected after " + f->name);
    ++pos_;
    f->hasItems = true;
    // The flag lets the first item do without a key. Later ones need one, so at most one item in a
    // field has an empty key, and it is items[0].
    for (bool first = true;; first = false) {
      Item item;
      if (!ReadItem(&item, first)) return false;
      // Keys are already upper case here, so "SPEED=9600,speed=1200" counts as a duplicate too.
      for (const Item& other : f->items)
        if (other.key == item.key) return Fail("key " + item.key + " given twice");
      f->items.push_back(std::move(item));
      Blanks();
      if (End() || Peek() == '/') return true;
      if (Peek() != ',') return Fail("',' expected");
      ++pos_;
    }
  }

  // A value: in apostrophes (anything but an apostrophe or a control
  // character), or plain up to ',' or '/'.
  bool ReadValue(std::string* v) {
    Blanks();
    if (!End() && Peek() == '\'') {
      // There is no escape for an apostrophe: the next one always closes the value. What follows
      // must then be a comma, a slash or the end, which ReadField checks.
      size_t close = s_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return Fail("unclosed apostrophe");
      *v = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
    } else {
      size_t start = pos_;
      while (!End() && Peek() != ',' && Peek() != '/') {
        // Refusing these two keeps a misplaced quote or a second '=' from passing as text:
        // "SPEED=9600'" fails here instead of giving the value "9600'".
        if (Peek() == '\'' || Peek() == '=') return Fail("unexpected character");
        ++pos_;
      }
      std::string_view t = s_.substr(start, pos_ - start);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      *v = std::string(t);
    }
    // Applies to both forms of value. NUL is refused as well, and the strchr checks on phone,
    // prefix and host rely on that, since strchr finds the terminating NUL of its list.
    for (char c : *v)
      if (static_cast<unsigned char>(c) < 32) return Fail("control character in a value");
    return true;
  }

  // Reads ahead for "KEY=" and falls back to a bare value. For "COM:3,SPEED=9600" the "3" looks
  // like a key until the comma shows there is no '=', so the cursor goes back and "3" is read as
  // the value.
  bool ReadItem(Item* item, bool first) {
    Blanks();
    size_t start = pos_;
    while (!End() && (isalnum(static_cast<unsigned char>(Peek())) || Peek() == '.' || Peek() == '_'))
      ++pos_;
    size_t keyEnd = pos_;
    Blanks();
    if (keyEnd > start && !End() && Peek() == '=') {
      item->key = Upper(s_.substr(start, keyEnd - start));
      ++pos_;
      return ReadValue(&item->value);
    }
    if (!first) return Fail("KEY=value expected");
    pos_ = start;
    return ReadValue(&item->value);
  }

  std::string_view s_;
  std::string* error_;
  size_t pos_ = 0;
};

// Takes a plain decimal number that fills the whole text. Blanks, a leading '+', an empty text,
// trailing characters and overflow all fail, and *out changes only on success.
bool ToInt(const std::string& text, int lo, int hi, int* out) {
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Applies the items of a field; every key must be one of `keys`.
class Items {
 public:
  // Keeps a reference to the field, so the field must outlive this object.
  Items(const Field& f, std::string* error) : f_(f), error_(error) {}

  bool Only(std::initializer_list<const char*> keys) {
    for (const Item& it : f_.items) {
      // The positional item has no key to check; Head deals with it.
      if (it.key.empty()) continue;
      bool known = false;
      for (const char* k : keys) known = known || it.key == k;
      if (!known) return Fail("unknown key " + it.key);
    }
    return true;
  }
  // The positional first item; required unless optional.
  bool Head(std::string* out, bool optional = false) {
    // The scanner allows an empty key in the first item alone, so looking at items[0] is enough.
    if (!f_.items.empty() && f_.items[0].key.empty()) {
      *out = f_.items[0].value;
      return true;
    }
    // When the value is optional and absent, *out keeps what it had.
    return optional || Fail("value missing");
  }
  bool NoHead() {
    if (!f_.items.empty() && f_.items[0].key.empty()) return Fail("unexpected value");
    return true;
  }
  // The pointer refers into the field and is valid as long as the field is. Keys are stored in
  // upper case, so the name must be given in upper case.
  const std::string* Get(const char* key) const {
    for (const Item& it : f_.items)
      if (it.key == key) return &it.value;
    return nullptr;
  }
  // An absent key is a success that leaves *out alone; this is how the defaults of LinkSpec
  // survive.
  bool Int(const char* key, int lo, int hi, int* out) {
    const std::string* v = Get(key);
    if (!v) return true;
    return ToInt(*v, lo, hi, out) || Fail("bad number in " + std::string(key));
  }
  bool Fail(const std::string& why) {
    *error_ = f_.name + ": " + why;
    return false;
  }

 private:
  const Field& f_;
  std::string* error_;
};

// Fills the modem part of the spec from an ATMODEM or GSM field. On failure the spec may be half
// filled, which does no harm because ParseLink drops it.
bool Dial(const Field& f, LinkSpec* out, std::string* error) {
  Items it(f, error);
  const bool gsm = f.name == "GSM";
  if (gsm ? !it.Only({"OTIMEOUT", "SMSMODE", "INIT"})
          : !it.Only({"OTIMEOUT", "DIALMODE", "LINE", "DIALPREFIX", "INIT"}))
    return false;
  std::string phone;
  if (!it.Head(&phone)) return false;
  if (phone.empty()) return it.Fail("number missing");
  // Letters are limited to the dial modifiers W, P and T in either case, so "1;H" is refused at
  // the semicolon.
  for (char c : phone)
    if (!isdigit(static_cast<unsigned char>(c)) && !strchr("*#+,-() WwPpTt!@", c))
      return it.Fail("not a dial number");
  out->dialer = gsm ? Dialer::kGsm : Dialer::kAtModem;
  if (const std::string* m = it.Get("DIALMODE")) {
    std::string mode = Upper(*m);
    if (mode != "TONE" && mode != "PULSE") return it.Fail("DIALMODE is TONE or PULSE");
    out->pulse = mode == "PULSE";
  }
  // A lone "*" means answering, so it must stay exactly that and takes no prefix. Otherwise prefix
  // "9," and number "8123" give "9,8123".
  if (const std::string* p = it.Get("DIALPREFIX"); p && phone != "*") {
    for (char c : *p)
      if (!isdigit(static_cast<unsigned char>(c)) && !strchr("*#+,-() WwPpTt!@", c))
        return it.Fail("not a dial prefix");
    phone = *p + phone;
  }
  out->phone = phone;
  if (const std::string* i = it.Get("INIT")) out->init = *i;
  return it.Int("OTIMEOUT", 0, 3600000, &out->dialTimeoutMs);
}

}  // namespace

// Takes exactly three characters, with the parity letter in either case: "7o2" gives 7, 'O', 2.
// *out is written only when all three are valid.
bool ParseFrame(std::string_view text, Frame* out) {
  if (text.size() != 3) return false;
  Frame f;
  f.bits = text[0] - '0';
  f.parity = static_cast<char>(toupper(static_cast<unsigned char>(text[1])));
  f.stop = text[2] - '0';
  if ((f.bits != 7 && f.bits != 8) || (f.stop != 1 && f.stop != 2)) return false;
  if (f.parity != 'N' && f.parity != 'E' && f.parity != 'O') return false;
  *out = f;
  return true;
}

bool ParseLink(std::string_view text, LinkSpec* out, std::string* error) {
  std::string dummy;
  // Lets callers that want no reason pass null, while the code below can write without checking.
  if (!error) error = &dummy;
  std::vector<Field> fields;
  Scanner sc(text, error);
  if (!sc.Fields(&fields)) return false;

  LinkSpec spec;
  size_t i = 0;
  auto fail = [&](const std::string& why) {
    *error = why;
    return false;
  };
  // False once the fields run out, so the checks below need no bounds test of their own.
  auto is = [&](const char* name) { return i < fields.size() && fields[i].name == name; };

  if (is("ATMODEM") || is("GSM")) {
    if (!fields[i].hasItems) return fail(fields[i].name + ": number missing");
    if (!Dial(fields[i], &spec, error)) return false;
    ++i;
  }
  if (is("TRACE")) {
    Items it(fields[i], error);
    if (!it.Only({}) || !it.Head(&spec.trace)) return false;
    if (spec.trace.empty()) return fail("TRACE: file name missing");
    ++i;
  }
  if (is("TAPI")) {
    Items it(fields[i], error);
    // Only the keys are checked; a positional value such as the 123 in "TAPI:123" is accepted and
    // not kept.
    if (!it.Only({"DIRECTADDRESS", "DEVICENAME"})) return false;
    spec.unavailable = "TAPI";
    ++i;
  } else if (is("ASYNC")) {
    if (fields[i].hasItems) return fail("ASYNC takes no values");
    ++i;
    // ASYNC and COM are two fields of one line, so the index moves on before COM is looked for.
    if (!is("COM")) return fail("ASYNC must be followed by COM");
    Items it(fields[i], error);
    std::string num;
    if (!it.Only({"SPEED", "FRAME", "FLOW"}) || !it.Head(&num)) return false;
    if (!ToInt(num, 1, 255, &spec.com)) return it.Fail("bad port number");
    // A coarse range only. A speed such as 12345 passes here and is refused by the table in
    // Serial.cpp when the line is configured.
    if (!it.Int("SPEED", 50, 4000000, &spec.speed)) return false;
    if (const std::string* fr = it.Get("FRAME")) {
      Frame f;
      if (!ParseFrame(*fr, &f)) return it.Fail("bad FRAME");
      // The frame is kept as text, upper-cased; the parsed Frame serves as a check alone.
      spec.frame = Upper(*fr);
    }
    // The flow name is not checked here; KnownFlow in Serial.cpp decides which spellings count.
    if (const std::string* fl = it.Get("FLOW")) spec.flow = Upper(*fl);
    spec.transport = Transport::kSerial;
    ++i;
  } else if (is("TCP") || is("UDP")) {
    const bool tcp = fields[i].name == "TCP";
    Items it(fields[i], error);
    std::string num;
    if (!(tcp ? it.Only({"OTIMEOUT"}) : it.Only({})) || !it.Head(&num)) return false;
    if (!ToInt(num, 1, 65535, &spec.port)) return it.Fail("bad port number");
    if (!it.Int("OTIMEOUT", 0, 3600000, &spec.connectTimeoutMs)) return false;
    spec.transport = tcp ? Transport::kTcp : Transport::kUdp;
    ++i;
    if (tcp && is("RAS")) {
      Items ras(fields[i], error);
      std::string entry;
      if (!ras.Only({}) || !ras.Head(&entry, true)) return false;
      spec.unavailable = "RAS";
    } else if (is("SOCKET")) {
      Items sock(fields[i], error);
      // The host is optional: both "SOCKET" and "SOCKET:" leave it empty, which means waiting for
      // a peer.
      if (!sock.Only({}) || !sock.Head(&spec.host, true)) return false;
      for (char c : spec.host)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr(".-:_*[]", c))
          return sock.Fail("not a host name");
    } else {
      // The index already points behind the TCP or UDP field, hence the step back for its name.
      return fail(fields[i - 1].name + " must be followed by SOCKET");
    }
    ++i;
  } else {
    return fail(i < fields.size() ? "unsupported layer " + fields[i].name : "no line layer");
  }
  // Anything left over is a repeated layer, one out of place, or a second line.
  if (i != fields.size()) return fail("unexpected layer " + fields[i].name);
  if (spec.dialer != Dialer::kNone && spec.transport == Transport::kUdp)
    return fail("a modem needs a serial line or TCP");
  // A link that cannot be opened here reports no modem either, as with ATMODEM in front of TCP and
  // RAS.
  if (!spec.unavailable.empty()) spec.dialer = Dialer::kNone;
  *out = std::move(spec);
  return true;
}

}  // namespace tavro
