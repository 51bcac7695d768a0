// Where the challenge manager's settings come from: the signing secret (environment, secret
// file, or freshly generated and persisted) and the base difficulty.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/random.h"
#include "platform/strconv.h"
#include "platform/text.h"
#include "waf/challenge/challenge.h"

namespace brivel::waf {
namespace {

using platform::text::TrimSpace;

constexpr size_t kSecretBytes = 32;

// An errno text the way error messages write it here: "permission denied".
std::string ErrnoText(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

platform::Error PathError(std::string_view op, std::string_view path, int err) {
    return platform::Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(err));
}

std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(content).str();
}

// The directory part of path, as a path library names it: "." for a bare name, "/" at the root.
std::string ParentDir(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    std::string dir = path.substr(0, slash);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir.empty() ? "/" : dir;
}

// mkdir -p: each missing directory is made with mode 0700; existing ones are left alone.
platform::Status MakeDirs(const std::string& dir) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return platform::Fail(PathError("mkdir", dir, ENOTDIR));
    }
    if (const std::string parent = ParentDir(dir); parent != dir) {
        if (auto made = MakeDirs(parent); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        // Someone else may have made it in between.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return platform::Fail(PathError("mkdir", dir, err));
    }
    return {};
}

platform::Status WriteSecretFile(const std::string& path, std::string_view secret) {
    // No symlink is followed, and a file left behind by an earlier attempt is narrowed to 0600
    // before the secret goes in: creation alone would keep the mode of an existing file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return platform::Fail(PathError("open", path, errno));
    int err = 0;
    if (::fchmod(fd, 0600) != 0) err = errno;
    for (size_t done = 0; err == 0 && done < secret.size();) {
        const ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else done += static_cast<size_t>(n);
    }
    // On disk before the rename makes it the secret, so a crash cannot leave an empty file.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return platform::Fail(PathError("write", path, err));
    return {};
}

}  // namespace

ChallengeSettings ChallengeSettings::From(const Variables& variables) {
    const auto text = [&](std::string_view name) { return variables(name).value_or(""); };
    return {text("BRIVEL_WAF_CHALLENGE_SECRET"), text("BRIVEL_WAF_CHALLENGE_SECRET_FILE"),
            text("BRIVEL_WAF_CHALLENGE_DIFFICULTY")};
}

int challengeDifficultyFrom(std::string_view setting) {
    setting = TrimSpace(setting);
    if (setting.empty()) return 4;
    const auto value = platform::strconv::Atoi(setting);
    if (!value) return 4;
    return clampChallengeDifficulty(*value);
}

std::string challengeSecretFilePath(std::string_view envSecretFile) {
    const std::string_view path = TrimSpace(envSecretFile);
    return std::string(path.empty() ? kDefaultChallengeSecretFile : path);
}

std::string newChallengeSecret() {
    // The file is read back trimmed: a secret that began or ended with a white-space character
    // would come back shorter than 32 bytes and be replaced at the next start, logging every
    // operator out and voiding outstanding challenges. Such draws are thrown away.
    std::string secret(kSecretBytes, '\0');
    do {
        platform::SecureRandomBytes(std::span(reinterpret_cast<unsigned char*>(secret.data()), secret.size()));
    } while (TrimSpace(secret).size() != secret.size());
    return secret;
}

platform::Status writeChallengeSecretFile(const std::string& path, std::string_view secret) {
    if (auto made = MakeDirs(ParentDir(path)); !made) {
        return platform::Fail(platform::Error::Wrap("mkdir secret dir", made.error()));
    }
    const std::string tmp = path + ".tmp";
    if (auto written = WriteSecretFile(tmp, secret); !written) {
        return platform::Fail(platform::Error::Wrap("write tmp secret", written.error()));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return platform::Fail(platform::Error::Wrap(
            "rename secret", platform::Error("rename " + tmp + " " + path + ": " + ErrnoText(err))));
    }
    return {};
}

std::string loadOrCreateChallengeSecret(std::string_view envSecret, std::string_view envSecretFile) {
    if (const std::string_view fromEnv = TrimSpace(envSecret); !fromEnv.empty()) return std::string(fromEnv);
    const std::string path = challengeSecretFilePath(envSecretFile);
    if (const auto content = ReadFile(path)) {
        if (const std::string_view stored = TrimSpace(*content); stored.size() >= kSecretBytes) {
            return std::string(stored);
        }
    }
    std::string secret = newChallengeSecret();
    // A secret that cannot be kept still serves this process; the next start makes another.
    (void)writeChallengeSecretFile(path, secret);
    return secret;
}

}  // namespace brivel::waf
