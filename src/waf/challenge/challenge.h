#pragma once
// The proof-of-work browser challenge. A distrusted client that may be a person gets a page
// whose script finds a nonce such that SHA-256(salt + nonce) starts with a number of zero hex
// digits and posts it back; a correct answer earns a clearance cookie that lets the same client
// address with the same User-Agent pass further challenges for 20 minutes.
//
// The server keeps no per-client state: challenges and clearances are self-contained tokens
// signed with HMAC-SHA-256 under one process secret and bound to the client by hashes of its
// address and User-Agent. The only state is the set of spent challenges that makes each one
// single-use.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"
#include "platform/http/http.h"
#include "waf/engine/classify.h"
#include "waf/engine/settings.h"

namespace brivel::waf {

using platform::http::Request;
using platform::http::ResponseWriter;

inline constexpr std::string_view kChallengeVerifyPath = "/__brivel/challenge/verify";
inline constexpr std::string_view kClearanceCookieName = "brivel_clearance";
inline constexpr std::string_view kDefaultChallengeReason = "Additional client verification is required.";
inline constexpr std::string_view kDefaultChallengeSecretFile = "/var/lib/brivel/ingress/challenge.secret";

// The payload of a challenge token.
struct challengeTokenClaims {
    int64_t exp = 0;        // Unix seconds
    std::string return_to;  // a sanitised path with optional query
    std::string ip_hash;
    std::string ua_hash;
    std::string salt;  // 32 hex digits; left out of the JSON when empty
    int64_t diff = 0;  // left out of the JSON when 0
};

// The payload of a clearance cookie.
struct clearanceClaims {
    int64_t exp = 0;
    std::string ip_hash;
    std::string ua_hash;
};

// The settings a manager is made from, as their variables give them (unset reads as empty).
struct ChallengeSettings {
    std::string secret;      // BRIVEL_WAF_CHALLENGE_SECRET
    std::string secretFile;  // BRIVEL_WAF_CHALLENGE_SECRET_FILE
    std::string difficulty;  // BRIVEL_WAF_CHALLENGE_DIFFICULTY

    static ChallengeSettings From(const Variables& variables);
};

using ChallengeClock = std::function<std::chrono::system_clock::time_point()>;

class challengeManager {
public:
    static constexpr std::chrono::seconds passageTTL{1200};
    static constexpr std::chrono::seconds challengeTTL{180};

    challengeManager(std::string secret, int baseDifficulty, ChallengeClock now = std::chrono::system_clock::now);

    // Every token is bound to the client the request's facts name (RequestFacts::Of(r) for a
    // request that did not come through the firewall).

    // Answers a request for the verification endpoint and returns true; returns false without
    // touching the request for any other path.
    boost::asio::awaitable<bool> HandleVerify(ResponseWriter& w, Request& r, const RequestFacts& facts);

    // The request carries an unexpired clearance issued to its client address and User-Agent.
    bool HasClearance(const Request& r, const RequestFacts& facts) const;

    boost::asio::awaitable<void> ServeChallenge(ResponseWriter& w, const Request& r, const RequestFacts& facts,
                                                std::string_view reason);
    // Writes the challenge page (403); a difficulty below 1 means the base difficulty.
    boost::asio::awaitable<void> ServeChallengeWithDifficulty(ResponseWriter& w, const Request& r,
                                                              const RequestFacts& facts, std::string_view reason,
                                                              int difficulty);

    int baseDifficulty() const { return baseDifficulty_; }
    // requested when it is 1 or more, else the base difficulty; at most 8.
    int effectiveDifficulty(int requested) const;

    struct IssuedChallenge {
        std::string token;
        challengeTokenClaims claims;
    };
    std::optional<IssuedChallenge> issueChallengeTokenWithDifficulty(const Request& r, const RequestFacts& facts,
                                                                     int difficulty) const;

