/*
 * Turns the shard replies of an erasure-coded read back into chunk data and meta, rebuilding
 * missing units. DecodeShardsData runs one fixed set of k replies through the whole stripes and
 * then adds the tail, while ConstructStripesData picks replies anew for each stripe and combines,
 * decodes or finishes with the tail. Both bind the per-slot cursors first and list the slots to
 * use in chosen_, which DecodeInEC then reads as shared state. That state is overwritten by the
 * next read, so a decoder can work on only one read at a time.
 */
#include "store/client/chunkclient/ec_stripe_decoder.h"

#include <algorithm>
#include <cstring>

#include "common/perf_clock.h"
#include "vorn_log.h"

namespace zumet::vorn::store::cc {
namespace {

using common::IOSlice;
using common::PerfClock;

// The codec could not rebuild a stripe, or a reply lacks it.
constexpr int kDecodeFailed = -5;

int64_t SecondOf(uint64_t ns) {
    return static_cast<int64_t>(ns / 1000000000ULL);
}

std::set<int> DataShards(uint32_t k) {
    std::set<int> shards;
    for (uint32_t i = 0; i < k; ++i) {
        shards.insert(static_cast<int>(i));
    }
    return shards;
}

}  // namespace

// One block split in two. With k=4, m=2 and U=4096 the data area takes 6 x 4096 = 24576 bytes, and
// at a footer order of 6 the meta area takes 384, or six meta units of 64.
struct ECStripeDecoder::Scratch {
    Scratch(ECBackendStats* stats, uint64_t data_area, uint64_t meta_area)
        : block(stats, data_area + meta_area), data(block.data()), meta(block.data() + data_area) {}

