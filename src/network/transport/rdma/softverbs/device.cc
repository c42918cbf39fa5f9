// Devices, contexts, their queries, protection domains and asynchronous events.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

namespace {

// Answers device-level verbs calls from the opened fabric and from counters kept in each
// SoftContext, with no hardware behind them. OpenDevice builds a context around a fabric device,
// and CloseDevice takes it apart once the objects made on it are gone. Asynchronous events travel
// as a queue entry plus one eventfd count: RaiseEvent adds both, GetAsyncEvent takes both, and
// AckAsyncEvent counts what the caller has finished with. The calls that can report an error first
// ask TakeInjectedFailure, so an injected error returns before any state changes.
constexpr uint32_t kVendorId = 0x5356;  // our own
constexpr uint32_t kVendorPartId = 1;

// Sets errno and returns NULL: the failure form of the calls that make objects.
template <typename T>
T* FailWith(int error) {
    errno = error;
    return nullptr;
}

// Decides which member of the event's element union may be read: element.qp holds a QP only for
// the types listed here. GetAsyncEvent, DropUnreadEvents and AckAsyncEvent all rely on it, so a QP
// event type missing here would be neither counted nor dropped with its QP.
bool IsQpEvent(ibv_event_type type) {
    switch (type) {
        case IBV_EVENT_QP_FATAL:
        case IBV_EVENT_QP_REQ_ERR:
        case IBV_EVENT_QP_ACCESS_ERR:
        case IBV_EVENT_COMM_EST:
        case IBV_EVENT_SQ_DRAINED:
        case IBV_EVENT_PATH_MIG:
        case IBV_EVENT_PATH_MIG_ERR:
        case IBV_EVENT_QP_LAST_WQE_REACHED:
            return true;
        default:
            return false;
    }
}

}  // namespace

ibv_device** GetDeviceList(int* num_devices) {
    if (int error = TakeInjectedFailure(Slot::kGetDeviceList); error != 0) {
        return FailWith<ibv_device*>(error);
    }
    const Fabric* fabric = OpenedFabric();
    if (fabric == nullptr) {
        return FailWith<ibv_device*>(ENOSYS);
    }
    const auto& devices = fabric->devices();
    // One slot more than there are devices, zeroed by calloc, so the list ends in NULL: two
    // devices give three slots. An empty fabric still gives a non-NULL list.
    auto** list = static_cast<ibv_device**>(std::calloc(devices.size() + 1, sizeof(ibv_device*)));
    if (list == nullptr) {
        return FailWith<ibv_device*>(ENOMEM);
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        // The entries point into the fabric's own devices. FreeDeviceList therefore frees just the
        // array, and a device pointer taken from it stays usable afterwards.
        list[i] = &devices[i]->base;
    }
    if (num_devices != nullptr) {
        *num_devices = static_cast<int>(devices.size());
    }
    return list;
}

void FreeDeviceList(ibv_device** list) {
    std::free(list);
}

const char* GetDeviceName(ibv_device* device) {
    if (int error = TakeInjectedFailure(Slot::kGetDeviceName); error != 0) {
        return FailWith<const char>(error);
    }
    return device->name;
}

ibv_context* OpenDevice(ibv_device* device) {
    if (int error = TakeInjectedFailure(Slot::kOpenDevice); error != 0) {
        return FailWith<ibv_context>(error);
    }
    const Fabric* fabric = OpenedFabric();
    // Compares addresses, not just names: the pointer must be the very device this fabric holds
    // under that name.
    if (fabric == nullptr || fabric->FindDevice(device->name) != ToSoft(device)) {
        return FailWith<ibv_context>(ENODEV);
    }
    auto context = std::make_unique<SoftContext>();
    context->base = ibv_context{};
    context->base.device = device;
    context->base.cmd_fd = -1;
    context->base.num_comp_vectors = 1;
    pthread_mutex_init(&context->base.mutex, nullptr);
    context->device = ToSoft(device);
    context->fabric = fabric;
    // The count starts at 0 and reads block unless the caller changes the descriptor's flags.
    // EFD_SEMAPHORE makes a read take 1 instead of the whole count, which pairs one read with one
    // queued event.
    context->base.async_fd = eventfd(0, EFD_SEMAPHORE | EFD_CLOEXEC);
    if (context->base.async_fd < 0) {
        return FailWith<ibv_context>(errno);
    }
    // The error is kept in a local, so the close below cannot replace it before it reaches errno.
    if (int error = context->link.Start(); error != 0) {
        close(context->base.async_fd);
        return FailWith<ibv_context>(error);
    }
    // Registered last, so the failure paths above have nothing to unregister. release() then hands
    // ownership to the caller, and CloseDevice deletes the context.
    RegisterContext(context.get());
    return &context.release()->base;
}

