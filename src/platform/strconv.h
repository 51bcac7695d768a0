#pragma once
// Number and boolean conversions with the exact rules and error texts of Go's strconv package
// (`strconv.Atoi: parsing "abc": invalid syntax`), and Go's %q quoting of texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::strconv {

// The two reasons a conversion fails; the full error message is
// "strconv.<Func>: parsing <quoted input>: <reason>".
inline constexpr std::string_view kErrSyntax = "invalid syntax";
inline constexpr std::string_view kErrRange = "value out of range";

// Optional sign and decimal digits, fitting a signed 64-bit integer.
Result<int64_t> Atoi(std::string_view s);

// Signed 64-bit integer; base 0 reads the prefixes 0x, 0o, 0b and a leading 0 (octal) and allows
// '_' between digits. Base 2..36 otherwise.
Result<int64_t> ParseInt(std::string_view s, int base = 10);

// 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// True when err came from a conversion that failed for range rather than syntax.
bool IsRangeError(const Error& err);

// Double-quoted Go string literal: \a \b \f \n \r \t \v \\ \" escapes, printable Unicode kept,
// other runes as \xNN, \uNNNN or \UNNNNNNNN, and each byte of invalid UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Whether Go counts the code point as printable: letters, marks, numbers, punctuation, symbols
// and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace platform::strconv
