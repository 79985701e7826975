/*
 * Hashes a state's compact JSON text with FNV-1a and keeps per-node results keyed by node and
 * hash. Every member takes the one mutex except is_enabled, which first reads an atomic count that
 * set_enabled republishes after each change. lookup and store both refuse nodes not enabled and
 * the shared empty-text hash, so they agree on what can be cached.
 */
#include <kestrune/graph/node_cache.hpp>

#include <cstdio>
#include <utility>

namespace kestrune::graph {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::string to_hex16(std::uint64_t hash) {
    char text[17];
    // Seventeen bytes hold sixteen digits plus the terminator snprintf writes. Zero padding keeps
    // the width fixed: a hash of 0xff gives "00000000000000ff".
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(text, 16);
}

// The hash that every state without a text shares.
const std::string& unwritable_state_hash() {
    // The hash loop leaves an empty text at the offset basis, so this equals hash_state_for_cache
    // of no bytes.
    static const std::string hash = to_hex16(kFnvOffsetBasis);
    return hash;
}

}  // namespace

std::string hash_state_for_cache(const json& state) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const char byte : state.dump(-1)) {
        // The cast keeps bytes of 0x80 and above from sign-extending into the upper bits. The
        // multiply below wraps modulo 2^64, as unsigned arithmetic does.
        hash ^= static_cast<unsigned char>(byte);
        hash *= kFnvPrime;
    }
    return to_hex16(hash);
}

void NodeCache::set_enabled(const std::string& node, bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled) {
        enabled_.insert(node);
    } else {
        enabled_.erase(node);
    }
    // Published under the lock after the set changes; release pairs with the acquire in
    // is_enabled.
    enabled_count_.store(enabled_.size(), std::memory_order_release);
}

bool NodeCache::is_enabled(const std::string& node) const {
    if (enabled_count_.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_.contains(node);
}

std::string NodeCache::make_key(const std::string& node, const std::string& state_hash) {
    // For a 16-digit hash the node is everything before the last 17 characters, so a ':' inside a
    // node name causes no clash.
    return node + ":" + state_hash;
}

std::optional<NodeResult> NodeCache::lookup(const std::string& node,
                                            const std::string& state_hash) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A state without a text is never stored, so it is not looked up and counts neither way.
    if (!enabled_.contains(node) || state_hash == unwritable_state_hash()) return std::nullopt;
    const auto found = entries_.find(make_key(node, state_hash));
    if (found != entries_.end()) {
        ++hits_;
        return found->second;
    }
    ++misses_;
    return std::nullopt;
}

void NodeCache::store(const std::string& node, const std::string& state_hash, NodeResult result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_.contains(node) || state_hash == unwritable_state_hash()) return;
    entries_.insert_or_assign(make_key(node, state_hash), std::move(result));
}

void NodeCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

std::size_t NodeCache::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::uint64_t NodeCache::hit_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
}

std::uint64_t NodeCache::miss_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return misses_;
}

}  // namespace kestrune::graph
