/*
 * Turns the text into a ClusterDescription line by line: ParseClusterDescription strips the
 * comment and splits the words, and Parser::Line picks a handler by keyword and word count. The
 * handlers collect everything in one ClusterBuilder, whose Build makes the result after the last
 * line. Lines that refer to a pool or a file system look it up among the lines already read, so
 * their order matters. The first error ends the parse with a reason, and the half-filled builder
 * is dropped with the parser.
 */
#include "cluster/description_parser.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <vector>

namespace zumet::vorn::testcluster {
namespace {

using Words = std::vector<std::string_view>;

// Runs of blanks count as one separator, and '\r' is a blank too, so text with CRLF line ends
// gives the same words. A blank line gives no words. The words are views into the caller's text,
// not copies.
Words SplitWords(std::string_view line) {
    Words words;
    size_t position = 0;
    while (position < line.size()) {
        const size_t begin = line.find_first_not_of(" \t\r", position);
        if (begin == std::string_view::npos)
            break;
        // For the last word of a line find_first_of returns npos, which min turns into the end of
        // the line.
        const size_t end = std::min(line.find_first_of(" \t\r", begin), line.size());
        words.push_back(line.substr(begin, end - begin));
        position = end;
    }
    return words;
}

// Decimal, with an optional K, M or G suffix (binary units), within `max`.
bool ParseNumber(std::string_view text, uint64_t max, uint64_t* value) {
    uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
                unit = uint64_t{1} << 10;
                break;
            case 'M':
                unit = uint64_t{1} << 20;
                break;
            case 'G':
                unit = uint64_t{1} << 30;
                break;
            default:
                break;
        }
        // The suffix goes before the digits are read, so a lone "K" leaves an empty text and is
        // refused below.
        if (unit != 1)
            text.remove_suffix(1);
    }
    uint64_t number = 0;
    // For an unsigned target from_chars takes no sign and skips no blanks. It stops at the first
    // character that is not a digit, so `end` has to be compared with the end of the text to
    // refuse "12x".
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The limit is divided rather than the number multiplied, so the check itself cannot overflow.
    // With a 32-bit limit, 4294967295 / 2^30 is 3: "3G" passes and "4G" is refused.
    if (text.empty() || status != std::errc() || end != text.data() + text.size() ||
        number > max / unit) {
        return false;
    }
    *value = number * unit;
    return true;
}

// The largest value of the target type is the limit, so the cast loses nothing. On failure `value`
// keeps what it had, which lets optional settings be parsed straight into their fields.
template <class Integer>
bool ParseAs(std::string_view text, Integer* value) {
    uint64_t number = 0;
    if (!ParseNumber(text, std::numeric_limits<Integer>::max(), &number))
        return false;
    *value = static_cast<Integer>(number);
    return true;
}

// Reads "4,5,6" as three ids and replaces what the list held. Success means at least one id: an
// empty piece, as in "1,,2" or after a trailing comma, fails in ParseNumber. After a failure the
// list holds the ids read before the bad one.
bool ParseIdList(std::string_view text, std::vector<uint32_t>* ids) {
    ids->clear();
    while (true) {
        const size_t comma = text.find(',');
        uint32_t id = 0;
        if (!ParseAs(text.substr(0, comma), &id))
            return false;
        ids->push_back(id);
        if (comma == std::string_view::npos)
            return true;
        text.remove_prefix(comma + 1);
    }
}

// The names match exactly, in lower case. An unknown name leaves `status` unchanged.
bool ParsePgStatus(std::string_view text, ::store::ChunkProtectGroupStatus* status) {
    static const std::map<std::string_view, ::store::ChunkProtectGroupStatus> kNames = {
        {"invalid", ::store::PG_STATUS_INVALID},
        {"active", ::store::PG_STATUS_ACTIVE},
        {"degrade", ::store::PG_STATUS_DEGRADE},
        {"uncertain", ::store::PG_STATUS_UNCERTAIN},
        {"reconstruction", ::store::PG_STATUS_RECONSTRUCTION},
    };
    auto it = kNames.find(text);
    if (it == kNames.end())
        return false;
    *status = it->second;
    return true;
}

