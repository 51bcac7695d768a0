#include "waf/engine/rule_index.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <bit>
#include <deque>
#include <string>
#include <unordered_map>

#include "platform/position_index.h"
#include "waf/engine/decode.h"
#include "waf/engine/rule_conditions.h"
#include "waf/engine/rule_match.h"
#include "waf/engine/text.h"

namespace brivel::waf {
namespace {

// The parts of a request a pattern can be matched in. Header texts differ by rule family, so
// each header list is a slot of its own.
enum Slot : uint16_t {
    kPath = 1 << 0,
    kQuery = 1 << 1,
    kParams = 1 << 2,
    kBody = 1 << 3,
    kMethod = 1 << 4,
    kHeadersDefault = 1 << 5,
    kHeadersSmuggling = 1 << 6,
    kHeadersAuth = 1 << 7,
    kSSRF = 1 << 8,
};

constexpr HeaderGroup kHeaderGroups[] = {HeaderGroup::Default, HeaderGroup::Smuggling, HeaderGroup::Auth};

uint16_t HeaderSlot(HeaderGroup group) {
    switch (group) {
        case HeaderGroup::Smuggling: return kHeadersSmuggling;
        case HeaderGroup::Auth: return kHeadersAuth;
        case HeaderGroup::Default: break;
    }
    return kHeadersDefault;
}

// The slots whose texts a pattern rule is tried on.
uint16_t SlotsOf(const Rule& rule) {
    if (CategoryIs(rule.Category, "ssrf")) return kSSRF;
    const uint16_t headers = HeaderSlot(headerGroupFor(rule.Category));
    if (rule.Fields.empty()) return kPath | kQuery | kParams | headers | kBody;
    uint16_t slots = 0;
    for (const std::string& field : rule.Fields) {
        if (field == "url") slots |= kPath;
        else if (field == "body") slots |= kBody;
        else if (field == "query") slots |= kQuery | kParams;
        else if (field == "method") slots |= kMethod;
        else if (field == "headers") slots |= headers;
    }
    return slots;
}

// Whether a pattern means in a set what it means alone: compiled with the default options
// (the set is built with those).
bool SetCompatible(const re2::RE2& re) {
    const re2::RE2::Options& o = re.options();
    const re2::RE2::Options d;
    return o.encoding() == d.encoding() && o.posix_syntax() == d.posix_syntax() &&
           o.longest_match() == d.longest_match() && o.literal() == d.literal() && o.never_nl() == d.never_nl() &&
           o.dot_nl() == d.dot_nl() && o.case_sensitive() == d.case_sensitive();
}

// Texts up to this long are told apart by content (and their pattern answers remembered).
constexpr size_t kMaxKeyedTextBytes = 512;

size_t HashText(std::string_view raw) { return std::hash<std::string_view>{}(raw); }

// The distinct texts of one request, each with the slots it appeared in.
class TextTable {
public:
    struct Text {
        std::string_view raw;
        uint16_t slots;
        size_t hash;  // HashText(raw) for a text of up to kMaxKeyedTextBytes
    };

    // Forgets the texts (their views may point into a request that is gone), keeping the
    // storage for the next request; the copies and index room that one unusually large request
    // grew are given back.
    void Clear() {
        texts_.clear();
        if (index_.room() > kMaxKeptSlots) index_.Release();
        else index_.Clear();
        ownedUsed_ = 0;
        size_t kept = 0;
        for (const std::string& copy : owned_) kept += copy.capacity();
        if (kept > kMaxKeptCopyBytes) owned_.clear();
    }

    // raw must outlive the table's use for this request.
    void Add(std::string_view raw, uint16_t slot) { AddText(raw, slot, false); }

    // For texts that live only during a visitor call.
    void AddCopy(std::string_view raw, uint16_t slot) { AddText(raw, slot, true); }

    const std::vector<Text>& texts() const { return texts_; }

private:
    // Up to this many texts a scan of their hashes is cheaper than keeping the index (measured:
    // a browser's GET has about 25 texts, a console POST about 60); past it the index keeps
    // adding linear in their number, even for a query with thousands of parameters.
    static constexpr size_t kLinearTexts = 16;
    static constexpr size_t kMaxKeptCopyBytes = 256 * 1024;
    static constexpr size_t kMaxKeptSlots = 4096;

