// Buffer domains and the buffer pool; see buf.h.
//
// A taken chunk of `chunk_size` bytes:
//
//   start                                                       start + chunk_size
//   | data 0 | data 1 | ... -> data_pos    buf_pos <- ... | desc 1 | desc 0 | buf_chunk_t |
//
// A take that fits writes one descriptor at buf_pos and moves both cursors; everything else (a
// chunk change, a refusal) is the slow path. Ids and chunks come from next-fit bitmaps (set bit =
// free) searched from where the previous search stopped, so freed ones are handed out again only
// after the search wraps.
#include "network/transport/buf.h"

#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "network/transport/memory_region.h"
#include "network/transport/net_log.h"

namespace zumet::vorn::network {

// Written into the last bytes of a chunk while it is taken.
struct buf_chunk_t {
    void* pool;       // the pool record (buf_mr)
    char* data_pos;   // next free data byte; grows upward from the chunk's start
    char* buf_pos;    // where the next descriptor goes; grows downward from below this header
    uint32_t idx;     // chunk index
    int32_t ref_cnt;  // buffers carved and not yet returned
};
static_assert(sizeof(buf_chunk_t) == 32 && sizeof(qx_buf_t) % alignof(qx_buf_t) == 0);

namespace {

constexpr uint32_t kBitsPerWord = 64;

// The id table.
struct buf_domains_t {
    uint32_t max_id;      // 0 while there is no table
    buf_chunk_t** table;  // max_id entries: each domain's current chunk or NULL
    uint64_t* id_bitmap;  // set bit = free id
    uint32_t id_next;     // id_lock
    pthread_spinlock_t id_lock;
};

// The pool.
struct buf_mr_t {
    char* start;  // the pool region; NULL while there is no pool
    uint64_t len;
    uint32_t chunk_size;
    int32_t chunk_cnt;
    uint32_t max_size;  // the largest buffer a chunk gives
    uint64_t* bitmap;   // set bit = free chunk
    uint32_t next_bit;  // lock
    pthread_spinlock_t lock;
    uint64_t cur_used;  // chunks taken (lock)
    uint64_t max_used;  // lock
};

buf_domains_t buf_domains;
buf_mr_t buf_mr;

uint32_t WordsFor(uint32_t bits) {
    return static_cast<uint32_t>((uint64_t{bits} + kBitsPerWord - 1) / kBitsPerWord);
}

// Reads an environment value: digits of base 0 (decimal, hexadecimal after "0x", octal after a
// leading 0), then with `units` one optional K/k (x1024) or M/m (x1048576), then nothing. False
// for any other text and for values beyond 64 bits.
bool ParseEnvNumber(const char* text, bool units, uint64_t* value) {
    if (std::isdigit(static_cast<unsigned char>(text[0])) == 0) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long number = std::strtoull(text, &end, 0);
    if (errno == ERANGE) {
        return false;
    }
    uint64_t scale = 1;
    if (units && (*end == 'K' || *end == 'k')) {
        scale = 1024;
        ++end;
    } else if (units && (*end == 'M' || *end == 'm')) {
        scale = 1048576;
        ++end;
    }
    if (*end != '\0' || number > UINT64_MAX / scale) {
        return false;
    }
    *value = number * scale;
    return true;
}

uint32_t DomainCountFromEnv() {
    const char* text = std::getenv("QX_NUM_DOMAINS");
    if (text == nullptr) {
        return QX_DEFAULT_NUM_DOMAINS;
    }
    uint64_t count = 0;
    if (!ParseEnvNumber(text, false, &count) || count < 1 || count > QX_MAX_NUM_DOMAINS) {
        QX_LOG(QX_LOG_WARNING, "QX_NUM_DOMAINS %s is not a count of 1 to %u, keeping %u.\n", text,
               QX_MAX_NUM_DOMAINS, QX_DEFAULT_NUM_DOMAINS);
        return QX_DEFAULT_NUM_DOMAINS;
    }
    return static_cast<uint32_t>(count);
}

uint32_t ChunkSizeFromEnv(uint64_t region_len) {
    const char* text = std::getenv("QX_CHUNK_SIZE");
    if (text == nullptr) {
        return QX_DEFAULT_CHUNK_SIZE;
    }
    uint64_t size = 0;
    if (!ParseEnvNumber(text, true, &size) || size < QX_MIN_CHUNK_SIZE ||
        size % QX_BUF_ALIGN != 0 || size > region_len || size > UINT32_MAX) {
        QX_LOG(QX_LOG_WARNING,
               "QX_CHUNK_SIZE %s is not a size of %u to %lu bytes in steps of %u, keeping %u.\n",
               text, QX_MIN_CHUNK_SIZE, static_cast<unsigned long>(region_len), QX_BUF_ALIGN,
               QX_DEFAULT_CHUNK_SIZE);
        return QX_DEFAULT_CHUNK_SIZE;
    }
    return static_cast<uint32_t>(size);
}

// The first set bit in [from, to), or `to`.
uint32_t FindSet(const uint64_t* words, uint32_t from, uint32_t to) {
    uint32_t w = from / kBitsPerWord;
    uint64_t bits =
        from % kBitsPerWord == 0 ? words[w] : words[w] & (~0ull << (from % kBitsPerWord));
    for (;;) {
        if (bits != 0) {
            const uint64_t found = uint64_t{w} * kBitsPerWord + __builtin_ctzll(bits);
            return found < to ? static_cast<uint32_t>(found) : to;
        }
        if (uint64_t{++w} * kBitsPerWord >= to) {
            return to;
        }
        bits = words[w];
    }
}

// n bits, all set (the spare bits of the last word too); NULL (logged) without memory.
uint64_t* _bitmap_init(uint32_t n) {
    const uint32_t words = WordsFor(n);
    auto* bitmap = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * (words == 0 ? 1 : words)));
    if (bitmap == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed init buf bitmap, bitmap_size %d errno %d.\n",
               static_cast<int>(words), errno);
        return nullptr;
    }
    std::memset(bitmap, 0xff, sizeof(uint64_t) * words);
    return bitmap;
}

