// Check values and frames as the public standards define them, for scripted
// meters: tests build what a meter sends and what a driver must send from
// these, never from the code under test.
#pragma once

#include <cstdint>
#include <string>

namespace tk {

// IEC 62056-21 block check character: exclusive-or of the bytes.
uint8_t Bcc(const std::string& bytes);
// CRC-16/X-25 (HDLC FCS): polynomial 0x1021 reflected, start 0xFFFF, final
// exclusive-or 0xFFFF; sent least significant byte first.
uint16_t CrcX25(const std::string& bytes);
// CRC-16/ARC: polynomial 0x8005 reflected, start 0, no final exclusive-or.
uint16_t CrcArc(const std::string& bytes);
// CRC-16/MODBUS: polynomial 0x8005 reflected, start 0xFFFF.
uint16_t CrcModbus(const std::string& bytes);
// A 16-bit value as two bytes, least significant first.
std::string Le16(uint16_t v);

// ---- CRC-16/XMODEM (ABB Alpha frames)
// Polynomial 0x1021, most significant bit first, start 0, no final
// exclusive-or; sent most significant byte first.
uint16_t CrcXmodem(const std::string& bytes);
// A 16-bit value as two bytes, most significant first.
std::string Be16(uint16_t v);

// ---- summing block check (EKT, LZQM and Kamstrup readouts)
// Some IEC 62056-21 meters check a block by the arithmetic sum of its bytes
// instead of their exclusive-or: the low seven bits of the sum (bit 7 is
// the character's parity); with `raised`, a result below 0x20 is raised by
// 0x20 so that the check is never a control character.
uint8_t BccSum(const std::string& bytes, bool raised);

// An HDLC address field of `bytes` bytes (1, 2 or 4): the value in 7-bit
// groups, most significant first, the last byte with bit 0 set. A server
// address of four bytes is (upper << 14) | lower.
std::string HdlcAddress(uint32_t value, int bytes);
// An HDLC frame of frame format type 3 between flags: format and length,
// destination, source, control, the header check when an information
// field follows, the information and the frame check.
std::string HdlcFrame(const std::string& dest, const std::string& src, uint8_t control,
                      const std::string& info = "", bool segmented = false);

// ---- ANSI C12.18 packets
// The packet CRC as C12.18 defines it: the CCITT polynomial x^16+x^12+x^5+1
// over the message bits least significant first, the first two bytes
// complemented, the message augmented by 16 zero bits, the result
// complemented (the same check as CRC-16/X-25); sent low byte first.
uint16_t CrcC1218(const std::string& packet);
// A C12.18 packet: 0xEE, identity, control, sequence number, data length
// (high byte first), the data, the CRC.
std::string C1218Packet(uint8_t identity, uint8_t control, uint8_t sequence, const std::string& data);

// ---- NMEA 0183 and the power-line concentrator's envelope (gps/, Dasko/)

// NMEA 0183 sentence checksum: exclusive-or of the characters between '$'
// and '*' (the body given here).
uint8_t NmeaChecksum(const std::string& body);
// A whole sentence: "$", the body, "*", the checksum in two upper-case
// hexadecimal digits and CR LF.
std::string NmeaSentence(const std::string& body);
// CRC-24 of OpenPGP (RFC 4880): start 0xB704CE, polynomial 0x864CFB, most
// significant bit first, 24 bits.
uint32_t Crc24(const std::string& bytes);
// One envelope of the power-line concentrator's gateway: CRC-24 of the five
// header bytes (least significant byte first), sender and receiver (16 bits
// each, least significant first), payload length (one byte), the payload
// and (sum of the payload bytes) - 1. The computer sends as 0xFFFF.
std::string DaskoFrame(uint16_t from, uint16_t to, const std::string& payload);

// ---- ЦBase summators and the PIK16 line switch (Zavek/)

// One ЦBase frame: 0x55, the terminal number, the length L (the body's
// size + 1), the body and the sum modulo 256 of the body.
std::string CbaseFrame(uint8_t terminal, const std::string& body);
// A PIK16 command as the multiplexer reads it: "###", STX, the text, ETX,
// every character with even parity in bit 7, then the exclusive-or of the
// sent bytes from STX to ETX (parity bits included).
std::string PikCommand(const std::string& text);

}  // namespace tk
