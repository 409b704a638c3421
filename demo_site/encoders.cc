/*
 * Builds binary formats as byte strings in memory. Bencoder appends each value to one buffer and
 * returns itself so that calls chain; it does not check nesting, so the caller closes each list or
 * dictionary with End. MakePng lays out raw pixel rows, wraps them with ZlibStored and frames the
 * result with Chunk, each of which adds its own checksum.
 */
#include "encoders.h"

#include <algorithm>
#include <array>

#include <openssl/sha.h>

namespace trawlmate::demo_site {

Bencoder& Bencoder::Int(int64_t v) {
  out_ += 'i';
  out_ += std::to_string(v);
  out_ += 'e';
  return *this;
}

// The prefix counts bytes, not characters: 字幕 is written with the length 6.
Bencoder& Bencoder::Str(std::string_view s) {
  out_ += std::to_string(s.size());
  out_ += ':';
  out_.append(s);
  return *this;
}

Bencoder& Bencoder::Raw(std::string_view encoded) {
  out_.append(encoded);
  return *this;
}

Bencoder& Bencoder::BeginList() {
  out_ += 'l';
  return *this;
}

Bencoder& Bencoder::BeginDict() {
  out_ += 'd';
  return *this;
}

Bencoder& Bencoder::End() {
  out_ += 'e';
  return *this;
}

std::string Sha1(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<const char*>(md), SHA_DIGEST_LENGTH);
}

std::string HexUpper(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

namespace {

// The table is built once, on the first call, and is read-only afterwards.
uint32_t Crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void PutBe32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length field covers the data alone, while the CRC covers type and data together.
void Chunk(std::string& png, std::string_view type, std::string_view data) {
  PutBe32(png, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  png += body;
  PutBe32(png, Crc32(body));
}

// A zlib stream made of stored (uncompressed) deflate blocks: enough for a small image and
// needs no compressor.
std::string ZlibStored(std::string_view raw) {
  std::string z = "\x78\x01";
  size_t pos = 0;
  // Runs at least once, so empty input still gets the final block a deflate stream must have.
  do {
    // A stored block has a 16-bit length: 70000 bytes become blocks of 65535 and 4465.
    size_t n = std::min<size_t>(raw.size() - pos, 65535);
    bool last = pos + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    // The format repeats the length as its one's complement, low byte first.
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw.substr(pos, n));
    pos += n;
  } while (pos < raw.size());
  // Adler-32 over the raw bytes, not over the block headers; zlib stores it big-endian.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBe32(z, (b << 16) | a);
  return z;
}

}  // namespace

std::string MakePng(int width, int height, uint32_t rgb) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PutBe32(ihdr, static_cast<uint32_t>(width));
  PutBe32(ihdr, static_cast<uint32_t>(height));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  Chunk(png, "IHDR", ihdr);
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    // For a height of 100 the band covers rows 40 to 59.
    bool band = y >= height * 2 / 5 && y < height * 3 / 5;
    for (int x = 0; x < width; ++x) {
      for (int shift : {16, 8, 0}) {
        unsigned v = (rgb >> shift) & 0xFF;
        raw += static_cast<char>(band ? v / 2 : v);
      }
    }
  }
  Chunk(png, "IDAT", ZlibStored(raw));
  Chunk(png, "IEND", "");
  return png;
}

}  // namespace trawlmate::demo_site
