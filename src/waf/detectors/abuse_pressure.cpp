/*
 * Rates each request by how often its client, subnet, path and user agent were seen in the last
 * seconds, and turns the total score into allow, challenge, throttle or block. Evaluate normalises
 * the request into keys, adds one event per key to sliding-window counters, compares the counts
 * with thresholds and passes the result to recordResult, which keeps totals and recent events.
 * Each counter pairs a map with a linked list in touch order, so stale or surplus keys can be
 * removed from the oldest end. A counter has its own lock, while the detector's lock covers the
 * totals and the event list. The login counters are only read by Evaluate, so their events have to
 * be added by its users.
 */
#include "waf/detectors/abuse_pressure.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/netaddr.h"
#include "platform/text.h"
#include "waf/challenge/challenge.h"
#include "waf/engine/classify.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;
using Clock = std::chrono::system_clock;

// A key expires this long after its last event, beyond its largest window.
constexpr int64_t kKeyGrace = 30;
// Buckets this much older than the largest window are dropped.
constexpr int64_t kBucketGrace = 2;

// In bytes, applied after trimming. User agents that differ only beyond this point share one
// counter key.
constexpr size_t kMaxUserAgent = 96;
// Paths longer than this are counted under a digest of themselves: the maps hold a bounded
// number of keys, and a key must not cost whatever a request line may carry.
constexpr size_t kMaxPathKey = 256;
// Written in lower case because it is compared with a path that has been through
// normalizePressurePath.
constexpr std::string_view kLoginPath = "/v1/auth/login";

// An empty list gives 0.
int64_t MaxWindow(std::initializer_list<int64_t> windows) {
    int64_t maxWindow = 0;
    for (int64_t w : windows) maxWindow = std::max(maxWindow, w);
    return maxWindow;
}

// The counter key of a normalised path: the path itself, or for a long one its first bytes
// followed by "#" and half of its SHA-256 in hex, distinct for distinct paths in practice.
std::string PathKey(std::string path) {
    if (path.size() <= kMaxPathKey) return path;
    // The digest has to be taken before the path is cut, or long paths with the same beginning
    // would share a key.
    const std::string digest = digestString(path);
    // Leaves room for "#" and 32 hex digits: 223 + 1 + 32 = 256 bytes, so a shortened key is
    // exactly as long as the longest one kept whole.
    path.resize(kMaxPathKey - 33);
    path += '#';
    path.append(digest, 0, 32);
    return path;
}

void AppendInt(std::string& out, int64_t v) {
    // The longest value, the minimum int64_t, takes 20 characters, so the conversion cannot run
    // out of room and its error code is not checked.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Adds to the score and to a comma-separated explanation. With 95 events for the address and 50
// for the address and path, two calls give score 4 and "ip burst 95/10s, same ip/path 50/10s".
void AddReason(pressureResult& result, int64_t score, std::string_view prefix, int64_t count,
               std::string_view suffix) {
    result.Score += score;
    if (!result.Reason.empty()) result.Reason += ", ";
    result.Reason += prefix;
    AppendInt(result.Reason, count);
    result.Reason += suffix;
}

void AddReason(pressureResult& result, int64_t score, std::string_view reason) {
    result.Score += score;
    if (!result.Reason.empty()) result.Reason += ", ";
    result.Reason += reason;
}

// Failed and concurrent logins of the client, read from the signal map.
void scoreAuthPressure(pressureResult& result) {
    const int64_t c300 = result.Signals.Get("auth_concurrent_300s");
    const int64_t f300 = result.Signals.Get("auth_failure_300s");
    const int64_t f900 = result.Signals.Get("auth_failure_900s");
    if (c300 > 1) AddReason(result, 3, "concurrent admin login attempts ", c300, "/300s");
    // Raises the score without a reason of its own, since the line above has already named the
    // count. Two concurrent attempts score 3, enough for a challenge; three score 3 + 4 = 7,
    // enough for a block.
    if (c300 >= 3) result.Score += 4;
    if (f300 > 4) AddReason(result, 2, "auth failures ", f300, "/300s");
    if (f900 > 9) AddReason(result, 4, "auth failures ", f900, "/900s");
    // Two concurrent attempts with three recent failures give 3 + 4 = 7 and so a block, although
    // neither count reaches that alone.
    if (c300 > 1 && f300 > 2) AddReason(result, 4, "concurrent login block correlated with failed credentials");
}

}  // namespace

