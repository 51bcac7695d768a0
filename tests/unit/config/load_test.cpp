#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "config/config.h"

namespace brivel::config {
namespace {

using namespace std::chrono_literals;
using Vars = std::map<std::string, std::string, std::less<>>;

Environment Env(Vars vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

const Vars kHome = {{"HOME", "/home/op"}};

Vars With(Vars extra) {
    Vars vars = kHome;
    for (auto& [k, v] : extra) vars[k] = v;
    return vars;
}

platform::Result<Config> LoadDashboard(const std::vector<std::string>& args, Vars vars, std::ostream* usage = nullptr) {
    return Load("dashboard", "127.0.0.1:8090", args, Env(std::move(vars)), usage);
}

Config MustLoad(std::string_view service, const std::vector<std::string>& args = {}, Vars vars = kHome) {
    auto cfg = Load(service, "127.0.0.1:8090", args, Env(std::move(vars)), nullptr);
    EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
    return cfg.value_or(Config{});
}

std::string HostName() {
    char buf[256] = {};
    return gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

TEST(Load, DashboardDefaults) {
    Config c = MustLoad("dashboard");
    EXPECT_EQ(c.ListenAddr, "127.0.0.1:8090");
    EXPECT_EQ(c.MTU, 1433);
    EXPECT_EQ(c.FirewallMode, "off");
    EXPECT_EQ(c.FirewallPoll, 10s);
    EXPECT_EQ(c.BootstrapTokenTTL, 24h);
    EXPECT_EQ(c.NodeTokenRotationInterval, 0s);
    EXPECT_EQ(c.RelayRateLimit, 1000);
    EXPECT_EQ(c.RelayRateBurst, 200);
    EXPECT_EQ(c.RelayMaxConns, 10000);
    EXPECT_EQ(c.NodeKind, "peer");
    EXPECT_EQ(c.MagicDNSTTL, 30);
    EXPECT_EQ(c.MagicDNSRefresh, 30);
    EXPECT_TRUE(c.AutoUpdateEnabled);
    EXPECT_TRUE(c.TrustMeshCA);
    EXPECT_TRUE(c.RateLimitOn);
    EXPECT_TRUE(c.RemoteSSHRequireSupervisorApproval);
    EXPECT_FALSE(c.RemoteSSHEnabled);
    EXPECT_TRUE(c.RemoteSSHAllowedUsers.empty());
    EXPECT_EQ(c.FirewallChain, "BRIVEL");
    EXPECT_EQ(c.FirewallState, "/var/lib/brivel/firewall");
    EXPECT_EQ(c.RelayStatePath, "/var/lib/brivel/relay.state");
    EXPECT_EQ(c.ACMEHTTPAddr, "0.0.0.0:80");
    EXPECT_EQ(c.IdentityPath, "/home/op/.config/brivel/brivel_agent_identity.json");
    EXPECT_EQ(c.ACMECacheDir, "/home/op/.config/brivel/acme");
    EXPECT_EQ(c.StorePath, "");
    EXPECT_EQ(c.NodeName, "");
    EXPECT_EQ(c.QUICListenAddr, "");
    EXPECT_EQ(c.MagicDNSAddr, "");
    EXPECT_EQ(c.AgentCompatibilityReportPath, "");
    EXPECT_FALSE(c.AllowInsecureHTTP || c.MetricsPublic || c.ExitNodeIntent || c.RequireCAKEK || c.ZeroCopy);

    auto st = Validate(c, "dashboard");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "configuration validation failed:\n"
              "  - dashboard requires coordinator URL (set via --coordinator-url or BRIVEL_DASHBOARD_COORDINATOR_URL)");
}

TEST(Load, ServiceSpecificDefaults) {
    Config agent = MustLoad("agent");
    EXPECT_EQ(agent.NodeName, HostName());
    EXPECT_EQ(agent.QUICListenAddr, "0.0.0.0:4242");
    EXPECT_EQ(agent.MagicDNSAddr, "127.0.0.1:53");
    EXPECT_EQ(agent.MagicDNSDomain, "brivel.mesh");
    EXPECT_EQ(agent.MagicDNSDoHAddr, "127.0.0.1:8853");
    EXPECT_EQ(agent.AgentCompatibilityReportPath, "/var/lib/brivel/agent/install_compatibility.json");
    EXPECT_TRUE(agent.RemoteSSHEnabled);
    EXPECT_EQ(agent.RemoteSSHAllowedUsers, std::vector<std::string>{"*"});

    EXPECT_EQ(MustLoad("agent", {}, With({{"BRIVEL_AGENT_NAME", "node-7"}})).NodeName, "node-7");
    EXPECT_EQ(MustLoad("agent", {}, With({{"BRIVEL_AGENT_REMOTE_SSH_ALLOWED_USERS", "  "}})).RemoteSSHAllowedUsers,
              std::vector<std::string>{"*"});
    EXPECT_EQ(MustLoad("agent", {}, With({{"BRIVEL_AGENT_REMOTE_SSH_ALLOWED_USERS", "alice, ,bob"}}))
                  .RemoteSSHAllowedUsers,
              (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(MustLoad("agent", {"-remote-ssh-allowed-users", "root"}).RemoteSSHAllowedUsers,
              std::vector<std::string>{"root"});

    EXPECT_EQ(MustLoad("relay").QUICListenAddr, "0.0.0.0:4243");

    Config ingress = MustLoad("ingress");
    EXPECT_EQ(ingress.NodeKind, "platform");
    EXPECT_EQ(ingress.IdentityPath, "/home/op/.config/brivel/ingress_identity.json");

    Config coordinator = MustLoad("coordinator");
    EXPECT_EQ(coordinator.StorePath, "/home/op/.config/brivel/coordinator_store.json");
    EXPECT_EQ(coordinator.IdentityPath, "/var/lib/brivel/coordinator/remote_ssh_mesh_identity.json");
}

TEST(Load, DefaultPathsFollowTheConfigurationDirectory) {
    struct Case {
        Vars vars;
        std::string identity, ingressIdentity, acme, store;
    };
    const Case cases[] = {
        {{{"XDG_CONFIG_HOME", "/x/cfg/"}, {"HOME", "/home/op"}},
         "/x/cfg/brivel/brivel_agent_identity.json", "/x/cfg/brivel/ingress_identity.json", "/x/cfg/brivel/acme",
         "/x/cfg/brivel/coordinator_store.json"},
        {{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/op/"}},
         "/home/op/.config/brivel/brivel_agent_identity.json", "/home/op/.config/brivel/ingress_identity.json",
         "/home/op/.config/brivel/acme", "/home/op/.config/brivel/coordinator_store.json"},
        {{}, "brivel_agent_identity.json", "ingress_identity.json", "brivel_acme", "brivel_coordinator_store.json"},
        {{{"HOME", ""}}, "brivel_agent_identity.json", "ingress_identity.json", "brivel_acme",
         "brivel_coordinator_store.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MustLoad("dashboard", {}, c.vars).IdentityPath, c.identity);
        EXPECT_EQ(MustLoad("dashboard", {}, c.vars).ACMECacheDir, c.acme);
        EXPECT_EQ(MustLoad("ingress", {}, c.vars).IdentityPath, c.ingressIdentity);
        EXPECT_EQ(MustLoad("coordinator", {}, c.vars).StorePath, c.store);
    }
}

TEST(Load, FlagsOverVariablesOverDefaults) {
    Vars vars = With({{"BRIVEL_DASHBOARD_LISTEN", "127.0.0.1:9999"},
                      {"BRIVEL_DASHBOARD_COORDINATOR_URL", "https://coord.example"},
                      {"BRIVEL_DASHBOARD_MTU", "1400"},
                      {"BRIVEL_DASHBOARD_INSECURE_HTTP", "true"},
                      {"BRIVEL_DASHBOARD_FIREWALL_POLL", "1m"},
                      {"BRIVEL_DASHBOARD_TRUST_USERS", "  alice,bob \t"},
                      {"BRIVEL_DASHBOARD_MAGIC_DNS_TTL", "-5"}});
    auto cfg = LoadDashboard({"-listen", "127.0.0.1:1", "--mtu=0x5dc", "-insecure-http=false"}, vars);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->ListenAddr, "127.0.0.1:1");
    EXPECT_EQ(cfg->CoordinatorURL, "https://coord.example");
    EXPECT_EQ(cfg->MTU, 1500);
    EXPECT_FALSE(cfg->AllowInsecureHTTP);
    EXPECT_EQ(cfg->FirewallPoll, 1min);
    EXPECT_EQ(cfg->TrustMeshCAUsers, "alice,bob");
    EXPECT_EQ(cfg->MagicDNSTTL, -5);

    // The usage listing shows the variable's value as the default.
    std::ostringstream usage;
    auto help = LoadDashboard({"-listen", "127.0.0.1:1", "-h"}, vars, &usage);
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().message(), "parse flags: flag: help requested");
    EXPECT_NE(usage.str().find("  -listen string\n    \t (default \"127.0.0.1:9999\")\n"), std::string::npos);
    EXPECT_NE(usage.str().find("  -mtu int\n    \t (default 1400)\n"), std::string::npos);
}

TEST(Load, EmptyVariablesCountAsUnset) {
    Config c = MustLoad("dashboard", {},
                        With({{"BRIVEL_DASHBOARD_LISTEN", ""},
                              {"BRIVEL_DASHBOARD_MTU", ""},
                              {"BRIVEL_DASHBOARD_BOOTSTRAP_TOKEN_TTL", ""},
                              {"BRIVEL_DASHBOARD_FIREWALL_MODE", ""},
                              {"BRIVEL_DASHBOARD_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL", ""}}));
    EXPECT_EQ(c.ListenAddr, "127.0.0.1:8090");
    EXPECT_EQ(c.MTU, 1433);
    EXPECT_EQ(c.BootstrapTokenTTL, 24h);
    EXPECT_EQ(c.FirewallMode, "off");
    EXPECT_TRUE(c.RemoteSSHRequireSupervisorApproval);
    // White space alone is a value for ordinary fields.
    EXPECT_EQ(MustLoad("dashboard", {}, With({{"BRIVEL_DASHBOARD_FIREWALL_MODE", " "}})).FirewallMode, " ");
}

TEST(Load, WordRuleAndRateLimiterRule) {
    struct Case {
        std::string_view variable, value;
        bool want;
    };
    const Case cases[] = {
        {"TRUST_MESH_CA", "  Off  ", false}, {"TRUST_MESH_CA", "NO", false},  {"TRUST_MESH_CA", "yes", true},
        {"TRUST_MESH_CA", " ", true},        {"TRUST_MESH_CA", "0", false},   {"AUTO_UPDATE", "off", false},
        {"AUTO_UPDATE", "On", true},         {"AUTO_UPDATE", "\t", true},     {"RATE_LIMIT_ENABLED", "FALSE", true},
        {"RATE_LIMIT_ENABLED", "false", false}, {"RATE_LIMIT_ENABLED", "0", false}, {"RATE_LIMIT_ENABLED", "no", false},
        {"RATE_LIMIT_ENABLED", " false", true}, {"RATE_LIMIT_ENABLED", "   ", true}, {"RATE_LIMIT_ENABLED", "junk", true},
    };
    for (const auto& c : cases) {
        Config cfg = MustLoad("dashboard", {},
                              With({{"BRIVEL_DASHBOARD_" + std::string(c.variable), std::string(c.value)}}));
        bool got = c.variable == "TRUST_MESH_CA" ? cfg.TrustMeshCA
                   : c.variable == "AUTO_UPDATE" ? cfg.AutoUpdateEnabled
                                                 : cfg.RateLimitOn;
        EXPECT_EQ(got, c.want) << c.variable << "=" << c.value;
    }
}

TEST(Load, VariableConversionErrors) {
    struct Case {
        Vars vars;
        std::vector<std::string> args;
        std::string_view error;
    };
    const Case cases[] = {
        // Variables are converted before flags are parsed, so a valid flag does not help.
        {{{"BRIVEL_DASHBOARD_MTU", "abc"}}, {"-mtu", "1500"}, R"(parse mtu: strconv.Atoi: parsing "abc": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_MTU", "0x10"}}, {}, R"(parse mtu: strconv.Atoi: parsing "0x10": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_MTU", " 1500"}}, {}, R"(parse mtu: strconv.Atoi: parsing " 1500": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_MAGIC_DNS_REFRESH", "99999999999999999999"}}, {},
         R"(parse magic dns refresh: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
        {{{"BRIVEL_DASHBOARD_MAGIC_DNS_IPV6", "yes"}}, {},
         R"(parse magic dns ipv6: strconv.ParseBool: parsing "yes": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_FIREWALL_POLL", "10"}}, {}, R"(parse firewall poll: time: missing unit in duration "10")"},
        {{{"BRIVEL_DASHBOARD_TRUST_MESH_CA", " maybe "}}, {},
         R"(parse trust mesh ca: invalid value "maybe" (want on/off/true/false/1/0/yes/no))"},
        {{{"BRIVEL_DASHBOARD_AUTO_UPDATE", "enabled"}}, {},
         R"(parse auto update: invalid value "enabled" (want on/off/true/false/1/0/yes/no))"},
        {{{"BRIVEL_DASHBOARD_RATE_LIMIT_AUTH_BURST", "-"}}, {},
         R"(parse auth rate limit burst: strconv.Atoi: parsing "-": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_ZERO_COPY", "on"}}, {}, R"(parse zero-copy: strconv.ParseBool: parsing "on": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_EXIT_NODE", "y"}}, {}, R"(parse exit node intent: strconv.ParseBool: parsing "y": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_BOOTSTRAP_TOKEN_TTL", "1d"}}, {},
         R"(parse bootstrap token ttl: time: unknown unit "d" in duration "1d")"},
        // The first failure in conversion order wins.
        {{{"BRIVEL_DASHBOARD_BOOTSTRAP_TOKEN_TTL", "x"}, {"BRIVEL_DASHBOARD_QUEUE", "x"}, {"BRIVEL_DASHBOARD_MTU", "x"}},
         {},
         R"(parse mtu: strconv.Atoi: parsing "x": invalid syntax)"},
        {{{"BRIVEL_DASHBOARD_BOOTSTRAP_TOKEN_TTL", "x"}, {"BRIVEL_DASHBOARD_QUEUE", "x"}}, {},
         R"(parse queue: strconv.Atoi: parsing "x": invalid syntax)"},
        // A variable of another service is not read.
        {{{"BRIVEL_AGENT_MTU", "x"}, {"BRIVEL_DASHBOARD_LISTEN", ""}}, {"-listen="}, "listen address is empty"},
        {{}, {"-listen", ""}, "listen address is empty"},
    };
    for (const auto& c : cases) {
        auto cfg = LoadDashboard(c.args, With(c.vars));
        ASSERT_FALSE(cfg) << c.error;
        EXPECT_EQ(cfg.error().message(), c.error);
    }
}

