// What a corrupted listing of a fake metadata server (fake_mds.h) answers, by the corruption of
// its call's knob (fault_knobs.h), applied to a reply that was served with r 0:
//
//   kStrayMetadata   one more FILE entry whose path is the first half of the directory's
//   kForeignEntries  after the true entries, seven that are no child of the directory:
//                    "<dir>/../x", "<dir>/.", "<dir>/..", "<dir>/" (empty name), "<dir>x" (a
//                    sibling sharing its prefix), "<dir>/a/b" (a grandchild) and "<dir>/odd" of
//                    type 7 (neither FILE nor DIR)
//   kStuckListing    the entries replaced by max_count (at most 4,096) copies of the FILE entry
//                    "<dir>/stuck", whatever the start key: a shard that never advances
//   any other        nothing
#pragma once

#include "cluster/fault_knobs.h"
#include "merix/common/mds_client.pb.h"

namespace zumet::vorn::testcluster {

void CorruptListing(Corruption corruption, const ::merix::ListRequest& request,
                    ::merix::ListResponse* response);

}  // namespace zumet::vorn::testcluster
