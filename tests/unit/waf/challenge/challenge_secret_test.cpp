#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/text.h"
#include "waf/challenge/challenge.h"

namespace brivel::waf {
namespace {

namespace fs = std::filesystem;

class ChallengeSecret : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "brivel-challenge-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir_, ec);
    }

    static void Write(const fs::path& p, std::string_view content) {
        std::ofstream(p, std::ios::binary) << content;
    }
    static std::string Read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static unsigned Mode(const fs::path& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    fs::path dir_;
};

TEST_F(ChallengeSecret, FileOfThirtyOneBytesIsReplaced) {
    const fs::path file = dir_ / "challenge.secret";
    std::string shortSecret(31, 'a');
    Write(file, shortSecret + '\n');
    const std::string secret = loadOrCreateChallengeSecret("", file.string());
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_NE(secret.substr(0, 31), shortSecret);
    EXPECT_EQ(Read(file), secret);
    EXPECT_EQ(Mode(file), 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "challenge.secret.tmp"));
    // The next start reads the same secret back.
    EXPECT_EQ(loadOrCreateChallengeSecret(" \t", " " + file.string() + " "), secret);
}

TEST_F(ChallengeSecret, StoredSecretIsReadTrimmed) {
    const fs::path file = dir_ / "challenge.secret";
    const std::string stored(40, 'z');
    Write(file, "\n  " + stored + " \r\n");
    EXPECT_EQ(loadOrCreateChallengeSecret("", file.string()), stored);
}

TEST_F(ChallengeSecret, EnvironmentSecretLeavesTheFileAlone) {
    const fs::path file = dir_ / "challenge.secret";
    EXPECT_EQ(loadOrCreateChallengeSecret("  short  ", file.string()), "short");
    EXPECT_FALSE(fs::exists(file));

    // Read, this short file would be replaced.
    Write(file, "tiny");
    EXPECT_EQ(loadOrCreateChallengeSecret("from-env", file.string()), "from-env");
    EXPECT_EQ(Read(file), "tiny");
}

TEST_F(ChallengeSecret, MissingDirectoriesAreCreatedPrivate) {
    const fs::path file = dir_ / "a" / "b" / "challenge.secret";
    const mode_t old = ::umask(0);
    const std::string secret = loadOrCreateChallengeSecret("", file.string());
    ::umask(old);
    EXPECT_EQ(Read(file), secret);
    EXPECT_EQ(Mode(dir_ / "a"), 0700u);
    EXPECT_EQ(Mode(dir_ / "a" / "b"), 0700u);
    EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(ChallengeSecret, LeftoverTemporaryFileDoesNotWidenTheMode) {
    const fs::path file = dir_ / "challenge.secret";
    Write(dir_ / "challenge.secret.tmp", "old");
    ::chmod((dir_ / "challenge.secret.tmp").c_str(), 0644);
    ASSERT_TRUE(writeChallengeSecretFile(file.string(), std::string(32, 'q')).has_value());
    EXPECT_EQ(Read(file), std::string(32, 'q'));
    EXPECT_EQ(Mode(file), 0600u);
}

TEST_F(ChallengeSecret, WriteFailuresNameTheirStep) {
    Write(dir_ / "plain", "x");
    auto notDir = writeChallengeSecretFile((dir_ / "plain" / "sub" / "s").string(), "k");
    ASSERT_FALSE(notDir.has_value());
    EXPECT_EQ(notDir.error().message(), "mkdir secret dir: mkdir " + (dir_ / "plain").string() + ": not a directory");
    ASSERT_NE(notDir.error().cause(), nullptr);

    fs::create_directory(dir_ / "target");  // the rename cannot replace a directory
    auto onDir = writeChallengeSecretFile((dir_ / "target").string(), "k");
    ASSERT_FALSE(onDir.has_value());
    EXPECT_TRUE(onDir.error().message().starts_with("rename secret: rename " + (dir_ / "target.tmp").string() + " " +
                                                    (dir_ / "target").string() + ": "))
        << onDir.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "target.tmp"));

    if (::geteuid() != 0) {  // permission bits do not hold root back
        fs::create_directory(dir_ / "ro");
        ::chmod((dir_ / "ro").c_str(), 0500);
        auto denied = writeChallengeSecretFile((dir_ / "ro" / "s").string(), "k");
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().message(),
                  "write tmp secret: open " + (dir_ / "ro" / "s.tmp").string() + ": permission denied");
    }
}

TEST_F(ChallengeSecret, SecretThatCannotBeStoredStillServes) {
    Write(dir_ / "plain", "x");
    const std::string secret = loadOrCreateChallengeSecret("", (dir_ / "plain" / "s").string());
    EXPECT_EQ(secret.size(), 32u);
}

TEST_F(ChallengeSecret, GeneratedSecretsSurviveTrimming) {
    // One draw in about twenty would begin or end with a white-space byte; none may.
    for (int i = 0; i < 2000; ++i) {
        const std::string s = newChallengeSecret();
        ASSERT_EQ(s.size(), 32u);
        ASSERT_EQ(platform::text::TrimSpace(s).size(), 32u) << i;
    }
}

TEST(ChallengeSecretPath, DefaultsToTheServiceStateDirectory) {
    EXPECT_EQ(challengeSecretFilePath(""), "/var/lib/brivel/ingress/challenge.secret");
    EXPECT_EQ(challengeSecretFilePath("  "), "/var/lib/brivel/ingress/challenge.secret");
    EXPECT_EQ(challengeSecretFilePath(" /tmp/x "), "/tmp/x");
}

}  // namespace
}  // namespace brivel::waf