// "key=value" words after the fixed ones of a line.
bool SplitOptions(const Words& words, size_t first,
                  std::map<std::string_view, std::string_view>* options, std::string* reason) {
    for (size_t i = first; i < words.size(); ++i) {
        // The first '=' splits the word, so a value may contain more of them: "name=a=b" gives the
        // key "name" and the value "a=b". An empty value passes here and is left to the option's
        // own parser to judge.
        const size_t equals = words[i].find('=');
        if (equals == std::string_view::npos || equals == 0) {
            *reason = "expected option=value, found '" + std::string(words[i]) + "'";
            return false;
        }
        // emplace does not overwrite, so a repeated key shows up as a failed insertion instead of
        // silently replacing the first value.
        if (!options->emplace(words[i].substr(0, equals), words[i].substr(equals + 1)).second) {
            *reason = "option " + std::string(words[i].substr(0, equals)) + " given twice";
            return false;
        }
    }
    return true;
}

// Holds what must survive from one line to the next. Its methods return false with `reason` set,
// without a line number, which the caller adds.
class Parser {
  public:
    bool Line(const Words& words, std::string* reason);
    ClusterBuilder& builder() { return builder_; }

  private:
    bool Disk(const Words& words, std::string* reason);
    bool Pool(const Words& words, std::string* reason);
    bool PoolOption(std::string_view key, std::string_view value, PoolSpec* pool,
                    std::string* reason);
    bool Pg(const Words& words, std::string* reason);
    bool Mds(const Words& words, std::string* reason);
    bool FileSystem(const Words& words, std::string* reason);
    bool NameShard(const Words& words, std::string* reason);
    bool InodeShard(const Words& words, std::string* reason);
    bool SeedFile(const Words& words, std::string* reason);
    // The file system of an fs line above, or null with the reason.
    FileSystemSpec* FindFileSystem(std::string_view name, std::string* reason);

    ClusterBuilder builder_;
    // The pools read so far, by id, so that a pg line can change the spec its pool line created.
    // The pointers come from the references the builder returned and are not owned here.
    std::map<uint32_t, PoolSpec*> pools_;
};