// Takes the first free bit at or after *next, wrapping once: its index (and *next just behind
// it), or n when none is free (*next unchanged). With counters, a take raises cur_used and
// max_used.
uint32_t _bitmap_alloc(uint64_t* bitmap, uint32_t* next, uint32_t n, uint64_t* cur_used,
                       uint64_t* max_used, pthread_spinlock_t* lock) {
    if (n == 0) {
        return 0;
    }
    pthread_spin_lock(lock);
    const uint32_t from = *next >= n ? 0 : *next;
    uint32_t bit = FindSet(bitmap, from, n);
    if (bit == n && from != 0) {
        bit = FindSet(bitmap, 0, from);
        bit = bit == from ? n : bit;
    }
    if (bit != n) {
        bitmap[bit / kBitsPerWord] &= ~(1ull << (bit % kBitsPerWord));
        *next = bit + 1;
        if (cur_used != nullptr) {
            ++*cur_used;
            *max_used = *cur_used > *max_used ? *cur_used : *max_used;
        }
    }
    pthread_spin_unlock(lock);
    return bit;
}

void SetBit(uint64_t* bitmap, uint32_t bit) {
    bitmap[bit / kBitsPerWord] |= 1ull << (bit % kBitsPerWord);
}

// Takes a free chunk and writes its header; NULL (logged) when there is none or no pool.
buf_chunk_t* _chunk_get(int32_t domain) {
    const uint32_t cnt = static_cast<uint32_t>(buf_mr.chunk_cnt);
    const uint32_t idx = buf_mr.bitmap == nullptr
                             ? cnt
                             : _bitmap_alloc(buf_mr.bitmap, &buf_mr.next_bit, cnt, &buf_mr.cur_used,
                                             &buf_mr.max_used, &buf_mr.lock);
    if (idx == cnt) {
        QX_LOG(QX_LOG_ERROR, "[%d] Failed to get chunk(%d).\n", domain, buf_mr.chunk_cnt);
        return nullptr;
    }
    char* start = buf_mr.start + uint64_t{idx} * buf_mr.chunk_size;
    char* header_at = start + buf_mr.chunk_size - sizeof(buf_chunk_t);
    auto* chunk = new (header_at) buf_chunk_t{&buf_mr, start, header_at - sizeof(qx_buf_t), idx, 0};
    QX_LOG(QX_LOG_DEBUG, "[%d] Got chunk(0x%lx): idx %d, data %lx, buf %lx.\n", domain,
           reinterpret_cast<unsigned long>(chunk), static_cast<int>(idx),
           reinterpret_cast<unsigned long>(start), reinterpret_cast<unsigned long>(chunk->buf_pos));
    return chunk;
}

