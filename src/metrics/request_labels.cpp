/*
 * Maps client-supplied methods and paths to a bounded set of label values. Returned views point
 * either at the argument or at a constant, so the argument must outlive the label.
 */
#include "metrics/request_labels.h"

#include <array>

#include "platform/text.h"

namespace brivel::metrics {
namespace {

// The fixed routes of the service's route table: always labelled as themselves.
constexpr std::array<std::string_view, 12> kRoutes = {
    "/",        "/v1/",     "/v1",        "/metrics",          "/healthz",        "/readyz",
    "/info",    "/install.sh", "/agent.sh", "/install/agent.sh", "/relay-setup.sh", "/install/relay-setup.sh",
};

constexpr std::array<std::string_view, 9> kMethods = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                       "DELETE", "CONNECT", "OPTIONS", "TRACE"};

}  // namespace

std::string_view RequestLabels::Method(std::string_view method) {
    return platform::text::IsOneOf(method, kMethods) ? method : kOtherMethod;
}

std::string_view RequestLabels::Path(std::string_view path) {
    // Checked first so that fixed routes never use up a slot in paths_.
    if (platform::text::IsOneOf(path, kRoutes)) return path;
    // Rejected before Admit, which would store it: 256 bytes may still be admitted, 257 may not.
    if (path.size() > kMaxPathBytes) return kOverflowPath;
    return paths_.Admit(path) ? path : kOverflowPath;
}

}  // namespace brivel::metrics