    // Must stay declared ahead of the two pointers, which are initialised from block.data().
    ECScratchBlock block;
    char* const data;  // slot i at i x U
    char* const meta;  // slot i at i x MU
};

// The per-slot vectors get their full k + m size here and are indexed by shard slot. Their
// initialisers use k_ and m_, which therefore have to be declared before them in the class.
ECStripeDecoder::ECStripeDecoder(common::ErasureCode* codec, const ECStripeInfo& sinfo,
                                 ECBackendStats* stats, ECTailCombiner* combiner)
    : codec_(codec),
      sinfo_(sinfo),
      k_(codec->get_data_chunk_count()),
      m_(codec->get_chunk_count() - codec->get_data_chunk_count()),
      want_to_read_(DataShards(k_)),
      stats_(stats),
      combiner_(combiner),
      cursors_(k_ + m_),
      present_(k_ + m_),
      buffers_(k_ + m_),
      meta_present_(k_ + m_),
      meta_buffers_(k_ + m_),
      share_(k_) {
    chosen_.reserve(k_ + m_);
}

int ECStripeDecoder::Decode(const std::vector<void*>& present, std::vector<void*>* buffers,
                            uint32_t length) {
    const uint64_t start = PerfClock::FioNow();
    const int ret = codec_->decode(want_to_read_, present, buffers, length);
    if (ret != 0) {
        return ret;
    }
    decode_time_ns_ += PerfClock::FioNow() - start;
    return 0;
}

// Binds just the slots that replied. Other cursors keep what an earlier read left in them, so
// chosen_ may list only slots found in the same responses.
template <class Reply>
void ECStripeDecoder::BindCursors(const ECResponseMap<Reply>& responses) {
    for (const auto& [slot, reply] : responses) {
        ASSERTION(slot < k_ + m_);
        cursors_[slot].Bind(*reply);
    }
}

// Works on the byte range the stripe occupies in each reply: with U=4096 and a meta unit of 64,
// stripe 3 starts at data byte 12288 and meta byte 192. It gathers the chosen units, lays out and
// decodes the data, then decodes the meta separately.
int ECStripeDecoder::DecodeInEC(uint32_t stripe, bool check_lengths, Scratch* scratch,
                                common::IOSliceArea* rebuilt, IOSlice* data, IOSlice* meta) {
    const uint64_t unit = sinfo_.stripe_unit;
    const uint64_t meta_unit = sinfo_.meta_unit;
    const uint64_t pos = uint64_t{stripe} * unit;
    const uint64_t meta_pos = uint64_t{stripe} * meta_unit;

    // One meta-only reply among the chosen leaves fewer than k data units, so the data part is
    // then skipped for the whole stripe.
    bool data_wanted = true;
    for (const uint32_t slot : chosen_) {
        data_wanted = data_wanted && !cursors_[slot].meta_only;
    }
    if (check_lengths) {
        for (const uint32_t slot : chosen_) {
            const ECReplyCursor& reply = cursors_[slot];
            const uint64_t data_length = reply.data.slice().size();
            const uint64_t meta_length = reply.meta.slice().size();
            if (data_wanted && data_length < pos + unit) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "chunk_id=" << reply.chunk_id << " shard idx=" << slot
                    << " have not enough data to decode in EC"
                    << " shard data len=" << data_length << " curr stripe_cnt=" << stripe;
                return kDecodeFailed;
            }
            // A reply without meta is accepted; one whose meta ends before this stripe does is
            // not. Stripe 3 in the example needs 256 bytes.
            if (meta_length != 0 && meta_length < meta_pos + meta_unit) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "chunk_id=" << reply.chunk_id << " shard idx=" << slot
                    << " have not enough meta to decode in EC"
                    << " shard meta len=" << meta_length << " curr stripe_cnt=" << stripe;
                return kDecodeFailed;
            }
        }
    }

    // A null entry marks a missing unit, so pointers from the previous stripe have to go.
    // meta_buffers_ needs no reset because each entry is reassigned before the meta decode.
    std::fill(present_.begin(), present_.end(), nullptr);
    std::fill(buffers_.begin(), buffers_.end(), nullptr);
    std::fill(meta_present_.begin(), meta_present_.end(), nullptr);
    uint32_t meta_count = 0;
    const uint64_t half_meta = meta_unit / 2;
    for (const uint32_t slot : chosen_) {
        ECReplyCursor& reply = cursors_[slot];
        if (data_wanted) {
            // The codec reads a present unit where it lies, or from a copy in its slot.
            char* unit_bytes = const_cast<char*>(reply.data.Contiguous(pos, unit));
            if (unit_bytes == nullptr) {
                unit_bytes = scratch->data + uint64_t{slot} * unit;
                reply.data.CopyTo(pos, unit, unit_bytes);
            }
            present_[slot] = unit_bytes;
            buffers_[slot] = unit_bytes;
        }
        if (!reply.meta.slice().empty()) {
            // Only the first half of a meta unit takes part in the decode.
            char* meta_slot = scratch->meta + uint64_t{slot} * meta_unit;
            reply.meta.CopyTo(meta_pos, half_meta, meta_slot);
            // The slot may still hold an earlier stripe's bytes and the decode runs over the full
            // meta unit, so the unused half is cleared each time.
            std::memset(meta_slot + half_meta, 0, meta_unit - half_meta);
            meta_present_[slot] = meta_slot;
            ++meta_count;
        }
    }

    if (data_wanted) {
        // The stripe's data units in order: present ones shared from their replies, missing ones
        // rebuilt straight into memory reserved behind them.
        const uint64_t data_before = data->size();
        // With k=4 and unit 1 missing, unit 0 is shared and flushed, unit 1 is reserved, and units
        // 2 and 3 go in with the final flush.
        for (uint32_t i = 0; i < k_; ++i) {
            if (present_[i] != nullptr) {
                share_.Share(&cursors_[i].data, pos, unit, data);
            } else {
                share_.Flush();  // the units before it go first
                buffers_[i] = rebuilt->reserve(unit);
                ASSERTION(buffers_[i] != nullptr);
            }
        }
        share_.Flush();
        // Code slots that were not chosen still get a buffer, so the codec has memory for each
        // slot; nothing reads those bytes afterwards.
        for (uint32_t i = k_; i < k_ + m_; ++i) {
            if (buffers_[i] == nullptr) {
                buffers_[i] = scratch->data + uint64_t{i} * unit;
            }
        }
        const int ret = Decode(present_, &buffers_, static_cast<uint32_t>(unit));
        if (ret != 0) {
            CHANNEL_LOG(chunkclient_logger, warning) << "Decode data failed, r=" << ret;
            // Takes back the units already shared or reserved for this stripe, so the data ends
            // where the previous stripe did.
            data->pop_back(data->size() - data_before);
            return kDecodeFailed;
        }
        ASSERTION(data->size() - data_before == sinfo_.get_stripe_width());
    }

    // With a mix of replies with and without meta, the stripe adds no meta at all.
    if (meta_count != 0 && meta_count == chosen_.size()) {
        // Input and output use the same slots, so after the decode slots 0..k-1 hold the data
        // shards' meta side by side and can be appended as one piece, 4 x 64 = 256 bytes for k=4.
        for (uint32_t i = 0; i < k_ + m_; ++i) {
            meta_buffers_[i] = scratch->meta + uint64_t{i} * meta_unit;
        }
        const int ret = Decode(meta_present_, &meta_buffers_, static_cast<uint32_t>(meta_unit));
        if (ret != 0) {
            CHANNEL_LOG(chunkclient_logger, warning) << "Decode meta failed, r=" << ret;
            return kDecodeFailed;
        }
        meta->append(scratch->meta, uint64_t{k_} * meta_unit);
    }
    return 0;
}

