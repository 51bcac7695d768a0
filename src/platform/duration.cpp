/*
 * Converts between nanosecond counts and Go-style duration text, in both directions. The parser
 * strips a sign, then repeats number, optional fraction and unit until the text is used up; its
 * digit helpers cut what they read off the front of the view, and the sign is applied last. The
 * formatter fills a fixed buffer from its end, smallest digits first, so nothing has to be
 * reversed or moved.
 */
#include "platform/duration.h"

#include <cstdint>

namespace platform {
namespace {

// One more than the largest positive count, because a negative result may use that extra
// nanosecond.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

// Quotes like Go's time package does in its errors: printable ASCII kept (with \" and \\), every
// other byte of a non-ASCII or control character as \xNN.
std::string QuoteForTime(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // Unsigned bytes keep c >> 4 within 0 to 15 as an index; a signed char above 0x7F would give a
    // negative one.
    for (unsigned char c : s) {
        if (c >= 0x80 || c < ' ') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

struct Unit {
    std::string_view name;
    uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\u00b5s", 1000},  // micro sign
    {"\u03bcs", 1000},  // Greek mu
    {"ms", 1000 * 1000},
    {"s", 1000 * 1000 * 1000},
    {"m", uint64_t{60} * 1000 * 1000 * 1000},
    {"h", uint64_t{3600} * 1000 * 1000 * 1000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
    size_t i = 0;
    x = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Checked before multiplying so the product cannot wrap: from the limit
        // 922337203685477580, one more digit gives at most 9223372036854775809, which fits in
        // uint64_t and fails the check below.
        if (x > kMaxMagnitude / 10) return false;
        x = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (x > kMaxMagnitude) return false;
    }
    s.remove_prefix(i);
    return true;
}

// Leading fraction digits as value/scale; digits beyond what fits are read and dropped.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
    size_t i = 0;
    x = 0;
    scale = 1;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Excess digits must still be consumed, or the unit scan would start on a digit and report
        // a missing unit.
        if (overflow) continue;
        if (x > (kMaxMagnitude - 1) / 10) {
            overflow = true;
            continue;
        }
        uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMaxMagnitude) {
            overflow = true;
            continue;
        }
        x = y;
        // Grows only with a kept digit, so x / scale stays the fraction: "05" gives 5 / 100.
        scale *= 10;
    }
    s.remove_prefix(i);
}

// Writes v's last `prec` decimal digits as a fraction (".123", trailing zeros and a bare point
// omitted) in front of `w` in buf, and returns v without those digits.
uint64_t FormatFraction(char* buf, size_t& w, uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        char digit = static_cast<char>(v % 10);
        // Zeros are skipped until the first nonzero digit from the right. For v = 1200000 and prec
        // = 6, five zeros are dropped, ".2" is written and 1 is returned.
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
}

void FormatInt(char* buf, size_t& w, uint64_t v) {
    // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
    if (v == 0) {
        buf[--w] = '0';
        return;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
    auto invalid = [&] { return Fail("time: invalid duration " + QuoteForTime(orig)); };
    std::string_view s = orig;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Tested after the sign is gone, so "-0" and "+0" pass too; an empty text or a lone sign fails
    // next.
    if (s == "0") return std::chrono::nanoseconds{0};
    if (s.empty()) return invalid();

    uint64_t d = 0;
    while (!s.empty()) {
        if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

        size_t before = s.size();
        uint64_t v = 0;
        if (!LeadingInt(s, v)) return invalid();
        bool pre = before != s.size();

        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t at = s.size();
            LeadingFraction(s, f, scale);
            post = at != s.size();
        }
        // A point needs a digit on at least one side: "1.s" and ".5s" pass, ".s" does not.
        if (!pre && !post) return invalid();

        // The unit is everything up to the next digit or point, so "1h 30m" fails on the unknown
        // unit "h ".
        size_t i = 0;
        while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
        if (i == 0) return Fail("time: missing unit in duration " + QuoteForTime(orig));
        std::string_view name = s.substr(0, i);
        s.remove_prefix(i);
        const Unit* unit = nullptr;
        for (const Unit& u : kUnits) {
            if (u.name == name) unit = &u;
        }
        if (unit == nullptr) {
            return Fail("time: unknown unit " + QuoteForTime(name) + " in duration " + QuoteForTime(orig));
        }
        // Dividing the limit avoids a wrapping product; for hours the largest whole number
        // accepted is 2562047.
        if (v > kMaxMagnitude / unit->nanos) return invalid();
        v *= unit->nanos;
        if (f > 0) {
            // A double keeps fractions of the largest unit (hours) nanosecond-accurate.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->nanos) / scale));
            if (v > kMaxMagnitude) return invalid();
        }
        d += v;
        if (d > kMaxMagnitude) return invalid();
    }
    // Subtracting in unsigned arithmetic lets a magnitude of exactly 2^63 become INT64_MIN; a
    // positive result must stay one below that.
    if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(0 - d)};
    if (d > kMaxMagnitude - 1) return invalid();
    return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

std::string FormatDuration(std::chrono::nanoseconds duration) {
    char buf[32];
    // The longest text, "-2562047h47m16.854775808s", takes 25 of the 32 bytes.
    size_t w = sizeof buf;
    const int64_t d = duration.count();
    const bool neg = d < 0;
    // Negated as unsigned because -INT64_MIN does not fit in int64_t.
    uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);

    if (u < 1000 * 1000 * 1000) {
        // Below one second the unit shrinks instead: "1.2ms", "3µs", "5ns".
        int prec = 0;
        buf[--w] = 's';
        if (u == 0) {
            buf[--w] = '0';
            return std::string(buf + w, sizeof buf - w);
        } else if (u < 1000) {
            buf[--w] = 'n';
        } else if (u < 1000 * 1000) {
            prec = 3;
            // The two bytes go in reverse order because the buffer fills backwards.
            buf[--w] = '\xb5';  // U+00B5 in UTF-8
            buf[--w] = '\xc2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        u = FormatFraction(buf, w, u, prec);
        FormatInt(buf, w, u);
    } else {
        buf[--w] = 's';
        u = FormatFraction(buf, w, u, 9);
        // After the fraction is taken off, u counts whole seconds: 90 writes "30s", then leaves 1
        // for "1m".
        FormatInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            FormatInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {  // hours are the largest unit: days vary in length
                buf[--w] = 'h';
                FormatInt(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, sizeof buf - w);
}

}  // namespace platform
