/*
 * Issues signed proof-of-work challenges, checks the answers and hands out clearance cookies.
 * Serving a challenge packs hashes of the client's address and User-Agent, an expiry, a salt and a
 * difficulty into JSON, signs it and puts the token into the page. The token comes back through
 * HandleVerify, which checks signature, expiry and client, marks the token spent, tests the nonce,
 * then sets the cookie and redirects. HasClearance later checks that cookie with the same signing
 * and hashing steps. Requests share the mutex-guarded spent set; keys, difficulty and clock are
 * fixed when the manager is built.
 */
#include "waf/challenge/challenge.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <variant>

#include "platform/http/cookie.h"
#include "platform/http/form.h"
#include "platform/http/redirect.h"
#include "platform/json/encode.h"
#include "platform/json/tree.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/url.h"
#include "waf/engine/base64.h"
#include "waf/challenge/challenge_page.h"
#include "waf/engine/classify.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using platform::text::TrimSpace;

// Counted in leading zero hex digits, so each step multiplies the expected work by 16: about
// 65,536 hashes at 4 and about 4.3 billion at 8.
constexpr int kMaxDifficulty = 8;
constexpr int kDefaultDifficulty = 4;

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes two digits per byte, high half first, so a byte of 10 gives "0a". Leading zeros are kept,
// which HasZeroHexPrefix depends on, and a SHA-256 digest always gives 64 digits.
std::string Hex(std::span<const unsigned char> bytes) {
    std::string out(bytes.size() * 2, '0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 15];
    }
    return out;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> Sha256(std::string_view s) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d;
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
    return d;
}

// Empty when the library call fails or the length is not 32 bytes. ClearanceKey aborts on that,
// while signature() turns it into an empty string that its callers treat as failure.
std::optional<std::array<unsigned char, SHA256_DIGEST_LENGTH>> HMACSha256(std::string_view key, std::string_view msg) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> mac;
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
             msg.size(), mac.data(), &len) == nullptr ||
        len != mac.size()) {
        return std::nullopt;
    }
    return mac;
}

