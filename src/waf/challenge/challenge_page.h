#pragma once
// The challenge page: a fixed HTML template whose values are escaped for the context each one
// sits in (HTML text, attribute value, URL attribute, string literal in a script).
#include <string>

namespace brivel::waf {

struct challengePageData {
    std::string Reason;
    std::string ReturnTo;
    std::string Token;
    std::string VerifyPath;
    std::string Salt;
    int Difficulty = 0;
};

std::string renderChallengePage(const challengePageData& data);

}  // namespace brivel::waf
