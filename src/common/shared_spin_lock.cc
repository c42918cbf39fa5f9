#include "common/shared_spin_lock.h"

#include "vorn_log.h"

namespace zumet::vorn::common {

// The same cached id that log records show, so a lock's owner can be matched to its log lines.
int32_t SharedSpinLock::GetTid() {
    return sysutils::GetTid();
}

}  // namespace zumet::vorn::common
