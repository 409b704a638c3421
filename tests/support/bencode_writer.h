// A small bencode writer for building metainfo files in tests. Dictionaries keep the order the
// test gives (so tests can also write unsorted or repeated keys).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trawlmate::test {

class Bencode {
 public:
  static Bencode Int(int64_t v);
  static Bencode Str(std::string_view s);
  static Bencode List(std::vector<Bencode> items);
  static Bencode Dict(std::vector<std::pair<std::string, Bencode>> entries);

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// SHA-1 of the bytes as 40 upper-case hexadecimal digits, computed directly with OpenSSL.
std::string Sha1Hex(std::string_view bytes);

}  // namespace trawlmate::test
