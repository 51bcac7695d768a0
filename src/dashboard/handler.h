#pragma once
// The dashboard's route table: the embedded console, the coordinator API proxy, the installer
// scripts, the health probes and the build information document.
#include <memory>
#include <string>
#include <string_view>

#include "dashboard/embed.h"
#include "platform/error.h"
#include "platform/http/http.h"
#include "platform/http/reverse_proxy.h"
#include "platform/url.h"
#include "platform/log.h"

namespace brivel::dashboard {

class Handler {
public:
    // Parses coordinatorURL as given (no trimming); a parse failure is returned unchanged.
    static platform::Result<std::shared_ptr<Handler>> NewHandler(platform::LoggerPtr logger, std::string_view coordinatorURL);

    // The route table; a null metricsHandler leaves /metrics to the console.
    platform::http::Handler Mux(platform::http::Handler metricsHandler) const;

    // Route handlers (public for tests).
    boost::asio::awaitable<void> ServeUI(platform::http::ResponseWriter& w, platform::http::Request& r) const;
    boost::asio::awaitable<void> proxyAPI(platform::http::ResponseWriter& w, platform::http::Request& r) const;
    // Empty text when no token could be had.
    boost::asio::awaitable<std::string> fetchCSRFTokenForRequest(const platform::http::Request& r) const;

    platform::LoggerPtr logger;
    std::optional<platform::url::URL> coordinatorURL;
    std::shared_ptr<platform::http::ReverseProxy> apiProxy;
    // The file tree the console and the installer scripts come from; tests hand in their own.
    const FileTree* files = &FS();
};

// "https" for a TLS connection, else the first X-Forwarded-Proto value in lower case, else "http".
std::string schemeFromRequest(const platform::http::Request& r);
void setNoStore(platform::http::ResponseWriter& w);
void setStaticCacheHeaders(platform::http::ResponseWriter& w, std::string_view assetPath);

}  // namespace brivel::dashboard