// Gives an emptied chunk back: it stops being its domain's current chunk and its bit is set.
void _chunk_put(buf_chunk_t* chunk, uint32_t domain) {
    if (domain < buf_domains.max_id && buf_domains.table[domain] == chunk) {
        buf_domains.table[domain] = nullptr;
    }
    if (buf_mr.bitmap != nullptr) {
        pthread_spin_lock(&buf_mr.lock);
        SetBit(buf_mr.bitmap, chunk->idx);
        --buf_mr.cur_used;
        pthread_spin_unlock(&buf_mr.lock);
    }
    QX_LOG(QX_LOG_DEBUG, "[%d] Put chunk(0x%lx): idx %d.\n", static_cast<int>(domain),
           reinterpret_cast<unsigned long>(chunk), static_cast<int>(chunk->idx));
}

// The domain stops having a current chunk; a chunk without outstanding buffers goes back now,
// any other one when its last buffer comes back.
void DropCurrent(uint32_t domain) {
    buf_chunk_t* chunk = buf_domains.table[domain];
    buf_domains.table[domain] = nullptr;
    if (chunk != nullptr && chunk->ref_cnt == 0) {
        _chunk_put(chunk, domain);
    }
}

// The slow path of a take: a request no chunk can hold is refused before a chunk is taken;
// otherwise the current chunk is dropped and a fresh one becomes current.
__attribute__((noinline)) buf_chunk_t* ChangeChunk(int32_t domain, uint32_t size,
                                                   uint64_t rounded) {
    if (rounded > buf_mr.max_size) {
        QX_LOG(QX_LOG_ERROR, "[%d] Failed to get buffer (%uB).\n", domain, size);
        return nullptr;
    }
    DropCurrent(static_cast<uint32_t>(domain));
    buf_chunk_t* chunk = _chunk_get(domain);
    if (chunk == nullptr) {
        QX_LOG(QX_LOG_ERROR, "[%d] Failed to get buffer (%uB).\n", domain, size);
        return nullptr;
    }
    buf_domains.table[domain] = chunk;
    return chunk;
}

// "%016lx" per word, highest word first; NULL without memory. Free with free().
char* _bitmap_dump() {
    const uint32_t words = WordsFor(static_cast<uint32_t>(buf_mr.chunk_cnt));
    auto* text = static_cast<char*>(std::malloc(size_t{words} * 16 + 1));
    if (text == nullptr) {
        return nullptr;
    }
    text[0] = '\0';
    pthread_spin_lock(&buf_mr.lock);
    for (uint32_t i = 0; i < words; ++i) {
        std::snprintf(text + size_t{i} * 16, 17, "%016lx",
                      static_cast<unsigned long>(buf_mr.bitmap[words - 1 - i]));
    }
    pthread_spin_unlock(&buf_mr.lock);
    return text;
}

}  // namespace

