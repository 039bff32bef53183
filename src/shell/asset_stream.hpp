#pragma once
// The body of an asset answer as a GInputStream that WebKit reads through the pacer: a range of a
// file (read on GLib's worker threads) or bytes already in memory.
#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "platform/fs.hpp"
#include "shell/asset_pacer.hpp"

namespace pebblix::shell {

// Streams [offset, offset + length) of `file`, which the stream then owns. The pacer must outlive
// the stream's reads (the shell keeps it for the program's life).
GInputStream* paced_file_stream(platform::UniqueFd file, uint64_t offset, uint64_t length,
                                AssetPacer& pacer);
GInputStream* paced_memory_stream(std::string body, AssetPacer& pacer);

} // namespace pebblix::shell