// The code reply sets the stripe count: 12288 bytes of code units with U=4096 make three stripes,
// and its tail begins at byte 12288. With no whole stripe, the decoding and its scratch block are
// skipped and only the tail is added.
template <class Group>
void ECStripeDecoder::DecodeShardsData(Group* group, IOSlice* data, IOSlice* meta,
                                       const ECResponseMap<ECReplyOf<Group>>& responses,
                                       ECReplyOf<Group>* extent_rsp) {
    ASSERTION(responses.size() == k_);
    ASSERTION(extent_rsp != nullptr);
    const uint64_t tail = ExtentLengthOf(*extent_rsp);
    const uint64_t code_units = CodeUnitsLengthOf(*extent_rsp);
    const uint64_t stripes = code_units / sinfo_.stripe_unit;

    if (stripes > 0) {
        const uint64_t data_area = uint64_t{k_ + m_} * sinfo_.stripe_unit;
        Scratch scratch(stats_, data_area, data_area >> kFooterOrder);
        const uint64_t start = PerfClock::FioNow();
        decode_time_ns_ = 0;
        BindCursors(responses);
        chosen_.clear();
        for (const auto& entry : responses) {
            chosen_.push_back(entry.first);
        }
        common::IOSliceArea rebuilt(data);
        for (uint64_t stripe = 0; stripe < stripes; ++stripe) {
            // Lengths are checked because the stripe count comes from extent_rsp alone, and
            // another reply may be shorter.
            const int ret =
                DecodeInEC(static_cast<uint32_t>(stripe), true, &scratch, &rebuilt, data, meta);
            if (ret != 0) {
                CHANNEL_LOG(chunkclient_logger, warning)
                    << "DecodeInEC unexpectly stoped, read data may less than expect, chunk_id="
                    << group->chunk_id << " curr concatenated data length=" << data->size()
                    << " curr concatenated meta length=" << meta->size()
                    << " total to decode stripe cnt=" << stripes
                    << " curr decode stripe idx=" << stripe << " ret=" << ret;
                // Leaves before the tail is added, since behind a missing stripe it would land at
                // the wrong offset.
                return;
            }
        }
        const uint64_t end = PerfClock::FioNow();
        // The first figure is time inside the codec; the second is the whole loop, including
        // cursor binding and copying.
        stats_->AddECDecodeLat(SecondOf(end), decode_time_ns_);
        stats_->AddDecodeLat(SecondOf(end), end - start);
        CHANNEL_LOG(chunkclient_logger, debug)
            << "chunk_id=" << group->chunk_id
            << " after DecodeInEC, collect response data_len=" << data->size()
            << " collect response meta_len=" << meta->size()
            << " get extent data from code shard idx=" << extent_rsp->GetShardIndex()
            << " extent data length=" << tail;
    }

    if (tail > 0) {
        if (!IsMetaOnlyReply(*extent_rsp)) {
            extent_rsp->data.append_to(data, tail, code_units);
        }
        // Meta positions are the data ones shifted down: at order 6, a 4096-byte tail behind 12288
        // bytes of code units has 64 meta bytes at offset 192.
        if (!extent_rsp->meta.empty()) {
            extent_rsp->meta.append_to(meta, tail >> kFooterOrder, code_units >> kFooterOrder);
        }
    }
    CHANNEL_LOG(chunkclient_logger, debug)
        << "chunk_id=" << group->chunk_id
        << " after decode unfull stripe data, collect response data_len=" << data->size()
        << " collect response meta_len=" << meta->size();
}

