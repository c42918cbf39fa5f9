/*
 * Spoils a listing after it has been filled in, using the directory path of the request to build
 * the false entries. Depending on the corruption, entries are appended behind the true ones or
 * take their place; corruptions that do not concern listings leave the response as it is.
 */
#include "cluster/listing_corruption.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace zumet::vorn::testcluster {
namespace {

constexpr uint32_t kMaxStuckEntries = 4096;

void AddEntry(::merix::ListResponse* response, ::merix::FSMetaType type, std::string path) {
    ::merix::MetaInfo* entry = response->add_entrys();
    entry->set_type(type);
    entry->set_path(std::move(path));
}

}  // namespace

void CorruptListing(Corruption corruption, const ::merix::ListRequest& request,
                    ::merix::ListResponse* response) {
    const std::string& dir = request.dir_path();
    switch (corruption) {
        case Corruption::kStrayMetadata:
            // For "vol/docs", 8 characters, the entry's path is "vol/".
            AddEntry(response, ::merix::FILE, dir.substr(0, dir.size() / 2));
            break;
        case Corruption::kForeignEntries:
            AddEntry(response, ::merix::FILE, dir + "/../x");
            AddEntry(response, ::merix::DIR, dir + "/.");
            AddEntry(response, ::merix::DIR, dir + "/..");
            AddEntry(response, ::merix::FILE, dir + "/");
            AddEntry(response, ::merix::FILE, dir + "x");
            AddEntry(response, ::merix::FILE, dir + "/a/b");
            AddEntry(response, static_cast<::merix::FSMetaType>(7), dir + "/odd");
            break;
        case Corruption::kStuckListing:
            response->clear_entrys();
            // The request's limit is kept up to the cap: max_count 10 gives 10 copies, 10,000
            // gives 4,096, and 0 leaves the listing empty.
            for (uint32_t i = 0; i < std::min(request.max_count(), kMaxStuckEntries); ++i) {
                AddEntry(response, ::merix::FILE, dir + "/stuck");
            }
            break;
        default:
            break;
    }
}

}  // namespace zumet::vorn::testcluster