TEST(Load, FlagConversions) {
    EXPECT_EQ(MustLoad("dashboard", {"-node-kind", " System "}).NodeKind, "platform");
    EXPECT_EQ(MustLoad("dashboard", {}, With({{"BRIVEL_DASHBOARD_NODE_KIND", "CORE"}})).NodeKind, "core");
    EXPECT_EQ(MustLoad("dashboard", {"-queue", "010"}).QueueID, 8);  // flags take Go integer literals
    EXPECT_EQ(MustLoad("dashboard", {"-bootstrap-token-ttl", "1h30m"}).BootstrapTokenTTL, 90min);
    EXPECT_TRUE(MustLoad("dashboard", {"-metrics-public"}).MetricsPublic);
    EXPECT_FALSE(MustLoad("dashboard", {"-rate-limit-enabled=false"}).RateLimitOn);
    EXPECT_EQ(MustLoad("dashboard", {"-mtu", "1400", "-mtu", "1300"}).MTU, 1300);
    EXPECT_EQ(MustLoad("dashboard", {"serve", "-mtu", "x"}).MTU, 1433);  // parsing stops at the first non-flag
}

TEST(Load, FlagErrorsGoToTheUsageStream) {
    struct Case {
        std::vector<std::string> args;
        std::string_view flagError;
    };
    const Case cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-mtu", "big"}, R"(invalid value "big" for flag -mtu: parse error)"},
        {{"-insecure-http=maybe"}, R"(invalid boolean value "maybe" for -insecure-http: parse error)"},
        {{"-firewall-poll", "5"}, R"(invalid value "5" for flag -firewall-poll: parse error)"},
        {{"-coordinator-url"}, "flag needs an argument: -coordinator-url"},
    };
    for (const auto& c : cases) {
        std::ostringstream usage;
        auto cfg = LoadDashboard(c.args, kHome, &usage);
        ASSERT_FALSE(cfg) << c.flagError;
        EXPECT_EQ(cfg.error().message(), "parse flags: " + std::string(c.flagError));
        EXPECT_TRUE(usage.str().starts_with(std::string(c.flagError) + "\nUsage of dashboard:\n")) << usage.str();
    }
}

