// The per-text decoding that every pattern match goes through, and the body sanitisers.
#include <benchmark/benchmark.h>

#include <string>

#include "waf/engine/body_sanitize.h"
#include "waf/engine/decode.h"

namespace {

using namespace brivel::waf;

// Measures one decode of the same captured string per iteration. DoNotOptimize keeps the otherwise
// unused result from being dropped, and throughput counts input bytes, whatever length the decoded
// text has.
void BM_DecodeForMatching(benchmark::State& state, std::string text) {
    for (auto _ : state) benchmark::DoNotOptimize(decodeForMatching(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_DecodeForMatching, plain_header, std::string("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36"));
BENCHMARK_CAPTURE(BM_DecodeForMatching, short_query, std::string("page=2&sort=name&q=mesh+relay"));
// Encoded twice: %253C becomes %3C after one percent-decoding pass and < only after a second. The
// &lt; and &gt; entities add HTML decoding to the same text.
BENCHMARK_CAPTURE(BM_DecodeForMatching, encoded_attack,
                  std::string("q=%253Cscript%253Ealert(1)%253C%252Fscript%253E&x=&lt;img src=x onerror=alert(1)&gt;"));
// %C0%AF is an overlong UTF-8 form of the slash. The space after \xFE also ends the hex escape,
// which would otherwise take in the b.
BENCHMARK_CAPTURE(BM_DecodeForMatching, invalid_utf8, std::string("a\xFF\xFE b %C0%AF../../etc/passwd"));

void BM_SanitizeJSON(benchmark::State& state) {
    std::string body = R"({"user":"operator@example.com","password":"correct horse","items":[)";
    while (body.size() < 1024) body += R"({"id":12345,"name":"relay-eu-1","ok":true},)";
    // Each item ends in a comma, and the opening text is shorter than 1024 bytes, so at least one
    // item was added. Overwriting the last comma with the bracket keeps the JSON valid.
    body.back() = ']';
    body += '}';
    for (auto _ : state) benchmark::DoNotOptimize(sanitizeRequestBodyForInspection("application/json", body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SanitizeJSON);

void BM_SanitizeMultipart(benchmark::State& state) {
    // The delimiter lines are two dashes plus the boundary, so the b here must match boundary=b in
    // the content type passed below.
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
                       "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                       "Content-Type: text/plain\r\n\r\n" +
                       std::string(64 * 1024, 'x') + "\r\n--b--\r\n";
    for (auto _ : state) benchmark::DoNotOptimize(sanitizeRequestBodyForInspection("multipart/form-data; boundary=b", body));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SanitizeMultipart);

}  // namespace

BENCHMARK_MAIN();