// --- windowCounter ---

WindowCounts windowCounter::Collect(counterEntry& entry, int64_t now, std::initializer_list<int64_t> windows) {
    // The result has a fixed capacity. Asking for more windows is a programming error, so it stops
    // the process before anything is written past the end.
    if (windows.size() > WindowCounts::kMaxWindows) {
        std::fprintf(stderr, "windowCounter: %zu windows asked, at most %zu supported\n", windows.size(),
                     WindowCounts::kMaxWindows);
        std::abort();
    }
    WindowCounts out;
    for (int64_t w : windows) out.counts_[out.n_++] = {w, 0};
    const int64_t maxWindow = MaxWindow(windows);
    // Pruning follows the largest window of this call: with 60 seconds, a bucket goes at age 62.
    // Calls on the same counter should therefore agree on their largest window, or a short one
    // discards events that a longer one still needs.
    std::erase_if(entry.buckets, [&](const auto& b) { return now - b.first >= maxWindow + kBucketGrace; });
    for (const auto& [second, events] : entry.buckets) {
        // A window w takes ages below w, so at second 100 a 10-second window covers seconds 91 to
        // 100. After the clock steps back an age can be negative, and such a bucket counts in each
        // positive window.
        const int64_t age = now - second;
        for (size_t i = 0; i < out.n_; ++i)
            if (out.counts_[i].first > age) out.counts_[i].second += events;
    }
    return out;
}

// Counts one event for the key and returns its totals with that event included, so a first call
// gives 1. An empty key is not counted and gets an empty result.
WindowCounts windowCounter::AddAndCount(std::string_view key, int64_t now, std::initializer_list<int64_t> windows) {
    if (key.empty()) return {};
    const int64_t maxWindow = MaxWindow(windows);
    // Held to the end of the call. Collect, Sweep, MakeRoom and the list helpers take no lock
    // themselves and rely on the caller holding this one.
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // Room is made before the insertion, so the map does not pass its bound and the new key
        // cannot be the one evicted. A bound of 0 means no limit; a known key needs no room.
        if (maxKeys_ != 0 && entries_.size() >= maxKeys_) MakeRoom(now, maxWindow);
        it = entries_.emplace(std::string(key), counterEntry{}).first;
        // The entry carries its key so that Erase, which reaches entries through the list, can
        // find the map node again.
        it->second.key = it->first;
    } else {
        // Taken out here so that it can be linked again at the newest end. A new entry is in no
        // list yet and must skip this.
        Unlink(it->second);
    }
    counterEntry& entry = it->second;
    // Must run before the entry is linked, while newest_ is still the previous key. If that was
    // seen at 100 and now is 97, the list ends in 100, 97, and expiry can no longer stop at the
    // first key that is still fresh.
    if (newest_ != nullptr && now < newest_->lastSeen) ordered_ = false;  // the clock stepped back
    entry.lastSeen = now;
    LinkNewest(entry);
    // The current second is normally the last bucket, so the search runs from the back. After a
    // clock step it may lie further forward, and finding it there avoids a second bucket for the
    // same second.
    auto bucket = std::find_if(entry.buckets.rbegin(), entry.buckets.rend(),
                               [&](const auto& b) { return b.first == now; });
    if (bucket != entry.buckets.rend()) {
        ++bucket->second;
    } else {
        entry.buckets.emplace_back(now, 1);
    }
    WindowCounts out = Collect(entry, now, windows);
    Sweep(now, maxWindow);
    return out;
}