TEST(Load, UsageListing) {
    std::ostringstream usage;
    ASSERT_FALSE(LoadDashboard({"-help"}, kHome, &usage));
    const std::string text = usage.str();
    EXPECT_TRUE(text.starts_with("Usage of dashboard:\n  -acme-cache string\n    \t (default \"/home/op/.config/brivel/acme\")\n"));
    const std::string_view entries[] = {
        "  -auth-key string\n    \t0.9.249.1: one-time auth_key (60s TTL) for the second-confirmation gate on /v1/enroll\n",
        "  -auto-update\n    \tallow dpkg-based self-update when the operator opts this peer in (default true; containers "
        "set BRIVEL_AGENT_AUTO_UPDATE=off) (default true)\n",
        "  -bootstrap-token-ttl duration\n    \t (default 24h0m0s)\n",
        "  -coordinator-url string\n    \t\n",
        "  -exit-node\n    \trequest exit-node provider role during enrollment\n",
        "  -firewall-poll duration\n    \t (default 10s)\n",
        "  -management-public-host string\n    \tdeprecated: dashboard native management gateway was removed; use "
        "brivel-ingress\n",
        "  -mtu int\n    \t (default 1433)\n",
        "  -node-kind string\n    \tmesh node kind: peer or platform (default \"peer\")\n",
        "  -queue int\n    \t\n",
        "  -rate-limit-enabled\n    \tenable per-IP rate limiter at the ingress (default true) (default true)\n",
        "  -remote-ssh-enabled\n    \tenable audited platform-initiated remote SSH sessions on this agent\n",
        "  -relay-reg-token string\n    \ttoken for relay registration\n",
    };
    for (std::string_view entry : entries) EXPECT_NE(text.find(entry), std::string::npos) << entry;
    size_t flags = 0;
    for (size_t at = text.find("\n  -"); at != std::string::npos; at = text.find("\n  -", at + 1)) ++flags;
    EXPECT_EQ(flags, 78u);
    EXPECT_TRUE(text.ends_with("  -zero-copy\n    \t\n"));
}

