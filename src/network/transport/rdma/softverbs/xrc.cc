// XRC domains and XRC shared receive queues.
//
// A domain opened with a file descriptor is the domain of that file: two openings of one file
// (device and inode), in this process or any other of the host, name the same domain; one
// opened without a descriptor (fd -1, or no IBV_XRCD_INIT_ATTR_FD) is private. The open flags
// may be 0 or O_CREAT (the file's domain always exists here, so both act alike); anything else
// is EINVAL. A device whose limits say xrc=0 lacks the verbs extension: EOPNOTSUPP.
//
// SRQs are of type IBV_SRQT_XRC only, made with a PD, a domain and a CQ of the context
// (max_wr 1 to max_srq_wr, max_sge up to max_srq_sge), and numbered per context with 24-bit
// numbers that an XRC send QP names in its requests. Receives are posted by any thread and
// taken by the context's progress thread for the XRC receive QPs of the SRQ's domain; they
// complete on the SRQ's CQ. Destroying an SRQ drops its posted receives without completions,
// as destroying a QP drops its queues; a message being placed into one of them is flushed.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "network/transport/rdma/softverbs/faults.h"
#include "network/transport/rdma/softverbs/objects.h"

namespace zumet::vorn::network::softverbs {

namespace {

constexpr uint32_t kSrqInitMask =
    IBV_SRQ_INIT_ATTR_TYPE | IBV_SRQ_INIT_ATTR_PD | IBV_SRQ_INIT_ATTR_XRCD | IBV_SRQ_INIT_ATTR_CQ;

RecvWqe& SlotOf(SoftSrq* srq, uint32_t index) {
    return srq->wqes[index % srq->wqes.size()];
}

ibv_sge* SgesOf(SoftSrq* srq, uint32_t index) {
    return &srq->sges[(index % srq->wqes.size()) * srq->max_sge];
}

// 0 or the errno value that an SRQ of `init` in `context` fails with.
int CheckSrq(const SoftContext* context, const ibv_srq_init_attr_ex& init) {
    const DeviceLimits& limits = context->device->limits;
    if (context->fatal.load()) {
        return EIO;
    }
    if (limits.xrc == 0 || init.srq_type != IBV_SRQT_XRC) {
        return EOPNOTSUPP;
    }
    if ((init.comp_mask & kSrqInitMask) != kSrqInitMask || (init.comp_mask & ~kSrqInitMask) != 0 ||
        init.pd == nullptr || init.xrcd == nullptr || init.cq == nullptr ||
        init.pd->context != &context->base || init.xrcd->context != &context->base ||
        init.cq->context != &context->base || init.attr.max_wr == 0 ||
        init.attr.max_wr > static_cast<uint32_t>(limits.max_srq_wr) ||
        init.attr.max_sge > static_cast<uint32_t>(limits.max_srq_sge) ||
        init.attr.srq_limit > init.attr.max_wr) {
        return EINVAL;
    }
    return 0;
}

}  // namespace

bool SameDomain(const SoftXrcd* a, const SoftXrcd* b) {
    if (a == b) {
        return true;
    }
    return a->has_file && b->has_file && a->file_dev == b->file_dev && a->file_ino == b->file_ino;
}

ibv_xrcd* OpenXrcd(ibv_context* base, ibv_xrcd_init_attr* attr) {
    SoftContext* context = ToSoft(base);
    constexpr uint32_t kKnownMask = IBV_XRCD_INIT_ATTR_FD | IBV_XRCD_INIT_ATTR_OFLAGS;
    const bool with_fd = (attr->comp_mask & IBV_XRCD_INIT_ATTR_FD) != 0 && attr->fd >= 0;
    struct stat file {};
    int error = TakeInjectedFailure(Slot::kOpenXrcd);
    if (error == 0 && context->fatal.load()) {
        error = EIO;
    } else if (error == 0 && context->device->limits.xrc == 0) {
        error = EOPNOTSUPP;
    } else if (error == 0 && ((attr->comp_mask & ~kKnownMask) != 0 ||
                              (attr->comp_mask & IBV_XRCD_INIT_ATTR_OFLAGS) == 0 ||
                              (attr->oflags & ~O_CREAT) != 0)) {
        error = EINVAL;
    } else if (error == 0 && with_fd && fstat(attr->fd, &file) != 0) {
        error = errno;
    }
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    auto* xrcd = new SoftXrcd();
    xrcd->base.context = base;
    xrcd->context = context;
    xrcd->has_file = with_fd;
    xrcd->file_dev = with_fd ? static_cast<uint64_t>(file.st_dev) : 0;
    xrcd->file_ino = with_fd ? static_cast<uint64_t>(file.st_ino) : 0;
    context->xrcds.fetch_add(1);
    return &xrcd->base;
}

int CloseXrcd(ibv_xrcd* base) {
    if (int error = TakeInjectedFailure(Slot::kCloseXrcd); error != 0) {
        return error;
    }
    SoftXrcd* xrcd = ToSoft(base);
    if (xrcd->users.load() != 0) {
        return EBUSY;
    }
    xrcd->context->xrcds.fetch_sub(1);
    delete xrcd;
    return 0;
}

ibv_srq* CreateSrqEx(ibv_context* base, ibv_srq_init_attr_ex* init) {
    int error = TakeInjectedFailure(Slot::kCreateSrqEx);
    SoftContext* context = ToSoft(base);
    if (error == 0) {
        error = CheckSrq(context, *init);
    }
    if (error != 0) {
        errno = error;
        return nullptr;
    }
    auto srq = std::make_unique<SoftSrq>();
    srq->base = ibv_srq{};
    srq->context = context;
    srq->pd = ToSoft(init->pd);
    srq->xrcd = ToSoft(init->xrcd);
    srq->cq = ToSoft(init->cq);
    srq->max_sge = init->attr.max_sge;
    srq->wqes.resize(init->attr.max_wr);
    srq->sges.resize(static_cast<size_t>(init->attr.max_wr) * init->attr.max_sge);
    {
        std::unique_lock<std::shared_mutex> qps(context->qps_mutex);
        if (context->srqs.size() >= static_cast<size_t>(context->device->limits.max_srq)) {
            errno = ENOMEM;
            return nullptr;
        }
        while (context->srqs.count(context->next_srqn) != 0 || context->next_srqn == 0) {
            context->next_srqn = (context->next_srqn + 1) & kPsnMask;
        }
        srq->srqn = context->next_srqn;
        context->next_srqn = (context->next_srqn + 1) & kPsnMask;
        context->srqs[srq->srqn] = srq.get();
    }
    srq->base.context = base;
    srq->base.srq_context = init->srq_context;
    srq->base.pd = init->pd;
    srq->base.handle = srq->srqn;
    pthread_mutex_init(&srq->base.mutex, nullptr);
    pthread_cond_init(&srq->base.cond, nullptr);
    srq->pd->users.fetch_add(1);
    srq->xrcd->users.fetch_add(1);
    srq->cq->users.fetch_add(1);
    return &srq.release()->base;
}

int DestroySrq(ibv_srq* base) {
    if (int error = TakeInjectedFailure(Slot::kDestroySrq); error != 0) {
        return error;
    }
    SoftSrq* srq = ToSoft(base);
    SoftContext* context = srq->context;
    {
        // After this the progress thread cannot find the SRQ: it looks SRQs up under this lock.
        std::unique_lock<std::shared_mutex> qps(context->qps_mutex);
        context->srqs.erase(srq->srqn);
        for (auto& [qpn, qp] : context->qps) {
            std::lock_guard<std::mutex> rq(qp->rq_mutex);
            if (qp->msg_srq != srq) {
                continue;
            }
            if (qp->msg_active) {
                PushRecvCompletion(qp, qp->msg_wqe.wr_id, IBV_WC_WR_FLUSH_ERR, IBV_WC_RECV, 0,
                                   nullptr);
                qp->msg_active = false;
            }
            qp->msg_srq = nullptr;
        }
    }
    srq->pd->users.fetch_sub(1);
    srq->xrcd->users.fetch_sub(1);
    srq->cq->users.fetch_sub(1);
    pthread_mutex_destroy(&srq->base.mutex);
    pthread_cond_destroy(&srq->base.cond);
    delete srq;
    return 0;
}

int GetSrqNum(ibv_srq* base, uint32_t* srq_num) {
    if (int error = TakeInjectedFailure(Slot::kGetSrqNum); error != 0) {
        return error;
    }
    *srq_num = ToSoft(base)->srqn;
    return 0;
}

int PostSrqRecv(ibv_srq* base, ibv_recv_wr* wr, ibv_recv_wr** bad_wr) {
    if (int error = TakeInjectedFailure(Slot::kPostSrqRecv); error != 0) {
        *bad_wr = wr;
        return error;
    }
    SoftSrq* srq = ToSoft(base);
    std::lock_guard<std::mutex> guard(srq->mutex);
    int error = srq->context->fatal.load() ? EIO : 0;
    for (; wr != nullptr && error == 0; wr = wr->next) {
        if (wr->num_sge < 0 || static_cast<uint32_t>(wr->num_sge) > srq->max_sge) {
            error = EINVAL;
            break;
        }
        if (srq->head - srq->tail >= srq->wqes.size()) {
            error = ENOMEM;
            break;
        }
        RecvWqe& wqe = SlotOf(srq, srq->head);
        wqe.wr_id = wr->wr_id;
        wqe.num_sge = static_cast<uint32_t>(wr->num_sge);
        std::copy_n(wr->sg_list, wqe.num_sge, SgesOf(srq, srq->head));  // NULL when none
        ++srq->head;
    }
    if (error != 0) {
        *bad_wr = wr;
    }
    return error;
}

SoftSrq* FindSrq(SoftContext* context, uint32_t srqn) {
    auto it = context->srqs.find(srqn);
    return it == context->srqs.end() ? nullptr : it->second;
}

bool SrqPosted(SoftSrq* srq) {
    std::lock_guard<std::mutex> guard(srq->mutex);
    return srq->head != srq->tail;
}

bool SrqTake(SoftSrq* srq, RecvWqe* wqe, ibv_sge* sges) {
    std::lock_guard<std::mutex> guard(srq->mutex);
    if (srq->head == srq->tail) {
        return false;
    }
    *wqe = SlotOf(srq, srq->tail);
    if (sges != nullptr) {
        std::memcpy(sges, SgesOf(srq, srq->tail), wqe->num_sge * sizeof(ibv_sge));
    }
    ++srq->tail;
    return true;
}

}  // namespace zumet::vorn::network::softverbs
