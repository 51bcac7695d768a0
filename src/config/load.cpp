/*
 * Builds a Config for one service from three layers: built-in defaults, environment variables and
 * command-line flags. A table ties each flag to a variable suffix, a Config member and a default,
 * and Load walks it twice. The first walk settles every default as text, the texts of non-string
 * fields are then converted into a scratch Config, and the second walk registers the flags with
 * those defaults. Parsing the arguments fills the returned Config last, which is why flags win.
 * The order matters: a default must be text before it is converted, and converted before its flag
 * is registered.
 */
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <variant>

#include "config/config.h"
#include "config/paths.h"
#include "config/redact.h"
#include "platform/duration.h"
#include "platform/flags.h"
#include "platform/strconv.h"
#include "platform/text.h"
#include "types/types.h"
#include "utils/list.h"

namespace brivel::config {
namespace {

using std::chrono::nanoseconds;
using platform::Error;
using platform::Fail;

// What a flag's built-in default depends on.
struct Context {
    // Compared by exact, case-sensitive match with lower-case names such as "agent"; any other
    // spelling gets the defaults of an unlisted service. Both views borrow the caller's text, so a
    // Context must not outlive the Load call that made it.
    std::string_view service;
    std::string_view defaultAddr;
    DefaultPaths paths;
};

using DefaultFn = std::string (*)(const Context&);

// A list-valued field is set through a text flag and split afterwards.
using Member = std::variant<std::string Config::*, bool Config::*, int64_t Config::*, nanoseconds Config::*,
                            std::vector<std::string> Config::*>;

// One row per flag. The suffix is stored rather than derived from the name because the two can
// differ: trust-mesh-ca-users reads _TRUST_USERS and relay-reg-token reads _RELAY_TOKEN. Names
// must be unique, since the defaults are kept in a map keyed by name and a second entry would be
// dropped.
struct FlagSpec {
    std::string_view name;
    std::string_view envSuffix;
    // The type of the member decides which kind of flag is registered. A new bool, integer or
    // duration row also needs an entry in kTypedDefaults, or a conversion of its own in Load.
    Member field;
    DefaultFn builtin;  // null: the zero value of the type
    std::string_view help;
};

// Turns a fixed text into a DefaultFn. A string literal cannot be a template argument, so the text
// has to be a named array with static storage, as the constants below are.
template <const char* kText>
std::string Constant(const Context&) {
    return kText;
}

// Gives a default to a single service and an empty text to the others. It suits text and list
// fields; for a number or a duration the empty text would fail conversion.
std::string ForService(const Context& ctx, std::string_view service, std::string_view value) {
    return ctx.service == service ? std::string(value) : std::string();
}

std::string HostName() {
    std::array<char, 256> buf{};
    // The buffer starts zeroed and its last byte is kept out of the call, so the name ends in a
    // NUL even if it was cut to fit. On failure the default node name is empty and loading goes
    // on.
    if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
    return buf.data();
}

// Numbers, switches and durations are held as text because a built-in default takes the same
// conversion path as an environment variable.
constexpr char kMTU[] = "1433";
constexpr char kThirty[] = "30";
constexpr char kTwentyFourHours[] = "24h";
constexpr char kTenSeconds[] = "10s";
constexpr char kAcmeHTTP[] = "0.0.0.0:80";
constexpr char kOff[] = "off";
constexpr char kChain[] = "BRIVEL";
constexpr char kFirewallState[] = "/var/lib/brivel/firewall";
constexpr char kTrue[] = "true";
constexpr char kRelayRate[] = "1000";
constexpr char kRelayBurst[] = "200";
constexpr char kRelayConns[] = "10000";
constexpr char kRelayState[] = "/var/lib/brivel/relay.state";

constexpr std::string_view kDeprecatedManagement =
    "deprecated: dashboard native management gateway was removed; use brivel-ingress";

// Every flag, in the order of the Config fields it sets.
const FlagSpec kFlags[] = {
    {"listen", "_LISTEN", &Config::ListenAddr, [](const Context& c) { return std::string(c.defaultAddr); }, ""},
    {"stun-listen", "_STUN_LISTEN", &Config::STUNListen, nullptr,
     "0.9.250.106: bind address for the self-hosted STUN server (e.g. 0.0.0.0:3478); empty = disabled"},
    {"coordinator-url", "_COORDINATOR_URL", &Config::CoordinatorURL, nullptr, ""},
    {"token", "_TOKEN", &Config::EnrollmentToken, nullptr, ""},
    {"api-token", "_API_TOKEN", &Config::APIToken, nullptr, ""},
    {"api-tokens", "_API_TOKENS", &Config::APITokens, nullptr, ""},
    {"auth-key", "_AUTH_KEY", &Config::AuthKey, nullptr,
     "0.9.249.1: one-time auth_key (60s TTL) for the second-confirmation gate on /v1/enroll"},
    {"session-id", "_SESSION_ID", &Config::SessionId, nullptr,
     "0.9.250.35: dashboard install-session id; the agent POSTs to /v1/install/complete with this after a "
     "successful enrollment to transition the Add Peer modal from 'generated' to 'completed'"},
    {"exit-node", "_EXIT_NODE", &Config::ExitNodeIntent, nullptr, "request exit-node provider role during enrollment"},
    {"runtime-mode", "_RUNTIME_MODE", &Config::AgentRuntimeMode, nullptr, "agent runtime mode: host"},
    {"compatibility-report", "_COMPATIBILITY_REPORT", &Config::AgentCompatibilityReportPath,
     [](const Context& c) { return ForService(c, "agent", "/var/lib/brivel/agent/install_compatibility.json"); },
     "path to installer compatibility report JSON"},
    {"name", "_NAME", &Config::NodeName,
     [](const Context& c) { return c.service == "agent" ? HostName() : std::string(); }, ""},
    {"node-kind", "_NODE_KIND", &Config::NodeKind,
     [](const Context& c) { return std::string(c.service == "ingress" ? "platform" : "peer"); },
     "mesh node kind: peer or platform"},
    {"mtu", "_MTU", &Config::MTU, Constant<kMTU>, ""},
    {"quic-listen", "_QUIC_LISTEN", &Config::QUICListenAddr,
     [](const Context& c) {
         // Agent and relay get different ports, 4242 and 4243, so their defaults do not collide on
         // one host. Every other service gets an empty address.
         if (c.service == "agent") return std::string("0.0.0.0:4242");
         return ForService(c, "relay", "0.0.0.0:4243");
     },
     ""},
    {"quic-public-addr", "_QUIC_PUBLIC_ADDR", &Config::QUICPublicAddr, nullptr, ""},
    {"stun-servers", "_STUN_SERVERS", &Config::AgentSTUNServers, nullptr,
     "0.9.250.106: comma-separated STUN servers for public-IP discovery; empty = STUN disabled"},
    {"quic-peer", "_QUIC_PEER", &Config::QUICPeerAddr, nullptr, ""},
    {"quic-peer-id", "_QUIC_PEER_ID", &Config::QUICPeerID, nullptr,
     "0.9.250.22 (Finding 3): expected peer node ID for static peer mode"},
    {"tun", "_TUN", &Config::TunName, nullptr, ""},
    {"iface", "_IFACE", &Config::Interface, nullptr, ""},
    {"peer-mac", "_PEER_MAC", &Config::PeerMAC, nullptr, ""},
    {"queue", "_QUEUE", &Config::QueueID, nullptr, ""},
    {"zero-copy", "_ZERO_COPY", &Config::ZeroCopy, nullptr, ""},
    {"xdp-acl-iface", "_XDP_ACL_IFACE", &Config::XDPACLInterface, nullptr, ""},
    {"store", "_STORE", &Config::StorePath,
     [](const Context& c) { return ForService(c, "coordinator", c.paths.store); }, ""},
    {"db-url", "_DB_URL", &Config::DBURL, nullptr, ""},
    {"identity", "_IDENTITY", &Config::IdentityPath,
     [](const Context& c) {
         // The coordinator uses a fixed system path whatever the environment says. Ingress gets
         // its own file in the directory of the agent identity, and the remaining services share
         // the agent's default.
         if (c.service == "coordinator") return std::string("/var/lib/brivel/coordinator/remote_ssh_mesh_identity.json");
         if (c.service == "ingress") return c.paths.ingressIdentity;
         return c.paths.identity;
     },
     ""},
    {"mesh-ca-cert", "_MESH_CA_CERT", &Config::MeshCACert, nullptr, ""},
    {"mesh-ca-key", "_MESH_CA_KEY", &Config::MeshCAKey, nullptr, ""},
    {"ca-kek", "_CA_KEK", &Config::CAKEK, nullptr, "Key Encryption Key for MeshCA (base64-encoded 32-byte key)"},
    {"require-ca-kek", "_REQUIRE_CA_KEK", &Config::RequireCAKEK, nullptr,
     "0.9.250.23 (Finding 11): refuse to start if --ca-kek is empty (production mode; default false for backward "
     "compat)"},
    {"mesh-cert", "_MESH_CERT", &Config::MeshCert, nullptr, ""},
    {"mesh-key", "_MESH_KEY", &Config::MeshKey, nullptr, ""},
    {"tls-cert", "_TLS_CERT", &Config::TLSCert, nullptr, ""},
    {"tls-key", "_TLS_KEY", &Config::TLSKey, nullptr, ""},
    {"insecure-http", "_INSECURE_HTTP", &Config::AllowInsecureHTTP, nullptr, ""},
    {"metrics-public", "_METRICS_PUBLIC", &Config::MetricsPublic, nullptr, ""},
    {"metrics-allowed-ips", "_METRICS_ALLOWED_IPS", &Config::MetricsAllowedIPs, nullptr,
     "comma-separated list of IPs/CIDRs allowed to access /metrics"},
    {"bootstrap-token-ttl", "_BOOTSTRAP_TOKEN_TTL", &Config::BootstrapTokenTTL, Constant<kTwentyFourHours>, ""},
    {"acme-domains", "_ACME_DOMAINS", &Config::ACMEDomains, nullptr, ""},
    {"acme-email", "_ACME_EMAIL", &Config::ACMEEmail, nullptr, ""},
    {"acme-cache", "_ACME_CACHE", &Config::ACMECacheDir, [](const Context& c) { return c.paths.acmeCache; }, ""},
    {"acme-http-addr", "_ACME_HTTP", &Config::ACMEHTTPAddr, Constant<kAcmeHTTP>, ""},
    {"management-https-listen", "_MANAGEMENT_HTTPS_LISTEN", &Config::ManagementHTTPSListen, nullptr,
     kDeprecatedManagement},
    {"management-http-redirect-listen", "_MANAGEMENT_HTTP_REDIRECT_LISTEN", &Config::ManagementHTTPRedirectListen,
     nullptr, kDeprecatedManagement},
    {"management-public-host", "_MANAGEMENT_PUBLIC_HOST", &Config::ManagementPublicHost, nullptr,
     kDeprecatedManagement},
    {"relays", "_RELAYS", &Config::RelayAddrs, nullptr, ""},
    {"magic-dns-addr", "_MAGIC_DNS_ADDR", &Config::MagicDNSAddr,
     [](const Context& c) { return ForService(c, "agent", "127.0.0.1:53"); }, ""},
    {"magic-dns-domain", "_MAGIC_DNS_DOMAIN", &Config::MagicDNSDomain,
     [](const Context& c) { return ForService(c, "agent", "brivel.mesh"); }, ""},
    {"magic-dns-ttl", "_MAGIC_DNS_TTL", &Config::MagicDNSTTL, Constant<kThirty>, ""},
    {"magic-dns-refresh", "_MAGIC_DNS_REFRESH", &Config::MagicDNSRefresh, Constant<kThirty>, ""},
    {"magic-dns-ipv6", "_MAGIC_DNS_IPV6", &Config::MagicDNSIPv6, nullptr,
     "advertise mesh IPv6 addresses through Magic DNS"},
    {"magic-dns-upstreams", "_MAGIC_DNS_UPSTREAMS", &Config::MagicDNSUpstreams, nullptr,
     "comma-separated explicit upstream DNS servers (host:port); empty = use /etc/resolv.conf hosts, fail-closed "
     "with REFUSED when none"},
    {"magic-dns-doh-addr", "_MAGIC_DNS_DOH_ADDR", &Config::MagicDNSDoHAddr,
     [](const Context& c) { return ForService(c, "agent", "127.0.0.1:8853"); },
     "loopback-only local DoH stub listen address for managed browsers; empty disables"},
    {"firewall-mode", "_FIREWALL_MODE", &Config::FirewallMode, Constant<kOff>, ""},
    {"auto-update", "_AUTO_UPDATE", &Config::AutoUpdateEnabled, Constant<kTrue>,
     "allow dpkg-based self-update when the operator opts this peer in (default true; containers set "
     "BRIVEL_AGENT_AUTO_UPDATE=off)"},
    {"trust-mesh-ca", "_TRUST_MESH_CA", &Config::TrustMeshCA, Constant<kTrue>,
     "install the mesh CA into OS + browser trust stores (default true; BRIVEL_AGENT_TRUST_MESH_CA=off to disable)"},
    {"trust-mesh-ca-users", "_TRUST_USERS", &Config::TrustMeshCAUsers, nullptr,
     "comma-separated usernames for browser trust install; empty = all local interactive users"},
    {"firewall-poll", "_FIREWALL_POLL", &Config::FirewallPoll, Constant<kTenSeconds>, ""},
    {"firewall-chain", "_FIREWALL_CHAIN", &Config::FirewallChain, Constant<kChain>, ""},
    {"firewall-state-dir", "_FIREWALL_STATE_DIR", &Config::FirewallState, Constant<kFirewallState>, ""},
    {"rate-limit-rpm", "_RATE_LIMIT_RPM", &Config::RateLimitRPM, nullptr,
     "sustained per-IP request rate (RPM) for ingress rate limiter; 0 = package default (100)"},
    {"rate-limit-burst", "_RATE_LIMIT_BURST", &Config::RateLimitBurst, nullptr,
     "per-IP burst budget for ingress rate limiter; 0 = 2x RPM/min"},
    {"rate-limit-enabled", "_RATE_LIMIT_ENABLED", &Config::RateLimitOn, Constant<kTrue>,
     "enable per-IP rate limiter at the ingress (default true)"},
    {"rate-limit-auth-rpm", "_RATE_LIMIT_AUTH_RPM", &Config::RateLimitAuthRPM, nullptr,
     "sustained per-IP request rate (RPM) for /v1/auth/* endpoints; 0 = package default (10)"},
    {"rate-limit-auth-burst", "_RATE_LIMIT_AUTH_BURST", &Config::RateLimitAuthBurst, nullptr,
     "per-IP burst budget for /v1/auth/* endpoints; clamped to >= 3 (default 3)"},
    {"waf-asn-db", "_WAF_ASN_DB", &Config::WAFASNDBPath, nullptr, "path to MaxMind GeoLite2 ASN .mmdb file"},
    {"waf-country-db", "_WAF_COUNTRY_DB", &Config::WAFCountryDBPath, nullptr,
     "path to MaxMind GeoLite2 Country .mmdb file"},
    {"remote-ssh-enabled", "_REMOTE_SSH_ENABLED", &Config::RemoteSSHEnabled,
     [](const Context& c) { return std::string(c.service == "agent" ? "true" : "false"); },
     "enable audited platform-initiated remote SSH sessions on this agent"},
    {"remote-ssh-allowed-users", "_REMOTE_SSH_ALLOWED_USERS", &Config::RemoteSSHAllowedUsers,
     [](const Context& c) { return ForService(c, "agent", "*"); },
     "comma-separated local OS users allowed for platform remote SSH; use * for non-root regular users and add "
     "root explicitly when needed"},
    {"remote-ssh-require-supervisor-approval", "_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL",
     &Config::RemoteSSHRequireSupervisorApproval, Constant<kTrue>,
     "require a supervisor PIN or approval token before starting a remote SSH session (default true; only the "
     "coordinator enforces this)"},
    {"rate-limit", "_RATE_LIMIT", &Config::RelayRateLimit, Constant<kRelayRate>, ""},
    {"rate-burst", "_RATE_BURST", &Config::RelayRateBurst, Constant<kRelayBurst>, ""},
    {"max-connections", "_MAX_CONNECTIONS", &Config::RelayMaxConns, Constant<kRelayConns>, ""},
    {"relay-state", "_RELAY_STATE", &Config::RelayStatePath, Constant<kRelayState>, "path to relay state file"},
    {"relay-reg-token", "_RELAY_TOKEN", &Config::RelayRegToken, nullptr, "token for relay registration"},
    {"relay-region", "_RELAY_REGION", &Config::RelayRegion, nullptr, "region for this relay"},
};

// Secrets never appear in usage listings or error texts.
platform::flags::Redactor RedactorFor(std::string_view flag) {
    static constexpr std::string_view kSecrets[] = {"api-token", "api-tokens", "token", "auth-key", "ca-kek",
                                                    "relay-reg-token"};
    // Matching is on the exact flag name, so a new secret flag must be added here by hand. Flags
    // that match nothing get an empty redactor. Redactors are passed on for text and list flags
    // alone, so listing a bool or number here has no effect.
    if (std::ranges::find(kSecrets, flag) != std::end(kSecrets)) return RedactSecret;
    if (flag == "db-url") return RedactDSN;
    if (flag == "coordinator-url") return RedactURLCredentials;
    return {};
}

// How a flag's default text becomes a typed value.
enum class Conversion {
    kInt,       // optional sign and decimal digits
    kBool,      // 1 t T TRUE true True / 0 f F FALSE false False
    kDuration,  // Go duration syntax
    kWord,      // trimmed, any case: on/yes/true/1 or off/no/false/0; empty is true
};

// Links a non-string flag to its text conversion. If a row were missing, the flag would be
// registered with the zero value of the scratch Config: without the mtu row the default would be
// 0, not 1433. The flag rate-limit-enabled is left out on purpose, since Load converts it with
// ParseRateLimitOn.
struct TypedDefault {
    std::string_view flag;
    // Must agree with the type of the flag's member: kInt with int64_t, kBool and kWord with bool,
    // kDuration with nanoseconds. A mismatch compiles but makes std::get throw
    // std::bad_variant_access in Convert.
    Conversion conversion;
    std::string_view context;  // what the error message says was being parsed
};

// Converted in this order; the first failure ends loading.
constexpr TypedDefault kTypedDefaults[] = {
    {"mtu", Conversion::kInt, "parse mtu"},
    {"magic-dns-ttl", Conversion::kInt, "parse magic dns ttl"},
    {"magic-dns-refresh", Conversion::kInt, "parse magic dns refresh"},
    {"magic-dns-ipv6", Conversion::kBool, "parse magic dns ipv6"},
    {"firewall-poll", Conversion::kDuration, "parse firewall poll"},
    {"rate-limit-rpm", Conversion::kInt, "parse rate limit rpm"},
    {"rate-limit-burst", Conversion::kInt, "parse rate limit burst"},
    {"trust-mesh-ca", Conversion::kWord, "parse trust mesh ca"},
    {"auto-update", Conversion::kWord, "parse auto update"},
    {"rate-limit-auth-rpm", Conversion::kInt, "parse auth rate limit rpm"},
    {"rate-limit-auth-burst", Conversion::kInt, "parse auth rate limit burst"},
    {"remote-ssh-enabled", Conversion::kBool, "parse remote ssh enabled"},
    {"remote-ssh-require-supervisor-approval", Conversion::kBool, "parse remote ssh require supervisor approval"},
    {"rate-limit", Conversion::kInt, "parse rate limit"},
    {"rate-burst", Conversion::kInt, "parse rate burst"},
    {"max-connections", Conversion::kInt, "parse max connections"},
    {"queue", Conversion::kInt, "parse queue"},
    {"zero-copy", Conversion::kBool, "parse zero-copy"},
    {"insecure-http", Conversion::kBool, "parse insecure http"},
    {"metrics-public", Conversion::kBool, "parse metrics public"},
    {"exit-node", Conversion::kBool, "parse exit node intent"},
    {"require-ca-kek", Conversion::kBool, "parse require ca kek"},
    {"bootstrap-token-ttl", Conversion::kDuration, "parse bootstrap token ttl"},
};

const FlagSpec& SpecOf(std::string_view flag) {
    // The result is dereferenced without an end check, so the name has to exist in kFlags.
    // Renaming a flag there means renaming it in kTypedDefaults too.
    return *std::ranges::find(kFlags, flag, &FlagSpec::name);
}

// More lenient than the kBool conversion: " Off " is trimmed and lowered to "off" and gives false,
// while an unknown word such as "maybe" is an error.
platform::Result<bool> ParseWord(std::string_view raw, std::string_view context) {
    std::string_view value = platform::text::TrimSpace(raw);
    // Load replaces an empty variable by the built-in default beforehand, so what reaches this
    // branch from there is a variable holding only white space.
    if (value.empty()) return true;
    std::string lower = platform::text::AsciiLower(value);
    for (std::string_view no : {"off", "no", "false", "0"}) {
        if (lower == no) return false;
    }
    for (std::string_view yes : {"on", "yes", "true", "1"}) {
        if (lower == yes) return true;
    }
    // The message already carries the context, and quotes the trimmed value in the case the user
    // wrote.
    return Fail(std::string(context) + ": invalid value " + platform::strconv::Quote(value) +
                " (want on/off/true/false/1/0/yes/no)");
}

// Only the exact words "false", "0" and "no" switch the rate limiter off; nothing is an error.
bool ParseRateLimitOn(std::string_view raw) {
    // Load passes "true" when the variable is unset or empty, so this covers a value of only white
    // space, which leaves the limiter on.
    if (platform::text::TrimSpace(raw).empty()) return true;
    return !(raw == "false" || raw == "0" || raw == "no");
}

// Converts one default into `typed`.
platform::Status Convert(const TypedDefault& spec, const std::string& text, Config& typed) {
    // The member to write comes from the flag table, so a typed default needs no pointer of its
    // own. On failure the member keeps its previous value.
    const Member& field = SpecOf(spec.flag).field;
    // Puts the context in front of the cause, so a bad number is reported under "parse mtu" rather
    // than as a bare conversion error.
    auto wrap = [&](const Error& cause) { return Fail(Error::Wrap(spec.context, cause)); };
    switch (spec.conversion) {
        case Conversion::kInt: {
            auto v = platform::strconv::Atoi(text);
            if (!v) return wrap(v.error());
            typed.*std::get<int64_t Config::*>(field) = *v;
            return {};
        }
        case Conversion::kBool: {
            auto v = platform::strconv::ParseBool(text);
            if (!v) return wrap(v.error());
            typed.*std::get<bool Config::*>(field) = *v;
            return {};
        }
        case Conversion::kDuration: {
            auto v = platform::ParseDuration(text);
            if (!v) return wrap(v.error());
            typed.*std::get<nanoseconds Config::*>(field) = *v;
            return {};
        }
        case Conversion::kWord: {
            auto v = ParseWord(text, spec.context);
            // Passed on without the wrapper, because ParseWord has put the context into its
            // message and wrapping would repeat it.
            if (!v) return Fail(v.error());
            typed.*std::get<bool Config::*>(field) = *v;
            return {};
        }
    }
    // Each enumerator returns inside the switch; this return serves a value outside the
    // enumeration.
    return {};
}

// The built-in default of a field without one: its type's zero value, as text.
std::string ZeroText(const Member& field) {
    // The visitor looks only at the type of the member and reads no Config object, hence
    // std::declval.
    return std::visit(
        [](auto member) -> std::string {
            using T = std::remove_cvref_t<decltype(std::declval<Config&>().*member)>;
            // These texts must be ones the matching conversion accepts. An empty text would not do
            // for a number, so an unset queue becomes "0" and passes through Atoi like a value
            // from the environment.
            if constexpr (std::is_same_v<T, bool>) return "false";
            if constexpr (std::is_same_v<T, int64_t>) return "0";
            if constexpr (std::is_same_v<T, nanoseconds>) return "0s";
            // Text and list fields end here, as an empty text is their zero value.
            return {};
        },
        field);
}

// Changes ASCII letters only and ignores the locale, so variable names are the same on every host:
// "agent" becomes "AGENT".
std::string UpperService(std::string_view service) {
    std::string out(service);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

Environment ProcessEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // The name is copied into a string because getenv needs a terminating NUL, which a
        // string_view does not promise. The value is copied as well, since a later change to the
        // environment may invalidate the returned pointer.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

platform::Result<Config> Load(std::string_view service, std::string_view defaultAddr,
                              const std::vector<std::string>& args, const Environment& env, std::ostream* usage) {
    // Suffixes begin with an underscore, so for the agent "BRIVEL_AGENT" and "_MTU" give
    // BRIVEL_AGENT_MTU.
    const std::string prefix = "BRIVEL_" + UpperService(service);
    // The paths are looked up through the same env function as the variables, so a caller that
    // supplies its own environment controls them too.
    const Context ctx{service, defaultAddr, DefaultPathsFor(env)};

    // Each flag's default as text: the variable when set and non-empty, else the built-in one.
    std::map<std::string_view, std::string> defaults;
    // The map keys are views of the names in kFlags, which have static storage, so they stay valid
    // for as long as the map does.
    for (const FlagSpec& spec : kFlags) {
        // Unset and empty become the same here, so an empty variable cannot clear a built-in
        // default. With BRIVEL_AGENT_MTU set to nothing the MTU default is still 1433.
        std::string value = env(prefix + std::string(spec.envSuffix)).value_or("");
        std::string text = value;
        // The other texts keep their surrounding white space at this stage; a user list of only
        // white space becomes empty, which is also its built-in default.
        if (spec.name == "trust-mesh-ca-users") text = std::string(platform::text::TrimSpace(value));
        // The agent's default user list also replaces a variable of only white space.
        bool blank = spec.name == "remote-ssh-allowed-users" && service == "agent"
                         ? platform::text::TrimSpace(value).empty()
                         : value.empty();
        // A field without a built-in function still needs a text its conversion can read, which
        // ZeroText supplies from the member type.
        if (blank) text = spec.builtin != nullptr ? spec.builtin(ctx) : ZeroText(spec.field);
        defaults.emplace(spec.name, std::move(text));
    }

    // Holds converted defaults only and is not returned. Keeping it apart from cfg lets the
    // registration below read a default from one object while the flag is bound to the other.
    Config typed;
    for (const TypedDefault& spec : kTypedDefaults) {
        // This runs before the arguments are looked at, so a malformed variable fails the load
        // even when a flag on the command line would have replaced it.
        if (auto st = Convert(spec, defaults[spec.flag], typed); !st) return Fail(st.error());
    }
    // Kept outside the loop because this conversion cannot fail, whereas each entry of the table
    // may end the load.
    typed.RateLimitOn = ParseRateLimitOn(defaults["rate-limit-enabled"]);

    Config cfg;
    // The list flag is bound to this text, which is split after parsing. Like cfg, it must stay
    // alive and in place until Parse has run, since the flag set is given its address.
    std::string allowedUsers;
    platform::flags::FlagSet flags{std::string(service)};
    for (const FlagSpec& spec : kFlags) {
        std::string name(spec.name), help(spec.help);
        // Selects the registration at compile time from the member type, so one loop serves the
        // whole table. The last branch takes what is left of the variant, the string list.
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(cfg.*member)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // Text defaults come straight from the map, as they need no conversion. The
                    // redactor is passed along because a default taken from the environment may
                    // hold a token or a password.
                    flags.StringVar(&(cfg.*member), name, defaults[spec.name], help, RedactorFor(spec.name));
                } else if constexpr (std::is_same_v<T, bool>) {
                    // Here and for numbers and durations the default is read from the same member
                    // of the scratch Config, which must therefore be fully converted by now.
                    flags.BoolVar(&(cfg.*member), name, typed.*member, help);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    flags.IntVar(&(cfg.*member), name, typed.*member, help);
                } else if constexpr (std::is_same_v<T, nanoseconds>) {
                    flags.DurationVar(&(cfg.*member), name, typed.*member, help);
                } else {
                    flags.StringVar(&allowedUsers, name, defaults[spec.name], help, RedactorFor(spec.name));
                }
            },
            spec.field);
    }

    // A help request also ends here as an error, so the caller gets no Config in that case.
    if (auto st = flags.Parse(args, usage); !st) return Fail(Error::Wrap("parse flags", st.error()));
    // Checked after parsing because the final address may come from the caller's default, the
    // variable or the flag.
    if (cfg.ListenAddr.empty()) return Fail("listen address is empty");

    // Done on the parsed value, so a node kind given by flag is normalised just like one from the
    // environment or the built-in default.
    cfg.NodeKind = types::NormalizeNodeKind(cfg.NodeKind);
    // Splits whichever text won, such as the agent's built-in "*", so defaults and flags follow
    // the same list rules.
    cfg.RemoteSSHAllowedUsers = utils::ParseList(allowedUsers);
    return cfg;
}

}  // namespace brivel::config
