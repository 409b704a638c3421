// BitTorrent metainfo files: `TorrentFactory` decodes one, `GetMagnet` gives its magnet link.
// The info hash is the SHA-1 of the "info" dictionary's bytes exactly as they stand in the file,
// so keys this decoder does not know (a private flag, say) still count.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result/result.h"

namespace trawlmate::utils::torrent {

using Hash = std::array<uint8_t, 20>;

struct TorrentFileEntry {
  std::vector<std::string> Path;
  int64_t Length = 0;
};

struct TorrentFile {
  std::string Announce;
  std::vector<std::string> AnnounceList;  // every tier's trackers, in order
  Hash InfoHash{};
  std::vector<Hash> PieceHashes;
  int64_t PieceLength = 0;
  int64_t Length = 0;
  std::string Name;
  std::vector<TorrentFileEntry> File;  // multi-file torrents
};

// Decodes the bytes. A file containing "5:files" anywhere is read as a multi-file torrent, any
// other as a single-file one (the choice is printed to standard output, and so is a failure).
// Failures: "TorrentFactory arr is empty"; a bencode fault (see bencode.h); a listed key holding
// the wrong kind; no "info" dictionary; "Received malformed pieces of length %d".
Result<TorrentFile> TorrentFactory(std::string_view bytes);

// "magnet:?xt=urn:btih:" followed by the info hash as 40 upper-case hexadecimal digits.
std::string GetMagnet(const TorrentFile& torrent);

// SHA-1 of the bytes.
Hash Sha1(std::string_view bytes);

}  // namespace trawlmate::utils::torrent
