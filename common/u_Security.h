// The reversible scrambled form in which a mailbox's login and password are stored, and the
// hexadecimal text that carries it in a string value.
//
// Scrambled form of a text of n bytes: a header byte (n in bits 0-6, bit 7 set when the filler
// comes first, XOR kScrambleHeaderMask), the salt (XOR kScrambleSaltMask), then f random filler
// bytes (0 <= f <= n + 4) and the text reversed with each byte XOR the salt, in either order.
//
// ScrambleText(text): the scrambled bytes of the first kMaxScrambledBytes bytes of text; a fresh
//   filler length, salt, filler position and filler on every call.
// UnscrambleText(bytes): the text back from the first kMaxScrambledBytes bytes; empty for fewer
//   than 2 bytes; never reads past the data when the header claims more than it holds.
// TextToHex(bytes): two upper-case hex digits per byte. HexToText(text): the bytes back (either
//   letter case; an odd last digit is ignored); empty when any pair is not two hex digits.
// Texts of up to kMaxStoredTextBytes (124) bytes always read back equal. From 125 bytes the form
// can outgrow what is read back, and from 128 bytes the length no longer fits the header: such
// texts may not survive, and the window refuses them.
// ScrambleLongText(text): the stored form of a text of any length (a refresh token runs to well
//   over a thousand bytes): the text cut into pieces of kMaxStoredTextBytes bytes (the last one
//   shorter), each scrambled and in hex, joined by kLongTextSeparator; a text of up to 124 bytes
//   is one piece, the same form TextToHex(ScrambleText(text)) gives. Empty for an empty text.
// UnscrambleLongText(stored): the text back; empty when any piece is empty or not hex. It reads
//   every form written here: the long one and the one piece of the original format.
// StoredForm(text): how a login or password of any length is stored: the one piece
//   TextToHex(ScrambleText(text)) up to kMaxStoredTextBytes bytes (the empty text included, as
//   the original format stores it), the long form beyond; UnscrambleLongText reads it back whole.
// Nothing raises. Any thread: the random generator is per thread.
#pragma once

#include <cstddef>
#include <string>

namespace kestrin {

// The two fixed masks of the stored form; changing them makes every stored login unreadable.
inline constexpr unsigned char kScrambleHeaderMask = 0xA7;
inline constexpr unsigned char kScrambleSaltMask = 0x5C;
// The most bytes scrambled or read back: what one length byte of the original format covers.
inline constexpr std::size_t kMaxScrambledBytes = 255;
// The longest login or password that always reads back equal: the form of n bytes takes at most
// 2 + (n + 4) + n bytes, and only kMaxScrambledBytes of it are read back.
inline constexpr std::size_t kMaxStoredTextBytes = (kMaxScrambledBytes - 6) / 2;
// What joins the pieces of a long text's stored form; hex digits never include it.
inline constexpr char kLongTextSeparator = '-';

std::string ScrambleText(const std::string& text);
std::string UnscrambleText(const std::string& bytes);
std::string TextToHex(const std::string& bytes);
std::string HexToText(const std::string& text);
std::string ScrambleLongText(const std::string& text);
std::string UnscrambleLongText(const std::string& stored);
std::string StoredForm(const std::string& text);

}  // namespace kestrin