std::string Base64URL(std::span<const unsigned char> in) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // The exact unpadded length: a 32-byte MAC needs (128 + 2) / 3 = 43 characters, ten full
    // groups of four and three for the last two bytes.
    out.reserve((in.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and two give three, with the missing low bits as
    // zero. The single byte 0xFF becomes 0xFF0000, whose top two sextets are 63 and 48, written
    // "_w".
    if (const size_t rest = in.size() - i; rest > 0) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::span<const unsigned char> Bytes(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct Hashes {
    std::string ip;
    std::string ua;
};

// Binds tokens to the client: its address as the WAF sees it and its User-Agent, trimmed and
// lower-cased (an absent one hashes the empty text).
Hashes requestHashes(const RequestFacts& facts) {
    return {digestString(facts.clientIP), digestString(ToLower(TrimSpace(facts.userAgent)))};
}

// Compact JSON with the members in the order the token format fixes.
std::string EncodeClaims(const challengeTokenClaims& c) {
    std::string out;
    platform::json::ObjectWriter o(out);
    o.Int("exp", c.exp);
    o.Text("return_to", c.return_to);
    o.Text("ip_hash", c.ip_hash);
    o.Text("ua_hash", c.ua_hash);
    o.TextOmitEmpty("salt", c.salt);
    o.IntOmitZero("diff", c.diff);
    o.Close();
    return out;
}

std::string EncodeClaims(const clearanceClaims& c) {
    std::string out;
    platform::json::ObjectWriter o(out);
    o.Int("exp", c.exp);
    o.Text("ip_hash", c.ip_hash);
    o.Text("ua_hash", c.ua_hash);
    o.Close();
    return out;
}

// One member of a claims record: its JSON name and where its value goes.
struct ClaimField {
    std::string_view name;
    std::variant<std::string*, int64_t*> target;
};

// Fills the named members of a JSON object into their targets the way a record decoder does:
// names match ignoring ASCII case, other members are ignored, null leaves a target as it is,
// a later duplicate wins. False when the text is no object or a member has the wrong type (a
// number that is no integer in range counts as wrong).
bool DecodeClaims(std::string_view json, std::span<const ClaimField> fields) {
    using platform::json::Tree;
    const auto tree = platform::json::ParseValue(json);
    if (!tree || tree->root().kind != Tree::Kind::Object) return false;
    // Targets are written as members are met, so a failure partway leaves the earlier ones
    // changed. parseChallengeToken and HasClearance discard the whole record when this returns
    // false.
    for (Tree::Index i = tree->root().firstChild; i != Tree::kNone; i = tree->node(i).nextSibling) {
        const Tree::Node& member = tree->node(i);
        const auto field = std::find_if(fields.begin(), fields.end(), [&](const ClaimField& f) {
            return platform::text::AsciiEqualFold(f.name, tree->key(member));
        });
        if (field == fields.end() || member.kind == Tree::Kind::Null) continue;
        // The pointer type held by the variant also says which JSON kind the member must have.
        if (auto* text = std::get_if<std::string*>(&field->target)) {
            if (member.kind != Tree::Kind::String) return false;
            **text = std::string(tree->text(member));
        } else {
            if (member.kind != Tree::Kind::Number) return false;
            const std::string_view literal = tree->text(member);
            int64_t value = 0;
            const auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
            // The number must be used up entirely: "12.5" stops at ".5" and "1e3" at "e3", so both
            // are refused, as is a value beyond 64 bits.
            if (ec != std::errc{} || end != literal.data() + literal.size()) return false;
            *std::get<int64_t*>(field->target) = value;
        }
    }
    return true;
}

bool DecodeClaims(std::string_view json, challengeTokenClaims& c) {
    // Members absent from the JSON leave their fields alone. That makes the omitted forms
    // round-trip: a diff of 0 or an empty salt is not written and reads back as the default.
    const ClaimField fields[] = {{"exp", &c.exp},         {"return_to", &c.return_to}, {"ip_hash", &c.ip_hash},
                                 {"ua_hash", &c.ua_hash}, {"salt", &c.salt},           {"diff", &c.diff}};
    return DecodeClaims(json, fields);
}

bool DecodeClaims(std::string_view json, clearanceClaims& c) {
    const ClaimField fields[] = {{"exp", &c.exp}, {"ip_hash", &c.ip_hash}, {"ua_hash", &c.ua_hash}};
    return DecodeClaims(json, fields);
}

// bytes must not exceed 64, the size of the buffer. The text is twice as long, so the 16 bytes
// asked for a salt become 32 digits.
std::string RandomHex(size_t bytes) {
    std::array<unsigned char, 64> buf;
    platform::SecureRandomBytes(std::span(buf).first(bytes));
    return Hex(std::span(buf).first(bytes));
}

// The clearance key: HMAC-SHA-256 under the secret of a fixed label, so one secret on disk
// keeps serving both kinds of token.
std::string ClearanceKey(std::string_view secret) {
    const auto key = HMACSha256(secret, "brivel_clearance");
    // A manager without this key could neither sign nor check a clearance, so the process ends
    // here instead of starting with an empty key.
    if (!key) {
        std::fputs("fatal: cannot derive the challenge clearance key\n", stderr);
        std::abort();
    }
    // The length is passed explicitly because the raw MAC may contain zero bytes, which would cut
    // off a string built from the pointer alone.
    return std::string(reinterpret_cast<const char*>(key->data()), key->size());
}

bool HasZeroHexPrefix(std::string_view hex, int digits) {
    // The length test comes first, as begin() + digits would otherwise run past the end of a short
    // text.
    return hex.size() >= static_cast<size_t>(digits) &&
           std::all_of(hex.begin(), hex.begin() + digits, [](char c) { return c == '0'; });
}

}  // namespace

std::string digestString(std::string_view s) { return Hex(Sha256(s)); }

bool requestIsHTTPS(const Request& r) {
    return r.tls.has_value() || platform::text::AsciiEqualFold(TrimSpace(r.header.Get("X-Forwarded-Proto")), "https");
}

bool isChallengeRequest(const Request& r) { return r.path == kChallengeVerifyPath; }

int clampChallengeDifficulty(int64_t value) {
    // Clamped while still 64 bits wide, so a huge value becomes 8 instead of wrapping in the cast;
    // 0 and negative values become 1.
    return static_cast<int>(std::clamp<int64_t>(value, 1, kMaxDifficulty));
}

// Used both when a token is issued and when it is read back. It falls back to "/" instead of
// failing, so callers always have a target to redirect to.
std::string sanitizeChallengeReturn(std::string_view value) {
    value = TrimSpace(value);
    if (value.empty()) return "/";
    auto u = platform::url::Parse(value);
    if (!u || !u->Scheme.empty()) return "/";
    // "//host/path" names another site.
    if (value.starts_with("//")) return "/";
    // A relative target is taken from the site root: "docs?page=2" becomes "/docs?page=2", and
    // "?page=2", whose path is empty, becomes "/?page=2".
    if (!u->Path.starts_with('/')) u->Path.insert(0, 1, '/');
    // Returning to the verification endpoint would make the browser send it a GET after the
    // redirect, which HandleVerify answers with 405.
    if (u->Path == kChallengeVerifyPath) return "/";
    // Rebuilt from path and query alone, so a fragment is not carried over.
    std::string out = u->EscapedPath();
    if (out.empty()) out = "/";
    if (!u->RawQuery.empty()) out += "?" + u->RawQuery;
    return out;
}

bool challengeEligibleRequest(const Request& r, const RequestFacts& facts) {
    if (r.method != "GET" && r.method != "HEAD") return false;
    const std::string& path = facts.path;
    // The prefixes end in a slash, so "/api/users" is excluded while a page such as "/apidocs"
    // stays eligible.
    if (path.empty() || path.starts_with("/api/") || path.starts_with("/v1/")) return false;
    if (EqualFold(TrimSpace(r.header.Get("X-Requested-With")), "XMLHttpRequest")) return false;
    // From here on one sign of a browser is enough: an Accept header naming HTML, a document
    // fetch, or a User-Agent containing "mozilla/". A client that sends none of them is not
    // eligible.
    if (ToLower(TrimSpace(r.header.Get("Accept"))).find("text/html") != std::string::npos) return true;
    if (TrimSpace(r.header.Get("Sec-Fetch-Dest")) == "document") return true;
    const std::string ua = ToLower(TrimSpace(facts.userAgent));
    return ua.find("mozilla/") != std::string::npos;
}

// The key is derived from secret_, not from the parameter, which has been moved from by then. This
// relies on secret_ being declared before clearanceKey_, since members are initialised in
// declaration order.
challengeManager::challengeManager(std::string secret, int baseDifficulty, ChallengeClock now)
    : secret_(std::move(secret)),
      clearanceKey_(ClearanceKey(secret_)),
      baseDifficulty_(clampChallengeDifficulty(baseDifficulty)),
      now_(std::move(now)) {}

int64_t challengeManager::nowUnix() const {
    return std::chrono::floor<std::chrono::seconds>(now_().time_since_epoch()).count();
}

int challengeManager::effectiveDifficulty(int requested) const {
    // A request for 0 gives the base difficulty and one for 12 gives 8. The base is already
    // clamped to 1..8, so the result stays in that range too.
    return std::min(requested >= 1 ? requested : baseDifficulty_, kMaxDifficulty);
}

std::string challengeManager::signature(TokenKind kind, std::string_view encoded) const {
    const std::string& key = kind == TokenKind::Challenge ? secret_ : clearanceKey_;
    const auto mac = HMACSha256(key, encoded);
    if (!mac) return {};
    return Base64URL(*mac);
}

std::string challengeManager::signJSON(TokenKind kind, std::string_view json) const {
    // The signature covers the encoded text, not the JSON itself, so verifyJSONToken can check a
    // token before decoding any of it.
    std::string encoded = Base64URL(Bytes(json));
    const std::string sig = signature(kind, encoded);
    if (sig.empty()) return {};
    return encoded + "." + sig;
}

std::optional<std::string> challengeManager::verifyJSONToken(TokenKind kind, std::string_view token) const {
    const size_t dot = token.find('.');
    // Exactly one dot is accepted: "a.b" is split, while "ab" and "a.b.c" are refused.
    if (dot == std::string_view::npos || token.find('.', dot + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view encoded = token.substr(0, dot);
    const std::string_view sig = token.substr(dot + 1);
    const std::string expected = signature(kind, encoded);
    // An empty expected value means signing failed and must not match an empty signature, as in
    // "abc.". Lengths are compared before CRYPTO_memcmp because it reads sig.size() bytes from
    // both sides; its running time does not depend on where they differ.
    if (expected.empty() || expected.size() != sig.size() ||
        CRYPTO_memcmp(expected.data(), sig.data(), sig.size()) != 0) {
        return std::nullopt;
    }
    return decodeBase64(encoded, Base64Alphabet::URL, Base64Padding::None);
}

std::optional<challengeManager::IssuedChallenge> challengeManager::issueChallengeTokenWithDifficulty(
    const Request& r, const RequestFacts& facts, int difficulty) const {
    // The escaped path and raw query are kept as the client sent them, so a person who solves the
    // challenge lands on the page first asked for.
    std::string returnTo = r.EscapedPath();
    if (!r.raw_query.empty()) returnTo += "?" + r.raw_query;
    const Hashes hashes = requestHashes(facts);
    IssuedChallenge issued;
    issued.claims.exp = nowUnix() + challengeTTL.count();
    issued.claims.return_to = sanitizeChallengeReturn(returnTo);
    issued.claims.ip_hash = hashes.ip;
    issued.claims.ua_hash = hashes.ua;
    issued.claims.salt = RandomHex(16);
    // The resolved difficulty is stored, not the requested one, so a later check needs only the
    // token. Being signed, it cannot be lowered by the client.
    issued.claims.diff = effectiveDifficulty(difficulty);
    issued.token = signJSON(TokenKind::Challenge, EncodeClaims(issued.claims));
    if (issued.token.empty()) return std::nullopt;
    return issued;
}

std::optional<challengeTokenClaims> challengeManager::parseChallengeToken(std::string_view token,
                                                                         const RequestFacts& facts) const {
    const auto payload = verifyJSONToken(TokenKind::Challenge, token);
    challengeTokenClaims claims;
    // The payload is parsed only once its signature has been accepted.
    if (!payload || !DecodeClaims(*payload, claims)) return std::nullopt;
    if (claims.exp < nowUnix()) return std::nullopt;
    const Hashes hashes = requestHashes(facts);
    if (claims.ip_hash != hashes.ip || claims.ua_hash != hashes.ua) return std::nullopt;
    claims.return_to = sanitizeChallengeReturn(claims.return_to);
    return claims;
}

size_t challengeManager::DigestHash::operator()(const Digest& d) const noexcept {
    size_t h;
    // Equality still compares all 32 bytes, so two digests sharing these leading bytes merely land
    // in the same bucket.
    std::memcpy(&h, d.data(), sizeof h);  // the bytes of a SHA-256 digest are already uniform
    return h;
}

bool challengeManager::markChallengeSpent(std::string_view token, int64_t tokenExp) {
    // Keying by digest keeps each entry the same size however long the token is. HandleVerify
    // passes the trimmed token, so added white space does not make a new key.
    const Digest key = Sha256(token);
    const int64_t now = nowUnix();
    // The lookup and the insert stay under one lock, so no other post of the same token can slip
    // in between them.
    std::lock_guard lock(spentMu_);
    if (auto it = spent_.find(key); it != spent_.end() && it->second > now) return false;
    spent_[key] = tokenExp > 0 ? tokenExp : now + challengeTTL.count();
    // With both counters starting at 0, the first call sweeps. If a sweep leaves 100 entries,
    // further calls in that second skip the walk until the set reaches 200; the first call in
    // another second sweeps regardless.
    if (now != lastSweep_ || spent_.size() >= 2 * sizeAfterSweep_) {
        std::erase_if(spent_, [now](const auto& entry) { return entry.second <= now; });
        lastSweep_ = now;
        sizeAfterSweep_ = spent_.size();
    }
    return true;
}

size_t challengeManager::spentCount() const {
    std::lock_guard lock(spentMu_);
    return spent_.size();
}

void challengeManager::setClearanceCookie(ResponseWriter& w, const Request& r, const RequestFacts& facts) const {
    // The clock is read once, so the expiry in the signed claims and the one on the cookie agree.
    // At second 1000 both are 2200.
    const auto now = now_();
    const Hashes hashes = requestHashes(facts);
    clearanceClaims claims;
    claims.exp = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count() + passageTTL.count();
    claims.ip_hash = hashes.ip;
    claims.ua_hash = hashes.ua;
    http::Cookie cookie;
    cookie.name = std::string(kClearanceCookieName);
    cookie.value = signJSON(TokenKind::Clearance, EncodeClaims(claims));
    cookie.path = "/";
    cookie.expires = now + passageTTL;
    cookie.max_age = static_cast<int>(passageTTL.count());
    cookie.http_only = true;
    // A browser does not send a Secure cookie over plain HTTP, so setting this there would leave
    // the client facing the challenge again.
    cookie.secure = requestIsHTTPS(r);
    // Lax still sends the cookie when a link on another site leads here; Strict would withhold it
    // and such visitors would be challenged again.
    cookie.same_site = http::SameSite::Lax;
    http::SetCookie(w.Header(), cookie);
}

bool challengeManager::HasClearance(const Request& r, const RequestFacts& facts) const {
    const auto cookie = http::ReadCookie(r.header, kClearanceCookieName);
    if (!cookie) return false;
    const std::string_view value = TrimSpace(*cookie);
    if (value.empty()) return false;
    // Asking for the clearance kind selects the derived key, so a challenge token pasted into the
    // cookie fails on its signature.
    const auto payload = verifyJSONToken(TokenKind::Clearance, value);
    clearanceClaims claims;
    if (!payload || !DecodeClaims(*payload, claims)) return false;
    // The last valid second is exp itself: a clearance issued at 1000 passes at 2200 and is
    // refused at 2201.
    if (claims.exp < nowUnix()) return false;
    const Hashes hashes = requestHashes(facts);
    return claims.ip_hash == hashes.ip && claims.ua_hash == hashes.ua;
}

// True means a response has been written, errors included, so the caller must not answer again.
// False leaves the request to the caller.
asio::awaitable<bool> challengeManager::HandleVerify(ResponseWriter& w, Request& r, const RequestFacts& facts) {
    if (!isChallengeRequest(r)) co_return false;
    if (r.method != "POST") {
        co_await http::Error(w, "Method not allowed", 405);
        co_return true;
    }
    const auto form = co_await http::ParseForm(r);
    if (!form) {
        co_await http::Error(w, "Invalid challenge payload", 400);
        co_return true;
    }
    // Held in a named string because the trimmed view points into it and is used until the end of
    // the coroutine.
    const std::string tokenField = form->Get("token");
    const std::string_view token = TrimSpace(tokenField);
    if (token.empty()) {
        co_await http::Error(w, "Missing challenge token", 400);
        co_return true;
    }
    const std::string nonceField = form->Get("nonce");
    const std::string_view nonce = TrimSpace(nonceField);
    if (nonce.empty()) {
        co_await http::Error(w, "Missing proof of work nonce", 400);
        co_return true;
    }
    // Comes before the token is marked spent, so forged, expired or foreign tokens take no room in
    // the spent set.
    const auto claims = parseChallengeToken(token, facts);
    if (!claims) {
        co_await http::Error(w, "Challenge verification failed", 403);
        co_return true;
    }
    // Spent before the answer is checked: a wrong guess costs the whole challenge, so a
    // client cannot try nonces against one token.
    if (!markChallengeSpent(token, claims->exp)) {
        co_await http::Error(w, "Challenge verification failed - challenge already used", 403);
        co_return true;
    }
    // A token without a usable difficulty is held to 4, so a missing value does not mean no work.
    const int difficulty = std::min<int64_t>(claims->diff < 1 ? kDefaultDifficulty : claims->diff, kMaxDifficulty);
    // The hash is taken over the salt's hex text followed by the trimmed nonce, not over the
    // salt's raw bytes. At difficulty 4 the digest must begin with "0000".
    if (!HasZeroHexPrefix(digestString(claims->salt + std::string(nonce)), difficulty)) {
        co_await http::Error(w, "Challenge verification failed - invalid proof of work", 403);
        co_return true;
    }
    // The cookie must be in the headers before Redirect writes the response. Status 303 then makes
    // the browser fetch the target with GET instead of repeating the POST.
    setClearanceCookie(w, r, facts);
    co_await http::Redirect(w, r, claims->return_to, 303);
    co_return true;
}

asio::awaitable<void> challengeManager::ServeChallenge(ResponseWriter& w, const Request& r, const RequestFacts& facts,
                                                       std::string_view reason) {
    // A difficulty of 0 stands for the manager's base difficulty.
    co_await ServeChallengeWithDifficulty(w, r, facts, reason, 0);
}

asio::awaitable<void> challengeManager::ServeChallengeWithDifficulty(ResponseWriter& w, const Request& r,
                                                                     const RequestFacts& facts, std::string_view reason,
                                                                     int difficulty) {
    // The token is made before any header is set, so a signing failure can still be answered with
    // a plain 503.
    const auto issued = issueChallengeTokenWithDifficulty(r, facts, difficulty);
    if (!issued) {
        co_await http::Error(w, "Challenge unavailable", 503);
        co_return;
    }
    challengePageData data;
    data.Reason = std::string(reason.empty() ? kDefaultChallengeReason : reason);
    data.ReturnTo = issued->claims.return_to;
    data.Token = issued->token;
    data.VerifyPath = std::string(kChallengeVerifyPath);
    // Salt and difficulty come from the signed claims, because HandleVerify tests the answer
    // against those; a page showing other values would have the browser solve the wrong puzzle.
    data.Salt = issued->claims.salt;
    data.Difficulty = static_cast<int>(issued->claims.diff);
    http::Headers& h = w.Header();
    // A stored copy of the page would offer a token that is already spent or expired.
    h.Set("Cache-Control", "no-store, max-age=0");
    h.Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(403);
    co_await w.Write(renderChallengePage(data));
}

std::unique_ptr<challengeManager> newChallengeManager(const ChallengeSettings& settings, ChallengeClock now) {
    return std::make_unique<challengeManager>(loadOrCreateChallengeSecret(settings.secret, settings.secretFile),
                                              challengeDifficultyFrom(settings.difficulty), std::move(now));
}

namespace {
// The function-local static is built on first call, so the settings can be used at any point in
// start-up without depending on the initialisation order of globals.
std::optional<ChallengeSettings>& ConfiguredChallenge() {
    static std::optional<ChallengeSettings> settings;
    return settings;
}
}  // namespace

// No lock guards the settings, so this has to finish before other threads ask for the manager.
// They are read once, when it is made; a later call does not change it.
void ConfigureChallenge(const ChallengeSettings& settings) { ConfiguredChallenge() = settings; }

challengeManager& GetChallengeManager() {
    // Made once, even when first asked for by several request threads; never torn down.
    static challengeManager* const globalChallenge = [] {
        const std::optional<ChallengeSettings>& configured = ConfiguredChallenge();
        if (configured) return newChallengeManager(*configured).release();
        // The difficulty stays empty and so gives the default of 4. Tokens signed with this secret
        // stop verifying when the process ends.
        ChallengeSettings inMemory;
        inMemory.secret = newChallengeSecret();
        return newChallengeManager(inMemory).release();
    }();
    return *globalChallenge;
}

}  // namespace brivel::waf
