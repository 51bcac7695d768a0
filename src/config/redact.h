#pragma once
// Masks for secrets that would otherwise be shown (usage listings, error texts).
#include <string>
#include <string_view>

namespace brivel::config {

// The mask that replaces a whole secret value.
inline constexpr std::string_view kSecretMask = "********";

// A set secret becomes kSecretMask; an empty one stays empty.
std::string RedactSecret(std::string_view value);

// A database connection string with its credentials hidden:
//  - URL form ("postgres://user:pw@host/db?password=pw"): the password of the user info and the
//    value of every "password" query parameter become "***"; the user name is kept;
//  - key/value form ("host=h password=pw"): the value of every password key becomes "***";
//  - anything else that cannot be read safely becomes kSecretMask.
std::string RedactDSN(std::string_view dsn);

// A URL as written, with the password of its user info (if any) replaced by "***"; works on
// text that does not parse as a URL too, so that error messages can quote it safely.
std::string RedactURLCredentials(std::string_view text);

}  // namespace brivel::config