int CloseDevice(ibv_context* base) {
    if (int error = TakeInjectedFailure(Slot::kCloseDevice); error != 0) {
        return error;
    }
    SoftContext* context = ToSoft(base);
    {
        // Held while the object maps are looked at. The inner scope ends before the teardown,
        // because the mutex belongs to the context and must be unlocked before the delete. With
        // anything still alive the call gives EBUSY and the context stays fully usable.
        std::shared_lock<std::shared_mutex> qps(context->qps_mutex);
        if (context->pds.load() != 0 || context->cqs.load() != 0 || context->mrs.load() != 0 ||
            !context->qps.empty() || !context->srqs.empty() || context->xrcds.load() != 0) {
            return EBUSY;
        }
    }
    // Taken out of the registry first, so a lookup there no longer finds the context while its
    // link, descriptor and mutex go away.
    UnregisterContext(context);
    context->link.Stop();
    close(context->base.async_fd);
    pthread_mutex_destroy(&context->base.mutex);
    delete context;
    return 0;
}

int QueryDevice(ibv_context* base, ibv_device_attr* attr) {
    if (int error = TakeInjectedFailure(Slot::kQueryDevice); error != 0) {
        return error;
    }
    SoftContext* context = ToSoft(base);
    if (context->fatal.load()) {
        return EIO;
    }
    const DeviceLimits& limits = context->device->limits;
    *attr = ibv_device_attr{};
    std::snprintf(attr->fw_ver, sizeof(attr->fw_ver), "softverbs 1.0");
    uint64_t guid = 0;
    // The four address bytes fill the first half of the GUID and the vendor id its top 16 bits, so
    // on a little-endian host they do not overlap. Devices with different addresses get different
    // GUIDs.
    std::memcpy(&guid, &context->device->ipv4, sizeof(context->device->ipv4));
    attr->node_guid = guid | (uint64_t{kVendorId} << 48);
    attr->sys_image_guid = attr->node_guid;
    attr->max_mr_size = limits.max_mr_size;
    // A bit mask of page sizes, where bit n stands for 2^n bytes: bits 12 to 31 are set, so 4 KiB
    // up to 2 GiB.
    attr->page_size_cap = 0xFFFFF000;
    attr->vendor_id = kVendorId;
    attr->vendor_part_id = kVendorPartId;
    attr->max_qp = limits.max_qp;
    attr->max_qp_wr = limits.max_qp_wr;
    attr->device_cap_flags = IBV_DEVICE_RC_RNR_NAK_GEN | IBV_DEVICE_PORT_ACTIVE_EVENT |
                             IBV_DEVICE_SYS_IMAGE_GUID | IBV_DEVICE_CHANGE_PHY_PORT;
    attr->max_sge = limits.max_sge;
    attr->max_sge_rd = limits.max_sge;
    attr->max_cq = limits.max_cq;
    attr->max_cqe = limits.max_cqe;
    attr->max_mr = limits.max_mr;
    attr->max_pd = limits.max_pd;
    attr->max_qp_rd_atom = limits.max_qp_rd_atom;
    // A total for the whole device: with the default limits 16 * 65536 = 1048576.
    attr->max_res_rd_atom = limits.max_qp_rd_atom * limits.max_qp;
    attr->max_qp_init_rd_atom = limits.max_qp_init_rd_atom;
    attr->atomic_cap = IBV_ATOMIC_NONE;
    attr->max_srq = limits.max_srq;
    attr->max_srq_wr = limits.max_srq_wr;
    attr->max_srq_sge = limits.max_srq_sge;
    attr->max_pkeys = 1;
    attr->local_ca_ack_delay = 16;
    attr->phys_port_cnt = 1;
    return 0;
}

int QueryPort(ibv_context* base, uint8_t port, ibv_port_attr* attr) {
    if (int error = TakeInjectedFailure(Slot::kQueryPort); error != 0) {
        return error;
    }
    SoftContext* context = ToSoft(base);
    if (port != kPortNum) {
        return EINVAL;
    }
    *attr = ibv_port_attr{};
    // The atomic state is loaded once, and phys_state below is derived from this copy, so the two
    // fields agree even if the port changes during the call.
    attr->state = context->port_state.load();
    attr->max_mtu = IBV_MTU_4096;
    attr->active_mtu = IBV_MTU_4096;
    attr->gid_tbl_len = kGidTableLen;
    attr->port_cap_flags = 0;
    attr->max_msg_sz = kMaxMessageBytes;
    attr->pkey_tbl_len = 1;
    attr->lid = 0;  // RoCE: addressed by GID
    attr->sm_lid = 0;
    attr->max_vl_num = 1;
    attr->active_width = 2;                                     // 4x
    attr->active_speed = 32;                                    // EDR
    attr->phys_state = attr->state == IBV_PORT_ACTIVE ? 5 : 3;  // link up / disabled
    attr->link_layer = IBV_LINK_LAYER_ETHERNET;
    return 0;
}

int QueryGid(ibv_context* base, uint8_t port, int index, ibv_gid* gid) {
    if (int error = TakeInjectedFailure(Slot::kQueryGid); error != 0) {
        return error;
    }
    SoftContext* context = ToSoft(base);
    if (port != kPortNum || index < 0 || index >= kGidTableLen) {
        return EINVAL;
    }
    // Goes to the GID's file on each call, so a GID rewritten by another process shows up without
    // reopening the device.
    return context->fabric->ReadGid(*context->device, index, gid);
}

