#pragma once
// Label values of the two HTTP request families. The method and path of a request come from the
// client, so taking them unchanged would let anyone create children (memory, exposition lines
// and stored rows per flush) without limit. Known routes and standard methods keep their own
// values; other paths are admitted as they are until a fixed number of distinct paths has been
// seen, after which new ones share one overflow value; so do paths too long to be a route
// anyone charts (they would make every exposition and stored row as long); non-standard
// methods share one value.
#include <cstddef>
#include <string_view>

#include "observability/label_limit.h"

namespace brivel::metrics {

class RequestLabels {
public:
    // Distinct paths admitted besides the service's fixed routes.
    static constexpr std::size_t kDefaultPathLimit = 1000;
    // Longer paths are counted under kOverflowPath.
    static constexpr std::size_t kMaxPathBytes = 256;
    // Shared by every path first seen after the limit; no request path has this form
    // (request paths begin with "/").
    static constexpr std::string_view kOverflowPath = "other";
    // Shared by every method outside the standard set.
    static constexpr std::string_view kOtherMethod = "OTHER";

    explicit RequestLabels(std::size_t pathLimit = kDefaultPathLimit) : paths_(pathLimit) {}

    // The path itself or kOverflowPath (past the distinct-path limit, or longer than
    // kMaxPathBytes); the value chosen for a path never changes.
    std::string_view Path(std::string_view path);
    // The method itself when it is a standard method, else kOtherMethod.
    static std::string_view Method(std::string_view method);

private:
    observability::LabelLimit paths_;
};

}  // namespace brivel::metrics