int qx_buf_domain_init() {
    const uint32_t max_id = DomainCountFromEnv();
    QX_LOG(QX_LOG_INFO, "buf domains.max_id is %d.\n", static_cast<int>(max_id));
    auto** table = static_cast<buf_chunk_t**>(std::calloc(max_id, sizeof(buf_chunk_t*)));
    if (table == nullptr) {
        QX_LOG(QX_LOG_ERROR, "Failed to alloc memory for domain, max id %d, errno %d.\n",
               static_cast<int>(max_id), errno);
        return -ENOMEM;
    }
    uint64_t* id_bitmap = _bitmap_init(max_id);
    if (id_bitmap == nullptr) {
        std::free(table);
        return -ENOMEM;
    }
    pthread_spin_init(&buf_domains.id_lock, PTHREAD_PROCESS_PRIVATE);
    buf_domains.table = table;
    buf_domains.id_bitmap = id_bitmap;
    buf_domains.id_next = 0;
    buf_domains.max_id = max_id;
    return 0;
}

void qx_buf_domain_uninit() {
    if (buf_domains.table == nullptr && buf_domains.id_bitmap == nullptr) {
        return;
    }
    std::free(buf_domains.id_bitmap);
    std::free(buf_domains.table);
    pthread_spin_destroy(&buf_domains.id_lock);
    buf_domains = buf_domains_t{};
}

int qx_buf_init(const qx_mr_t* mr) {
    if (buf_mr.start != nullptr) {
        QX_LOG(QX_LOG_ERROR, "Buf pool already exists, start 0x%lx len %lu.\n",
               reinterpret_cast<unsigned long>(buf_mr.start),
               static_cast<unsigned long>(buf_mr.len));
        return -ENOMEM;
    }
    const uint32_t chunk_size = ChunkSizeFromEnv(mr->len);
    if (chunk_size > mr->len) {
        QX_LOG(QX_LOG_ERROR, "Buf region of %lu bytes holds no chunk of %u bytes.\n",
               static_cast<unsigned long>(mr->len), chunk_size);
        return -ENOMEM;
    }
    const uint64_t chunks = mr->len / chunk_size;
    const auto chunk_cnt = static_cast<int32_t>(chunks > INT32_MAX ? INT32_MAX : chunks);
    uint64_t* bitmap = _bitmap_init(static_cast<uint32_t>(chunk_cnt));
    if (bitmap == nullptr) {
        return -ENOMEM;
    }
    pthread_spin_init(&buf_mr.lock, PTHREAD_PROCESS_PRIVATE);
    buf_mr.len = mr->len;
    buf_mr.chunk_size = chunk_size;
    buf_mr.chunk_cnt = chunk_cnt;
    buf_mr.max_size = static_cast<uint32_t>((chunk_size - sizeof(buf_chunk_t) - sizeof(qx_buf_t)) &
                                            ~uint64_t{QX_BUF_ALIGN - 1});
    buf_mr.bitmap = bitmap;
    buf_mr.next_bit = 0;
    buf_mr.cur_used = 0;
    buf_mr.max_used = 0;
    buf_mr.start = static_cast<char*>(mr->addr);
    QX_LOG(QX_LOG_INFO, "Init buf_mr: chunk_size %d, chunk_cnt %d, next_bit %d.\n",
           static_cast<int>(chunk_size), chunk_cnt, 0);
    return 0;
}

void qx_buf_uninit() {
    if (buf_mr.start == nullptr) {
        return;
    }
    qx_buf_stats_dump(nullptr);
    std::free(buf_mr.bitmap);
    pthread_spin_destroy(&buf_mr.lock);
    QX_LOG(QX_LOG_INFO, "Uninit buf_mr.\n");
    buf_mr = buf_mr_t{};
}

int qx_domain_id_alloc() {
    if (buf_domains.id_bitmap == nullptr) {
        return -1;
    }
    const uint32_t id = _bitmap_alloc(buf_domains.id_bitmap, &buf_domains.id_next,
                                      buf_domains.max_id, nullptr, nullptr, &buf_domains.id_lock);
    return id == buf_domains.max_id ? -1 : static_cast<int>(id);
}

void qx_domain_id_free(int32_t id) {
    if (buf_domains.table == nullptr) {
        return;
    }
    if (id < 0 || static_cast<uint32_t>(id) >= buf_domains.max_id) {
        QX_LOG(QX_LOG_ERROR, "Free invalid buf domain id %d, max id %u.\n", id, buf_domains.max_id);
        return;
    }
    DropCurrent(static_cast<uint32_t>(id));
    pthread_spin_lock(&buf_domains.id_lock);
    SetBit(buf_domains.id_bitmap, static_cast<uint32_t>(id));
    pthread_spin_unlock(&buf_domains.id_lock);
}