    // The claims of a token that verifies, has not expired and is bound to this request's
    // client; return_to sanitised again.
    std::optional<challengeTokenClaims> parseChallengeToken(std::string_view token, const RequestFacts& facts) const;

    // Records the token as used until tokenExp (now + challengeTTL when tokenExp is not
    // positive). False when it is already spent.
    bool markChallengeSpent(std::string_view token, int64_t tokenExp);

    void setClearanceCookie(ResponseWriter& w, const Request& r, const RequestFacts& facts) const;

    // Challenge tokens are signed with the secret itself, clearances with a key derived from
    // it: were both signed alike, the token on any challenge page would pass as a clearance
    // (its claims hold the clearance's three), and a clearance as a challenge token.
    enum class TokenKind { Challenge, Clearance };

    // encoded "." signature, both base64url without padding.
    std::string signJSON(TokenKind kind, std::string_view json) const;
    // The JSON payload of a token of that kind whose signature is right.
    std::optional<std::string> verifyJSONToken(TokenKind kind, std::string_view token) const;

    size_t spentCount() const;

private:
    int64_t nowUnix() const;
    // base64url (no padding) HMAC-SHA-256 of encoded under the kind's key; empty on failure.
    std::string signature(TokenKind kind, std::string_view encoded) const;

    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        size_t operator()(const Digest& d) const noexcept;
    };

    const std::string secret_;
    const std::string clearanceKey_;
    const int baseDifficulty_;
    const ChallengeClock now_;

    mutable std::mutex spentMu_;
    // SHA-256 of a spent token -> the Unix second until which it stays spent. An entry whose
    // second has passed no longer counts; such entries are swept out at most once a second, or
    // sooner when the set has doubled since the last sweep, so that a burst of solved
    // challenges does not pay for a walk over the whole set on every post.
    std::unordered_map<Digest, int64_t, DigestHash> spent_;
    int64_t lastSweep_ = 0;
    size_t sizeAfterSweep_ = 0;
};

// The process-wide manager, made on first use from the settings configured at start. A process
// that configured none (a test, a tool) gets a fresh in-memory secret: nothing is read from or
// written to a secret file.
challengeManager& GetChallengeManager();
// Called once at start, before the manager's first use.
void ConfigureChallenge(const ChallengeSettings& settings);

// A manager made from explicit settings (see loadOrCreateChallengeSecret and
// challengeDifficultyFrom for how each one is read).
std::unique_ptr<challengeManager> newChallengeManager(const ChallengeSettings& settings,
                                                      ChallengeClock now = std::chrono::system_clock::now);

// Whether a request can be answered with a challenge page at all: a GET or HEAD for a page
// (not an API path, not an XMLHttpRequest) from something that reads HTML.
bool challengeEligibleRequest(const Request& r, const RequestFacts& facts);

// The path (escaped form) and query of a return target that stays on this site; "/" for
// anything else.
std::string sanitizeChallengeReturn(std::string_view value);

// Lower-case hexadecimal SHA-256 of s.
std::string digestString(std::string_view s);

// The request came over TLS or through a proxy that says it did.
bool requestIsHTTPS(const Request& r);

bool isChallengeRequest(const Request& r);

// 1..8.
int clampChallengeDifficulty(int64_t value);
// The base difficulty for a setting text: 4 when empty or not an integer, else clamped.
int challengeDifficultyFrom(std::string_view setting);

// The secret: the trimmed environment secret when set; else the trimmed content of the secret
// file when at least 32 bytes long; else 32 fresh random bytes, written to the file for the
// next start (a failed write leaves the secret to this process alone).
std::string loadOrCreateChallengeSecret(std::string_view envSecret, std::string_view envSecretFile);
std::string challengeSecretFilePath(std::string_view envSecretFile);
// 32 random bytes that survive the trimming the file is read back with.
std::string newChallengeSecret();
// Writes the secret atomically: parent directories 0700, a temporary file 0600, a rename.
platform::Status writeChallengeSecretFile(const std::string& path, std::string_view secret);

}  // namespace brivel::waf