ibv_pd* AllocPd(ibv_context* base) {
    if (int error = TakeInjectedFailure(Slot::kAllocPd); error != 0) {
        return FailWith<ibv_pd>(error);
    }
    SoftContext* context = ToSoft(base);
    if (context->fatal.load()) {
        return FailWith<ibv_pd>(EIO);
    }
    // Reserves a place first and checks afterwards, so two threads cannot both take the last one.
    // fetch_add returns the old count: with max_pd 2 the third call sees 2, undoes its increment
    // and fails.
    if (context->pds.fetch_add(1) >= context->device->limits.max_pd) {
        context->pds.fetch_sub(1);
        return FailWith<ibv_pd>(ENOMEM);
    }
    auto* pd = new SoftPd();
    pd->base = ibv_pd{};
    pd->base.context = base;
    pd->base.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pd) >> 4);
    pd->context = context;
    return &pd->base;
}

int DeallocPd(ibv_pd* base) {
    if (int error = TakeInjectedFailure(Slot::kDeallocPd); error != 0) {
        return error;
    }
    SoftPd* pd = ToSoft(base);
    // A domain still in use is refused with EBUSY and left as it was. When it is unused, its place
    // in the context's count is given back before the delete, since the context is reached through
    // pd.
    if (pd->users.load() != 0) {
        return EBUSY;
    }
    pd->context->pds.fetch_sub(1);
    delete pd;
    return 0;
}

void RaiseEvent(SoftContext* context, const ibv_async_event& event) {
    {
        // The event is queued before the eventfd is raised, so a reader woken by the count finds
        // it. The other order could wake a reader to an empty queue, and it would discard the
        // count as a dropped event's.
        std::lock_guard<std::mutex> guard(context->event_mutex);
        context->events.push_back(event);
    }
    const uint64_t one = 1;
    // The eventfd cannot overflow before 2^64 - 2 unread events; a failed write loses nothing
    // the queue does not keep.
    [[maybe_unused]] ssize_t written = write(context->base.async_fd, &one, sizeof(one));
}

int GetAsyncEvent(ibv_context* base, ibv_async_event* event) {
    if (int error = TakeInjectedFailure(Slot::kGetAsyncEvent); error != 0) {
        errno = error;
        return -1;
    }
    SoftContext* context = ToSoft(base);
    for (;;) {
        uint64_t count = 0;
        // Semaphore mode: one count per read; blocks, or fails with EAGAIN, as the descriptor
        // says.
        if (read(context->base.async_fd, &count, sizeof(count)) != sizeof(count)) {
            return -1;
        }
        std::lock_guard<std::mutex> guard(context->event_mutex);
        if (context->events.empty()) {
            // With two events queued and one dropped, the count is still 2: the first read returns
            // the remaining event, the second finds nothing and goes back to waiting.
            continue;  // the count of an event its QP or CQ took with it (DropUnreadEvents)
        }
        *event = context->events.front();
        context->events.pop_front();
        // As the kernel counts them: an event is reported once it was read.
        if (IsQpEvent(event->event_type)) {
            // Counted under the same lock as the pop, so a thread holding event_mutex sees the
            // event either still queued or already reported, never in between.
            ++ToSoft(event->element.qp)->events_reported;
        } else if (event->event_type == IBV_EVENT_CQ_ERR) {
            ++ToSoft(event->element.cq)->events_reported;
        }
        return 0;
    }
}

// Takes no lock itself: the caller must hold event_mutex, which guards the queue. A NULL qp or cq
// matches nothing, so either kind can be dropped alone. The eventfd is not lowered, and
// GetAsyncEvent skips the surplus counts.
void DropUnreadEvents(SoftContext* context, const ibv_qp* qp, const ibv_cq* cq) {
    std::erase_if(context->events, [qp, cq](const ibv_async_event& event) {
        return IsQpEvent(event.event_type) ? qp != nullptr && event.element.qp == qp
                                           : event.event_type == IBV_EVENT_CQ_ERR &&
                                                 cq != nullptr && event.element.cq == cq;
    });
}

void AckAsyncEvent(ibv_async_event* event) {
    SoftContext* context = nullptr;
    uint32_t* acked = nullptr;
    if (IsQpEvent(event->event_type)) {
        SoftQp* qp = ToSoft(event->element.qp);
        context = qp->context;
        acked = &qp->events_acked;
    } else if (event->event_type == IBV_EVENT_CQ_ERR) {
        SoftCq* cq = ToSoft(event->element.cq);
        context = cq->context;
        acked = &cq->events_acked;
    } else {
        // Other events, such as port changes, have no QP or CQ whose acknowledgements are counted
        // here.
        return;
    }
    // The counter changes under the mutex, so a thread that checks it under the same mutex before
    // waiting on event_acked cannot miss the wake-up.
    std::lock_guard<std::mutex> guard(context->event_mutex);
    ++*acked;
    context->event_acked.notify_all();
}

}  // namespace zumet::vorn::network::softverbs
