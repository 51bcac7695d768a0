#include "config/redact.h"

#include <gtest/gtest.h>

namespace brivel::config {
namespace {

TEST(RedactSecret, MasksAnySetValue) {
    EXPECT_EQ(RedactSecret(""), "");
    EXPECT_EQ(RedactSecret("x"), kSecretMask);
    EXPECT_EQ(RedactSecret("a very long token value"), kSecretMask);
}

TEST(RedactDSN, HidesPasswordsInEveryForm) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"postgres://u:pw@db:5432/m", "postgres://u:xxxxx@db:5432/m"},
        {"postgresql://u@db/m?sslmode=require", "postgresql://u@db/m?sslmode=require"},
        {"postgres://db/m?password=pw&user=u", "postgres://db/m?password=xxxxx&user=u"},
        {"postgres://db/m?pass%77ord=pw", "postgres://db/m?pass%77ord=xxxxx"},
        {"postgres://db/m?sslpassword=pw&x=%zz=1", "postgres://db/m?sslpassword=xxxxx&x=%zz=1"},
        {"postgres://db/m?%zz=pw", "postgres://db/m?%zz=xxxxx"},  // an unreadable key is masked too
        {"postgres://u:p%40ss@h1:5432,h2:5433/m", "postgres://u:xxxxx@h1:5432,h2:5433/m"},
        {"host=db user=u password=pw dbname=m", "host=db user=u password=xxxxx dbname=m"},
        {"host=db password = 'p w\\' d' sslmode=disable", "host=db password = xxxxx sslmode=disable"},
        {"password=pw", "password=xxxxx"},
        {"host=db password='unterminated", kSecretMask},
        {"postgres://u:pw@db:x/m", kSecretMask},  // does not parse: nothing can be shown safely
        {"just-some-text", kSecretMask},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(RedactDSN(in), want) << in;
}

TEST(RedactURLCredentials, WorksOnUnparseableText) {
    EXPECT_EQ(RedactURLCredentials("https://op:s3cret@coord:x/p"), "https://op:xxxxx@coord:x/p");
    EXPECT_EQ(RedactURLCredentials("https://op@coord/p"), "https://op@coord/p");
    EXPECT_EQ(RedactURLCredentials("https://coord/p@x:y"), "https://coord/p@x:y");
    EXPECT_EQ(RedactURLCredentials("no url"), "no url");
}

}  // namespace
}  // namespace brivel::config