// Chooses the cheapest removal that is still correct. An ordered list is trimmed from its old end;
// otherwise the whole list is scanned, on each call under FullScan and at most once per distinct
// second in a row under the other policies.
void windowCounter::Sweep(int64_t now, int64_t maxWindow) {
    if (policy_ == SweepPolicy::ExpiryOrder && ordered_) {
        RemoveExpired(now, maxWindow);
    } else if (policy_ == SweepPolicy::FullScan || now != lastScan_) {
        // A second scan within the same second would find nothing: every key counted since the
        // first one was seen at `now`, and the others were kept by it.
        ScanAll(now, maxWindow);
    }
}

// Expired keys go first, as they would at the end of the call; then, while the map is still
// full, the key counted least recently (last-event order is touch order, even after the clock
// stepped back).
void windowCounter::MakeRoom(int64_t now, int64_t maxWindow) {
    Sweep(now, maxWindow);
    uint64_t evicted = 0;
    // Stops one below the bound, which leaves the place for the key about to be added. If the
    // bound was lowered in the meantime, several keys go at once.
    while (entries_.size() >= maxKeys_ && oldest_ != nullptr) {
        Erase(*oldest_);
        ++evicted;
    }
    // Keys that had already expired went in the sweep above and are not part of this number. The
    // tally is optional.
    if (evicted != 0 && tally_ != nullptr) tally_->Add(evicted);
}

// Evicts nothing by itself: a lower bound takes effect when the next new key arrives.
void windowCounter::setBound(size_t maxKeys, evictionTally* tally) {
    std::lock_guard lock(mu_);
    maxKeys_ = maxKeys;
    tally_ = tally;
}

// Reads without adding an event or refreshing the key's place in the list, so looking at a key
// does not keep it alive. It still needs the lock, because Collect drops old buckets.
WindowCounts windowCounter::Count(std::string_view key, int64_t now, std::initializer_list<int64_t> windows) {
    if (key.empty()) return {};
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    return Collect(it->second, now, windows);
}

void windowCounter::setSweepPolicy(SweepPolicy policy) {
    std::lock_guard lock(mu_);
    policy_ = policy;
}

size_t windowCounter::size() const {
    // The number may include expired keys, since these are removed only while events are being
    // added.
    std::lock_guard lock(mu_);
    return entries_.size();
}

// A missing neighbour means that the entry is at that end, so the list's own end pointer is
// updated instead. The entry must be linked: on one with no neighbours that is not in the list,
// both ends would become null and the list would be lost.
void windowCounter::Unlink(counterEntry& entry) {
    (entry.older ? entry.older->newer : oldest_) = entry.newer;
    (entry.newer ? entry.newer->older : newest_) = entry.older;
    entry.older = entry.newer = nullptr;
}

// The entry must not be in the list already. In an empty list it becomes the oldest as well as the
// newest.
void windowCounter::LinkNewest(counterEntry& entry) {
    entry.older = newest_;
    entry.newer = nullptr;
    (newest_ ? newest_->newer : oldest_) = &entry;
    newest_ = &entry;
}

void windowCounter::Erase(counterEntry& entry) {
    // Unlinking comes first because erasing the map node destroys the entry; after this call the
    // reference must not be used.
    Unlink(entry);
    entries_.erase(entries_.find(entry.key));
}

// Stops at the first key that is not expired, which is right only while the list is in lastSeen
// order. With a 60-second window a key may rest for 90 seconds: last seen at 100, it goes at 191.
void windowCounter::RemoveExpired(int64_t now, int64_t maxWindow) {
    while (oldest_ != nullptr && now - oldest_->lastSeen > maxWindow + kKeyGrace) Erase(*oldest_);
}

