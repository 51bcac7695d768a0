#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/log.h"

namespace {

using platform::LogFields;
using platform::Logger;
using namespace std::chrono;

system_clock::time_point At(int64_t secs, int64_t nanos) {
    return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Logger, StandardKeysInSortedOrder) {
    Logger log("dashboard", nullptr);
    EXPECT_EQ(log.Format("info", "http_listening", {}, At(0, 0)),
              R"({"error":"","level":"info","msg":"http_listening","node_id":"","peer_id":"","request_id":"","service":"dashboard","ts":"1970-01-01T00:00:00Z"})");
}

TEST(Logger, FieldsReplaceAndEscape) {
    Logger log("dashboard", nullptr);
    struct Case {
        const char* name;
        LogFields fields;
        std::string want_fragment;
    } cases[] = {
        {"error value", {{"error", platform::Error("boom: cause")}}, R"("error":"boom: cause")"},
        {"null error", {{"error", nullptr}}, R"("error":null)"},
        {"msg replaced", {{"msg", "other"}}, R"("msg":"other")"},
        {"level replaced", {{"level", "fatal"}}, R"("level":"fatal")"},
        {"html escaped", {{"x", "<script>&"}}, R"("x":"\u003cscript\u003e\u0026")"},
        {"line separators", {{"x", "a\u2028b\u2029"}}, R"("x":"a\u2028b\u2029")"},
        {"invalid utf8", {{"x", std::string("a\xff")}}, R"("x":"a\ufffd")"},
        {"control chars", {{"x", std::string("\n\t\x01", 3)}}, R"("x":"\n\t\u0001")"},
        {"integers", {{"n", -5}, {"u", 7u}, {"b", true}}, R"("b":true)"},
        {"duration", {{"d", milliseconds(1500)}}, R"("d":1500000000)"},
        {"float", {{"f", 0.5}, {"g", 1e21}, {"h", 1e-7}}, R"("f":0.5,"g":1e+21,"h":1e-7)"},
        {"list and map", {{"l", platform::LogList{1, "a"}}, {"m", platform::LogMap{{"z", 1}, {"a", 2}}}},
         R"("l":[1,"a"],"level":"info","m":{"a":2,"z":1})"},
    };
    for (const auto& tc : cases) {
        const std::string line = log.Format("info", "evt", tc.fields, At(0, 0));
        EXPECT_NE(line.find(tc.want_fragment), std::string::npos) << tc.name << ": " << line;
    }
}

TEST(Logger, NaNDropsTheRecord) {
    std::vector<std::string> lines;
    Logger log("dashboard", [&](std::string_view l) { lines.emplace_back(l); });
    log.Info("bad", {{"x", std::nan("")}});
    log.Info("good");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("}\n"));
    EXPECT_NE(lines[0].find(R"("msg":"good")"), std::string::npos);
}

TEST(Logger, TimestampFraction) {
    Logger log("s", nullptr);
    EXPECT_NE(log.Format("info", "e", {}, At(1700000000, 120000000)).find(R"("ts":"2023-11-14T22:13:20.12Z")"),
              std::string::npos);
    EXPECT_NE(log.Format("info", "e", {}, At(1700000000, 1)).find(R"(.000000001Z")"), std::string::npos);
}

TEST(Logger, NodeIdAppliesToLaterRecords) {
    Logger log("s", nullptr);
    log.SetNodeID("node-7");
    EXPECT_NE(log.Format("info", "e", {}, At(0, 0)).find(R"("node_id":"node-7")"), std::string::npos);
    EXPECT_NE(log.Format("info", "e", {{"node_id", "x"}}, At(0, 0)).find(R"("node_id":"x")"), std::string::npos);
}

}  // namespace

// Standard output of this process pointed at a temporary file while the object lives.
class CapturedStdout {
public:
    CapturedStdout() {
        std::fflush(stdout);
        char path[] = "/tmp/brivel-log-test-XXXXXX";
        fd_ = mkstemp(path);
        unlink(path);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd_, STDOUT_FILENO);
    }
    ~CapturedStdout() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(fd_);
    }
    std::string Text() const {
        std::string out(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
        pread(fd_, out.data(), out.size(), 0);
        return out;
    }
    size_t Lines() const {
        const std::string t = Text();
        return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

// Records gathered on a thread reach standard output when the loop runs the flush it was
// handed, in order; a batch past its size limit goes at once, and what is left goes when the
// thread ends.
TEST(Logger, GatheredRecordsAreWrittenWhenFlushedOrWhenTheThreadEnds) {
    size_t before_flush = 0, after_flush = 0, after_big = 0, scheduled_first = 0, total = 0;
    std::string text;
    {
        CapturedStdout out;  // the checks come after it, so that a failure is seen
        auto log = Logger::NewLogger("dashboard");
        std::vector<void (*)()> scheduled;
        std::thread t([&] {
            platform::GatherStdoutRecordsOnThisThread([&](void (*flush)()) { scheduled.push_back(flush); });
            log->Info("one");
            log->Info("two");
            before_flush = out.Lines();
            scheduled_first = scheduled.size();
            scheduled.at(0)();
            after_flush = out.Lines();
            // About 70 KiB of records without a flush: written once past the limit.
            const std::string big(1000, 'x');
            for (int i = 0; i < 70; ++i) log->Info("big", {{"pad", big}});
            after_big = out.Lines();
            log->Info("last");  // left for the thread's end
        });
        t.join();
        total = out.Lines();
        text = out.Text();
    }
    EXPECT_EQ(scheduled_first, 1u);
    EXPECT_EQ(before_flush, 0u);
    EXPECT_EQ(after_flush, 2u);
    EXPECT_GT(after_big, 2u + 50u);
    EXPECT_LT(after_big, 2u + 70u);
    EXPECT_EQ(total, 73u);
    EXPECT_LT(text.find(R"("msg":"one")"), text.find(R"("msg":"two")"));
    EXPECT_GT(text.rfind(R"("msg":"last")"), text.rfind(R"("msg":"big")"));
}
