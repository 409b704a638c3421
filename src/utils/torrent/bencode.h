// A bencode decoder that keeps, for every value, the exact bytes it occupies in the input, so a
// metainfo file's "info" dictionary can be hashed as it stands. Texts are views into the input:
// the input must outlive the decoded tree.
//
// The decoder never reads past the end of its input, limits nesting depth, the number of values
// and the input size, and reports every fault as an error: input that ends early gives a message
// containing "unexpected EOF", a byte that no bencode value can take at its place one containing
// "Unexpected character". Bytes after the first complete value are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "utils/result/result.h"

namespace trawlmate::utils::torrent::bencode {

struct Entry;

struct Node {
  enum class Kind : uint8_t { Integer, Bytes, List, Dict };
  Kind kind = Kind::Integer;
  std::string_view raw;    // the value's own bytes in the input
  int64_t integer = 0;     // Integer
  std::string_view bytes;  // Bytes
  std::vector<Node> items;                                   // List
  std::vector<Entry> entries;                                // Dict, in input order

  // The last entry with this key (a repeated key: the later one wins), or nullptr.
  const Node* Find(std::string_view key) const;
};

struct Entry {
  std::string_view key;
  Node value;
};

std::string_view KindName(Node::Kind kind);

struct Limits {
  size_t max_depth = 64;
  size_t max_values = size_t{1} << 20;
  size_t max_input = size_t{64} << 20;
};

Result<Node> Decode(std::string_view input, const Limits& limits = {});

}  // namespace trawlmate::utils::torrent::bencode