TEST(Load, SecretsAreMaskedInUsageAndErrors) {
    Vars vars = With({{"BRIVEL_DASHBOARD_API_TOKEN", "tok-s3cret"},
                      {"BRIVEL_DASHBOARD_API_TOKENS", "tok-a,tok-b"},
                      {"BRIVEL_DASHBOARD_TOKEN", "enroll-s3cret"},
                      {"BRIVEL_DASHBOARD_AUTH_KEY", "auth-s3cret"},
                      {"BRIVEL_DASHBOARD_CA_KEK", "kek-s3cret"},
                      {"BRIVEL_DASHBOARD_RELAY_TOKEN", "relay-s3cret"},
                      {"BRIVEL_DASHBOARD_DB_URL", "postgres://metrics:pw-s3cret@db:5432/m?sslmode=disable&password=pw-s3cret"},
                      {"BRIVEL_DASHBOARD_COORDINATOR_URL", "https://op:cp-s3cret@coord.example:8443/base"}});
    std::ostringstream usage;
    auto cfg = LoadDashboard({"---api-token=flag-s3cret"}, vars, &usage);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), "parse flags: bad flag syntax: ---api-token=********");
    const std::string text = usage.str();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    for (std::string_view flag : {"api-token", "api-tokens", "token", "auth-key", "ca-kek", "relay-reg-token"}) {
        std::string line = "  -" + std::string(flag) + " string\n    \t";
        size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << flag;
        size_t end = text.find('\n', at + line.size());
        EXPECT_TRUE(text.substr(at, end - at).ends_with("(default \"********\")")) << flag;
    }
    EXPECT_NE(text.find("  -db-url string\n    \t (default "
                        "\"postgres://metrics:***@db:5432/m?sslmode=disable&password=***\")\n"),
              std::string::npos);
    EXPECT_NE(text.find("  -coordinator-url string\n    \t (default \"https://op:***@coord.example:8443/base\")\n"),
              std::string::npos)
        << text;

    // The values themselves are loaded untouched.
    Config c = MustLoad("dashboard", {}, vars);
    EXPECT_EQ(c.APIToken, "tok-s3cret");
    EXPECT_EQ(c.RelayRegToken, "relay-s3cret");
    EXPECT_EQ(c.DBURL, "postgres://metrics:pw-s3cret@db:5432/m?sslmode=disable&password=pw-s3cret");
}

}  // namespace
}  // namespace brivel::config
