/*
 * Checks a flag set that follows the syntax, messages and usage layout of Go's flag package.
 * Defining a flag stores its default in the bound variable at once, and Parse later overwrites
 * that variable, so the tests read results from plain fields. Parse returns a status and writes
 * any error text and usage to an optional stream. Flags with a redaction callback must keep their
 * values out of both.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::flags {
namespace {

using namespace std::chrono_literals;

// A flag set with one flag of every type, bound to public fields.
struct Fixture {
    std::string s;
    // The starting values here differ from the defaults set below, so reading true, 7 or 90s
    // proves that definition stored them.
    bool b = false;
    bool v = false;
    int64_t n = 0;
    std::chrono::nanoseconds d{0};
    std::string secret;
    // Holds the addresses of the fields above, so a Fixture has to stay where it was built; a
    // copy's flags would still write to the original.
    FlagSet flags{"svc"};

    Fixture() {
        flags.StringVar(&s, "s", "abc", "a string");
        flags.BoolVar(&b, "b", true, "a bool");
        flags.BoolVar(&v, "verbose", false, "talk more");
        flags.IntVar(&n, "n", 7, "");
        flags.DurationVar(&d, "d", 90s, "wait\nlonger");
        // The callback turns a value into the text that may be shown. An empty value stays empty,
        // and anything else becomes the same eight stars, which hides its length too.
        flags.StringVar(&secret, "secret", "hunter2", "a secret", [](std::string_view value) {
            return value.empty() ? std::string() : std::string("********");
        });
    }
};

TEST(FlagSet, DefaultsAreStoredWhenDefined) {
    Fixture f;
    EXPECT_EQ(f.s, "abc");
    EXPECT_TRUE(f.b);
    EXPECT_EQ(f.n, 7);
    EXPECT_EQ(f.d, 90s);
}

TEST(FlagSet, ParsesGoSyntax) {
    struct Case {
        std::vector<std::string> args;
        std::string s;
        bool b;
        int64_t n;
        std::chrono::nanoseconds d;
        std::vector<std::string> rest;
    };
    // Integers follow Go's prefixes: 0x10 is 16, 010 is octal 8, -0b11 is -3, and underscores may
    // separate digits. Parsing stops at the first argument that is not a flag. "--" also stops it
    // and is dropped, while a lone "-" counts as an ordinary argument and is kept in the rest.
    const Case cases[] = {
        {{}, "abc", true, 7, 90s, {}},
        {{"-s", "x"}, "x", true, 7, 90s, {}},
        {{"--s=x=y"}, "x=y", true, 7, 90s, {}},
        {{"-s="}, "", true, 7, 90s, {}},
        {{"-s", "-n"}, "-n", true, 7, 90s, {}},  // a value may look like a flag
        {{"-b=false"}, "abc", false, 7, 90s, {}},
        {{"-b=0", "-b"}, "abc", true, 7, 90s, {}},  // bare means true; the last one wins
        {{"-b", "false"}, "abc", true, 7, 90s, {"false"}},  // a boolean takes no separate value
        {{"-n", "0x10"}, "abc", true, 16, 90s, {}},
        {{"-n=010"}, "abc", true, 8, 90s, {}},
        {{"-n", "-0b11"}, "abc", true, -3, 90s, {}},
        {{"-n", "1_000"}, "abc", true, 1000, 90s, {}},
        {{"-d", "1h30m"}, "abc", true, 7, 90min, {}},
        {{"-d=0"}, "abc", true, 7, 0s, {}},
        {{"--", "-s", "x"}, "abc", true, 7, 90s, {"-s", "x"}},
        {{"pos", "-s", "x"}, "abc", true, 7, 90s, {"pos", "-s", "x"}},
        {{"-"}, "abc", true, 7, 90s, {"-"}},
        {{"-s", "a", "-s", "b", "rest"}, "b", true, 7, 90s, {"rest"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        std::ostringstream out;
        auto st = f.flags.Parse(c.args, &out);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(f.s, c.s);
        EXPECT_EQ(f.b, c.b);
        EXPECT_EQ(f.n, c.n);
        EXPECT_EQ(f.d, c.d);
        EXPECT_EQ(f.flags.Args(), c.rest);
        // Success must write nothing to the stream.
        EXPECT_EQ(out.str(), "");
    }
}

TEST(FlagSet, ErrorsPrintMessageAndUsage) {
    // A flag is named with one dash in messages, however many were typed. A number that is well
    // formed but too large is told apart from one that cannot be parsed, and in the last row a
    // valid flag before the bad one does not hide the error.
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
        {{"-n", "99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -n: value out of range)"},
        {{"-n", "1.5"}, R"(invalid value "1.5" for flag -n: parse error)"},
        {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
        {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
        {{"-b="}, R"(invalid boolean value "" for -b: parse error)"},
        {{"-s"}, "flag needs an argument: -s"},
        {{"---s"}, "bad flag syntax: ---s"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"-s", "ok", "-x"}, "flag provided but not defined: -x"},
    };
    for (const auto& [args, want] : cases) {
        Fixture f;
        std::ostringstream out;
        auto st = f.flags.Parse(args, &out);
        ASSERT_FALSE(st) << want;
        EXPECT_EQ(st.error().message(), want);
        EXPECT_EQ(out.str(), std::string(want) + "\n" + f.flags.Usage());
    }
}

TEST(FlagSet, HelpPrintsOnlyUsage) {
    for (std::string_view help : {"-h", "--help", "-help"}) {
        Fixture f;
        std::ostringstream out;
        auto st = f.flags.Parse({std::string(help)}, &out);
        ASSERT_FALSE(st);
        // Asking for help comes back as a failure with its own message, so a caller must compare
        // the text to tell it from a real mistake.
        EXPECT_EQ(st.error().message(), kHelpRequested);
        EXPECT_EQ(out.str(), f.flags.Usage());
    }
    // A set that defines -h itself gets it as an ordinary flag.
    bool h = false;
    FlagSet own("own");
    own.BoolVar(&h, "h", false, "");
    // A null stream is accepted and means no output.
    EXPECT_TRUE(own.Parse({"-h"}, nullptr));
    EXPECT_TRUE(h);
}

TEST(FlagSet, UsageMatchesGoLayout) {
    std::string s, e, q;
    bool b = true, v = false, yes = true;
    int64_t n = 0, z = 0;
    std::chrono::nanoseconds d{}, zd{};
    FlagSet flags("svc");
    flags.StringVar(&s, "s", "a\"b", "a string");
    flags.BoolVar(&b, "b", true, "a bool");
    flags.BoolVar(&v, "v", false, "verbose");
    flags.BoolVar(&yes, "yes-please", true, "");
    flags.IntVar(&n, "n", 7, "");
    flags.DurationVar(&d, "d", 90s, "wait\nlonger");
    flags.StringVar(&e, "e", "", "empty");
    flags.IntVar(&z, "z", 0, "zero");
    flags.DurationVar(&zd, "zd", 0s, "");
    flags.StringVar(&q, "q", "/tmp/x", "path to `file` to read");
    // Flags are listed by name, not in the order defined. Defaults of false, 0, 0s and the empty
    // string are left out. The word in backquotes replaces the type name, so q shows "file" and
    // not "string". A one-letter boolean has its help on the same line, and further help lines are
    // indented to match the first.
    EXPECT_EQ(flags.Usage(),
              "Usage of svc:\n"
              "  -b\ta bool (default true)\n"
              "  -d duration\n    \twait\n    \tlonger (default 1m30s)\n"
              "  -e string\n    \tempty\n"
              "  -n int\n    \t (default 7)\n"
              "  -q file\n    \tpath to file to read (default \"/tmp/x\")\n"
              "  -s string\n    \ta string (default \"a\\\"b\")\n"
              "  -v\tverbose\n"
              "  -yes-please\n    \t (default true)\n"
              "  -z int\n    \tzero\n"
              "  -zd duration\n    \t\n");
}

TEST(FlagSet, SecretsAreNeverShown) {
    Fixture f;
    EXPECT_NE(f.flags.Usage().find("  -secret string\n    \ta secret (default \"********\")\n"), std::string::npos);
    EXPECT_EQ(f.flags.Usage().find("hunter2"), std::string::npos);

    std::ostringstream out;
    // Three dashes make this a syntax error, so it is not accepted as the secret flag. The message
    // repeats the argument, and the value must still be masked in it.
    auto st = f.flags.Parse({"---secret=hunter3"}, &out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "bad flag syntax: ---secret=********");
    EXPECT_EQ(out.str().find("hunter"), std::string::npos);
    // The rejected argument left the stored default untouched.
    EXPECT_EQ(f.secret, "hunter2");

    Fixture g;
    EXPECT_TRUE(g.flags.Parse({"-secret", "hunter3"}, nullptr));
    EXPECT_EQ(g.secret, "hunter3");
    EXPECT_TRUE(g.flags.IsSet("secret"));
    // "s" holds its default "abc", yet it was not given on the command line, and that is what
    // IsSet reports.
    EXPECT_FALSE(g.flags.IsSet("s"));
}

TEST(FlagSetDeathTest, RedefinitionAborts) {
    std::string a;
    FlagSet flags("svc");
    flags.StringVar(&a, "a", "", "");
    // The statement runs in a child process, so the abort ends that process and not the test
    // program. The first definition stays outside, so that just the second one can be what aborts.
    EXPECT_DEATH(flags.StringVar(&a, "a", "", ""), "flag redefined: a");
}

}  // namespace
}  // namespace platform::flags
