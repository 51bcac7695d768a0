#pragma once
// A cap on the distinct values of one label. Values chosen by clients (paths, client networks)
// would otherwise create children of a metric family without limit: memory, exposition lines and
// stored rows per flush. Values are admitted as they come until the limit is reached; after
// that only the admitted ones keep their own value, and callers count the rest under one
// overflow value of their choosing. Whether a value is admitted never changes once answered.
#include <cstddef>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brivel::observability {

class LabelLimit {
public:
    explicit LabelLimit(std::size_t limit) : limit_(limit) {}

    // True when value has its own label value: admitted earlier, or admitted now because fewer
    // than `limit` values were.
    bool Admit(std::string_view value);

    std::size_t Admitted() const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    const std::size_t limit_;
    mutable std::shared_mutex mu_;
    std::unordered_set<std::string, Hash, std::equal_to<>> admitted_;
};

}  // namespace brivel::observability