// `words` must not be empty. The word count is part of each match, so a known keyword with too few
// or too many words falls through to the last branch: "wwn" alone gives "cannot read 'wwn' with 0
// words after it".
bool Parser::Line(const Words& words, std::string* reason) {
    const std::string_view keyword = words[0];
    if (keyword == "wwn" && words.size() == 2) {
        builder_.Wwn(std::string(words[1]));
    } else if (keyword == "master" && (words.size() == 2 || words.size() == 3)) {
        if (words.size() == 3 && words[2] != "leader") {
            *reason = "expected 'leader', found '" + std::string(words[2]) + "'";
            return false;
        }
        builder_.Master(std::string(words[1]), words.size() == 3);
    } else if (keyword == "server" && words.size() >= 3 && words.size() <= 5) {
        std::string data_address;
        // The optional words of a server line are positional, unlike the options elsewhere: data=
        // must be the fourth word and transport= the fifth, so a transport cannot be given without
        // a data address.
        if (words.size() >= 4) {
            // "data=" has five characters, so a word of exactly that size has no address after it.
            if (!words[3].starts_with("data=") || words[3].size() == 5) {
                *reason = "expected 'data=<ip:port>', found '" + std::string(words[3]) + "'";
                return false;
            }
            data_address = std::string(words[3].substr(5));
        }
        DataTransport transport = DataTransport::kTcp;
        if (words.size() == 5) {
            if (words[4] == "transport=rc") {
                transport = DataTransport::kRdmaRc;
            } else if (words[4] == "transport=xrc") {
                transport = DataTransport::kRdmaXrc;
            } else {
                *reason = "expected 'transport=rc' or 'transport=xrc', found '" +
                          std::string(words[4]) + "'";
                return false;
            }
        }
        builder_.ChunkServer(std::string(words[1]), std::string(words[2]), std::move(data_address),
                             transport);
    } else if (keyword == "chunk_server_memory" && words.size() == 2) {
        uint64_t bytes = 0;
        if (!ParseNumber(words[1], std::numeric_limits<uint64_t>::max(), &bytes)) {
            *reason = "bad memory size '" + std::string(words[1]) + "'";
            return false;
        }
        builder_.ChunkServerMemory(bytes);
    } else if (keyword == "disk" && words.size() >= 3) {
        return Disk(words, reason);
    } else if (keyword == "pool" && words.size() >= 4) {
        return Pool(words, reason);
    } else if (keyword == "pg" && words.size() >= 2) {
        return Pg(words, reason);
    } else if (keyword == "fsmaster" && words.size() == 2) {
        builder_.Merix().fs_masters.emplace_back(words[1]);
    } else if (keyword == "mds" && words.size() == 3) {
        return Mds(words, reason);
    } else if (keyword == "lease" && words.size() == 2) {
        if (!ParseAs(words[1], &builder_.Merix().lease_s)) {
            *reason = "bad lease '" + std::string(words[1]) + "'";
            return false;
        }
    } else if (keyword == "fs" && words.size() >= 3) {
        return FileSystem(words, reason);
    } else if (keyword == "name_shard" && words.size() >= 3) {
        return NameShard(words, reason);
    } else if (keyword == "inode_shard" && words.size() >= 4) {
        return InodeShard(words, reason);
    } else if (keyword == "dir" && words.size() == 2) {
        // Directories and files go into one seed list, in the order of their lines.
        builder_.Merix().seed.push_back({std::string(words[1]), true, {}, false});
    } else if (keyword == "file" && words.size() >= 2) {
        return SeedFile(words, reason);
    } else {
        *reason = "cannot read '" + std::string(keyword) + "' with " +
                  std::to_string(words.size() - 1) + " words after it";
        return false;
    }
    return true;
}

// One line can describe several disks: "disk 1,2,3 cs0" makes three Disk calls with the same
// server and io_address. The builder is called only after the whole line has been read.
bool Parser::Disk(const Words& words, std::string* reason) {
    std::vector<uint32_t> ids;
    if (!ParseIdList(words[1], &ids)) {
        *reason = "bad disk id list '" + std::string(words[1]) + "'";
        return false;
    }
    std::map<std::string_view, std::string_view> options;
    if (!SplitOptions(words, 3, &options, reason))
        return false;
    std::string io_address;
    for (const auto& [key, value] : options) {
        if (key != "io_address") {
            *reason = "bad disk option " + std::string(key) + "=" + std::string(value);
            return false;
        }
        io_address = value;
    }
    for (uint32_t id : ids)
        builder_.Disk(id, std::string(words[2]), io_address);
    return true;
}

