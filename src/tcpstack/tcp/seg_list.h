// A doubly linked list of the segment records of the zero-copy queues (tcp_rcv_queue.h,
// tcp_snd_queue.h): any record type with `next` and `prev`. Constant-time linking and unlinking,
// no allocation. Threads: the owning stream's core.
#pragma once

#include <type_traits>

namespace zumet::vorn::tcpstack {

template <typename Seg>
struct seg_list {
    Seg* head;
    Seg* tail;
};

template <typename Seg>
void seg_list_unlink(seg_list<Seg>* list, Seg* seg) {
    (seg->prev != nullptr ? seg->prev->next : list->head) = seg->next;
    (seg->next != nullptr ? seg->next->prev : list->tail) = seg->prev;
    seg->next = nullptr;
    seg->prev = nullptr;
}

// Links `seg` before `at`, or at the tail when `at` is null.
template <typename Seg>
void seg_list_insert_before(seg_list<Seg>* list, std::type_identity_t<Seg>* at, Seg* seg) {
    seg->next = at;
    seg->prev = at != nullptr ? at->prev : list->tail;
    (seg->prev != nullptr ? seg->prev->next : list->head) = seg;
    (at != nullptr ? at->prev : list->tail) = seg;
}

template <typename Seg>
void seg_list_append(seg_list<Seg>* list, Seg* seg) {
    seg_list_insert_before<Seg>(list, nullptr, seg);
}

}  // namespace zumet::vorn::tcpstack
