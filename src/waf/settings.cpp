/*
 * Builds the engine, tracked-client and challenge settings from one variable lookup and installs
 * them in turn.
 */
#include "waf/settings.h"

#include "waf/challenge/challenge.h"
#include "waf/detectors/tracked_clients.h"

namespace brivel::waf {

void ConfigureFromVariables(const Variables& variables) {
    ConfigureEngine(EngineSettings::From(variables));
    const auto maxClients = variables("BRIVEL_WAF_MAX_CLIENTS");
    // An unset variable is passed as null, not as empty text.
    ConfigureMaxTrackedClients(maxTrackedClientsFrom(maxClients ? maxClients->c_str() : nullptr));
    ConfigureChallenge(ChallengeSettings::From(variables));
}

}  // namespace brivel::waf
