#pragma once
// Simple (one-to-one) Unicode case mappings of single code points, as the condition language
// needs them for "eq" (equality under simple case folding) and the lower-casing operators.
#include <cstddef>
#include <cstdint>

namespace brivel::waf::unicode_case {

// Code points lo..hi (every stride-th one from lo) map by constant deltas. Stride 0 marks a run
// of upper/lower pairs: an even offset from lo is the upper-case letter (lower = cp + 1), an
// odd offset the lower-case one (upper = cp - 1).
struct CaseRange {
    uint32_t lo;
    uint32_t hi;
    uint8_t stride;
    int32_t lowerDelta;
    int32_t upperDelta;
};

extern const CaseRange kCaseRanges[];
extern const size_t kCaseRangeCount;

char32_t ToLower(char32_t cp);
char32_t ToUpper(char32_t cp);

// The representative of cp's simple case-folding class: two code points are equal ignoring
// case exactly when their keys are equal.
char32_t FoldKey(char32_t cp);

}  // namespace brivel::waf::unicode_case
