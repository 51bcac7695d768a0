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
        {"postgres://u:pw@db:5432/m", "postgres://u:***@db:5432/m"},
        {"postgresql://u@db/m?sslmode=require", "postgresql://u@db/m?sslmode=require"},
        {"postgres://db/m?password=pw&user=u", "postgres://db/m?password=***&user=u"},
        {"postgres://db/m?pass%77ord=pw", "postgres://db/m?pass%77ord=***"},
        {"postgres://db/m?sslpassword=pw&x=%zz=1", "postgres://db/m?sslpassword=***&x=%zz=1"},
        {"postgres://db/m?%zz=pw", "postgres://db/m?%zz=***"},  // an unreadable key is masked too
        {"postgres://u:p%40ss@h1:5432,h2:5433/m", "postgres://u:***@h1:5432,h2:5433/m"},
        {"host=db user=u password=pw dbname=m", "host=db user=u password=*** dbname=m"},
        {"host=db password = 'p w\\' d' sslmode=disable", "host=db password = *** sslmode=disable"},
        {"password=pw", "password=***"},
        {"host=db password='unterminated", kSecretMask},
        {"postgres://u:pw@db:x/m", kSecretMask},  // does not parse: nothing can be shown safely
        {"just-some-text", kSecretMask},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(RedactDSN(in), want) << in;
}

TEST(RedactURLCredentials, WorksOnUnparseableText) {
    EXPECT_EQ(RedactURLCredentials("https://op:s3cret@coord:x/p"), "https://op:***@coord:x/p");
    EXPECT_EQ(RedactURLCredentials("https://op@coord/p"), "https://op@coord/p");
    EXPECT_EQ(RedactURLCredentials("https://coord/p@x:y"), "https://coord/p@x:y");
    EXPECT_EQ(RedactURLCredentials("no url"), "no url");
}

}  // namespace
}  // namespace brivel::config
