/*
 * Stores streams and listeners in DPDK hash tables taken from the zare_manager passed in, and
 * finds them again by key. Insert and remove each rebuild the key from the object's current
 * addresses and ports, so those fields must not change while the object is in a table. The tables
 * hold bare pointers: removing an entry or destroying a table here does not free the stream or
 * listener.
 */
#include "tcpstack/flow/flow_table.h"

#include <rte_hash.h>
#include <rte_jhash.h>
#include <rte_memory.h>

#include <cerrno>
#include <cstring>

#include "tcpstack/core/zare_manager.h"
#include "tcpstack/socket/stack_socket.h"
#include "tcpstack/tcp/tcp_stream.h"

namespace zumet::vorn::tcpstack {
namespace {

zazur_listener_key ListenerKeyOf(const tcp_listener* listener) {
    return {listener->socket->saddr.sin_addr.s_addr, listener->socket->saddr.sin_port, {}};
}

void* Lookup(rte_hash* table, const void* key) {
    void* value = nullptr;
    // Position 0 is a valid hit, so the test is >= 0; a miss is negative.
    return rte_hash_lookup_data(table, key, &value) >= 0 ? value : nullptr;
}

}  // namespace

int zazur_listerner_cmp(const void* key1, const void* key2, size_t) {
    zazur_listener_key a{};
    zazur_listener_key b{};
    // Copying just the 6 key bytes into zeroed records avoids relying on the alignment of DPDK's
    // pointers or on what follows the key.
    memcpy(&a, key1, ZAZUR_LISTENER_KEY_LEN);
    memcpy(&b, key2, ZAZUR_LISTENER_KEY_LEN);
    // Address 0 on either side matches any address, so (0, port 80) equals (X, port 80). DPDK
    // picks candidates by hash before it compares, so this alone does not make an exact-address
    // lookup find the entry under address 0.
    if (a.addr != 0 && b.addr != 0 && a.addr != b.addr) {
        return 1;
    }
    return a.port != b.port ? 1 : 0;
}

rte_hash* zazur_flow_hash_create(const char* name, uint32_t entries, uint32_t key_len,
                                 zazur_flow_cmp_fn cmp) {
    rte_hash_parameters params{};
    params.name = name;
    params.entries = entries;
    params.key_len = key_len;
    params.hash_func = rte_jhash;
    params.hash_func_init_val = 0;
    params.socket_id = SOCKET_ID_ANY;
    params.extra_flag = 0;
    rte_hash* table = rte_hash_create(&params);
    if (table != nullptr && cmp != nullptr) {
        // Set while the table is still empty, so the same comparison applies from the first insert
        // on.
        rte_hash_set_cmp_func(table, cmp);
    }
    return table;
}

void zazur_flow_hash_destroy(rte_hash* table) {
    rte_hash_free(table);
}

zazur_flow_key zazur_flow_key_of(const tcp_stream* stream) {
    // The stream's destination is the remote end, so it comes first, where a received segment has
    // its source.
    return {stream->daddr, stream->saddr, stream->dport, stream->sport, 0, {}};
}

int zazur_flow_insert(zare_manager* mctx, tcp_stream* stream) {
    const zazur_flow_key key = zazur_flow_key_of(stream);
    // DPDK would replace the value of a key present: the stream holding it would become
    // unreachable, and its removal would take the newcomer's entry.
    if (rte_hash_lookup(mctx->tcp_flow_table, &key) >= 0) {
        return -EEXIST;
    }
    const int position = rte_hash_add_key_data(mctx->tcp_flow_table, &key, stream);
    return position < 0 ? position : 0;
}

int zazur_flow_remove(zare_manager* mctx, tcp_stream* stream) {
    const zazur_flow_key key = zazur_flow_key_of(stream);
    return rte_hash_del_key(mctx->tcp_flow_table, &key);
}

tcp_stream* zazur_flow_lookup_establish(zare_manager* mctx, const zazur_flow_key* key) {
    return static_cast<tcp_stream*>(Lookup(mctx->tcp_flow_table, key));
}

int zazur_flow_insert_listener(zare_manager* mctx, tcp_listener* listener) {
    const zazur_listener_key key = ListenerKeyOf(listener);
    return rte_hash_add_key_data(mctx->listeners, &key, listener);
}

int zazur_flow_remove_listener(zare_manager* mctx, tcp_listener* listener) {
    const zazur_listener_key key = ListenerKeyOf(listener);
    return rte_hash_del_key(mctx->listeners, &key);
}

tcp_listener* zazur_flow_lookup_listener(zare_manager* mctx, const zazur_listener_key* key) {
    if (void* exact = Lookup(mctx->listeners, key)) {
        return static_cast<tcp_listener*>(exact);
    }
    // Address 0 was just tried as the exact key, so a second lookup would only repeat it.
    if (key->addr == 0) {
        return nullptr;
    }
    const zazur_listener_key any{0, key->port, {}};
    return static_cast<tcp_listener*>(Lookup(mctx->listeners, &any));
}

int zazur_flow_for_each(rte_hash* table, zazur_flow_visit_fn fn, void* arg) {
    if (table == nullptr || fn == nullptr) {
        return -1;
    }
    const void* key = nullptr;
    void* value = nullptr;
    uint32_t next = 0;
    // `next` is DPDK's cursor and must start at 0; a negative result marks the end of the table.
    while (rte_hash_iterate(table, &key, &value, &next) >= 0) {
        fn(value, arg);
    }
    return 0;
}

int zazur_flow_for_each_listener(zare_manager* mctx, zazur_flow_visit_fn fn, void* arg) {
    // A null manager becomes a null table, which zazur_flow_for_each answers with -1.
    return zazur_flow_for_each(mctx != nullptr ? mctx->listeners : nullptr, fn, arg);
}

}  // namespace zumet::vorn::tcpstack
