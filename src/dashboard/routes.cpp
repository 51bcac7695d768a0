// The route table and the small fixed routes: installer scripts, health probes and the build
// information document.
#include <boost/asio/awaitable.hpp>

#include "buildinfo/buildinfo.h"
#include "dashboard/handler.h"
#include "platform/http/mux.h"
#include "platform/json/encode.h"

namespace brivel::dashboard {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

struct Installer {
    std::string_view route;
    std::string_view file;          // in the embedded tree
    std::string_view offeredName;   // the file name the browser is offered
    std::string_view missingMessage;
};

constexpr Installer kInstallers[] = {
    {"/install.sh", "scripts/agent.sh", "install.sh", "Installer not available"},
    {"/agent.sh", "scripts/agent.sh", "agent.sh", "Installer not available"},
    {"/install/agent.sh", "scripts/agent.sh", "agent.sh", "Installer not available"},
    {"/relay-setup.sh", "scripts/relay-setup.sh", "relay-setup.sh", "Relay installer not available"},
    {"/install/relay-setup.sh", "scripts/relay-setup.sh", "relay-setup.sh", "Relay installer not available"},
};

// Only GET: the scripts are fetched by `curl ... | sh`, and nothing else has a use for them.
boost::asio::awaitable<void> ServeInstaller(const FileTree& tree, const Installer& installer, ResponseWriter& w,
                                            Request& r) {
    if (r.method != "GET") {
        w.WriteHeader(405);
        co_return;
    }
    const auto script = tree.Read(installer.file);
    if (!script) {
        co_await platform::http::Error(w, installer.missingMessage, 500);
        co_return;
    }
    setNoStore(w);
    w.Header().Set("Content-Type", "text/x-shellscript; charset=utf-8");
    w.Header().Set("Content-Disposition", "inline; filename=\"" + std::string(installer.offeredName) + "\"");
    w.WriteHeader(200);
    co_await w.Write(*script);
}

// Liveness and readiness alike: the process answers, whatever the coordinator's state.
boost::asio::awaitable<void> ServeProbe(ResponseWriter& w, Request&) {
    w.WriteHeader(200);
    co_await w.Write("ok");
}

boost::asio::awaitable<void> ServeInfo(ResponseWriter& w, Request&) {
    std::string body = "{\"commit\":";
    platform::json::AppendString(body, buildinfo::Commit);
    body += ",\"date\":";
    platform::json::AppendString(body, buildinfo::Date);
    body += ",\"service\":\"brivel-dashboard\",\"version\":";
    platform::json::AppendString(body, buildinfo::Version);
    body += "}\n";
    w.Header().Set("Content-Type", "application/json");
    co_await w.Write(body);
}

}  // namespace

// The returned handler refers to this Handler, which must outlive it.
platform::http::Handler Handler::Mux(platform::http::Handler metricsHandler) const {
    auto mux = std::make_shared<platform::http::ServeMux>();
    mux->Handle("/v1/", [this](ResponseWriter& w, Request& r) { return proxyAPI(w, r); });
    for (const Installer& installer : kInstallers) {
        mux->Handle(std::string(installer.route), [this, &installer](ResponseWriter& w, Request& r) {
            return ServeInstaller(*files, installer, w, r);
        });
    }
    mux->Handle("/healthz", ServeProbe);
    mux->Handle("/readyz", ServeProbe);
    mux->Handle("/info", ServeInfo);
    if (metricsHandler) mux->Handle("/metrics", std::move(metricsHandler));
    mux->Handle("/", [this](ResponseWriter& w, Request& r) { return ServeUI(w, r); });
    return platform::http::MuxHandler(std::move(mux));
}

}  // namespace brivel::dashboard
