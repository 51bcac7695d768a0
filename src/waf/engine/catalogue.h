#pragma once
// The built-in catalogue of 101 attack signatures and the two synthetic rules that detectors
// report. The catalogue order is the evaluation order of the baseline.
#include <vector>

#include "waf/engine/rule.h"

namespace brivel::waf {

// Builds the 101 catalogue rules in catalogue order, compiling every pattern. A pattern that
// does not compile is a programming error and aborts.
std::vector<Rule> initDefaultRules();

// Reported by the cross-tenant detector; identical to catalogue row 96.
const Rule& bolaSyntheticRule();

// Reported when a request reaches a vhost with a source-address allowlist from outside it.
const Rule& mgmtVHostAllowlistRule();

}  // namespace brivel::waf
