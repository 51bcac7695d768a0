/*
 * Turns a time point into UTC text by splitting it into whole seconds and nanoseconds, taking the
 * date and time text from a per-thread cache and adding the fraction digit by digit.
 */
#include "platform/timefmt.h"

#include <cstdint>
#include <ctime>

namespace platform {

void AppendRFC3339Nano(std::string& out, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    int64_t secs = ns / 1'000'000'000;
    int64_t nanos = ns % 1'000'000'000;
    // Division rounds toward zero, so a time before 1970 is shifted to a non-negative fraction:
    // -0.5 s becomes second -1 plus 500,000,000 ns.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --secs;
    }
    // The whole-second part changes once a second; each thread keeps the last one it wrote.
    thread_local int64_t cachedSecs = INT64_MIN;
    thread_local char cachedText[64];
    thread_local size_t cachedLen = 0;
    if (secs != cachedSecs) {
        const time_t tt = static_cast<time_t>(secs);
        struct tm tm {};
        gmtime_r(&tt, &tm);
        cachedLen = strftime(cachedText, sizeof cachedText, "%Y-%m-%dT%H:%M:%S", &tm);
        cachedSecs = secs;
    }
    out.append(cachedText, cachedLen);
    if (nanos != 0) {
        char frac[10];
        frac[0] = '.';
        int64_t v = nanos;
        for (int i = 9; i >= 1; --i) {
            frac[i] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        // nanos is non-zero here, so the trim stops at a digit: 5,000,000 gives ".005000000", cut
        // to ".005".
        size_t len = 10;
        while (frac[len - 1] == '0') --len;
        out.append(frac, len);
    }
    out.push_back('Z');
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
    std::string out;
    out.reserve(32);
    AppendRFC3339Nano(out, t);
    return out;
}

}  // namespace platform
