// Link strings: layers separated by '/', each "NAME" or "NAME:items", items
// separated by ',', values either plain or in apostrophes. Parsed strictly:
// each layer at most once, in its place, with only its own keys.
#pragma once

#include <string>
#include <string_view>

namespace tavro {

enum class Transport { kNone, kSerial, kTcp, kUdp };
enum class Dialer { kNone, kAtModem, kGsm };

struct LinkSpec {
  std::string trace;  // trace file, empty for none

  Transport transport = Transport::kNone;
  // serial line
  int com = 0;
  int speed = 9600;
  std::string frame = "8N1";
  std::string flow = "NONE";
  // network
  int port = 0;
  std::string host;  // empty or "*": wait for a peer on the port
  int connectTimeoutMs = 60000;

  // AT modem in front of the transport
  Dialer dialer = Dialer::kNone;
  std::string phone;  // the number with its dial prefix; "*" answers
  bool pulse = false;
  std::string init;
  int dialTimeoutMs = 90000;

  // a link kind this system does not have ("TAPI", "RAS"); empty otherwise
  std::string unavailable;
};

// false with the reason in *error when the text is not a link string this
// library can open.
bool ParseLink(std::string_view text, LinkSpec* out, std::string* error);

// Serial line settings of a FRAME= value ("8N1", "7E1", "8E2" ...).
struct Frame {
  int bits = 8;
  char parity = 'N';
  int stop = 1;
};
bool ParseFrame(std::string_view text, Frame* out);

}  // namespace tavro
