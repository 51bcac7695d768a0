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
#include "waf/body_sanitize.h"
#include "waf/decode.h"
#include "waf/match_text.h"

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

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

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

std::string mutate(std::string s, std::mt19937_64& rng, const std::vector<std::string>& pool) {
    const int rounds = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rounds; ++r) {
        const size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 7) {
            case 0:
                if (!s.empty()) s[pos % s.size()] ^= static_cast<char>(1u << (rng() % 8));
                break;
            case 1: s.insert(pos, 1, static_cast<char>(rng() % 256)); break;
            case 2:
                if (!s.empty()) s.erase(pos % s.size(), 1 + rng() % 16);
                break;
            case 3: s.insert(pos, kTokens[rng() % std::size(kTokens)]); break;
            case 4: {  // repeat a slice: nesting, long runs, many parts
                if (s.empty()) break;
                const size_t from = rng() % s.size();
                const std::string slice = s.substr(from, 1 + rng() % 64);
                const size_t times = 1 + rng() % 200;
                std::string rep;
                for (size_t i = 0; i < times; ++i) rep += slice;
                s.insert(pos, rep);
                break;
            }
            case 5: {  // splice with another input
                const std::string& other = pool[rng() % pool.size()];
                s = s.substr(0, pos) + other.substr(other.empty() ? 0 : rng() % other.size());
                break;
            }
            default: s.resize(pos); break;
        }
        if (s.size() > (1u << 20)) s.resize(1u << 20);
    }
    return s;
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    uint64_t seed = std::random_device{}();
    std::vector<std::string> pool = kSeeds;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("-seconds=")) {
            seconds = std::atof(argv[i] + 9);
        } else if (arg.starts_with("-seed=")) {
            seed = std::strtoull(argv[i] + 6, nullptr, 10);
        } else {
            std::ifstream f(argv[i], std::ios::binary);
            pool.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    }
    for (const std::string& input : pool) run(input);
    std::mt19937_64 rng(seed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string input = mutate(pool[rng() % pool.size()], rng, pool);
        run(input);
        ++runs;
        // Keep a few mutants around so mutations compound.
        if (rng() % 64 == 0 && input.size() < (1u << 16)) {
            if (pool.size() < 256) {
                pool.push_back(std::move(input));
            } else {
                pool[kSeeds.size() + rng() % (pool.size() - kSeeds.size())] = std::move(input);
            }
        }
    }
    std::printf("seed %llu: %llu mutated inputs, no failures\n", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(runs));
    return 0;
}

#endif  // BRIVEL_LIBFUZZER
