/*
 * Admits values under a shared lock when already known, and takes the exclusive lock only to
 * insert.
 */
#include "observability/label_limit.h"

#include <mutex>

namespace brivel::observability {

bool LabelLimit::Admit(std::string_view value) {
    {
        std::shared_lock lock(mu_);
        if (admitted_.contains(value)) return true;
        if (admitted_.size() >= limit_) return false;
    }
    // Checked again because another thread may have inserted between the two locks.
    std::unique_lock lock(mu_);
    if (admitted_.contains(value)) return true;
    if (admitted_.size() >= limit_) return false;
    admitted_.emplace(value);
    return true;
}

std::size_t LabelLimit::Admitted() const {
    std::shared_lock lock(mu_);
    return admitted_.size();
}

}  // namespace brivel::observability