// The id, the kind, the replica or shard counts and pgs= are read first because the builder needs
// them to create the pool. The other options are then written into the spec it returns.
bool Parser::Pool(const Words& words, std::string* reason) {
    uint32_t pool_id = 0;
    if (!ParseAs(words[1], &pool_id)) {
        *reason = "bad pool id '" + std::string(words[1]) + "'";
        return false;
    }
    std::map<std::string_view, std::string_view> options;
    if (!SplitOptions(words, 4, &options, reason))
        return false;
    auto pgs = options.find("pgs");
    uint32_t pg_count = 0;
    if (pgs == options.end() || !ParseAs(pgs->second, &pg_count)) {
        *reason = "a pool needs pgs=<count>";
        return false;
    }
    // Options already used are removed, since PoolOption does not know them and would refuse the
    // line.
    options.erase(pgs);
    PoolSpec* pool = nullptr;
    if (words[2] == "replicated") {
        uint32_t copies = 0;
        if (!ParseAs(words[3], &copies)) {
            *reason = "bad replica count '" + std::string(words[3]) + "'";
            return false;
        }
        pool = &builder_.ReplicatedPool(pool_id, copies, pg_count);
    } else if (words[2] == "ec") {
        const size_t plus = words[3].find('+');
        uint32_t k = 0;
        uint32_t m = 0;
        uint32_t unit = 0;
        auto unit_option = options.find("unit");
        // "4+2" with unit=4K gives k = 4, m = 2 and a unit of 4096. The checks stop at the first
        // failure, so `plus` and `unit_option` are not used unless they were found.
        if (plus == std::string_view::npos || !ParseAs(words[3].substr(0, plus), &k) ||
            !ParseAs(words[3].substr(plus + 1), &m) || unit_option == options.end() ||
            !ParseAs(unit_option->second, &unit)) {
            *reason = "an erasure-coded pool needs <k>+<m> and unit=<size>";
            return false;
        }
        options.erase(unit_option);
        pool = &builder_.ErasureCodedPool(pool_id, k, m, unit, pg_count);
    } else {
        *reason = "a pool is 'replicated' or 'ec', not '" + std::string(words[2]) + "'";
        return false;
    }
    // Whatever is left must be an option of any pool. A unit= on a replicated pool was not removed
    // above, so it is refused here.
    for (const auto& [key, value] : options) {
        if (!PoolOption(key, value, pool, reason))
            return false;
    }
    pools_[pool_id] = pool;
    return true;
}

// Each branch may write to the pool even when the value is bad. That does no harm, because a false
// result ends the whole parse.
bool Parser::PoolOption(std::string_view key, std::string_view value, PoolSpec* pool,
                        std::string* reason) {
    bool ok = true;
    if (key == "name") {
        pool->name = value;
    } else if (key == "chunk_size") {
        ok = ParseAs(value, &pool->chunk_size);
    } else if (key == "avail_pgs") {
        ok = ParseAs(value, &pool->available_pg_count);
    } else if (key == "min_shards") {
        ok = ParseAs(value, &pool->min_shards);
    } else if (key == "ec_type") {
        ok = value == "van" || value == "cauchy";
        pool->ec_type = value == "cauchy" ? ::store::EC_CAUCHY : ::store::EC_REED_SOL_VAN;
    } else if (key == "disks") {
        ok = ParseIdList(value, &pool->candidate_disks);
    } else if (key == "map_version") {
        ok = ParseAs(value, &pool->map_version);
    } else if (key == "pool_version") {
        ok = ParseAs(value, &pool->pool_version);
    } else if (key == "capacity") {
        ok = ParseAs(value, &pool->total_capacity);
    } else if (key == "available") {
        ok = ParseAs(value, &pool->available_capacity);
    } else if (key == "topo") {
        ok = ParseAs(value, &pool->topo_id);
    } else if (key == "sla") {
        uint32_t sla = 0;
        // Being a number is not enough: it must also be a declared value of the protobuf enum.
        ok = ParseAs(value, &sla) && ::store::PoolSLAType_IsValid(static_cast<int>(sla));
        pool->sla = static_cast<::store::PoolSLAType>(sla);
    } else if (key == "uncertain_read") {
        ok = ParseAs(value, &pool->uncertain_read_flag);
    } else {
        ok = false;
    }
    if (!ok)
        *reason = "bad pool option " + std::string(key) + "=" + std::string(value);
    return ok;
}