    void AddText(std::string_view raw, uint16_t slot, bool copy) {
        // A text is hashed once, here, and its hash serves the index and the set memo. A longer
        // text (a body) is not hashed at all: it is scanned even if it repeats, and takes a
        // spread placeholder so that it never crowds the index.
        const bool keyed = raw.size() <= kMaxKeyedTextBytes;
        const size_t hash = keyed ? HashText(raw) : (texts_.size() + 1) * 0x9E3779B97F4A7C15ull;
        if (keyed) {
            Text* found = nullptr;
            if (index_.active()) {
                const auto at = index_.Find(hash, [&](size_t i) {
                    return texts_[i].hash == hash && texts_[i].raw == raw;
                });
                if (at) found = &texts_[*at];
            } else {
                for (Text& text : texts_) {
                    if (text.hash == hash && text.raw == raw) {
                        found = &text;
                        break;
                    }
                }
            }
            if (found != nullptr) {
                found->slots |= slot;
                return;
            }
        }
        if (copy) {
            if (ownedUsed_ == owned_.size()) owned_.emplace_back();
            std::string& stored = owned_[ownedUsed_++];
            stored.assign(raw);
            raw = stored;
        }
        texts_.push_back({raw, slot, hash});
        if (texts_.size() > kLinearTexts) index_.Add(texts_.size(), [this](size_t i) { return texts_[i].hash; });
    }

    std::vector<Text> texts_;
    // texts_ by content, once there are more than kLinearTexts of them; its room is kept from
    // request to request.
    platform::PositionIndex index_;
    std::deque<std::string> owned_;  // stable addresses for the copies; reused request to request
    size_t ownedUsed_ = 0;
};

// Browsers send the same header values (user agent, accept lists, language, referrer) on
// request after request, so each event-loop thread remembers, per index, what the pattern sets
// answered for the texts it saw last: a repeated text is neither decoded nor scanned again.
// Answers are the sets' own, so verdicts are unchanged. Bounded: short texts only, and the
// memo starts over when full (a stream of distinct texts costs one lookup each, no more).
class SetMemo {
public:
    static constexpr size_t kMaxEntries = 2048;

    struct Entry {
        std::string decoded;
        uint32_t known = 0;  // sets whose answer is held
        std::vector<std::pair<int, std::vector<int>>> hits;  // set index -> its matching members

        const std::vector<int>* Answer(int set) const {
            if (!(known & (1u << set))) return nullptr;
            for (const auto& [which, members] : hits)
                if (which == set) return &members;
            static const std::vector<int> kNone;
            return &kNone;
        }
        void Remember(int set, const std::vector<int>& members) {
            known |= 1u << set;
            if (!members.empty()) hits.emplace_back(set, members);
        }
    };

