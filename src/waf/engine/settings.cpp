/*
 * Keeps one process-wide EngineSettings value, built from a variable lookup and read through the
 * accessors below. ConfigureEngine overwrites it in place without a lock, which is why it has to
 * run before other threads read it.
 */
#include "waf/engine/settings.h"

#include "waf/engine/bola.h"
#include "waf/engine/inspect.h"

namespace brivel::waf {
namespace {

EngineSettings& Stored() {
    // Built on first use from a lookup that finds nothing, so the defaults come from the same
    // parsers as real values.
    static EngineSettings settings = EngineSettings::From([](std::string_view) { return std::nullopt; });
    return settings;
}

}  // namespace

EngineSettings EngineSettings::From(const Variables& variables) {
    const auto bodyLimit = variables("BRIVEL_WAF_BODY_LIMIT");
    const auto enabled = variables("BRIVEL_WAF_BOLA_ENABLED");
    const auto maxSize = variables("BRIVEL_WAF_BOLA_MAX_SIZE");
    const auto ttl = variables("BRIVEL_WAF_BOLA_TTL_SECONDS");
    // The pointer refers into the optional passed in, so the four locals must outlive the parser
    // calls. Unset gives nullptr, while set but empty gives "".
    const auto raw = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
    return {bodyInspectionLimitFrom(raw(bodyLimit)), bolaEnabledFrom(raw(enabled)), bolaMaxSizeFrom(raw(maxSize)),
            bolaTTLFrom(raw(ttl))};
}

void ConfigureEngine(const EngineSettings& settings) { Stored() = settings; }

const EngineSettings& CurrentEngineSettings() { return Stored(); }

// The accessors the engine's stages ask; they live here so that the stages need not know where
// the settings come from.
int64_t BodyInspectionLimit() { return Stored().BodyInspectionLimit; }
bool bolaEnabledFromEnv() { return Stored().BOLAEnabled; }
int64_t bolaMaxSizeFromEnv() { return Stored().BOLAMaxSize; }
std::chrono::seconds bolaTTLFromEnv() { return Stored().BOLATTL; }

}  // namespace brivel::waf
