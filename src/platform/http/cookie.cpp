/*
 * Turns a cookie into one Set-Cookie field value and finds a named cookie in the request's Cookie
 * lines. Both directions share one byte test for values: writing drops the bytes that fail it,
 * while reading skips the whole pair. No state is kept between calls.
 */
#include "platform/http/cookie.h"
#include "platform/http/headers.h"
#include "platform/text.h"

#include <cstdio>
#include <ctime>

namespace platform::http {
namespace {

// Space and comma pass, though the writer must then quote the value. Control bytes fail, so a CR
// or LF in a value can't end the header line.
bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != ';' && c != '\\'; }

bool IsCookiePathByte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != ';'; }

template <class Keep>
std::string Filter(std::string_view s, Keep keep) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (keep(c)) out += static_cast<char>(c);
    }
    return out;
}


}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // floor rounds toward the past, so half a second before 1970 becomes -1, not 0.
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string Cookie::String() const {
    if (!IsToken(name)) return {};
    std::string out = name + "=";
    const std::string v = Filter(value, IsCookieValueByte);
    // Filtering has already removed any quotes inside, so the added pair is the only one: a "b
    // goes out as "a b", and ReadCookie strips that pair again.
    if (v.find_first_of(" ,") != std::string::npos) out += '"' + v + '"';
    else out += v;
    if (!path.empty()) out += "; Path=" + Filter(path, IsCookiePathByte);
    if (expires) out += "; Expires=" + FormatHTTPDate(*expires);
    if (max_age > 0) out += "; Max-Age=" + std::to_string(max_age);
    else if (max_age < 0) out += "; Max-Age=0";
    if (http_only) out += "; HttpOnly";
    if (secure) out += "; Secure";
    switch (same_site) {
        case SameSite::Default: break;
        case SameSite::Lax: out += "; SameSite=Lax"; break;
        case SameSite::Strict: out += "; SameSite=Strict"; break;
        case SameSite::None: out += "; SameSite=None"; break;
    }
    return out;
}

void SetCookie(Headers& h, const Cookie& c) {
    // An empty string can only mean a rejected name, since a cookie with an empty value still
    // yields "name=".
    if (std::string v = c.String(); !v.empty()) h.Add("Set-Cookie", v);
}

std::optional<std::string> ReadCookie(const Headers& h, std::string_view name) {
    const auto* lines = h.Values("Cookie");
    if (lines == nullptr) return std::nullopt;
    for (const std::string& line : *lines) {
        std::string_view rest = text::TrimChars(line, " \t\r\n");
        while (!rest.empty()) {
            const size_t semi = rest.find(';');
            std::string_view pair = text::TrimChars(rest.substr(0, semi), " \t\r\n");
            // Advance before any continue below, or a skipped pair would be parsed forever.
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            if (pair.empty()) continue;
            const size_t eq = pair.find('=');
            const std::string_view key = text::TrimChars(pair.substr(0, eq), " \t\r\n");
            if (key != name || !IsToken(key)) continue;
            // A pair without '=' is all name and has an empty value.
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            // A lone quote is too short to be a pair; it stays and fails the byte test.
            if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            bool valid = true;
            for (unsigned char c : value) valid = valid && IsCookieValueByte(c);
            // A bad value doesn't end the search: a=x"; a=y returns y.
            if (valid) return std::string(value);
        }
    }
    return std::nullopt;
}

}  // namespace platform::http
