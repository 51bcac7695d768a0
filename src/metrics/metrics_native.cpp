/*
 * Builds a fixed set of metric families, registers them in one registry and supplies two HTTP
 * handlers around them. NewWithRegistry constructs the families, settles which registry to use and
 * only then registers. WrapHandler runs another handler and afterwards adds one count and one
 * duration under the same method, path and status labels; Handler renders the registry as text.
 * Both handlers hold shared ownership of what they use, so they stay valid after the Metrics
 * object is destroyed. All handlers wrapped by one Metrics share its label limiter, and with it a
 * single budget of distinct paths.
 */
#include "metrics/metrics_native.h"

#include <charconv>
#include <chrono>

#include "metrics/request_labels.h"

namespace brivel::metrics {
namespace {

namespace http = platform::http;
namespace asio = boost::asio;
using namespace observability;

// The bounds and labels below are vectors filled during static initialization, so a Metrics must
// not be constructed by a static initializer in another source file, where they may still be
// unset.
const std::vector<double> kBoundsA{};  // the registry's default bounds
// Upper bounds in seconds, ascending, from one second to one day, for QUIC connection lifetimes.
// In Prometheus buckets a 45 second connection is above 30 and is first counted under 60.
const std::vector<double> kBoundsB{1, 5, 30, 60, 300, 900, 3600, 14400, 86400};
// Heartbeat latency in seconds, from 10 ms to 30 s, with the finest steps below one second.
const std::vector<double> kBoundsC{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// Certificate renewal latency in seconds; it starts at 50 ms and reaches 60 s, twice the top of
// the heartbeat bounds.
const std::vector<double> kBoundsD{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// TCP and UDP relay session lengths in seconds, from 100 ms to one hour. The steps are coarse:
// sessions of 70 s and 290 s both fall between 60 and 300.
const std::vector<double> kBoundsE{0.1, 1, 10, 60, 300, 3600};

// Shared by the ingress duration family and the relay families that need no further label.
// Families with an extra status or reason spell out their own list, so a change here must be
// repeated there to keep the common labels aligned.
const std::vector<std::string> kRelayLabels{"resource_id", "host", "mode"};

// What the request wrapper needs, shared with every in-flight request so that nothing it
// touches can go away while a handler is suspended.
struct Recorder {
    // Owned here because the coroutine it returns may be suspended long after WrapHandler has
    // returned.
    http::Handler next;
    std::shared_ptr<CounterVec> total;
    std::shared_ptr<HistogramVec> duration;
    // The same object for every wrapper made from one Metrics, so a path admitted through one
    // wrapper keeps its own label in the others.
    std::shared_ptr<RequestLabels> labels;
};

// The recorder is taken by value so that the coroutine frame holds its own reference across
// suspension. The writer and request are plain references, so the caller must keep both alive
// until the awaitable finishes.
asio::awaitable<void> Record(std::shared_ptr<const Recorder> rec, http::ResponseWriter& w, http::Request& r) {
    // A steady clock cannot jump when the system time is adjusted, so the measured duration is
    // never negative.
    const auto start = std::chrono::steady_clock::now();
    // An exception from the handler leaves this coroutine here, before either family is touched.
    co_await rec->next(w, r);
    // Read only after the handler has finished, when the final status and the aborted flag are
    // known.
    const auto& done = w.record();
    if (done.aborted) co_return;  // a response ended as broken is not an answer to count
    // Taken before the labels are worked out, so time spent waiting for the path limiter's lock is
    // not charged to the request. The unit is fractional seconds, as the family name says: 250 ms
    // becomes 0.25.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // The label is a view into this buffer, not a string of its own, so the buffer must stay in
    // scope until both With calls are done.
    char status[16];
    // A status of 0 means none was recorded and is labelled 200, HTTP's usual default: 0 gives
    // "200", 404 gives "404".
    const std::string_view statusText(status, std::to_chars(status, status + sizeof status, done.last_status != 0 ? done.last_status : 200).ptr);
    const std::string_view method = RequestLabels::Method(r.method);
    // Runs after the aborted check, so a broken response does not use up one of the limited path
    // slots. The result may be a view of r.path itself, which must therefore stay unchanged until
    // the labels have been used.
    const std::string_view path = rec->labels->Path(r.path);
    // Label names must match those given to the family in the constructor. The counter and the
    // histogram get identical label values, so their series can be joined on method, path and
    // status.
    rec->total->With({{"method", method}, {"path", path}, {"status", statusText}}).Inc();
    rec->duration->With({{"method", method}, {"path", path}, {"status", statusText}}).Observe(seconds);
}

// Holds the registry by value, which keeps it alive while the write to the client is suspended.
asio::awaitable<void> Serve(std::shared_ptr<MetricsRegistry> registry, http::ResponseWriter& w) {
    // Reached when Handler was called on a Metrics built directly, whose Registry is still null;
    // NewWithRegistry fills it in.
    if (!registry) {
        co_await http::Error(w, "metrics unavailable", 503);
        co_return;
    }
    // Set before the body is written because HTTP headers precede the body. The version is that of
    // the Prometheus text format, not of this program.
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    std::string text;
    // Rendered under the registry's lock, written after it is released: a slow scraper never
    // holds up a registration.
    registry->AppendPrometheus(text);
    // The whole exposition is in memory by now, so the client receives one consistent rendering
    // rather than pieces taken at different moments.
    const auto res = co_await w.Write(text);
    if (res.ec) co_await http::Error(w, "failed to render metrics", 500);
}

}  // namespace

// Only creates the families; Registry stays null until NewWithRegistry sets it. A new family needs
// a member in the header, an entry here and an entry in registerAll; without the last it can be
// updated but is not exposed. Names and label lists are what dashboards and alerts query, so
// changing one breaks them even though the code still compiles. Several cumulative database
// figures are gauges, which lets a total read elsewhere be set directly instead of being added up.
Metrics::Metrics()
    : HTTPRequestsTotal(NewCounterVec("brivel_http_requests_total", "Total number of HTTP requests.",
                                      {"method", "path", "status"})),
      HTTPRequestDuration(NewHistogramVec("brivel_http_request_duration_seconds", "HTTP request duration in seconds.",
                                          {"method", "path", "status"}, kBoundsA)),
      EnrollsTotal(NewCounter("brivel_enrolls_total", "Total number of successful enrollments.")),
      HeartbeatsTotal(NewCounter("brivel_heartbeats_total", "Total number of successful heartbeats.")),
      AuthFailuresTotal(
          NewCounterVec("brivel_auth_failures_total", "Total number of authentication failures.", {"reason"})),
      QuicDatagramsInTotal(NewCounter("brivel_quic_datagrams_in_total", "Total number of QUIC datagrams received.")),
      QuicDatagramsOutTotal(NewCounter("brivel_quic_datagrams_out_total", "Total number of QUIC datagrams sent.")),
      QuicDatagramsDroppedTotal(NewCounterVec("brivel_quic_datagrams_dropped_total",
                                              "Total number of QUIC datagrams dropped.", {"reason"})),
      QuicConnectionsActive(NewGauge("brivel_quic_connections_active", "Current number of active QUIC connections.")),
      QuicConnectionsTotal(
          NewCounter("brivel_quic_connections_total", "Total number of QUIC connections accepted over lifetime.")),
      QuicConnectionDuration(NewHistogram("brivel_quic_connection_duration_seconds",
                                          "Duration of QUIC connections in seconds.", kBoundsB)),
      QuicBytesInTotal(NewCounter("brivel_quic_bytes_in_total", "Total bytes received via QUIC.")),
      QuicBytesOutTotal(NewCounter("brivel_quic_bytes_out_total", "Total bytes sent via QUIC.")),
      QuicConnectionsRejectedTotal(NewCounterVec("brivel_quic_connections_rejected_total",
                                                 "Total number of rejected QUIC connections.", {"reason"})),
      QuicRateLimitDecisionsTotal(NewCounterVec("brivel_quic_rate_limit_decisions_total",
                                                "Total QUIC rate limiting decisions.", {"component", "decision"})),
      QuicRateLimitTrackerSize(NewGaugeVec("brivel_quic_rate_limit_tracker_size",
                                           "Current size of rate limiter IP tracker map.", {"component"})),
      SSEConnections(NewGauge("brivel_sse_connections", "Number of active SSE connections.")),
      MeshIngressStreamsTotal(
          NewCounter("brivel_mesh_ingress_streams_total", "Total number of mesh ingress streams opened.")),
      MeshIngressProxyErrorsTotal(
          NewCounter("brivel_mesh_ingress_proxy_errors_total", "Total number of mesh ingress proxy errors.")),
      MeshIngressHandshakeFailuresTotal(NewCounter("brivel_mesh_ingress_handshake_failures_total",
                                                   "Total number of mesh ingress handshake failures.")),
      HeartbeatLatency(NewHistogramVec("brivel_heartbeat_latency_seconds",
                                       "Heartbeat round-trip latency by component and outcome.",
                                       {"component", "status"}, kBoundsC)),
      CertificateRenewalDuration(NewHistogramVec("brivel_certificate_renewal_duration_seconds",
                                                 "Certificate renewal latency by component and outcome.",
                                                 {"component", "status"}, kBoundsD)),
      CertificateExpiryDays(NewGaugeVec("brivel_certificate_expiry_days", "Days until certificate expiry by component.",
                                        {"component"})),
      DatabaseConnectionsActive(NewGauge("brivel_db_connections_active", "Active database connections in use.")),
      DatabaseConnectionsIdle(NewGauge("brivel_db_connections_idle", "Idle database connections in pool.")),
      DatabaseConnectionsMax(NewGauge("brivel_db_connections_max", "Maximum configured database connections.")),
      DatabaseConnectionWaitCount(
          NewGauge("brivel_db_connection_wait_count", "Cumulative number of waits for a database connection.")),
      DatabaseConnectionWaitSeconds(
          NewGauge("brivel_db_connection_wait_seconds", "Cumulative time spent waiting for a database connection.")),
      DatabaseSQLiteReadOps(
          NewGauge("brivel_db_sqlite_read_ops", "Total SQLite read operations observed by the hybrid store.")),
      DatabaseSQLiteWriteOps(
          NewGauge("brivel_db_sqlite_write_ops", "Total SQLite write operations observed by the hybrid store.")),
      DatabaseSQLiteLockContention(
          NewGauge("brivel_db_sqlite_lock_contention_percent", "Estimated SQLite lock contention percentage.")),
      RelayCommandQueueDepth(NewGauge("brivel_relay_command_queue_depth",
                                      "Total pending relay control commands queued by the coordinator.")),
      PeersTotal(NewGauge("brivel_peers_total", "Current total number of peers known to the coordinator.")),
      PeersOnline(NewGauge("brivel_peers_online", "Current number of peers considered online by the coordinator.")),
      PeersOffline(NewGauge("brivel_peers_offline", "Current number of peers considered offline by the coordinator.")),
      AvailabilityPercent(
          NewGauge("brivel_availability_percent", "Current coordinator peer availability percentage.")),
      QuicAcceptErrorsTotal(NewCounter("brivel_quic_accept_errors_total", "Total number of QUIC accept loop errors.")),
      RelayAgentIdentifyTotal(
          NewCounterVec("brivel_relay_agent_identify_total", "Total agent identification attempts.", {"status"})),
      RelayStreamForwardTotal(
          NewCounterVec("brivel_relay_stream_forward_total", "Total stream forward attempts.", {"status"})),
      RelayRedirectCommandsTotal(
          NewCounterVec("brivel_relay_redirect_commands_total", "Total redirect commands processed.", {"status"})),
      RelayCertRenewalTotal(
          NewCounterVec("brivel_relay_cert_renewal_total", "Total certificate renewal attempts.", {"status"})),
      RelayHeartbeatFailuresTotal(NewCounter("brivel_relay_heartbeat_failures_total", "Total relay heartbeat failures.")),
      RelayRateLimitViolationsTotal(NewCounter("brivel_relay_rate_limit_violations_total",
                                               "Total rate limit violations (datagrams dropped due to rate limiting).")),
      RelaySendLoopTimeoutsTotal(NewCounter("brivel_relay_send_loop_timeouts_total",
                                            "Total send loop timeouts due to QUIC flow control.")),
      AFXDPRecvErrorsTotal(NewCounter("brivel_af_xdp_rx_errors_total", "Total number of AF_XDP receive errors.")),
      AFXDPDroppedTotal(NewCounter("brivel_af_xdp_drops_total", "Total number of AF_XDP packets dropped.")),
      AFXDPTxErrorsTotal(NewCounter("brivel_af_xdp_tx_errors_total", "Total number of AF_XDP transmit errors.")),
      AFXDPReady(NewGauge("brivel_af_xdp_ready", "AF_XDP readiness status.")),
      IngressRequestsTotal(NewCounterVec("brivel_ingress_requests_total", "Total number of ingress requests per resource.",
                                         {"resource_id", "host", "mode", "status"})),
      IngressRequestDuration(NewHistogramVec("brivel_ingress_request_duration_seconds",
                                             "Ingress request duration per resource.", kRelayLabels, kBoundsA)),
      TCPRelayStarted(NewCounterVec("brivel_tcp_relay_started_total", "Total number of TCP relay sessions started.",
                                    kRelayLabels)),
      TCPRelayEnded(NewHistogramVec("brivel_tcp_relay_duration_seconds", "Duration of TCP relay sessions.", kRelayLabels,
                                    kBoundsE)),
      TCPRelayBytesIn(
          NewCounterVec("brivel_tcp_relay_bytes_in_total", "Total bytes received via TCP relay.", kRelayLabels)),
      TCPRelayBytesOut(NewCounterVec("brivel_tcp_relay_bytes_out_total", "Total bytes sent via TCP relay.", kRelayLabels)),
      TCPRelayDialError(NewCounterVec("brivel_tcp_relay_dial_errors_total", "Total TCP relay dial errors.", kRelayLabels)),
      TCPRelayRejected(NewCounterVec("brivel_tcp_relay_rejected_total", "Total TCP relay rejections.",
                                     {"resource_id", "host", "mode", "reason"})),
      UDPRelayStarted(NewCounterVec("brivel_udp_relay_started_total", "Total number of UDP relay sessions started.",
                                    kRelayLabels)),
      UDPRelayEnded(NewHistogramVec("brivel_udp_relay_duration_seconds", "Duration of UDP relay sessions.", kRelayLabels,
                                    kBoundsE)),
      UDPRelayBytesIn(
          NewCounterVec("brivel_udp_relay_bytes_in_total", "Total bytes received via UDP relay.", kRelayLabels)),
      UDPRelayBytesOut(NewCounterVec("brivel_udp_relay_bytes_out_total", "Total bytes sent via UDP relay.", kRelayLabels)),
      UDPRelayDialError(NewCounterVec("brivel_udp_relay_dial_errors_total", "Total UDP relay dial errors.", kRelayLabels)),
      requestLabels_(std::make_shared<RequestLabels>()) {}

// Releases only this object's references; handlers made earlier keep the registry, families and
// label limiter they captured.
Metrics::~Metrics() = default;

// Registry must be set before this runs, since every registration goes through it.
void Metrics::registerAll() {
    // A name already taken keeps its registered family; the error is deliberately dropped.
    auto add = [this](const auto&... families) { ((void)Registry->Register(families), ...); };
    // The comma fold registers from left to right, in the order written here. Families of
    // different types can share one call because the lambda is generic.
    add(HTTPRequestsTotal, HTTPRequestDuration, EnrollsTotal, HeartbeatsTotal, AuthFailuresTotal, QuicDatagramsInTotal,
        QuicDatagramsOutTotal, QuicDatagramsDroppedTotal, QuicConnectionsActive, QuicConnectionsTotal,
        QuicConnectionDuration, QuicBytesInTotal, QuicBytesOutTotal, QuicConnectionsRejectedTotal,
        QuicRateLimitDecisionsTotal, QuicRateLimitTrackerSize, SSEConnections, MeshIngressStreamsTotal,
        MeshIngressProxyErrorsTotal, MeshIngressHandshakeFailuresTotal, HeartbeatLatency, CertificateRenewalDuration,
        CertificateExpiryDays, DatabaseConnectionsActive, DatabaseConnectionsIdle, DatabaseConnectionsMax,
        DatabaseConnectionWaitCount, DatabaseConnectionWaitSeconds, DatabaseSQLiteReadOps, DatabaseSQLiteWriteOps,
        DatabaseSQLiteLockContention, RelayCommandQueueDepth, PeersTotal, PeersOnline, PeersOffline,
        AvailabilityPercent, QuicAcceptErrorsTotal, RelayAgentIdentifyTotal, RelayStreamForwardTotal,
        RelayRedirectCommandsTotal, RelayCertRenewalTotal, RelayHeartbeatFailuresTotal, RelayRateLimitViolationsTotal,
        RelaySendLoopTimeoutsTotal, AFXDPRecvErrorsTotal, AFXDPDroppedTotal, AFXDPTxErrorsTotal, AFXDPReady,
        IngressRequestsTotal, IngressRequestDuration, TCPRelayStarted, TCPRelayEnded, TCPRelayBytesIn,
        TCPRelayBytesOut, TCPRelayDialError, TCPRelayRejected, UDPRelayStarted, UDPRelayEnded, UDPRelayBytesIn,
        UDPRelayBytesOut, UDPRelayDialError);
}

// The registry is captured when this is called, so assigning another one to Registry later does
// not affect handlers already handed out.
http::Handler Metrics::Handler() const {
    // The lambda is not a coroutine itself: it copies the registry into Serve's frame, so a
    // suspended response does not depend on the lambda still existing.
    return [registry = Registry](http::ResponseWriter& w, http::Request&) { return Serve(registry, w); };
}

// Each call makes a new recorder over the same two families, so separately wrapped handlers add to
// common series. A request that passes through two nested wrappers is counted twice, so wrap at
// one level only.
http::Handler Metrics::WrapHandler(http::Handler next) const {
    // The initializers are positional and must follow Recorder's field order: next, total,
    // duration, labels.
    auto rec = std::make_shared<const Recorder>(
        Recorder{std::move(next), HTTPRequestsTotal, HTTPRequestDuration, requestLabels_});
    // Copies the recorder pointer into each call, so requests in flight survive the destruction of
    // this handler.
    return [rec](http::ResponseWriter& w, http::Request& r) { return Record(rec, w, r); };
}

// The service name is used only when a registry has to be created; with a given registry it is
// ignored.
std::unique_ptr<Metrics> NewWithRegistry(std::string_view service, std::shared_ptr<MetricsRegistry> registry) {
    auto m = std::make_unique<Metrics>();
    // The null test comes before the move, so the pointer is still intact when it is checked.
    m->Registry = registry ? std::move(registry) : NewMetricsRegistry(std::string(service));
    m->registerAll();
    return m;
}

}  // namespace brivel::metrics
