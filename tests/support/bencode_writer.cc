/*
 * Each value holds its finished encoding, so a container only joins the bytes of its items between
 * a type letter and a closing "e".
 */
#include "support/bencode_writer.h"

#include <cstdio>

#include <openssl/evp.h>

namespace trawlmate::test {

Bencode Bencode::Int(int64_t v) {
  Bencode b;
  b.bytes_ = "i" + std::to_string(v) + "e";
  return b;
}

Bencode Bencode::Str(std::string_view s) {
  Bencode b;
  // The length counts bytes, not characters: "abc" becomes "3:abc" and an empty string "0:".
  b.bytes_ = std::to_string(s.size()) + ":" + std::string(s);
  return b;
}

Bencode Bencode::List(std::vector<Bencode> items) {
  Bencode b;
  b.bytes_ = "l";
  for (const auto& i : items) b.bytes_ += i.bytes_;
  b.bytes_ += "e";
  return b;
}

Bencode Bencode::Dict(std::vector<std::pair<std::string, Bencode>> entries) {
  Bencode b;
  b.bytes_ = "d";
  for (const auto& [k, v] : entries) b.bytes_ += Str(k).bytes_ + v.bytes_;
  b.bytes_ += "e";
  return b;
}

std::string Sha1Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  std::string out;
  // Room for two digits and the terminating null; byte 10 is written as "0A".
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    out += buf;
  }
  return out;
}

}  // namespace trawlmate::test
