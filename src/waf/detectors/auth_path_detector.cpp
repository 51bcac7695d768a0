#include "waf/detectors/auth_path_detector.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"

namespace brivel::waf {
namespace {

constexpr std::string_view kLoginPath = "/v1/auth/login";
constexpr std::string_view kSessionPath = "/v1/auth/session";

constexpr int64_t kWindow = 60;             // failures are counted over a sliding minute
constexpr int64_t kAddressThreshold = 10;   // failures of one address on one path
constexpr int64_t kNetworkThreshold = 30;   // failures of one network on one path
constexpr int64_t kRefireAfter = 60;        // a key fires at most once a minute
constexpr int64_t kEscalationWindow = 900;  // address-level detections counted over 15 minutes
constexpr int64_t kEscalationThreshold = 3;
constexpr int64_t kReescalateAfter = 900;
// Fire records older than these can no longer hold a detection back and are swept.
constexpr int64_t kFireRecordLifetime = 120;
constexpr int64_t kEscalationRecordLifetime = 1800;


}  // namespace

authPathRule authPathRuleFor(std::string_view path) {
    if (path == kLoginPath) return {"brivel.auth.brute_force", "WAF-Log-Brute-Force"};
    if (path == kSessionPath) return {"brivel.auth.session_enumeration", "WAF-Log-SessionEnumeration"};
    return {};
}

authPathRule authPathNetworkRule() { return {"brivel.auth.credential_stuffing", "WAF-Log-Credential-Stuffing"}; }

std::string trimSpaceLower(std::string_view s) {
    return platform::text::AsciiLower(platform::text::TrimChars(s, " \t\r\n"));
}

authPathDetector::authPathDetector(Callback callback, EscalateCallback escalateCb, windowCounter::SweepPolicy sweep,
                                   size_t maxKeys, evictionTally* tally)
    : sweep_(sweep),
      callback(std::move(callback)),
      escalateCb(std::move(escalateCb)),
      counter(sweep),
      subnetCounter(sweep),
      escalationCt(sweep),
      lastFired(maxKeys, tally),
      lastSubnetFire(maxKeys, tally),
      lastEscalated(maxKeys, tally) {
    for (windowCounter* c : {&counter, &subnetCounter, &escalationCt}) c->setBound(maxKeys, tally);
}

authPathDetector::Detection authPathDetector::RecordWithEscalation(std::string_view clientIP, std::string_view path,
                                                                   std::chrono::system_clock::time_point now) {
    const std::string ip = trimSpaceLower(clientIP);
    if (ip.empty()) return {};
    if (path != kLoginPath && path != kSessionPath) return {};
    const int64_t sec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();

    std::string key;
    key.reserve(ip.size() + 1 + path.size());
    key.append(ip).append(1, '|').append(path);
    const int64_t addressCount = counter.AddAndCount(key, sec, {kWindow}).Get(kWindow);
    std::string subnetKey = ipSubnetKey(ip);
    subnetKey.append(1, '|').append(path);
    const int64_t networkCount = subnetCounter.AddAndCount(subnetKey, sec, {kWindow}).Get(kWindow);
    if (addressCount < kAddressThreshold && networkCount < kNetworkThreshold) return {};

    bool addressLevel = false;
    bool networkLevel = false;
    {
        std::lock_guard lock(mu);
        // Swept before the records are set: a full map then evicts only live records, and what
        // the sweep removes is too old to hold anything back, so the decisions are the same.
        if (sweep_ == windowCounter::SweepPolicy::FullScan || sec != lastSweep_) Sweep(sec);
        if (addressCount >= kAddressThreshold)
            addressLevel = lastFired.SetIfOlder(authPathKey{ip, std::string(path)}, sec, kRefireAfter);
        if (networkCount >= kNetworkThreshold)
            networkLevel = lastSubnetFire.SetIfOlder(subnetKey, sec, kRefireAfter);
    }

    // The escalation counter has its own lock, so it is counted between the two holds of mu;
    // the escalation record is then checked and set in one hold.
    bool escalate = false;
    if (addressLevel && escalateCb) {
        const int64_t detections = escalationCt.AddAndCount(ip, sec, {kEscalationWindow}).Get(kEscalationWindow);
        if (detections >= kEscalationThreshold) {
            std::lock_guard lock(mu);
            escalate = lastEscalated.SetIfOlder(ip, sec, kReescalateAfter);
        }
    }

    if (addressLevel && callback) {
        const authPathRule rule = authPathRuleFor(path);
        callback(ip, path, rule.ID, rule.Name);
    }
    if (networkLevel && callback) {
        const authPathRule rule = authPathNetworkRule();
        callback(ip, path, rule.ID, rule.Name);
    }
    if (escalate) escalateCb(ip);
    return {addressLevel || networkLevel, escalate};
}

void authPathDetector::Sweep(int64_t now) {
    lastFired.Sweep(now, kFireRecordLifetime);
    lastSubnetFire.Sweep(now, kFireRecordLifetime);
    lastEscalated.Sweep(now, kEscalationRecordLifetime);
    lastSweep_ = now;
}

size_t authPathDetector::recordsHeld() const {
    std::lock_guard lock(mu);
    return lastFired.size() + lastSubnetFire.size() + lastEscalated.size();
}

authPathDetector& GetAuthPathDetector() {
    // process-wide, never torn down
    static authPathDetector* detector = new authPathDetector(nullptr, nullptr, windowCounter::SweepPolicy::ExpiryOrder,
                                                             MaxTrackedClients(), &ClientStateEvictions());
    return *detector;
}

}  // namespace brivel::waf
