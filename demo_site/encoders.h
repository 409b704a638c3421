// Small binary encoders of the demo site: bencode for torrent files and a PNG writer for covers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trawlmate::demo_site {

// Writes bencode values in sequence. The caller writes dictionary keys in ascending byte order,
// as metainfo files require.
class Bencoder {
 public:
  Bencoder& Int(int64_t v);
  Bencoder& Str(std::string_view s);
  Bencoder& Raw(std::string_view encoded);  // an already encoded value
  Bencoder& BeginList();
  Bencoder& BeginDict();
  Bencoder& End();
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

// A width x height RGB PNG filled with `rgb` (0xRRGGBB) and a darker band across the middle.
std::string MakePng(int width, int height, uint32_t rgb);

// SHA-1 of the bytes (20 raw bytes) and its upper-case hex form.
std::string Sha1(std::string_view data);
std::string HexUpper(std::string_view bytes);

}  // namespace trawlmate::demo_site
