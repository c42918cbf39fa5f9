// The text dump of a ChunkDistributionMap: a diagnostic table of every pool with a map, then the
// vdisk table. Every label and cell is left-aligned in a fixed-width field (longer text is not
// cut); every line ends with std::endl.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "store/chunk_distribution/chunk_distribution_map.h"

namespace zumet::vorn::store {

namespace {

constexpr std::array<std::string_view, 3> kWritePolicyNames = {"INVALID", "CONSISTENT_FIRST",
                                                               "PERFORMANCE_FIRST"};
constexpr std::array<std::string_view, 3> kProtectPolicyNames = {"INVALID", "EC", "REP"};
constexpr std::array<std::string_view, 3> kEcTypeNames = {"van", "cauchy", "vxc"};
constexpr std::array<std::string_view, 5> kPgStatusNames = {"INVALID", "ACTIVE", "DEGRADE",
                                                            "UNCERTAIN", "RECONSTRUCTION"};

// Writes `text` left-aligned in a field of `width` characters. Numbers reach it as decimal
// text, so the caller's stream flags (hex, width, adjustment) neither matter nor change.
void Cell(std::ostream& os, size_t width, std::string_view text) {
    os << text;
    if (text.size() < width) {
        os << std::string(width - text.size(), ' ');
    }
}

template <typename Unsigned>
std::string Dec(Unsigned value) {
    return std::to_string(static_cast<uint64_t>(value));
}

// The table's name for `value`, or "UNKNOWN(<value>)" for a value beyond it.
template <size_t N>
std::string NameOf(const std::array<std::string_view, N>& names, uint8_t value) {
    if (value < N) {
        return std::string(names[value]);
    }
    return "UNKNOWN(" + Dec(value) + ")";
}

// "512 B", "64 MiB", "1.50 KiB": the largest binary unit that keeps the quotient below 1024,
// exact when the value is a multiple of it, else with as many of 2 decimals as fit 10 chars.
std::string SizeText(uint64_t value) {
    static constexpr std::array<const char*, 7> kUnits = {" B",   " KiB", " MiB", " GiB",
                                                          " TiB", " PiB", " EiB"};
    char text[64];
    if (value < 1024) {
        std::snprintf(text, sizeof(text), "%" PRIu64 "%s", value, kUnits[0]);
        return text;
    }
    size_t unit = 0;
    uint64_t quotient = value;
    while (quotient > 1023 && unit + 1 < kUnits.size()) {
        quotient >>= 10;
        ++unit;
    }
    const uint64_t unit_bytes = uint64_t{1} << (10 * unit);
    if (value % unit_bytes == 0) {
        std::snprintf(text, sizeof(text), "%" PRIu64 "%s", quotient, kUnits[unit]);
        return text;
    }
    const double scaled = static_cast<double>(value) / static_cast<double>(unit_bytes);
    for (int decimals = 2;; --decimals) {
        const int length =
            std::snprintf(text, sizeof(text), "%.*f%s", decimals, scaled, kUnits[unit]);
        if (length <= 10 || decimals == 0) {
            return text;
        }
    }
}

// "[4,9,]": each member's vdisk id followed by ','; `auth_only` keeps authoritative members.
std::string VdiskList(const std::vector<ShardIdInfS>& set, bool auth_only, const char* close) {
    std::string text = "[";
    for (const ShardIdInfS& member : set) {
        if (auth_only && member.in_auth_set == 0) {
            continue;
        }
        text += Dec(member.vdisk_id);
        text += ',';
    }
    text += close;
    return text;
}

void DumpPool(std::ostream& os, const PoolMapS& pool) {
    auto field = [&os](std::string_view label, const std::string& value) {
        Cell(os, 32, label);
        os << value << std::endl;
    };
    field("cdmap_version:", Dec(pool.cdmap_version));
    field("pool_id: ", Dec(pool.pool_id));
    field("pool_version: ", Dec(pool.pool_version));
    field("chunk_size: ", SizeText(pool.chunk_size));
    field("available_pg_cnt: ", Dec(pool.available_pg_cnt));
    field("total_pg_cnt: ", Dec(pool.pg_cnt));
    field("uncertain_read_flag: ", Dec(pool.uncertain_read_flag));
    field("comp_alg: ", Dec(pool.comp_alg));
    field("comp_uint_size: ", Dec(pool.comp_uint_size));
    os << std::endl;

    constexpr std::array<size_t, 10> kProtectWidths = {15, 22, 16, 16, 18, 19, 10, 18, 10, 17};
    constexpr std::array<std::string_view, 10> kProtectHeader = {
        "protect_level",     "wr_policy", "protect_policy",   "data_shard_cnt", "parity_shard_cnt",
        "degrade_shard_cnt", "min_size",  "stripe_unit_size", "ec_type",        "folding_size"};
    for (size_t c = 0; c < kProtectHeader.size(); ++c) {
        Cell(os, kProtectWidths[c], kProtectHeader[c]);
    }
    os << std::endl;
    for (const ProtectInfoS& row : pool.protect_table) {
        for (const ProtectLevelS& level : row.protect_info) {
            const std::array<std::string, 10> cells = {
                Dec(level.level),
                NameOf(kWritePolicyNames, level.wr_policy),
                NameOf(kProtectPolicyNames, level.protect_policy),
                Dec(level.data_shard_cnt),
                Dec(level.parity_shard_cnt),
                Dec(level.degrade_shard_cnt),
                Dec(level.min_shard_cnt),
                SizeText(level.stripe_unit_size),
                NameOf(kEcTypeNames, level.ec_type),
                // Widened from its signed 8 bits and shown unsigned: -1 reads 4294967295.
                Dec(static_cast<uint32_t>(static_cast<int32_t>(level.folding_size))),
            };
            for (size_t c = 0; c < cells.size(); ++c) {
                Cell(os, kProtectWidths[c], cells[c]);
            }
            os << std::endl;
        }
    }
    os << std::endl;

    Cell(os, 16, "pg_id");
    Cell(os, 24, "pg_status");
    Cell(os, 32, "init_set");
    Cell(os, 32, "auth_set");
    Cell(os, 32, "recovery_set");
    Cell(os, 32, "migration_set");
    os << std::endl;
    for (const PgEntryS& pg : pool.pg_map) {
        Cell(os, 16, Dec(pg.pg_id >> 24) + "." + Dec(pg.pg_id & 0xFFFFFF));
        Cell(os, 24, NameOf(kPgStatusNames, pg.pg_status));
        Cell(os, 32, VdiskList(pg.init_set, false, "] "));
        Cell(os, 32, VdiskList(pg.init_set, true, "]"));
        Cell(os, 32, VdiskList(pg.recovery_set, false, "]"));
        Cell(os, 32, VdiskList(pg.migration_set, false, "]"));
        os << std::endl;
    }
    os << std::endl;
    os << std::string(62, '-') << std::endl;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ChunkDistributionMap& map) {
    os << "--------------------------pool_info--------------------------" << std::endl;
    for (const std::unique_ptr<PoolMapS>& pool : map.cdmap_.pool_map) {
        if (pool != nullptr) {
            DumpPool(os, *pool);
        }
    }
    os << "------------------------vdisk_map_info------------------------" << std::endl;
    Cell(os, 12, "vdisk_id");
    Cell(os, 48, "io_address");
    Cell(os, 32, "cma_address");
    Cell(os, 16, "session_id");
    os << std::endl;
    for (const auto& [key, vdisk] : map.cdmap_.vdisk_map) {
        Cell(os, 12, Dec(vdisk.vdisk_id));
        Cell(os, 48, vdisk.io_address);
        Cell(os, 32, vdisk.cma_address);
        Cell(os, 16, Dec(vdisk.session_id));
        os << std::endl;
    }
    os << std::endl;
    return os;
}

}  // namespace zumet::vorn::store
