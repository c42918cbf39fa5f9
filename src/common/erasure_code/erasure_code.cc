/*
 * Shared front end of the erasure codecs, plus the process-wide registry that creates them by
 * plugin name. The codec half settles the cases that need no arithmetic, such as a read whose
 * chunks are all present, and leaves the rest to encode_chunks and decode_chunks. In the registry
 * half, factory() finds a plugin or adds it on first use, then asks it for a codec of the given k
 * and m. One mutex guards the singleton pointer and a separate shared mutex guards the plugin map.
 * Failures come back as negative errno values.
 */
#include "common/erasure_code/erasure_code.h"

#include <cerrno>

#include "common/erasure_code/isa/erasure_code_isa.h"
#include "vorn_log.h"

namespace zumet::vorn::common {

int ErasureCode::sanity_check_k_m(uint32_t k, uint32_t m) const {
    if (k < 2 || m < 1) {
        return -EINVAL;
    }
    return 0;
}

int ErasureCode::encode(std::vector<void*>* chunks, uint32_t length) {
    return encode_chunks(chunks, length);
}

// Returns 0 without touching `decoded` when every wanted chunk is already in `chunks`; an empty
// `want` counts as that case. Otherwise decode_chunks runs without being given `want`, so what it
// rebuilds cannot depend on it.
int ErasureCode::decode(const std::set<int>& want, const std::vector<void*>& chunks,
                        std::vector<void*>* decoded, uint32_t length) {
    bool all_wanted_present = true;
    for (int index : want) {
        // A null slot marks a lost chunk. The range tests must come first, since chunks[index] is
        // valid only after them; an out-of-range index counts as missing.
        if (index < 0 || static_cast<size_t>(index) >= chunks.size() || chunks[index] == nullptr) {
            all_wanted_present = false;
            break;
        }
    }
    if (all_wanted_present) {
        return 0;
    }
    return decode_chunks(chunks, decoded, length);
}

int ErasureCode::minimum_to_decode(const std::set<int>& want, const std::set<int>& available,
                                   std::set<int>* minimum) {
    return _minimum_to_decode(want, available, minimum);
}

int ErasureCode::_minimum_to_decode(const std::set<int>& want, const std::set<int>& available,
                                    std::set<int>* minimum) {
    bool all_available = true;
    for (int index : want) {
        if (available.count(index) == 0) {
            all_available = false;
            break;
        }
    }
    if (all_available) {
        *minimum = want;
        return 0;
    }
    const uint32_t k = get_data_chunk_count();
    // Fewer than k survivors cannot determine the data. This check also keeps the iterator below
    // from running past the end of `available`.
    if (available.size() < k) {
        return -EIO;
    }
    // The set is ordered, so the k lowest available indices are taken: with k = 4, want {1} and
    // available {0, 2, 3, 4, 5}, chunks 0, 2, 3 and 4 are added.
    auto index = available.begin();
    for (uint32_t i = 0; i < k; ++i, ++index) {
        minimum->insert(*index);
    }
    return 0;
}

std::mutex ErasureCodePluginRegistry::singleton_lock_;
ErasureCodePluginRegistry* ErasureCodePluginRegistry::singleton_ = nullptr;

ErasureCodePluginRegistry* ErasureCodePluginRegistry::instance() {
    std::lock_guard<std::mutex> guard(singleton_lock_);
    if (singleton_ == nullptr) {
        singleton_ = new ErasureCodePluginRegistry();
    }
    return singleton_;
}

// Pointers obtained from instance() dangle after this; the next instance() call builds a new,
// separate registry.
void ErasureCodePluginRegistry::destroy() {
    std::lock_guard<std::mutex> guard(singleton_lock_);
    delete singleton_;
    singleton_ = nullptr;
}

int ErasureCodePluginRegistry::add(const std::string& name, ErasureCodePlugin** plugin) {
    // Held exclusively over both the lookup and the insert, so two threads adding the same name
    // cannot both succeed; the loser gets -EEXIST and its `*plugin` is left unset.
    std::unique_lock<std::shared_mutex> guard(plugins_lock_);
    if (plugins_.count(name) != 0) {
        return -EEXIST;
    }
    if (name == "isa") {
        ErasureCodePlugin* made = new ErasureCodePluginIsa();
        plugins_.emplace(name, made);
        *plugin = made;
        return 0;
    }
    if (name == "pxl") {
        CHANNEL_LOG(common_logger, error) << "pxl only support arm platform";
        return -EINVAL;
    }
    CHANNEL_LOG(common_logger, error) << "invalid name " << name;
    return -EINVAL;
}

ErasureCodePlugin* ErasureCodePluginRegistry::get(const std::string& name) {
    std::shared_lock<std::shared_mutex> guard(plugins_lock_);
    const auto found = plugins_.find(name);
    return found == plugins_.end() ? nullptr : found->second;
}

int ErasureCodePluginRegistry::remove(const std::string& name) {
    std::unique_lock<std::shared_mutex> guard(plugins_lock_);
    return plugins_.erase(name) == 0 ? -ENOENT : 0;
}

int ErasureCodePluginRegistry::factory(const std::string& plugin_name,
                                       const std::string& matrix_type, uint32_t k, uint32_t m,
                                       ErasureCodeInterfaceRef* codec) {
    CHANNEL_LOG_LIMITED(common_logger, info, 60, 1)
        << "plugin_name is " << plugin_name << ", matrix_type is " << matrix_type;
    // No lock is held here: get() and add() each take plugins_lock_ themselves, and it is not
    // recursive.
    ErasureCodePlugin* plugin = get(plugin_name);
    if (plugin == nullptr) {
        int r = add(plugin_name, &plugin);
        if (r == -EEXIST) {
            // Another thread added it between the lookup and the add.
            plugin = get(plugin_name);
            // Null here means the plugin was removed again between the failed add and this second
            // lookup.
            r = plugin == nullptr ? -ENOENT : 0;
        }
        if (r != 0) {
            CHANNEL_LOG(common_logger, error) << "add plugin fail, r = " << r;
            return r;
        }
    }
    const int r = plugin->factory(matrix_type, k, m, codec);
    if (r != 0) {
        CHANNEL_LOG(common_logger, error) << "factory fail, plugin_name=" << plugin_name;
        return r;
    }
    return 0;
}

}  // namespace zumet::vorn::common
