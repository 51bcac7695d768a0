#pragma once
// The product-wide configuration record, shared by every service (dashboard, agent, ingress,
// coordinator, relay). Each field is set by a command-line flag whose default comes from the
// environment variable BRIVEL_<SERVICE>_<SUFFIX>, else from a built-in default.
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brivel::config {

struct Config {
    std::string ListenAddr;
    std::string STUNListen;
    std::string CoordinatorURL;
    std::string EnrollmentToken;
    std::string APIToken;
    std::string APITokens;
    std::string AuthKey;
    std::string SessionId;
    bool ExitNodeIntent = false;
    std::string AgentRuntimeMode;
    std::string AgentCompatibilityReportPath;
    std::string NodeName;
    std::string NodeKind;
    int64_t MTU = 0;
    std::string QUICListenAddr;
    std::string QUICPublicAddr;
    std::string AgentSTUNServers;
    std::string QUICPeerAddr;
    std::string QUICPeerID;
    std::string TunName;
    std::string Interface;
    std::string PeerMAC;
    int64_t QueueID = 0;
    bool ZeroCopy = false;
    std::string XDPACLInterface;
    std::string StorePath;
    std::string DBURL;
    std::string IdentityPath;
    std::string MeshCACert;
    std::string MeshCAKey;
    std::string CAKEK;
    bool RequireCAKEK = false;
    std::string MeshCert;
    std::string MeshKey;
    std::string TLSCert;
    std::string TLSKey;
    bool AllowInsecureHTTP = false;
    bool MetricsPublic = false;
    std::string MetricsAllowedIPs;
    std::chrono::nanoseconds BootstrapTokenTTL{0};
    std::chrono::nanoseconds NodeTokenRotationInterval{0};
    std::string ACMEDomains;
    std::string ACMEEmail;
    std::string ACMECacheDir;
    std::string ACMEHTTPAddr;
    std::string ManagementHTTPSListen;
    std::string ManagementHTTPRedirectListen;
    std::string ManagementPublicHost;
    std::string RelayAddrs;
    std::string MagicDNSAddr;
    std::string MagicDNSDomain;
    int64_t MagicDNSTTL = 0;
    int64_t MagicDNSRefresh = 0;
    bool MagicDNSIPv6 = false;
    std::string MagicDNSUpstreams;
    std::string MagicDNSDoHAddr;
    std::string FirewallMode;
    bool AutoUpdateEnabled = false;
    bool TrustMeshCA = false;
    std::string TrustMeshCAUsers;
    std::chrono::nanoseconds FirewallPoll{0};
    std::string FirewallChain;
    std::string FirewallState;
    int64_t RateLimitRPM = 0;
    int64_t RateLimitBurst = 0;
    bool RateLimitOn = false;
    int64_t RateLimitAuthRPM = 0;
    int64_t RateLimitAuthBurst = 0;
    std::string WAFASNDBPath;
    std::string WAFCountryDBPath;
    bool RemoteSSHEnabled = false;
    std::vector<std::string> RemoteSSHAllowedUsers;
    bool RemoteSSHRequireSupervisorApproval = false;
    int64_t RelayRateLimit = 0;
    int64_t RelayRateBurst = 0;
    int64_t RelayMaxConns = 0;
    std::string RelayStatePath;
    std::string RelayRegToken;
    std::string RelayRegion;

    friend bool operator==(const Config&, const Config&) = default;
};

// Looks up an environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment (getenv).
Environment ProcessEnvironment();

// Reads the configuration of `service` ("dashboard", "agent", ...): flags in `args` (without the
// program name) over environment variables over built-in defaults. A flag error, a help request
// or a variable that does not convert fails the load; flag errors and the usage listing are
// written to `usage` (when not null), and the error reads "parse flags: <flag error>".
platform::Result<Config> Load(std::string_view service, std::string_view defaultAddr,
                              const std::vector<std::string>& args, const Environment& env = ProcessEnvironment(),
                              std::ostream* usage = &std::cerr);

// Checks the meaning of a loaded configuration for `service`; every failed rule is reported in
// one error: "configuration validation failed:" then "\n  - <message>" per failure.
platform::Status Validate(const Config& cfg, std::string_view service);

// The coordinator URL as the service accepts it at start-up: empty, or a URL with scheme and host
// whose scheme is https (http too when allowInsecure); white space around it is ignored.
platform::Status ValidateCoordinatorURL(std::string_view raw, bool allowInsecure);

}  // namespace brivel::config
