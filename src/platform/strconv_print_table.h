#pragma once
// Printable code point ranges (see tools/gen-printable/gen.py), sorted and disjoint.
#include <cstddef>
#include <cstdint>

namespace platform::strconv::detail {

struct PrintRange {
    uint32_t lo;
    uint32_t hi;
};

extern const PrintRange kPrintRanges[];
extern const size_t kPrintRangeCount;

}  // namespace platform::strconv::detail
