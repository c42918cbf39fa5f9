/*
 * Chunk requests pass through the faults into the in-memory store, and bulk bytes travel in the
 * controller's attachments rather than in the messages. The store fills the whole reply first;
 * only then can a corruption damage a read's attachment, so the response's lengths and `r` still
 * describe the undamaged bytes.
 */
#include "cluster/fake_chunk_server.h"

#include "rpc/controller.h"

namespace zumet::vorn::testcluster {
namespace {

void Corrupt(Corruption corruption, const ::store::ChunkIOResponse& response,
             rpc::IOBuf* attachment) {
    if (attachment->empty())
        return;
    // A meta-only reply has data_length 0 and starts with meta, so it is left alone.
    if (corruption == Corruption::kFlipDataByte && response.data_length() != 0) {
        rpc::IOBuf rest;
        char first = 0;
        attachment->cutn(&first, 1);
        attachment->swap(rest);
        first = static_cast<char>(~first);
        attachment->append(&first, 1);
        attachment->append(std::move(rest));
    } else if (corruption == Corruption::kShortAttachment) {
        // An odd size loses its larger half: 5 bytes drop 3 and keep 2.
        attachment->pop_back(attachment->size() - attachment->size() / 2);
    }
}

}  // namespace

void FakeChunkServer::DealChunkIORequest(google::protobuf::RpcController* controller,
                                         const ::store::ChunkIORequest* request,
                                         ::store::ChunkIOResponse* response,
                                         google::protobuf::Closure* done) {
    auto* cntl = static_cast<rpc::Controller*>(controller);
    faults_.Serve(
        controller, {"DealChunkIORequest", request->type()}, response, done,
        [&](Corruption corruption) {
            store_.Serve(*request, cntl->request_attachment(), response,
                         &cntl->response_attachment());
            if (request->type() == ::store::READ || request->type() == ::store::SPARSE_READ) {
                Corrupt(corruption, *response, &cntl->response_attachment());
            }
        });
}

}  // namespace zumet::vorn::testcluster