void windowCounter::ScanAll(int64_t now, int64_t maxWindow) {
    bool ordered = true;
    int64_t previous = INT64_MIN;
    for (counterEntry* e = oldest_; e != nullptr;) {
        // Read before the entry may be erased, since its own pointer is gone afterwards.
        counterEntry* newer = e->newer;
        if (now - e->lastSeen > maxWindow + kKeyGrace) {
            Erase(*e);
        } else {
            // Compares the keys that stay, in list order, to learn whether trimming from the old
            // end works again. With 100, 97, 101 and a 60-second window, the scan at 188 removes
            // 97 and leaves 100, 101, which is in order.
            ordered = ordered && e->lastSeen >= previous;
            previous = e->lastSeen;
        }
        e = newer;
    }
    ordered_ = ordered;
    lastScan_ = now;
}

// --- helpers ---

int pressureActionStatus(std::string_view action) {
    if (action == pressureBlock) return 403;
    if (action == pressureThrottle) return 429;
    if (action == pressureChallenge) return 401;
    return 200;
}

std::string normalizePressurePath(std::string_view path) {
    std::string lowered = ToLower(path);
    // A view into the lowered string. That string is returned directly if nothing was trimmed;
    // otherwise the part is copied out before the string goes away.
    const std::string_view trimmed = TrimSpace(lowered);
    if (trimmed.empty()) return "/";
    if (trimmed.size() == lowered.size()) return lowered;
    return std::string(trimmed);
}

std::string normalizePressureUserAgent(std::string_view userAgent) {
    std::string lowered = ToLower(userAgent);
    const std::string_view trimmed = TrimSpace(lowered).substr(0, kMaxUserAgent);
    // Requests with no user agent or a blank one share this key and are counted together for each
    // path.
    if (trimmed.empty()) return "unknown";
    if (trimmed.size() == lowered.size()) return lowered;
    return std::string(trimmed);
}

// Reduces an address to its network: a.b.c.d becomes "a.b.c.0/24", and an IPv4 address wrapped in
// IPv6 gives the same key as its plain form. Text that does not parse shares the key "unknown".
std::string ipSubnetKey(std::string_view ip) {
    const auto addr = platform::net::ParseIP(TrimSpace(ip));
    if (!addr) return "unknown";
    std::string key;
    if (addr->Is4() || addr->Is4In6()) {
        const auto b = addr->As4();
        for (int i = 0; i < 3; ++i) {
            AppendInt(key, b[i]);
            key += '.';
        }
        key += "0/24";
        return key;
    }
    const auto b = addr->As16();
    for (int i = 0; i < 4; ++i) {
        char buf[8];
        // Joins two bytes into one group in hex without leading zeros: 0x0d and 0xb8 give "db8".
        auto res = std::to_chars(buf, buf + sizeof buf, (b[2 * i] << 8) | b[2 * i + 1], 16);
        key.append(buf, res.ptr);
        key += ':';
    }
    // The loop has already written a colon after the fourth group, so this one completes the
    // "::/64".
    key += ":/64";
    return key;
}

PressureEvent newPressureEvent(const pressureResult& result, const platform::http::Request& r,
                               std::string_view clientIP, std::string userAgent, Clock::time_point at) {
    PressureEvent event;
    event.Timestamp = at;
    event.Action = std::string(result.Action);
    event.Status = pressureActionStatus(result.Action);
    event.ClientIP = std::string(clientIP);
    event.Subnet = ipSubnetKey(clientIP);
    // The full normalised path, not the shortened counter key, so a long path stays readable in
    // the event.
    event.Path = normalizePressurePath(r.path);
    event.Method = r.method;
    event.UserAgent = std::move(userAgent);
    event.Score = result.Score;
    event.Reason = result.Reason;
    event.Signals = result.Signals;
    return event;
}

platform::LogValue signalsLogValue(const SignalMap& signals) {
    platform::LogMap map;
    map.reserve(signals.size());
    for (const auto& [name, count] : signals) map.emplace_back(name, count);
    return platform::LogValue(std::move(map));
}

// --- pressureDetector ---

