#pragma once
// The engine's settings. Their variables are read with the rest of the configuration (the
// configuration's Environment); the program that runs the engine hands them in once at start,
// before the first request is inspected. Until then every setting is what an unset variable
// means.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brivel::waf {

// A variable's text by name; nullopt when it is unset.
using Variables = std::function<std::optional<std::string>(std::string_view name)>;

struct EngineSettings {
    int64_t BodyInspectionLimit;  // BRIVEL_WAF_BODY_LIMIT, by bodyInspectionLimitFrom
    bool BOLAEnabled;             // BRIVEL_WAF_BOLA_ENABLED, by bolaEnabledFrom
    int64_t BOLAMaxSize;          // BRIVEL_WAF_BOLA_MAX_SIZE, by bolaMaxSizeFrom
    std::chrono::seconds BOLATTL;  // BRIVEL_WAF_BOLA_TTL_SECONDS, by bolaTTLFrom

    static EngineSettings From(const Variables& variables);
};

// Makes settings what BodyInspectionLimit() and bola*FromEnv() answer. Called before serving.
void ConfigureEngine(const EngineSettings& settings);
const EngineSettings& CurrentEngineSettings();

}  // namespace brivel::waf
