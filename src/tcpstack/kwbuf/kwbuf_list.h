// Circular doubly linked lists of kwbuf: a head is a node linked to itself when empty, and a node
// that belongs to no list is linked to itself too (kwbuf_list_del leaves it so).
#pragma once

namespace zumet::vorn::tcpstack {

struct kwbuf_list {
    kwbuf_list* next;
    kwbuf_list* prev;
};

inline void kwbuf_list_init(kwbuf_list* node) {
    node->next = node->prev = node;
}

inline bool kwbuf_list_empty(const kwbuf_list* node) {
    return node->next == node;
}

inline void kwbuf_list_add_head(kwbuf_list* head, kwbuf_list* node) {
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

inline void kwbuf_list_del(kwbuf_list* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    kwbuf_list_init(node);
}

}  // namespace zumet::vorn::tcpstack