    // The entry for `raw` (whose HashText is `hash`) under index `owner`, made (with its
    // decoding) when missing; null for a text too long to remember.
    static Entry* For(uint64_t owner, std::string_view raw, size_t hash) {
        if (raw.size() > kMaxKeyedTextBytes) return nullptr;
        thread_local SetMemo memo;
        if (memo.owner_ != owner || memo.entries_.size() >= kMaxEntries) {
            memo.entries_.clear();
            memo.owner_ = owner;
        }
        auto it = memo.entries_.find(Hashed{raw, hash});
        if (it != memo.entries_.end()) return &it->second;
        auto [made, inserted] = memo.entries_.try_emplace(std::string(raw));
        made->second.decoded = decodeForMatching(raw);
        return &made->second;
    }

private:
    // A text with its hash already worked out, for lookups.
    struct Hashed {
        std::string_view raw;
        size_t hash;
        friend bool operator==(const std::string& a, const Hashed& b) { return a == b.raw; }
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(const std::string& s) const { return HashText(s); }
        size_t operator()(const Hashed& h) const { return h.hash; }
    };
    uint64_t owner_ = 0;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

std::atomic<uint64_t> nextIndexID{1};

}  // namespace

struct RuleIndex::RuleInfo {
    enum class Kind { Never, Conditions, Indexed, Direct };
    Kind kind = Kind::Never;
    uint16_t slots = 0;
    int pattern = -1;  // set index, for Kind::Indexed
    bool isLog = false;
};

struct RuleIndex::Set {
    explicit Set(const re2::RE2::Options& options) : set(options, re2::RE2::UNANCHORED) {}
    re2::RE2::Set set;
};

struct RuleIndex::SlotSet {
    uint16_t slots = 0;         // the slot bits scanned with this set
    std::vector<int> members;   // set-local index -> pattern index
    std::unique_ptr<Set> set;
};

RuleIndex::RuleIndex(std::span<const Rule> rules, Options options)
    : id_(nextIndexID.fetch_add(1, std::memory_order_relaxed)), simulateSetFailure_(options.simulateSetFailure) {
    re2::RE2::Options setOptions;
    setOptions.set_log_errors(false);
    setOptions.set_max_mem(options.setMemory);
    // One set over every pattern vets them (a pattern it cannot hold is matched on its own).
    auto vetting = std::make_unique<Set>(setOptions);

    std::unordered_map<std::string, int> bySource;
    info_.resize(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        const Rule& rule = rules[i];
        RuleInfo& info = info_[i];
        info.isLog = normalizeRuntimeAction(rule.Action) == "log";
        if (hasConditions(rule)) {
            info.kind = RuleInfo::Kind::Conditions;
            continue;
        }
        if (!rule.Pattern) continue;
        info.slots = SlotsOf(rule);
        slotsInUse_ |= info.slots;
        info.kind = RuleInfo::Kind::Direct;
        if (!SetCompatible(*rule.Pattern)) continue;
        const std::string& source = rule.Pattern->pattern();
        if (auto it = bySource.find(source); it != bySource.end()) {
            info.kind = RuleInfo::Kind::Indexed;
            info.pattern = it->second;
            continue;
        }
        if (vetting->set.Add(source, nullptr) < 0) continue;
        info.kind = RuleInfo::Kind::Indexed;
        info.pattern = static_cast<int>(patterns_.size());
        bySource.emplace(source, info.pattern);
        patterns_.push_back(rule.Pattern);
    }
    // The slots each pattern applies to, over all the rules that use it.
    std::vector<uint16_t> patternMask(patterns_.size(), 0);
    for (const RuleInfo& info : info_) {
        if (info.kind == RuleInfo::Kind::Indexed) patternMask[info.pattern] |= info.slots;
    }
    // One set per distinct membership: a slot is scanned only for the patterns that apply to it.
    setOfSlot_.fill(-1);
    bool usable = !patterns_.empty() && vetting->set.Compile();
    for (int bit = 0; usable && bit < 16; ++bit) {
        const uint16_t slot = static_cast<uint16_t>(1u << bit);
        std::vector<int> members;
        for (size_t p = 0; p < patterns_.size(); ++p) {
            if (patternMask[p] & slot) members.push_back(static_cast<int>(p));
        }
        if (members.empty()) continue;
        auto same = std::find_if(slotSets_.begin(), slotSets_.end(), [&](const SlotSet& s) { return s.members == members; });
        if (same != slotSets_.end()) {
            same->slots |= slot;
            setOfSlot_[bit] = static_cast<int>(same - slotSets_.begin());
            continue;
        }
        SlotSet slotSet;
        slotSet.slots = slot;
        slotSet.members = std::move(members);
        slotSet.set = std::make_unique<Set>(setOptions);
        for (int p : slotSet.members) usable = usable && slotSet.set->set.Add(patterns_[p]->pattern(), nullptr) >= 0;
        usable = usable && slotSet.set->set.Compile();
        setOfSlot_[bit] = static_cast<int>(slotSets_.size());
        slotSets_.push_back(std::move(slotSet));
    }
    if (!usable) {
        // Without usable sets every pattern rule is matched on its own.
        slotSets_.clear();
        setOfSlot_.fill(-1);
        patterns_.clear();
        for (RuleInfo& info : info_)
            if (info.kind == RuleInfo::Kind::Indexed) info.kind = RuleInfo::Kind::Direct;
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        if (info_[i].kind == RuleInfo::Kind::Direct) hasDirectPatterns_ = true;
    }
}

RuleIndex::~RuleIndex() = default;

size_t RuleIndex::indexedPatternCount() const { return patterns_.size(); }

std::optional<size_t> RuleIndex::Evaluate(std::span<const Rule> rules, const requestContext& ctx,
                                          const QueryParams& params) const {
    // Evaluate runs to its end without suspending, so one table per thread serves every call.
    thread_local TextTable scratch;
    TextTable& table = scratch;
    table.Clear();
    if (slotsInUse_ & kPath) table.Add(ctx.Path, kPath);
    if ((slotsInUse_ & kQuery) && !ctx.Query.empty()) table.Add(ctx.Query, kQuery);
    if (slotsInUse_ & kParams) {
        for (const auto& [name, values] : params.map()) {
            table.Add(name, kParams);
            for (const std::string& value : values) table.Add(value, kParams);
        }
    }
    if ((slotsInUse_ & kBody) && !ctx.Body.empty()) table.Add(ctx.Body, kBody);
    if (slotsInUse_ & kMethod) table.Add(ctx.Method, kMethod);
    if (ctx.Headers != nullptr) {
        // One pass over the request's fields for all three header lists.
        unsigned groups = 0;
        for (HeaderGroup group : kHeaderGroups) {
            if (slotsInUse_ & HeaderSlot(group)) groups |= 1u << static_cast<unsigned>(group);
        }
        if (groups != 0) {
            visitHeaderTextsOfGroups(*ctx.Headers, groups, [&](std::string_view text, unsigned of) {
                uint16_t slots = 0;
                for (HeaderGroup group : kHeaderGroups) {
                    if (of & (1u << static_cast<unsigned>(group))) slots |= HeaderSlot(group);
                }
                table.AddCopy(text, slots);
            });
        }
    }
    if (slotsInUse_ & kSSRF) {
        visitSSRFVectors(ctx, params, [&](std::string_view text) {
            table.AddCopy(text, kSSRF);
            return false;
        });
    }

    // One decode and one scan per distinct text; patternSlots[p] collects the slots in which
    // pattern p matched.
    thread_local std::vector<uint16_t> patternSlotsScratch;
    thread_local std::vector<int> hitsScratch;
    std::vector<uint16_t>& patternSlots = patternSlotsScratch;
    std::vector<int>& hits = hitsScratch;
    patternSlots.assign(patterns_.size(), 0);
    std::vector<std::string> decoded;
    if (hasDirectPatterns_) decoded.reserve(table.texts().size());
    for (const TextTable::Text& text : table.texts()) {
        SetMemo::Entry* memo = simulateSetFailure_ ? nullptr : SetMemo::For(id_, text.raw, text.hash);
        std::string unmemoised;
        if (!memo) unmemoised = decodeForMatching(text.raw);
        const std::string& subject = memo ? memo->decoded : unmemoised;
        uint32_t scanned = 0;  // sets already run on this text
        // The text's slots one by one (most texts have one).
        for (unsigned rest = text.slots; rest != 0; rest &= rest - 1) {
            const int bit = std::countr_zero(rest);
            if (setOfSlot_[bit] < 0) continue;
            const int which = setOfSlot_[bit];
            if (scanned & (1u << which)) continue;
            scanned |= 1u << which;
            const SlotSet& slotSet = slotSets_[which];
            const uint16_t slots = text.slots & slotSet.slots;
            if (const std::vector<int>* known = memo ? memo->Answer(which) : nullptr) {
                for (int h : *known) patternSlots[slotSet.members[h]] |= slots;
                continue;
            }
            re2::RE2::Set::ErrorInfo error{};
            const bool matched = !simulateSetFailure_ && slotSet.set->set.Match(subject, &hits, &error);
            if (simulateSetFailure_) error.kind = re2::RE2::Set::kOutOfMemory;
            if (matched || error.kind == re2::RE2::Set::kNoError) {
                if (!matched) hits.clear();
                if (memo) memo->Remember(which, hits);
            }
            if (matched) {
                for (int h : hits) patternSlots[slotSet.members[h]] |= slots;
            } else if (error.kind != re2::RE2::Set::kNoError) {
                // The set could not answer (its automaton ran out of memory): ask each of its
                // patterns on its own, which is slower but gives the same answers.
                setFallbacks_.fetch_add(1, std::memory_order_relaxed);
                for (int p : slotSet.members) {
                    if (re2::RE2::PartialMatch(subject, *patterns_[p])) patternSlots[p] |= slots;
                }
            }
        }
        if (hasDirectPatterns_) decoded.push_back(subject);
    }

    const auto directMatch = [&](const Rule& rule, uint16_t slots) {
        for (size_t t = 0; t < decoded.size(); ++t) {
            if ((table.texts()[t].slots & slots) && re2::RE2::PartialMatch(decoded[t], *rule.Pattern)) return true;
        }
        return false;
    };

    WinningMatch winner;
    for (size_t i = 0; i < rules.size(); ++i) {
        const RuleInfo& info = info_[i];
        bool matched = false;
        switch (info.kind) {
            case RuleInfo::Kind::Never: break;
            case RuleInfo::Kind::Conditions: matched = rules[i].Definition->Matches(ctx); break;
            case RuleInfo::Kind::Indexed: matched = (patternSlots[info.pattern] & info.slots) != 0; break;
            case RuleInfo::Kind::Direct: matched = directMatch(rules[i], info.slots); break;
        }
        if (matched && winner.Offer(i, info.isLog)) break;
    }
    return winner.winner();
}

}  // namespace brivel::waf
