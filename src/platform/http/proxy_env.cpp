// Proxy selection from the standard environment variables, as command-line tools and Go
// programs read them, so that operators configure this service the way they configure the rest.
#include <cstdlib>

#include "platform/http/client.h"
#include "platform/text.h"
#include "platform/netaddr.h"

namespace platform::http {
namespace {

std::string Env(const char* upper, const char* lower) {
    if (const char* v = std::getenv(upper); v && *v) return v;
    if (const char* v = std::getenv(lower); v && *v) return v;
    return {};
}



// Whether NO_PROXY exempts host (lower case) on port.
bool Exempt(const std::string& no_proxy, const std::string& host, const std::string& port) {
    auto addr = net::ParseAddr(host);
    size_t start = 0;
    while (start <= no_proxy.size()) {
        size_t comma = no_proxy.find(',', start);
        if (comma == std::string::npos) comma = no_proxy.size();
        std::string entry = text::AsciiLower(text::TrimChars(std::string_view(no_proxy).substr(start, comma - start), " \t"));
        start = comma + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (auto cidr = net::ParseCIDR(entry)) {
            if (addr && cidr->Contains(*addr)) return true;
            continue;
        }
        if (auto ip = net::ParseAddr(entry)) {
            if (addr && *ip == *addr) return true;
            continue;
        }
        std::string entry_port;
        if (auto hp = net::SplitHostPort(entry)) {
            entry = hp->first;
            entry_port = hp->second;
        }
        if (!entry_port.empty() && entry_port != port) continue;
        if (entry.starts_with("*.")) entry = entry.substr(1);
        if (entry.starts_with(".")) {
            if (host.ends_with(entry) || host == entry.substr(1)) return true;
        } else if (host == entry || host.ends_with("." + entry)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<url::URL> ProxyForURL(const url::URL& target) {
    // Read once, as the standard library's client does: the environment does not change under
    // a running service, and every outbound request asks.
    struct ProxyEnv {
        std::string https = Env("HTTPS_PROXY", "https_proxy");
        // Under CGI the HTTP_PROXY variable may come from a request header ("httpoxy").
        std::string http = std::getenv("REQUEST_METHOD") == nullptr ? Env("HTTP_PROXY", "http_proxy") : std::string();
        std::string no_proxy = Env("NO_PROXY", "no_proxy");
    };
    static const ProxyEnv env;
    static const std::string kNone;
    const std::string& value = target.Scheme == "https" ? env.https : target.Scheme == "http" ? env.http : kNone;
    if (value.empty()) return std::nullopt;
    const std::string host = text::AsciiLower(target.Hostname());
    if (host == "localhost") return std::nullopt;
    if (auto addr = net::ParseAddr(host); addr && addr->Unmap().IsLoopback()) return std::nullopt;
    const std::string port = target.Port().empty() ? (target.Scheme == "https" ? "443" : "80") : target.Port();
    if (Exempt(env.no_proxy, host, port)) return std::nullopt;
    auto proxy = url::Parse(value);
    if (!proxy || proxy->Scheme.empty() || proxy->Host.empty()) proxy = url::Parse("http://" + value);
    if (!proxy || proxy->Host.empty()) return std::nullopt;
    return *proxy;
}

}  // namespace platform::http