// Counts with a one-based i, so a reply holds stripe i - 1 whole when it has i units. The loop has
// no bound of its own: it ends after stripe_count stripes, at the tail, or on a failed decode.
template <class Group>
void ECStripeDecoder::ConstructStripesData(Group* group,
                                           const ECResponseMap<ECReplyOf<Group>>& responses,
                                           IOSlice* data, IOSlice* meta) {
    const uint32_t total = group->stripe_count;
    // The loop builds a stripe before it compares i with total, so zero has to leave here.
    if (total == 0) {
        return;
    }
    const uint64_t unit = sinfo_.stripe_unit;
    std::optional<Scratch> scratch;
    std::optional<common::IOSliceArea> rebuilt;
    BindCursors(responses);
    for (uint32_t i = 1;; ++i) {
        const uint32_t stripe = i - 1;
        const uint64_t threshold = uint64_t{i} * unit;
        chosen_.clear();
        bool has_code = false;
        // The first k replies, in shard order, that hold the stripe whole.
        for (const auto& [index, reply] : responses) {
            uint64_t length = ReadLengthOf(*reply);
            if (index >= k_) {
                // A code reply can also carry a copy of the tail, which must not count towards its
                // units.
                length = CodeUnitsLengthOf(*reply);
                // Set on sight of a code reply, chosen or not. The walk gets that far only while
                // fewer than k data shards qualified, so a full set of k then includes at least
                // one code slot.
                has_code = true;
            }
            if (length >= threshold &&
                (reply->meta.empty() || reply->meta.size() >= (threshold >> kFooterOrder))) {
                chosen_.push_back(index);
                if (chosen_.size() == k_) {
                    break;
                }
            }
        }
        if (chosen_.size() < k_) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 30)
                << "chunk_id=" << group->chunk_id
                << ", combine tail data, curr_stripe_cnt=" << stripe
                << ", rsps.size()=" << chosen_.size() << ", responses.size()=" << responses.size();
            combiner_->CombineTailData(responses, stripe, data, meta);
            break;
        }
        if (!has_code) {
            CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 30)
                << "chunk_id=" << group->chunk_id
                << ", combine stripe data, curr_stripe_cnt=" << stripe
                << ", rsps.size()=" << chosen_.size();
            // Without a code shard the k replies are data shards 0..k-1.
            combiner_->CombineStripeData(cursors_.data(), stripe, data, meta);
            if (i >= total) {
                break;
            }
            continue;
        }
        CHANNEL_LOG_LIMITED(chunkclient_logger, info, 60, 30)
            << "chunk_id=" << group->chunk_id << ", need decode in ec, curr_stripe_cnt=" << stripe
            << ", rsps.size()=" << chosen_.size();
        if (!scratch.has_value()) {
            const uint64_t data_area = uint64_t{k_ + m_} * unit;
            scratch.emplace(stats_, data_area, data_area >> kFooterOrder);
            rebuilt.emplace(data);
        }
        // The selection above has already compared the lengths, hence no second check.
        const int ret = DecodeInEC(stripe, false, &*scratch, &*rebuilt, data, meta);
        if (ret != 0 || i >= total) {
            break;
        }
    }
}

// The template bodies live in this source file, so other sources can link only against the group
// types instantiated here; a new group type needs its own pair.
template void ECStripeDecoder::DecodeShardsData(ECChunkGroupIORequest*, IOSlice*, IOSlice*,
                                                const ECResponseMap<SingleChunkIORequest>&,
                                                SingleChunkIORequest*);
template void ECStripeDecoder::DecodeShardsData(ECChunkGroupSparseIORequest*, IOSlice*, IOSlice*,
                                                const ECResponseMap<SparseChunkIORequest>&,
                                                SparseChunkIORequest*);
template void ECStripeDecoder::ConstructStripesData(ECChunkGroupIORequest*,
                                                    const ECResponseMap<SingleChunkIORequest>&,
                                                    IOSlice*, IOSlice*);
template void ECStripeDecoder::ConstructStripesData(ECChunkGroupSparseIORequest*,
                                                    const ECResponseMap<SparseChunkIORequest>&,
                                                    IOSlice*, IOSlice*);

}  // namespace zumet::vorn::store::cc
