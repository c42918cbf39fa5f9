// A free list of one size class: elements threaded through their own first 8 bytes, pushed and
// popped at the head. Used by the owning thread's cache only, so nothing here locks.
#pragma once

#include <cstdint>

#include "tcpstack/kwbuf/kwbuf_check.h"

namespace zumet::vorn::tcpstack {

struct kwbuf_free_list {
    void* elem;                // head of the free elements; null when empty
    uint32_t length;           // elements on the list
    uint32_t max_length;       // length beyond which a free gives a batch back; starts at 1
    uint32_t lowater;          // lowest length since the last scavenge
    uint32_t length_overages;  // times the list outgrew max_length at or above move_num
    uint32_t size;             // element size of the class
};

inline void*& kwbuf_elem_next(void* elem) {
    return *static_cast<void**>(elem);
}

inline void kwbuf_free_list_init(kwbuf_free_list* list, uint32_t size) {
    *list = kwbuf_free_list{nullptr, 0, 1, 0, 0, size};
}

inline void kwbuf_free_list_push(kwbuf_free_list* list, void* elem) {
    kwbuf_elem_next(elem) = list->elem;
    list->elem = elem;
    ++list->length;
}

// The head element; the list must not be empty. The new head is fetched into the cache at once,
// so that the next pop does not wait for its link.
inline void* kwbuf_free_list_pop(kwbuf_free_list* list) {
    void* elem = list->elem;
    list->elem = kwbuf_elem_next(elem);
    __builtin_prefetch(list->elem);
    if (--list->length < list->lowater) {
        list->lowater = list->length;
    }
    return elem;
}

// Puts the chain first..last of `n` elements in front of the list.
inline void kwbuf_free_list_push_range(kwbuf_free_list* list, void* first, void* last, uint32_t n) {
    kwbuf_elem_next(last) = list->elem;
    list->elem = first;
    list->length += n;
}

// Takes `n` (1 to length) elements from the head as a null-terminated chain first..last.
inline void kwbuf_free_list_pop_range(kwbuf_free_list* list, void** first, void** last,
                                      uint32_t n) {
    KWBUF_CHECK("kwbuf_free_list", n <= list->length);
    void* head = list->elem;
    void* tail = head;
    for (uint32_t i = 1; i < n; ++i) {
        tail = kwbuf_elem_next(tail);
    }
    list->elem = kwbuf_elem_next(tail);
    kwbuf_elem_next(tail) = nullptr;
    list->length -= n;
    if (list->length < list->lowater) {
        list->lowater = list->length;
    }
    *first = head;
    *last = tail;
}

inline void kwbuf_free_list_clear_lowwater_mark(kwbuf_free_list* list) {
    list->lowater = list->length;
}

}  // namespace zumet::vorn::tcpstack
