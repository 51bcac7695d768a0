#include "platform/http/reverse_proxy.h"

#include <gtest/gtest.h>

namespace {

using platform::http::Headers;

std::vector<std::string> Names(const Headers& h) {
    std::vector<std::string> out;
    for (const auto& f : h.fields()) out.push_back(f.name);
    return out;
}

// The fixed hop-by-hop names go whatever their case, and so does every name the Connection
// field lists, however its items are spaced, repeated or left empty; the other fields keep
// their order and all their values.
TEST(RemoveHopByHopHeaders, DropsFixedAndListedNamesInAnyCase) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::vector<std::string> kept;
    };
    const Case cases[] = {
        {{{"KEEP-ALIVE", "timeout=5"}, {"x-a", "1"}, {"tE", "trailers"}, {"proxy-connection", "x"},
          {"Proxy-Authorization", "Basic x"}, {"PROXY-AUTHENTICATE", "Basic"}, {"trailer", "X"},
          {"transfer-encoding", "chunked"}, {"upgrade", "h2c"}, {"X-B", "2"}},
         {"X-A", "X-B"}},
        {{{"Connection", " x-one ,, X-TWO\t,"}, {"x-one", "1"}, {"X-Two", "2"}, {"X-Three", "3"}}, {"X-Three"}},
        {{{"connection", "x-one"}, {"X-Keep", "a"}, {"Connection", "x-two"}, {"x-two", "2"}, {"X-One", "1"}},
         {"X-Keep"}},
        {{{"Connection", ","}, {"Connection", ""}, {"X-A", "1"}}, {"X-A"}},
        // More names than are kept in place: the set takes over and still folds case.
        {{{"Connection", "a1, A2, a3, a4, a5, a6, a7, a8, A9, a10"}, {"A1", "x"}, {"a9", "x"}, {"A10", "x"},
          {"A11", "kept"}, {"Keep-Alive", "x"}},
         {"A11"}},
    };
    for (const auto& c : cases) {
        Headers h;
        for (const auto& [name, value] : c.fields) h.Add(name, value);
        h.Add("X-Repeated", "first");
        h.Add("x-repeated", "second");
        platform::http::RemoveHopByHopHeaders(h);
        std::vector<std::string> want = c.kept;
        want.push_back("X-Repeated");
        EXPECT_EQ(Names(h), want) << c.fields.front().first;
        EXPECT_EQ(*h.Values("X-Repeated"), (platform::http::FieldValues{"first", "second"}));
    }
}

// A message with tens of thousands of names, all of them listed in Connection, loses them all
// in one pass (the index and the listed-name set keep the work linear).
TEST(RemoveHopByHopHeaders, ManyListedNames) {
    Headers h;
    std::string listed;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "x-n" + std::to_string(i);
        if (i % 2 == 0) listed += (listed.empty() ? "" : ", ") + name;
        h.Add(name, "v");
    }
    h.Add("Connection", listed);
    platform::http::RemoveHopByHopHeaders(h);
    EXPECT_EQ(h.size(), 10000u);
    EXPECT_FALSE(h.Has("X-N0"));
    EXPECT_TRUE(h.Has("X-N1"));
    EXPECT_TRUE(h.Has("x-n19999"));
    EXPECT_FALSE(h.Has("x-n19998"));
}

}  // namespace
