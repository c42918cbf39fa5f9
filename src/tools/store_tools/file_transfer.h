// File transfers of vorn_cc between the local disk and chunks, over the synchronous chunk calls
// on the calling (main) thread:
//   put:             stores --infile in freshly allocated chunks and prints their id list;
//   get:             writes the chunks of --chunklist back into --outfile (and their meta into
//                    --outfile_meta with --with_meta), each first under a name of its own beside
//                    it and renamed into place only when the whole copy succeeded;
//   read_write_file: copies --infile into the --chunk_num allocated chunks and straight back into
//                    --outfile.
// A stored file fills its chunks in order, every chunk but the last one full; the chunk list is
// the ids in decimal separated by "," in file order. Results: 0, a chunk client code, or -2 (a
// file that does not open), -5 (a local read or write that fails, or chunks that end before
// the list does), -22 (bad arguments: also an empty file to put, and a --length of 0 or above
// the pool's chunk size, refused before anything is allocated), -27 (a file too big for the
// chunks); each failure prints its line on standard error (read_write_file on standard output, as
// its other lines).
#pragma once

#include <cstdint>

#include "store/client/chunkclient/libchunkclient.h"
#include "tools/store_tools/tool_args.h"

namespace zumet::vorn::store {

int put_to_chunks(cc::ChunkClient* client, uint32_t chunk_size);
int get_from_chunks(cc::ChunkClient* client, uint32_t chunk_size);
int do_read_write_file(cc::ChunkClient* client, Args* args, const cc::PoolInfo& info);

}  // namespace zumet::vorn::store
