// Intrusive lists of streams: the sender's control, send and ACK lists, the slots of the
// retransmission wheel, the time-wait list and the idle time-out list. A stream carries one link
// per list kind (in its send variables); the list keeps its first element, the place of its last
// link and a count, so that appending, prepending and removing are constant-time without any
// allocation.
//
// The link of a list kind is named by an accessor, a template argument, so that this header needs
// no complete stream type. Membership is the caller's flag (on_control_list, on_rto_idx...): these
// operations neither test nor set it, and a stream must be removed only from the list it is on.
//
// Threads: the core that owns the streams.
#pragma once

#include <cstdint>

namespace zumet::vorn::tcpstack {

struct tcp_stream;

struct stream_link {
    tcp_stream* next;
    tcp_stream** prev_next;  // the previous element's `next`, or the list's `first`
};

struct stream_list {
    tcp_stream* first;
    tcp_stream** last_next;  // the last element's `next`, or `first` when empty
    uint32_t count;
};

using stream_link_of = stream_link* (*)(tcp_stream*);

inline void stream_list_init(stream_list* list) {
    list->first = nullptr;
    list->last_next = &list->first;
    list->count = 0;
}

template <stream_link_of LinkOf>
void stream_list_append(stream_list* list, tcp_stream* stream) {
    stream_link* link = LinkOf(stream);
    link->next = nullptr;
    link->prev_next = list->last_next;
    *list->last_next = stream;
    list->last_next = &link->next;
    ++list->count;
}

template <stream_link_of LinkOf>
void stream_list_prepend(stream_list* list, tcp_stream* stream) {
    stream_link* link = LinkOf(stream);
    link->next = list->first;
    link->prev_next = &list->first;
    if (list->first != nullptr) {
        LinkOf(list->first)->prev_next = &link->next;
    } else {
        list->last_next = &link->next;
    }
    list->first = stream;
    ++list->count;
}

template <stream_link_of LinkOf>
void stream_list_remove(stream_list* list, tcp_stream* stream) {
    stream_link* link = LinkOf(stream);
    *link->prev_next = link->next;
    if (link->next != nullptr) {
        LinkOf(link->next)->prev_next = link->prev_next;
    } else {
        list->last_next = link->prev_next;
    }
    link->next = nullptr;
    link->prev_next = nullptr;
    --list->count;
}

template <stream_link_of LinkOf>
tcp_stream* stream_list_next(tcp_stream* stream) {
    return LinkOf(stream)->next;
}

}  // namespace zumet::vorn::tcpstack
