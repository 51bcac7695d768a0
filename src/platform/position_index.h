#pragma once
// An index over the positions of a sequence its owner keeps (header fields, the texts of a
// request), for sequences that usually stay short enough to scan and only sometimes grow to
// thousands of entries: past a threshold the owner indexes them, so adding stays linear in their
// number. Open addressing with linear probing, at most half full; the owner supplies each
// position's hash and says which position matches a key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

class PositionIndex {
public:
    // Whether positions are indexed (otherwise the owner scans).
    bool active() const { return !slots_.empty(); }

    // Indexes positions [0, count) afresh, with room for twice as many again.
    template <class HashAt>
    void Build(size_t count, HashAt hashAt) {
        size_t size = kMinSlots;
        while (size < count * 4) size *= 2;
        slots_.assign(size, 0);
        for (size_t i = 0; i < count; ++i) Place(static_cast<uint32_t>(i), hashAt(i));
    }

    // Adds the newest position (count - 1 of an active index), rebuilding once half the slots
    // would be used.
    template <class HashAt>
    void Add(size_t count, HashAt hashAt) {
        if (count * 2 > slots_.size()) {
            Build(count, hashAt);
        } else {
            Place(static_cast<uint32_t>(count - 1), hashAt(count - 1));
        }
    }

    // The first position whose entry matches, among those with this hash.
    template <class Matches>
    std::optional<uint32_t> Find(size_t hash, Matches matches) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
            if (matches(slots_[i] - 1)) return slots_[i] - 1;
        }
        return std::nullopt;
    }

    // Stops indexing, keeping the room for the next Build.
    void Clear() { slots_.clear(); }
    // Stops indexing and gives the room back.
    void Release() { slots_ = {}; }
    // The slots the kept room holds.
    size_t room() const { return slots_.capacity(); }

private:
    static constexpr size_t kMinSlots = 64;

    void Place(uint32_t position, size_t hash) {
        const size_t mask = slots_.size() - 1;
        size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = position + 1;
    }

    std::vector<uint32_t> slots_;  // position + 1 per used slot, 0 for a free one
};

}  // namespace platform