// The name "1.3" means group 3 of pool 1. The pool must come first, because the options are
// written into its spec.
bool Parser::Pg(const Words& words, std::string* reason) {
    const std::string_view name = words[1];
    const size_t dot = name.find('.');
    uint32_t pool_id = 0;
    uint32_t index = 0;
    if (dot == std::string_view::npos || !ParseAs(name.substr(0, dot), &pool_id) ||
        !ParseAs(name.substr(dot + 1), &index)) {
        *reason = "a placement group is named <pool>.<index>, not '" + std::string(name) + "'";
        return false;
    }
    auto pool = pools_.find(pool_id);
    if (pool == pools_.end()) {
        *reason = "placement group of pool " + std::to_string(pool_id) + " before the pool";
        return false;
    }
    std::map<std::string_view, std::string_view> options;
    if (!SplitOptions(words, 2, &options, reason))
        return false;
    // A reference, so the options change the group in place. A second line for the same group
    // replaces only the settings it names.
    PgSpec& pg = pool->second->pgs[index];
    for (const auto& [key, value] : options) {
        // An unknown key and a bad value for a known key both leave this false and share one
        // message.
        const bool ok = (key == "status" && ParsePgStatus(value, &pg.status)) ||
                        (key == "disks" && ParseIdList(value, &pg.disks));
        if (!ok) {
            *reason = "bad placement-group option " + std::string(key) + "=" + std::string(value);
            return false;
        }
    }
    return true;
}

bool Parser::Mds(const Words& words, std::string* reason) {
    uint32_t mds_id = 0;
    if (!ParseAs(words[1], &mds_id)) {
        *reason = "bad mds id '" + std::string(words[1]) + "'";
        return false;
    }
    builder_.Merix().mds.push_back({mds_id, std::string(words[2])});
    return true;
}

// The spec is filled in a local variable and added only when the line is complete.
bool Parser::FileSystem(const Words& words, std::string* reason) {
    std::map<std::string_view, std::string_view> options;
    if (!SplitOptions(words, 2, &options, reason))
        return false;
    FileSystemSpec fs;
    fs.name = words[1];
    bool has_id = false;
    bool has_pool = false;
    for (const auto& [key, value] : options) {
        bool ok = false;
        if (key == "id") {
            // Sets both flags at once: `ok` for this option, `has_id` for the check after the
            // loop. A key that matches no branch leaves `ok` false.
            ok = has_id = ParseAs(value, &fs.fs_id);
        } else if (key == "data_pool") {
            ok = has_pool = ParseAs(value, &fs.data_pool_id);
        } else if (key == "meta_pool") {
            ok = ParseAs(value, &fs.meta_pool_id);
        } else if (key == "fs_version") {
            ok = ParseAs(value, &fs.fs_version);
        } else if (key == "map_version") {
            ok = ParseAs(value, &fs.map_version);
        }
        if (!ok) {
            *reason = "bad file-system option " + std::string(key) + "=" + std::string(value);
            return false;
        }
    }
    if (!has_id || !has_pool) {
        *reason = "a file system needs id=<fs id> and data_pool=<pool id>";
        return false;
    }
    builder_.Merix().file_systems.push_back(std::move(fs));
    return true;
}

// Callers use the pointer only while handling their own line, since a later fs line adds to the
// container and may move its elements.
FileSystemSpec* Parser::FindFileSystem(std::string_view name, std::string* reason) {
    for (FileSystemSpec& fs : builder_.Merix().file_systems) {
        if (fs.name == name)
            return &fs;
    }
    *reason = "shard of file system '" + std::string(name) + "' before its fs line";
    return nullptr;
}

// "mds=<id>" and an optional "version=<n>" after the fixed words of a shard line.
bool ParseShardOptions(const Words& words, size_t first, uint32_t* mds_id, uint64_t* version,
                       std::string* reason) {
    std::map<std::string_view, std::string_view> options;
    if (!SplitOptions(words, first, &options, reason))
        return false;
    bool has_mds = false;
    for (const auto& [key, value] : options) {
        // The inner assignment records that mds= was seen and parsed. The version is optional, and
        // without it the caller's value stays.
        const bool ok = (key == "mds" && (has_mds = ParseAs(value, mds_id))) ||
                        (key == "version" && ParseAs(value, version));
        if (!ok) {
            *reason = "bad shard option " + std::string(key) + "=" + std::string(value);
            return false;
        }
    }
    if (!has_mds)
        *reason = "a shard needs mds=<mds id>";
    return has_mds;
}