pressureDetector::pressureDetector(pressureClock now, size_t maxKeys, evictionTally* tally) : now_(std::move(now)) {
    // The bound applies to each counter separately, so together they may hold eight times maxKeys.
    // The tally is shared and sums the evictions of them all.
    for (windowCounter* c : counters()) c->setBound(maxKeys, tally);
}

// A counter left out of this list would get no bound and no sweep policy, and largestCounter would
// not see it.
std::array<windowCounter*, 8> pressureDetector::counters() {
    return {&ipCounter,     &subnetCounter,       &pathCounter,        &ipPathCounter,
            &userAgentPath, &noCookiePathCounter, &authFailureCounter, &authConcurrent};
}

void pressureDetector::setSweepPolicy(windowCounter::SweepPolicy policy) {
    for (windowCounter* c : counters()) c->setSweepPolicy(policy);
}

pressureResult pressureDetector::Evaluate(const platform::http::Request& r) {
    return Evaluate(r, RequestFacts::Of(r));
}

pressureResult pressureDetector::Evaluate(const platform::http::Request& r, const RequestFacts& facts) {
    pressureResult result;
    // Returns before any counter is touched, so these requests add nothing to the path or subnet
    // counts of others.
    if (facts.trusted) return result;

    const Clock::time_point at = now_();
    // One clock reading serves the whole evaluation, so the counters work on the same second as
    // the recorded event.
    const int64_t now = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
    const std::string& clientIP = facts.clientIP;
    std::string path = normalizePressurePath(r.path);
    const bool login = path == kLoginPath;
    // Shortened only after the login comparison, and from here on used only as a counter key.
    path = PathKey(std::move(path));
    const std::string subnet = ipSubnetKey(clientIP);
    std::string userAgent = normalizePressureUserAgent(facts.userAgent);
    const bool noCookie = TrimSpace(r.header.GetView("Cookie")).empty();

    // One buffer for both composite keys.
    std::string key;
    // Sized for the longer of "address|path" and "agent|path", so reusing the buffer does not
    // allocate again. The counters store their own copy of a new key.
    key.reserve(std::max(clientIP.size(), userAgent.size()) + 1 + path.size());

    const WindowCounts ip = ipCounter.AddAndCount(clientIP, now, {10, 60});
    const int64_t ip10 = ip.Get(10);
    const int64_t ip60 = ip.Get(60);
    const int64_t subnet10 = subnetCounter.AddAndCount(subnet, now, {10}).Get(10);
    const int64_t path10 = pathCounter.AddAndCount(path, now, {10}).Get(10);
    key.append(clientIP).append(1, '|').append(path);
    const int64_t ipPath10 = ipPathCounter.AddAndCount(key, now, {10}).Get(10);
    key.assign(userAgent).append(1, '|').append(path);
    const int64_t uaPath10 = userAgentPath.AddAndCount(key, now, {10}).Get(10);
    // A request with a cookie neither adds to this counter nor reads it.
    const int64_t noCookiePath10 = noCookie ? noCookiePathCounter.AddAndCount(path, now, {10}).Get(10) : 0;

    SignalMap& signals = result.Signals;
    signals.reserve(login ? 11 : 7);
    signals.Set("ip_10s", ip10);
    signals.Set("ip_60s", ip60);
    signals.Set("subnet_10s", subnet10);
    signals.Set("path_10s", path10);
    signals.Set("ip_path_10s", ipPath10);
    signals.Set("ua_path_10s", uaPath10);
    if (noCookie) signals.Set("no_cookie_path_10s", noCookiePath10);

    // A row adds its score when count is strictly greater than above: 80 passes, 81 does not.
    struct Threshold {
        int64_t count;
        int64_t above;
        int64_t score;
        std::string_view prefix;
        std::string_view suffix;
    };
    // One client sending 121 requests without a cookie to one path in ten seconds gets 2 (ip) + 2
    // (ip/path) + 2 (ua/path) + 1 (no cookie) = 7 and is blocked; with a cookie it gets 6 and is
    // throttled. The order of the rows is the order of the reasons in the text.
    const Threshold thresholds[] = {
        {ip10, 80, 2, "ip burst ", "/10s"},
        {ip60, 400, 2, "ip sustained ", "/60s"},
        {ipPath10, 40, 2, "same ip/path ", "/10s"},
        {path10, 250, 1, "path concentration ", "/10s"},
        {subnet10, 180, 1, "subnet burst ", "/10s"},
        {uaPath10, 120, 2, "same ua/path ", "/10s"},
        {noCookiePath10, 80, 1, "no-cookie path burst ", "/10s"},  // 0 with a cookie
    };
    for (const Threshold& t : thresholds)
        if (t.count > t.above) AddReason(result, t.score, t.prefix, t.count, t.suffix);

    if (login) {
        // Both counters are asked with 900 as the largest window, so this read does not prune
        // buckets that the longer window needs.
        const WindowCounts concurrent = authConcurrent.Count(clientIP, now, {300, 900});
        const WindowCounts failures = authFailureCounter.Count(clientIP, now, {300, 900});
        signals.Set("auth_concurrent_300s", concurrent.Get(300));
        signals.Set("auth_concurrent_900s", concurrent.Get(900));
        signals.Set("auth_failure_300s", failures.Get(300));
        signals.Set("auth_failure_900s", failures.Get(900));
        // Takes its counts from the signal map, so the four values above must be set first.
        scoreAuthPressure(result);
    }

    // Tested from the most severe down. More than 160 requests from one address in ten seconds
    // block whatever the score, since that burst alone may score just 2. A score below 3 leaves
    // the default action.
    if (ip10 > 160 || result.Score >= 7) {
        result.Action = pressureBlock;
    } else if (result.Score >= 6) {
        result.Action = pressureThrottle;
    } else if (result.Score >= 3) {
        result.Action = pressureChallenge;
    }
    recordResult(result, r, clientIP, std::move(userAgent), at);
    return result;
}

