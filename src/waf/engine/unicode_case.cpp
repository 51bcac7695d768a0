#include "waf/engine/unicode_case.h"

#include <algorithm>

namespace brivel::waf::unicode_case {
namespace {

struct Deltas {
    int32_t lower = 0;
    int32_t upper = 0;
};

Deltas Lookup(char32_t cp) {
    const CaseRange* end = kCaseRanges + kCaseRangeCount;
    const CaseRange* r = std::upper_bound(kCaseRanges, end, static_cast<uint32_t>(cp),
                                          [](uint32_t c, const CaseRange& range) { return c < range.lo; });
    if (r == kCaseRanges) return {};
    --r;
    if (cp > r->hi) return {};
    const uint32_t offset = cp - r->lo;
    if (r->stride == 0) return offset % 2 == 0 ? Deltas{1, 0} : Deltas{0, -1};
    if (offset % r->stride != 0) return {};
    return {r->lowerDelta, r->upperDelta};
}

}  // namespace

char32_t ToLower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return static_cast<char32_t>(static_cast<int64_t>(cp) + Lookup(cp).lower);
}

char32_t ToUpper(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    return static_cast<char32_t>(static_cast<int64_t>(cp) + Lookup(cp).upper);
}

char32_t FoldKey(char32_t cp) {
    // The dotted capital I and the dotless small i have no simple folding partner: each is a
    // class of its own, although their case mappings lead to the ASCII letters.
    if (cp == 0x130 || cp == 0x131) return cp;
    return ToLower(ToUpper(cp));
}

}  // namespace brivel::waf::unicode_case
