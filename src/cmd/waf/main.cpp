// brivel-waf: runs requests through the WAF rule engine offline, one JSON line in, one JSON
// line out, so that operators can test requests and rule sets without a running service.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "config/config.h"
#include "platform/strconv.h"
#include "waf/engine/engine.h"
#include "waf/engine/inspect.h"
#include "waf/engine/offline.h"
#include "waf/engine/remote_rules.h"
#include "waf/engine/settings.h"

namespace {

constexpr std::string_view kUsage = R"(Usage: brivel-waf [--rules FILE]

Reads requests as JSON Lines on standard input, runs each through one WAF rule engine in
input order, and writes one JSON line per request on standard output:

  {"matched":true,"rule_id":"brivel.sqli.union_select","rule_name":"SQLi-UNION",
   "category":"sqli","severity":9,"action":"block"}

A request line is a JSON object; every member is optional:

  method       request method (default GET)
  target       raw request-target as sent in the request line (default "/")
  host         the Host value
  headers      [[name, value], ...] in arrival order (a Host header sets the host)
  body         the body as text, or
  body_b64     the body in standard base64 (for bytes that are not UTF-8)
  remote_addr  the peer address, "ip:port"
  tls          true when the request came over TLS

A line that is not a valid request gets {"line":N,"error":"..."} and the tool goes on. Blank
lines are skipped. The engine keeps its state between lines (the cross-tenant object cache
learns owners as requests go by), exactly as the service's engine does.

Options:
  --rules FILE  install the rules of FILE, a JSON array in the coordinator's rule format,
                after the built-in catalogue (ordered by priority, as rule synchronisation
                does); rules that are disabled, drafts, or do not compile are reported on
                standard error with the reason and left out
  -h, --help    show this help

Environment: BRIVEL_WAF_BODY_LIMIT (bytes of body inspected, default 1048576),
BRIVEL_WAF_BOLA_ENABLED, BRIVEL_WAF_BOLA_MAX_SIZE, BRIVEL_WAF_BOLA_TTL_SECONDS.

Exit status: 0 when every line was read, 1 when the rules file is unusable, 2 on a usage error.
)";

std::string_view ReasonText(brivel::waf::SkippedRule::Reason reason) {
    using Reason = brivel::waf::SkippedRule::Reason;
    switch (reason) {
        case Reason::Disabled: return "not enabled, or mode disabled or draft";
        case Reason::DefinitionInvalid: return "invalid definition";
        case Reason::CompileFailed: return "pattern does not compile";
        case Reason::Empty: return "neither a pattern nor a definition";
    }
    return "";
}

bool InstallRules(brivel::waf::Engine& engine, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "brivel-waf: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto remote = brivel::waf::decodeRemoteRules(text.str());
    if (!remote) {
        std::fprintf(stderr, "brivel-waf: %s: %s\n", path.c_str(), remote.error().message().c_str());
        return false;
    }
    std::vector<brivel::waf::SkippedRule> skipped;
    const std::vector<brivel::waf::Rule> rules = brivel::waf::buildRemoteRules(*remote, &skipped);
    for (const auto& s : skipped) {
        std::fprintf(stderr, "brivel-waf: skipped rule %s (name %s): %.*s%s%s\n",
                     platform::strconv::Quote(s.id).c_str(), platform::strconv::Quote(s.name).c_str(),
                     static_cast<int>(ReasonText(s.reason).size()), ReasonText(s.reason).data(),
                     s.error.empty() ? "" : ": ", s.error.c_str());
    }
    if (!remote->empty() && rules.empty()) {
        std::fprintf(stderr, "brivel-waf: %s: %zu rules but none compiled successfully\n", path.c_str(), remote->size());
        return false;
    }
    const std::vector<brivel::waf::Rule> set = brivel::waf::BuildManagedRuleSet(rules);
    engine.UpdateRules(set);
    std::fprintf(stderr, "brivel-waf: %zu rules from %s installed; %zu rules active\n", rules.size(), path.c_str(),
                 set.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string rulesPath;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help" || arg == "-help") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            return 0;
        }
        if ((arg == "--rules" || arg == "-rules") && i + 1 < argc) {
            rulesPath = argv[++i];
        } else if (arg.starts_with("--rules=") || arg.starts_with("-rules=")) {
            rulesPath = std::string(arg.substr(arg.find('=') + 1));
        } else {
            std::fprintf(stderr, "brivel-waf: unknown or incomplete argument %s\n\n", argv[i]);
            std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
            return 2;
        }
    }

    // The engine's variables (body limit, cross-tenant detector), read as the service reads them.
    brivel::waf::ConfigureEngine(brivel::waf::EngineSettings::From(brivel::config::ProcessEnvironment()));
    std::unique_ptr<brivel::waf::Engine> engine = brivel::waf::NewEngine();
    if (!rulesPath.empty() && !InstallRules(*engine, rulesPath)) return 1;

    const int64_t bodyLimit = brivel::waf::BodyInspectionLimit();
    std::string line;
    size_t lineNumber = 0;
    while (std::getline(std::cin, line)) {
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string out;
        auto req = brivel::waf::parseOfflineRequest(line);
        if (req) {
            out = brivel::waf::formatMatchResult(brivel::waf::inspectOffline(*engine, *req, bodyLimit));
        } else {
            out = brivel::waf::formatOfflineError(lineNumber, req.error().message());
        }
        out += '\n';
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }
    return 0;
}
