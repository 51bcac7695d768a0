#include "platform/gofmt.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace platform {
namespace {

// Writes the spellings Go uses for values without digits; false for finite values.
bool AppendNonFinite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return true;
    }
    return false;
}

}  // namespace

void AppendG(std::string& out, double v) {
    if (AppendNonFinite(out, v)) return;

    // The shortest round-trip digits come from to_chars in scientific form ("-1.2345e+06");
    // Go's %g then picks the notation from the decimal exponent with a fixed threshold of 6.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e = sci.find('e');
    int exp = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
    if (exp < -4 || exp >= 6) {
        out += sci;  // to_chars already writes a sign and at least two exponent digits
        return;
    }

    std::string_view mant = sci.substr(0, e);
    if (mant.front() == '-') {
        out.push_back('-');
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    const int nd = static_cast<int>(digits.size());
    const int dp = exp + 1;  // digits before the decimal point
    if (dp <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-dp), '0');
        out += digits;
        return;
    }
    if (dp >= nd) {
        out += digits;
        out.append(static_cast<size_t>(dp - nd), '0');
        return;
    }
    out.append(digits, 0, static_cast<size_t>(dp));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(dp));
}

void AppendFixed(std::string& out, double v, int precision) {
    if (AppendNonFinite(out, v)) return;
    char buf[400];  // the largest double has 309 integer digits
    precision = precision < 0 ? 0 : precision > 60 ? 60 : precision;
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    out.append(buf, res.ptr);
}

}  // namespace platform
