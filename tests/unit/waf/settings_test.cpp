// The firewall's variables reach it only through what the configuration read and handed in: the
// process environment itself is never consulted by the firewall.
#include "waf/engine/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "waf/challenge/challenge.h"
#include "waf/engine/bola.h"
#include "waf/engine/inspect.h"

namespace brivel::waf {
namespace {

using namespace std::chrono_literals;

Variables From(std::map<std::string, std::string> values) {
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(WafSettings, VariablesAreReadByTheirOwnRulesAndConfiguredOnce) {
    const EngineSettings engine = EngineSettings::From(From({{"BRIVEL_WAF_BODY_LIMIT", "2048"},
                                                             {"BRIVEL_WAF_BOLA_ENABLED", " OFF "},
                                                             {"BRIVEL_WAF_BOLA_MAX_SIZE", "5"},
                                                             {"BRIVEL_WAF_BOLA_TTL_SECONDS", "7"}}));
    EXPECT_EQ(engine.BodyInspectionLimit, 2048);
    EXPECT_FALSE(engine.BOLAEnabled);
    EXPECT_EQ(engine.BOLAMaxSize, 5);
    EXPECT_EQ(engine.BOLATTL, 7s);

    const EngineSettings unset = EngineSettings::From(From({}));
    EXPECT_EQ(unset.BodyInspectionLimit, 1 << 20);
    EXPECT_TRUE(unset.BOLAEnabled);
    EXPECT_EQ(EngineSettings::From(From({{"BRIVEL_WAF_BODY_LIMIT", "-1"}})).BodyInspectionLimit, 1 << 20);

    // What is configured is what the accessors answer; the environment plays no part.
    setenv("BRIVEL_WAF_BODY_LIMIT", "10", 1);
    setenv("BRIVEL_WAF_BOLA_ENABLED", "off", 1);
    EXPECT_EQ(BodyInspectionLimit(), 1 << 20);
    EXPECT_TRUE(bolaEnabledFromEnv());
    ConfigureEngine(engine);
    EXPECT_EQ(BodyInspectionLimit(), 2048);
    EXPECT_FALSE(bolaEnabledFromEnv());
    EXPECT_EQ(bolaTTLFromEnv(), 7s);
    ConfigureEngine(unset);
    unsetenv("BRIVEL_WAF_BODY_LIMIT");
    unsetenv("BRIVEL_WAF_BOLA_ENABLED");
    EXPECT_EQ(BodyInspectionLimit(), 1 << 20);

    const ChallengeSettings challenge = ChallengeSettings::From(
        From({{"BRIVEL_WAF_CHALLENGE_SECRET", "s"}, {"BRIVEL_WAF_CHALLENGE_DIFFICULTY", "6"}}));
    EXPECT_EQ(challenge.secret, "s");
    EXPECT_EQ(challenge.secretFile, "");
    EXPECT_EQ(challenge.difficulty, "6");
}

}  // namespace
}  // namespace brivel::waf
