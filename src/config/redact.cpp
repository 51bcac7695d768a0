/*
 * Masks passwords and tokens in text meant for display while keeping the rest readable. A
 * connection string is handled as a URL or as key=value pairs, and one that cannot be taken apart
 * is masked whole. URL credentials are cut out by position in the text, without a parser.
 */
#include "config/redact.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/url.h"

namespace brivel::config {
namespace {

constexpr std::string_view kRedacted = "***";

bool IsPasswordKey(std::string_view key) { return key == "password" || key == "sslpassword"; }

// The cast is needed because isspace is undefined for negative char values.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Query parameters that carry passwords get their values replaced; the rest stays as written.
std::string RedactQuery(std::string_view query) {
    std::string out;
    while (true) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        // The key is decoded before comparison, so "pass%77ord" counts as password. A key that
        // does not decode has its value masked too.
        auto key = platform::url::QueryUnescape(pair.substr(0, eq));
        if (eq != std::string_view::npos && (!key || IsPasswordKey(*key))) {
            out += pair.substr(0, eq + 1);
            out += kRedacted;
        } else {
            out += pair;
        }
        if (amp == std::string_view::npos) break;
        out += '&';
        query.remove_prefix(amp + 1);
    }
    return out;
}

std::optional<std::string> RedactURL(std::string_view dsn) {
    auto parsed = platform::url::Parse(dsn);
    if (!parsed) return std::nullopt;
    platform::url::URL u = *parsed;
    if (!u.RawQuery.empty()) u.RawQuery = RedactQuery(u.RawQuery);
    // The mask is put in after serialising: as a password it would come out percent-escaped.
    if (u.User && u.User->passwordSet) u.User->password.clear();
    return RedactURLCredentials(u.String());
}

// libpq's "key = value" form; values may be single-quoted with backslash escapes.
std::optional<std::string> RedactKeyValues(std::string_view dsn) {
    // Spacing and other pairs are copied as written: "host=h password = 'a b'" becomes "host=h
    // password = ***". Malformed input gives nullopt.
    std::string out;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < dsn.size() && IsSpace(dsn[i])) out += dsn[i++];
    };
    while (true) {
        skipSpace();
        if (i == dsn.size()) return out;
        size_t keyStart = i;
        while (i < dsn.size() && dsn[i] != '=' && !IsSpace(dsn[i])) ++i;
        std::string_view key = dsn.substr(keyStart, i - keyStart);
        out += key;
        skipSpace();
        if (key.empty() || i == dsn.size() || dsn[i] != '=') return std::nullopt;
        out += dsn[i++];
        skipSpace();
        size_t valueStart = i;
        if (i < dsn.size() && dsn[i] == '\'') {
            ++i;
            while (i < dsn.size() && dsn[i] != '\'') i += dsn[i] == '\\' ? 2 : 1;
            if (i >= dsn.size()) return std::nullopt;  // unterminated quote
            ++i;
        } else {
            while (i < dsn.size() && !IsSpace(dsn[i])) i += dsn[i] == '\\' ? 2 : 1;
            // A trailing backslash steps two places and can pass the end by one.
            i = std::min(i, dsn.size());
        }
        if (IsPasswordKey(key)) {
            out += kRedacted;
        } else {
            out += dsn.substr(valueStart, i - valueStart);
        }
    }
}

}  // namespace

std::string RedactURLCredentials(std::string_view text) {
    size_t scheme = text.find("://");
    if (scheme == std::string_view::npos) return std::string(text);
    size_t start = scheme + 3;
    size_t end = text.find_first_of("/?#", start);
    std::string_view authority = text.substr(start, end == std::string_view::npos ? end : end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start + colon + 1)) + std::string(kRedacted) +
           std::string(text.substr(start + at));
}

// An empty value stays empty, which shows that nothing is set.
std::string RedactSecret(std::string_view value) { return value.empty() ? std::string() : std::string(kSecretMask); }

std::string RedactDSN(std::string_view dsn) {
    if (dsn.empty()) return {};
    std::optional<std::string> redacted;
    // The URL form is tested first because a URL's query may contain '=' as well.
    if (dsn.find("://") != std::string_view::npos) {
        redacted = RedactURL(dsn);
    } else if (dsn.find('=') != std::string_view::npos) {
        redacted = RedactKeyValues(dsn);
    }
    return redacted.value_or(std::string(kSecretMask));
}

}  // namespace brivel::config
