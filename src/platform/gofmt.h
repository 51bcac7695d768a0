#pragma once
// Float formatting that reproduces Go's fmt verbs byte for byte, for outputs whose exact text
// is part of an interface (the Prometheus exposition):
//   FormatG      -> %g   shortest round-trip digits; plain notation for decimal exponents -4..5,
//                        otherwise d.ddde±XX
//   FormatFixed  -> %.Nf correctly rounded, ties to even on the exact binary value (N <= 60)
// Both write infinities as "+Inf"/"-Inf" and not-a-number as "NaN", as Go's fmt does.
#include <string>

namespace platform {

void AppendG(std::string& out, double v);
void AppendFixed(std::string& out, double v, int precision);

inline std::string FormatG(double v) {
    std::string s;
    AppendG(s, v);
    return s;
}

inline std::string FormatFixed(double v, int precision) {
    std::string s;
    AppendFixed(s, v, precision);
    return s;
}

}  // namespace platform
