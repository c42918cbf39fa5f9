// Size classes are spaced so that rounding a request up wastes at most an eighth of it (16 bytes
// below 128), and each class's span is long enough to give move_num elements while losing at most
// an eighth of the span to the unusable tail. Neighbouring sizes that would carve the same span
// into the same number of elements share one class: the larger size.
#include "tcpstack/kwbuf/kwbuf_size_map.h"

#include <cstdio>

#include "tcpstack/kwbuf/kwbuf_check.h"

namespace zumet::vorn::tcpstack {

kwbuf_size_map g_size_map;

namespace {

constexpr const char kModule[] = "kwbuf_size_map";
constexpr uint32_t kMinSize = 8;
constexpr uint32_t kMaxMoveNum = 32;
constexpr uint32_t kMinMoveNum = 4;

uint32_t AlignmentOf(uint32_t size) {
    if (size < 16) {
        return 8;
    }
    if (size < 128) {
        return 16;
    }
    const uint32_t power = 1u << (31 - __builtin_clz(size));
    return power / 8;
}

uint32_t MoveNumOf(uint32_t size) {
    const uint32_t n = 65536 / size;
    if (n <= kMinMoveNum) {
        return kMinMoveNum;
    }
    return n < kMaxMoveNum ? n : kMaxMoveNum;
}

// Bytes of the shortest span that gives `move_num` elements of `size` and wastes at most an eighth
// of itself.
uint64_t SpanBytesOf(uint32_t size, uint32_t move_num) {
    uint64_t bytes = 0;
    do {
        bytes += KWBUF_PAGE_SIZE;
        while (bytes % size > bytes / 8) {
            bytes += KWBUF_PAGE_SIZE;
        }
    } while (bytes / size < move_num);
    return bytes;
}

}  // namespace

void kwbuf_size_map_init() {
    kwbuf_size_map& map = g_size_map;
    map = kwbuf_size_map{};
    int32_t sc = 1;
    for (uint32_t size = kMinSize; size <= KWBUF_SMALL_MAX; size += AlignmentOf(size)) {
        const uint32_t alignment = AlignmentOf(size);
        KWBUF_CHECK(kModule, (size % alignment) == 0);
        const uint32_t move_num = MoveNumOf(size);
        const uint64_t span_bytes = SpanBytesOf(size, move_num);
        const auto pages = static_cast<uint32_t>(span_bytes / KWBUF_PAGE_SIZE);
        if (sc > 1 && map.class_pages[sc - 1] == pages &&
            span_bytes / map.class_size[sc - 1] == span_bytes / size) {
            map.class_size[sc - 1] = size;
            continue;
        }
        KWBUF_CHECK(kModule, sc < CLASS_MAX);
        map.class_pages[sc] = pages;
        map.class_size[sc] = size;
        map.class_move_num[sc] = move_num;
        ++sc;
    }
    map.class_cnt = sc;
    uint32_t next_size = 0;
    for (int32_t c = 1; c < sc; ++c) {
        for (uint32_t s = next_size; s <= map.class_size[c]; s += 8) {
            map.class_index[kwbuf_class_index(s)] = static_cast<uint8_t>(c);
        }
        next_size = map.class_size[c] + 8;
    }
}

void kwbuf_size_map_dump() {
    fprintf(stderr, "kwbuf_size_map_dump\n");
    for (int32_t c = 0; c < g_size_map.class_cnt; ++c) {
        fprintf(stderr, "class id[%d] page(%d) size(%d) move_num(%d)\n", c,
                static_cast<int>(g_size_map.class_pages[c]),
                static_cast<int>(g_size_map.class_size[c]),
                static_cast<int>(g_size_map.class_move_num[c]));
    }
}

}  // namespace zumet::vorn::tcpstack