qx_buf_t* qx_buf_get(int32_t domain, uint32_t size, uint64_t user_data) {
    if (static_cast<uint32_t>(domain) >= buf_domains.max_id) {
        QX_LOG(QX_LOG_ERROR, "[%d] Failed to get buffer (%uB), max domain id %u.\n", domain, size,
               buf_domains.max_id);
        return nullptr;
    }
    const uint64_t rounded = (uint64_t{size} + QX_BUF_ALIGN - 1) & ~uint64_t{QX_BUF_ALIGN - 1};
    buf_chunk_t* chunk = buf_domains.table[domain];
    // The cursors may have crossed by less than a descriptor after the last take that fitted.
    if (chunk == nullptr || chunk->buf_pos - chunk->data_pos < static_cast<ptrdiff_t>(rounded)) {
        chunk = ChangeChunk(domain, size, rounded);
        if (chunk == nullptr) {
            return nullptr;
        }
    }
    // The coarse reading of CLOCK_MONOTONIC (same clock, tick resolution): a full reading costs
    // more than the rest of the take.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    auto* buf = new (chunk->buf_pos)
        qx_buf_t{chunk->data_pos, size, now, user_data, static_cast<uint32_t>(domain), chunk};
    chunk->buf_pos -= sizeof(qx_buf_t);
    chunk->data_pos += rounded;
    ++chunk->ref_cnt;
    QX_LOG(QX_LOG_DEBUG, "[%d] Got buf(0x%lx): addr %lx, len %u.\n", domain,
           reinterpret_cast<unsigned long>(buf), reinterpret_cast<unsigned long>(buf->addr), size);
    return buf;
}

void qx_buf_put(qx_buf_t* buf) {
    if (buf == nullptr) {
        return;
    }
    const uint32_t domain = buf->domain;
    buf_chunk_t* chunk = buf->chunk;
    if (--chunk->ref_cnt <= 0) {
        _chunk_put(chunk, domain);
    }
    QX_LOG(QX_LOG_DEBUG, "[%d] Put buf(0x%lx).\n", static_cast<int>(domain),
           reinterpret_cast<unsigned long>(buf));
}

int qx_buf_stats_dump(qx_buf_stats_t* stats) {
    if (buf_mr.start != nullptr) {
        char* text = _bitmap_dump();
        if (text != nullptr) {
            QX_LOG(QX_LOG_INFO, "bitmap: %s.\n", text);
            std::free(text);
        }
    }
    uint64_t cur_used = 0;
    uint64_t max_used = 0;
    if (buf_mr.start != nullptr) {
        pthread_spin_lock(&buf_mr.lock);
        cur_used = buf_mr.cur_used * buf_mr.chunk_size;
        max_used = buf_mr.max_used * buf_mr.chunk_size;
        pthread_spin_unlock(&buf_mr.lock);
    }
    if (stats != nullptr) {
        stats->cur_used = cur_used;
        stats->max_used = max_used;
    }
    QX_LOG(QX_LOG_INFO, "stats: cur_used %lu Bytes max_used %lu Bytes.\n",
           static_cast<unsigned long>(cur_used), static_cast<unsigned long>(max_used));
    return 0;
}

void qx_buf_stats_reset() {
    if (buf_mr.start == nullptr) {
        return;
    }
    pthread_spin_lock(&buf_mr.lock);
    buf_mr.max_used = buf_mr.cur_used;
    pthread_spin_unlock(&buf_mr.lock);
}

uint32_t qx_buf_max_size() {
    return buf_mr.max_size;
}

uint32_t qx_buf_chunk_size() {
    return buf_mr.chunk_size;
}

uint32_t qx_buf_max_domain_id() {
    return buf_domains.max_id;
}

}  // namespace zumet::vorn::network
