#pragma once
// The product's metric catalogue: every family the product's services share, registered in one
// registry, plus the request-metrics wrapper and the Prometheus endpoint. The dashboard itself
// updates only the two HTTP request families; the others keep their initial values here.
#include <memory>
#include <string_view>

#include "observability/registry.h"
#include "platform/http/http.h"

namespace brivel::metrics {

namespace obs = observability;

class RequestLabels;

class Metrics {
public:
    std::shared_ptr<obs::MetricsRegistry> Registry;

    std::shared_ptr<obs::CounterVec> HTTPRequestsTotal;
    std::shared_ptr<obs::HistogramVec> HTTPRequestDuration;
    std::shared_ptr<obs::Counter> EnrollsTotal;
    std::shared_ptr<obs::Counter> HeartbeatsTotal;
    std::shared_ptr<obs::CounterVec> AuthFailuresTotal;
    std::shared_ptr<obs::Counter> QuicDatagramsInTotal;
    std::shared_ptr<obs::Counter> QuicDatagramsOutTotal;
    std::shared_ptr<obs::CounterVec> QuicDatagramsDroppedTotal;
    std::shared_ptr<obs::Gauge> QuicConnectionsActive;
    std::shared_ptr<obs::Counter> QuicConnectionsTotal;
    std::shared_ptr<obs::Histogram> QuicConnectionDuration;
    std::shared_ptr<obs::Counter> QuicBytesInTotal;
    std::shared_ptr<obs::Counter> QuicBytesOutTotal;
    std::shared_ptr<obs::CounterVec> QuicConnectionsRejectedTotal;
    std::shared_ptr<obs::CounterVec> QuicRateLimitDecisionsTotal;
    std::shared_ptr<obs::GaugeVec> QuicRateLimitTrackerSize;
    std::shared_ptr<obs::Gauge> SSEConnections;
    std::shared_ptr<obs::Counter> MeshIngressStreamsTotal;
    std::shared_ptr<obs::Counter> MeshIngressProxyErrorsTotal;
    std::shared_ptr<obs::Counter> MeshIngressHandshakeFailuresTotal;
    std::shared_ptr<obs::HistogramVec> HeartbeatLatency;
    std::shared_ptr<obs::HistogramVec> CertificateRenewalDuration;
    std::shared_ptr<obs::GaugeVec> CertificateExpiryDays;
    std::shared_ptr<obs::Gauge> DatabaseConnectionsActive;
    std::shared_ptr<obs::Gauge> DatabaseConnectionsIdle;
    std::shared_ptr<obs::Gauge> DatabaseConnectionsMax;
    std::shared_ptr<obs::Gauge> DatabaseConnectionWaitCount;
    std::shared_ptr<obs::Gauge> DatabaseConnectionWaitSeconds;
    std::shared_ptr<obs::Gauge> DatabaseSQLiteReadOps;
    std::shared_ptr<obs::Gauge> DatabaseSQLiteWriteOps;
    std::shared_ptr<obs::Gauge> DatabaseSQLiteLockContention;
    std::shared_ptr<obs::Gauge> RelayCommandQueueDepth;
    std::shared_ptr<obs::Gauge> PeersTotal;
    std::shared_ptr<obs::Gauge> PeersOnline;
    std::shared_ptr<obs::Gauge> PeersOffline;
    std::shared_ptr<obs::Gauge> AvailabilityPercent;
    std::shared_ptr<obs::Counter> QuicAcceptErrorsTotal;
    std::shared_ptr<obs::CounterVec> RelayAgentIdentifyTotal;
    std::shared_ptr<obs::CounterVec> RelayStreamForwardTotal;
    std::shared_ptr<obs::CounterVec> RelayRedirectCommandsTotal;
    std::shared_ptr<obs::CounterVec> RelayCertRenewalTotal;
    std::shared_ptr<obs::Counter> RelayHeartbeatFailuresTotal;
    std::shared_ptr<obs::Counter> RelayRateLimitViolationsTotal;
    std::shared_ptr<obs::Counter> RelaySendLoopTimeoutsTotal;
    std::shared_ptr<obs::Counter> AFXDPRecvErrorsTotal;
    std::shared_ptr<obs::Counter> AFXDPDroppedTotal;
    std::shared_ptr<obs::Counter> AFXDPTxErrorsTotal;
    std::shared_ptr<obs::Gauge> AFXDPReady;
    std::shared_ptr<obs::CounterVec> IngressRequestsTotal;
    std::shared_ptr<obs::HistogramVec> IngressRequestDuration;
    std::shared_ptr<obs::CounterVec> TCPRelayStarted;
    std::shared_ptr<obs::HistogramVec> TCPRelayEnded;
    std::shared_ptr<obs::CounterVec> TCPRelayBytesIn;
    std::shared_ptr<obs::CounterVec> TCPRelayBytesOut;
    std::shared_ptr<obs::CounterVec> TCPRelayDialError;
    std::shared_ptr<obs::CounterVec> TCPRelayRejected;
    std::shared_ptr<obs::CounterVec> UDPRelayStarted;
    std::shared_ptr<obs::HistogramVec> UDPRelayEnded;
    std::shared_ptr<obs::CounterVec> UDPRelayBytesIn;
    std::shared_ptr<obs::CounterVec> UDPRelayBytesOut;
    std::shared_ptr<obs::CounterVec> UDPRelayDialError;

    // The Prometheus endpoint: renders Registry for any method ("metrics unavailable", 503,
    // when there is no registry).
    platform::http::Handler Handler() const;

    // Counts and times every request that reaches next, labelled by method, path and status.
    // A request whose handler throws is not recorded.
    platform::http::Handler WrapHandler(platform::http::Handler next) const;

    // A catalogue with every family built but nothing registered and no registry.
    Metrics();
    ~Metrics();

private:
    friend std::unique_ptr<Metrics> NewWithRegistry(std::string_view service,
                                                    std::shared_ptr<obs::MetricsRegistry> registry);
    void registerAll();

    std::shared_ptr<RequestLabels> requestLabels_;
};

// Builds the catalogue and registers it in registry (a new registry for service when null). A
// name already taken in the registry keeps the registered family; the record then holds its own,
// unregistered one.
std::unique_ptr<Metrics> NewWithRegistry(std::string_view service, std::shared_ptr<obs::MetricsRegistry> registry);

}  // namespace brivel::metrics
