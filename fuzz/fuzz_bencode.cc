// Feeds arbitrary bytes to the bencode decoder and the metainfo reader. Every input must end in a
// value or a clean error: no crash, no read outside the input, no unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/torrent/bencode.h"
#include "utils/torrent/torrent.h"

namespace {

namespace bencode = trawlmate::utils::torrent::bencode;

// Every value's bytes lie inside its parent's bytes.
void CheckSpans(const bencode::Node& n, std::string_view parent) {
  if (n.raw.data() < parent.data() || n.raw.data() + n.raw.size() > parent.data() + parent.size()) std::abort();
  for (const auto& item : n.items) CheckSpans(item, n.raw);
  for (const auto& [key, value] : n.entries) CheckSpans(value, n.raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto node = bencode::Decode(in);
  if (node.ok()) {
    CheckSpans(node.value, in);
    if (node.value.raw.data() != in.data()) std::abort();
  } else if (node.err.message().empty()) {
    std::abort();
  }
  auto torrent = trawlmate::utils::torrent::TorrentFactory(in);
  if (torrent.ok() && trawlmate::utils::torrent::GetMagnet(torrent.value).size() != 60) std::abort();
  return 0;
}