bool Parser::NameShard(const Words& words, std::string* reason) {
    const std::string_view start = words[1];
    // For "fs1/a/b" the lookup uses "fs1", while the shard keeps the full path as its start.
    // Without a slash find gives npos and the whole word is the name.
    FileSystemSpec* fs = FindFileSystem(start.substr(0, start.find('/')), reason);
    NameShardSpec shard;
    shard.start = start;
    // The null check comes first so that the reason set by FindFileSystem is not overwritten by
    // one about the options.
    if (fs == nullptr || !ParseShardOptions(words, 2, &shard.mds_id, &shard.version, reason))
        return false;
    fs->name_shards.push_back(std::move(shard));
    return true;
}

bool Parser::InodeShard(const Words& words, std::string* reason) {
    FileSystemSpec* fs = FindFileSystem(words[1], reason);
    InodeShardSpec shard;
    if (fs == nullptr)
        return false;
    if (!ParseAs(words[2], &shard.prefix_id)) {
        *reason = "bad inode shard id '" + std::string(words[2]) + "'";
        return false;
    }
    if (!ParseShardOptions(words, 3, &shard.mds_id, &shard.version, reason))
        return false;
    fs->inode_shards.push_back(shard);
    return true;
}

// file <path> [chunks=<length>[s],...] [held=yes|no]
bool Parser::SeedFile(const Words& words, std::string* reason) {
    std::map<std::string_view, std::string_view> options;
    if (!SplitOptions(words, 2, &options, reason))
        return false;
    SeedEntrySpec file{std::string(words[1]), false, {}, false};
    for (const auto& [key, value] : options) {
        bool ok = false;
        if (key == "held") {
            ok = value == "yes" || value == "no";
            file.held = value == "yes";
        } else if (key == "chunks") {
            std::string_view rest = value;
            // The body runs at least once, so an empty "chunks=" reaches ParseAs and is refused
            // instead of passing as a file without chunks.
            do {
                const std::string_view piece = rest.substr(0, rest.find(','));
                // Skips the piece and its comma. "4Ks,100" first loses 4 characters, leaving
                // "100"; for that last piece min limits the step to the 3 that remain, and the
                // loop ends.
                rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
                SeedChunkSpec chunk;
                chunk.sealed = piece.ends_with('s');
                // The 's' is cut off before the number is read, so "4Ks" is a sealed chunk of 4096
                // bytes and "100" an unsealed one of 100.
                ok = ParseAs(chunk.sealed ? piece.substr(0, piece.size() - 1) : piece,
                             &chunk.length);
                file.chunks.push_back(chunk);
            } while (ok && !rest.empty());
        }
        if (!ok) {
            *reason = "bad file option " + std::string(key) + "=" + std::string(value);
            return false;
        }
    }
    builder_.Merix().seed.push_back(std::move(file));
    return true;
}

}  // namespace

// `out` is handed only to Build, so an error in a line returns before anything could be written to
// it.
bool ParseClusterDescription(std::string_view text, ClusterDescription* out, std::string* error) {
    Parser parser;
    size_t line_number = 0;
    while (!text.empty()) {
        // Blank and comment lines are counted too, so the number in an error matches the line in
        // the text.
        ++line_number;
        const size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        // Moves past the newline, or to the end when the last line has none, so each round
        // shortens the text and the loop ends.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        // A '#' cuts the line wherever it stands, even inside a word, so no name or address can
        // contain one.
        line = line.substr(0, line.find('#'));
        const Words words = SplitWords(line);
        std::string reason;
        // Parser::Line reads words[0] unchecked, so lines without words must be skipped here.
        if (!words.empty() && !parser.Line(words, &reason)) {
            *error = "line " + std::to_string(line_number) + ": " + reason;
            return false;
        }
    }
    // Errors from Build carry no line number, since they come after all the lines have been read.
    return parser.builder().Build(out, error);
}

}  // namespace zumet::vorn::testcluster