void pressureDetector::recordResult(const pressureResult& result, const platform::http::Request& r,
                                    std::string_view clientIP, std::string userAgent, Clock::time_point at) {
    if (result.Action == pressureAllow) return;  // counts no total and keeps no event
    // Built before the lock is taken, which keeps the string copies out of the locked section.
    PressureEvent event = newPressureEvent(result, r, clientIP, std::move(userAgent), at);
    std::lock_guard lock(mu);
    if (result.Action == pressureChallenge) {
        ++totalChallenges;
    } else if (result.Action == pressureThrottle) {
        ++totalThrottles;
    } else {
        // Reached by any action other than allow, challenge and throttle, so a new action would be
        // counted as a block unless it gets its own branch.
        ++totalBlocks;
    }
    // Newest first; dropping from the back removes the oldest event and keeps the list at its
    // limit.
    recentEvents_.push_front(std::move(event));
    if (recentEvents_.size() > kMaxRecentEvents) recentEvents_.pop_back();
}

// Each counter is locked in turn, so under load the sizes compared do not belong to a single
// moment.
size_t pressureDetector::largestCounter() {
    size_t largest = 0;
    for (windowCounter* c : counters()) largest = std::max(largest, c->size());
    return largest;
}

pressureDetector::Totals pressureDetector::totals() const {
    // The three numbers are read under one lock and therefore belong together.
    std::lock_guard lock(mu);
    return {totalChallenges, totalThrottles, totalBlocks};
}

std::vector<PressureEvent> pressureDetector::recentEvents() const {
    std::lock_guard lock(mu);
    // A copy, newest first, which the caller can use without the lock.
    return {recentEvents_.begin(), recentEvents_.end()};
}

pressureDetector& GetPressureDetector() {
    // process-wide, never torn down
    static pressureDetector* detector = new pressureDetector([] { return std::chrono::system_clock::now(); },
                                                             MaxTrackedClients(), &ClientStateEvictions());
    return *detector;
}

}  // namespace brivel::waf
