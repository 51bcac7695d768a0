/*
 * Compiles pattern text with RE2 and hands back either a shared, immutable matcher or an error
 * whose wording is rebuilt from RE2's error code. compilePattern does the work, and ErrorCodeText
 * supplies the middle part of its message.
 */
#include "waf/engine/regexp.h"

#include <re2/re2.h>

#include <string>

namespace brivel::waf {
namespace {

std::string_view ErrorCodeText(re2::RE2::ErrorCode code) {
    switch (code) {
        case re2::RE2::ErrorBadEscape: return "invalid escape sequence";
        case re2::RE2::ErrorBadCharClass: return "invalid character class";
        case re2::RE2::ErrorBadCharRange: return "invalid character class range";
        case re2::RE2::ErrorMissingBracket: return "missing closing ]";
        case re2::RE2::ErrorMissingParen: return "missing closing )";
        case re2::RE2::ErrorUnexpectedParen: return "unexpected )";
        case re2::RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
        case re2::RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
        case re2::RE2::ErrorRepeatSize: return "invalid repeat count";
        case re2::RE2::ErrorRepeatOp: return "invalid nested repetition operator";
        case re2::RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
        case re2::RE2::ErrorBadUTF8: return "invalid UTF-8";
        case re2::RE2::ErrorBadNamedCapture: return "invalid named capture";
        case re2::RE2::ErrorPatternTooLarge: return "expression too large";
        default: return "regexp/syntax: internal error";
    }
}

}  // namespace

platform::Result<std::shared_ptr<const re2::RE2>> compilePattern(std::string_view pattern) {
    // Quiet keeps RE2 from logging a bad pattern; the caller learns of it through the returned
    // error alone.
    auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
    if (re->ok()) return re;
    std::string message = "error parsing regexp: " + std::string(ErrorCodeText(re->error_code()));
    // The offending fragment follows in backquotes: the pattern a** ends in "invalid nested
    // repetition operator: `**`". An oversized pattern gets no fragment and ends at "expression
    // too large".
    if (re->error_code() != re2::RE2::ErrorPatternTooLarge) message += ": `" + re->error_arg() + "`";
    return platform::Fail(std::move(message));
}

}  // namespace brivel::waf
