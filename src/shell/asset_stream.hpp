#pragma once
// The body of an asset answer as a GInputStream that WebKit reads through the pacer: its pieces in
// order, ranges of a file (read on GLib's worker threads) and bytes already in memory.
#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "shell/asset_pacer.hpp"
#include "shell/asset_server.hpp"

namespace pebblix::shell {

// Streams the pieces, reading the file spans from `file`, which the stream then owns. The pacer
// must outlive the stream's reads (the shell keeps it for the program's life).
GInputStream* paced_stream(platform::UniqueFd file, std::vector<BodyPiece> pieces,
                           AssetPacer& pacer);
// One span: [offset, offset + length) of `file`.
GInputStream* paced_file_stream(platform::UniqueFd file, uint64_t offset, uint64_t length,
                                AssetPacer& pacer);
GInputStream* paced_memory_stream(std::string body, AssetPacer& pacer);

} // namespace pebblix::shell
