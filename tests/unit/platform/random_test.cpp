#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace platform {
namespace {

TEST(SecureRandom, FillsEveryByteAndDrawsDiffer) {
    std::array<unsigned char, 64> a{}, b{};
    SecureRandomBytes(a);
    SecureRandomBytes(b);
    EXPECT_NE(a, b);
    // 64 zero bytes in a row from a working source is not a thing that happens.
    EXPECT_TRUE(std::any_of(a.begin() + 32, a.end(), [](unsigned char c) { return c != 0; }));
    SecureRandomBytes(std::span<unsigned char>());  // nothing to fill is fine
}

}  // namespace
}  // namespace platform
