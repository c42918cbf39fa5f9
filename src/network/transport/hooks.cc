// The hook table; see hooks.h.
#include "network/transport/hooks.h"

#include "network/transport/net_log.h"
#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

// Keeps each hook point's functions packed at the front of a fixed row of slots in descending
// priority, so a run walks from slot 0 and stops at the first free one. Registration fills a free
// slot and deregistration empties a matching one, and both then sort the row to restore that
// packing. A null function alone marks a slot as free; its priority then carries no meaning.
qx_hook_table_t qx_hook_table;

namespace {

void ClearTable() {
    for (auto& type_slots : qx_hook_table.slots) {
        for (qx_hook_slot_t& slot : type_slots) {
            slot.fn.store(nullptr, std::memory_order_relaxed);
            slot.priority = 0;
        }
    }
}

// Registered slots first, in descending priority, then free ones (an insertion sort of four).
void SortType(qx_hook_slot_t* slots) {
    // With priorities 10, 5 and a new 7 in slot 2, the 7 swaps with the 5 and stops behind the 10.
    for (int i = 1; i < QX_HOOK_SLOTS; ++i) {
        for (int j = i; j > 0; --j) {
            qx_hook_slot_t& before = slots[j - 1];
            qx_hook_slot_t& after = slots[j];
            const qx_hook_fn_t before_fn = before.fn.load(std::memory_order_relaxed);
            const qx_hook_fn_t after_fn = after.fn.load(std::memory_order_relaxed);
            // A free slot never moves forward, while a function behind a free slot always does,
            // whatever the priorities.
            const bool in_order =
                after_fn == nullptr || (before_fn != nullptr && before.priority >= after.priority);
            if (in_order) {
                break;
            }
            // The slots are swapped field by field because std::atomic cannot be copied.
            const uint8_t priority = before.priority;
            before.fn.store(after_fn, std::memory_order_relaxed);
            before.priority = after.priority;
            after.fn.store(before_fn, std::memory_order_relaxed);
            after.priority = priority;
        }
    }
}

}  // namespace

int qx_hooks_init() {
    ClearTable();
    return 0;
}

void qx_hooks_clean() {
    ClearTable();
}

int qx_hooks_register(const qx_hook_t* records, int count) {
    for (int r = 0; r < count; ++r) {
        const qx_hook_t& record = records[r];
        // The type is checked before it indexes the table; a null function would leave its slot
        // looking free.
        if (record.type >= QX_HOOK_TYPES || record.fn == nullptr) {
            QX_LOG(QX_LOG_ERROR, "Invalid hook type %d or function %p.\n", record.type,
                   reinterpret_cast<void*>(record.fn));
            return QX_E_INVALID_PARAM;
        }
        qx_hook_slot_t* slots = qx_hook_table.slots[record.type];
        bool placed = false;
        bool duplicate = false;
        // Registered slots come first, so every priority in use is compared before a free slot is
        // reached. In a full row, a repeated priority therefore counts as a duplicate, not as lack
        // of room.
        for (int s = 0; s < QX_HOOK_SLOTS && !placed && !duplicate; ++s) {
            if (slots[s].fn.load(std::memory_order_relaxed) == nullptr) {
                slots[s].priority = record.priority;
                slots[s].fn.store(record.fn, std::memory_order_relaxed);
                placed = true;
            } else if (slots[s].priority == record.priority) {
                duplicate = true;
            }
        }
        if (duplicate) {
            QX_LOG(QX_LOG_WARNING, "Hook %d priority %d double register.\n", record.type,
                   record.priority);
            continue;
        }
        if (!placed) {
            QX_LOG(QX_LOG_ERROR, "Failed to register hook caused not enough memory, type %d.\n",
                   record.type);
            return QX_E_NOT_INIT;
        }
        SortType(slots);
    }
    return 0;
}

void qx_hooks_deregister(const qx_hook_t* records, int count) {
    for (int r = 0; r < count; ++r) {
        const qx_hook_t& record = records[r];
        if (record.type >= QX_HOOK_TYPES) {
            continue;
        }
        qx_hook_slot_t* slots = qx_hook_table.slots[record.type];
        for (int s = 0; s < QX_HOOK_SLOTS; ++s) {
            // The function must match too, so a record skipped as a duplicate cannot remove the
            // one holding its priority.
            if (slots[s].fn.load(std::memory_order_relaxed) == record.fn &&
                slots[s].priority == record.priority) {
                slots[s].fn.store(nullptr, std::memory_order_relaxed);
                slots[s].priority = 0;
                break;
            }
        }
        // Closes the gap: qx_hook_run tests only slot 0, so a free slot there would hide the
        // functions behind it.
        SortType(slots);
    }
}

int32_t qx_hook_run_registered(int type, void* a1, void* a2, void* a3, void* a4, void* a5) {
    for (qx_hook_slot_t& slot : qx_hook_table.slots[type]) {
        const qx_hook_fn_t fn = slot.fn.load(std::memory_order_relaxed);
        if (fn == nullptr) {
            break;
        }
        const int32_t result = fn(a1, a2, a3, a4, a5);
        if (result != QX_HOOK_CONTINUE) {
            return result;
        }
    }
    return QX_HOOK_CONTINUE;
}

}  // namespace zumet::vorn::network
