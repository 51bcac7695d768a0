#pragma once
// The firewall's settings, from their variables as the configuration read them, handed to each
// room once at start, before the first request: the engine's (body limit, cross-tenant
// detector), the detectors' bound on tracked clients, and the challenge's secret and difficulty.
#include "waf/engine/settings.h"

namespace brivel::waf {

void ConfigureFromVariables(const Variables& variables);

}  // namespace brivel::waf
