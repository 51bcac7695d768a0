// Fuzz target for the WAF text decoders and body sanitisers: whatever the bytes, nothing
// crashes, nothing reads out of bounds, and the outputs keep their promises (the matching form
// is valid UTF-8, a re-serialised JSON body is valid JSON, a re-encoded form body parses).
//
// Sources it needs (SOURCES below): src/waf/{decode,match_text,html_entities,body_sanitize,text,
// unicode_case,unicode_case_table}.cpp, src/platform/json/{tree,encode}.cpp,
// src/platform/mime/{media_type,multipart}.cpp, src/platform/{url,text,strconv,
// strconv_print_table,netaddr,error}.cpp; link with -lre2.
//
// With libFuzzer (clang): clang++ -std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined
//   -DBRIVEL_LIBFUZZER -Isrc fuzz/waf_decode.cpp SOURCES -lre2
// Without it (g++), the driver at the end replays files, then mutates inputs for a time budget:
//   g++ -std=c++23 -g -O1 -fsanitize=address,undefined -Isrc fuzz/waf_decode.cpp SOURCES -lre2
//   ./a.out [-seconds=N] [-seed=N] [files...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/tree.h"
#include "platform/url.h"
#include "waf/engine/body_sanitize.h"
#include "waf/engine/decode.h"
#include "waf/engine/match_text.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

constexpr std::string_view kContentTypes[] = {
    "application/json",
    "application/x-www-form-urlencoded",
    "multipart/form-data; boundary=b",
    "multipart/form-data; boundary=\"--x--\"",
    "text/plain",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivel::waf;
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::string matchForm = decodeForMatching(in);
    check(isValidUTF8(matchForm), "decodeForMatching gives valid UTF-8");
    std::string scratch;
    const std::string_view view = matchText(in, scratch);
    check(isValidUTF8(view), "matchText gives valid UTF-8");
    check(!isValidUTF8(in) || view.data() == in.data(), "valid text is not copied");
    (void)htmlUnescape(in);
    (void)decodeJSONUnicodeEscapes(in);
    (void)isSensitiveBodyKey(in);
    (void)isBinaryMultipartContentType(in);

    if (auto json = sanitizeJSONBodyForInspection(in)) {
        check(platform::json::ParseValue(*json).has_value(), "redacted JSON is JSON");
    }
    if (auto form = sanitizeFormBodyForInspection(in)) {
        check(!platform::url::ParseQuery(*form).error.has_value(), "re-encoded form parses");
    }
    (void)extractJSONFieldsRecursive(in, 5);

    // The first byte picks a content type, the rest is the body; the first line also serves
    // as a boundary of its own.
    if (!in.empty()) {
        const std::string_view body = in.substr(1);
        const auto& type = kContentTypes[static_cast<uint8_t>(in[0]) % std::size(kContentTypes)];
        (void)sanitizeRequestBodyForInspection(type, body);
        const std::string_view boundary = body.substr(0, std::min<size_t>(body.find('\n'), 80));
        (void)sanitizeMultipartBodyForInspection(body, boundary);
    }
    return 0;
}

#ifndef BRIVEL_LIBFUZZER

#include "standalone_driver.h"

namespace {

// Fragments that steer mutations into the decoders' interesting paths.
constexpr std::string_view kTokens[] = {
    "%", "%25", "%3C", "%AD", "%FF", "+", "&", "&#", "&#x", "&lt", "&amp;", ";", "\\u", "\\ud800", "\\u003c",
    "\"", "{", "}", "[", "]", ":", ",", "\"password\":", "1e+5", "-0", "null", "true", "\r\n", "\n", "--b",
    "--b--", "\r\n--b\r\n", "Content-Disposition: form-data; name=\"a\"; filename=\"x.png\"\r\n",
    "Content-Transfer-Encoding: quoted-printable\r\n", "=3D", "=\r\n", "Content-Type: image/png\r\n", "\xC0\x80",
    "\xED\xA0\x80", "\xE2\x80\xA8", "\x00", "api_key=", "token=x&", ";", "filename*=UTF-8''%E2%82%AC",
};

const std::vector<std::string> kSeeds = {
    "\x00{\"user\":\"bob\",\"password\":\"x\",\"n\":[1.5e3,{\"token\":null}]}",
    "\x01q=%253Cscript%253E&api_key=s3cr3t&a=1+2",
    std::string("\x02--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nhello\r\n--b\r\n"
                "Content-Disposition: form-data; name=\"f\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n"
                "\x89PNG\r\n--b--\r\n"),
    "&lt;script&gt;alert(1)&#x3C;/script&#62; \\u003cimg\\u003e %26lt%3B &notit; &#128; 100% off",
    "[[[[[[[[[[{\"url\":\"http://169.254.169.254/\"}]]]]]]]]]]",
};

}  // namespace

int main(int argc, char** argv) { return fuzzdriver::RunStandalone(argc, argv, kSeeds, kTokens, 200); }

#endif  // BRIVEL_LIBFUZZER
