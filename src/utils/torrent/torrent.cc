/*
 * Turns a metainfo file's bytes into a TorrentFile and formats its magnet link. The bytes are
 * decoded to a node tree, then the top dictionary is read and after it the info dictionary, with
 * kinds checked before values are copied out. Some keys are checked though their values are not
 * stored, so a wrong kind there still refuses the file. The info hash is taken over a raw span of
 * the input, so the input has to stay alive until the build returns.
 */
#include "utils/torrent/torrent.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "utils/torrent/bencode.h"

namespace trawlmate::utils::torrent {

namespace {

using bencode::Node;

constexpr size_t kPieceHashSize = 20;

// Reads the listed keys of one dictionary, checking each one's kind; the first fault wins.
class Fields {
 public:
  Fields(const Node& dict, std::string_view where) : dict_(dict), where_(where) {}

  // Returns nullptr for an absent key, for a wrong kind and for every call after a fault, so a
  // caller that must tell these apart has to look at err(). An absent key is no fault here.
  const Node* Get(std::string_view key, Node::Kind want) {
    if (err_) return nullptr;
    const Node* v = dict_.Find(key);
    if (v == nullptr) return nullptr;
    if (v->kind != want) {
      err_ = Error::Fmt("bencode: {}key \"{}\" has the wrong kind: want {}, got {}", where_, key,
                        bencode::KindName(want), bencode::KindName(v->kind));
      return nullptr;
    }
    return v;
  }
  // Without `out` only the kind is checked; an absent key leaves `out` at its old value.
  void Text(std::string_view key, std::string* out = nullptr) {
    const Node* v = Get(key, Node::Kind::Bytes);
    if (v != nullptr && out != nullptr) *out = std::string(v->bytes);
  }
  void Int(std::string_view key, int64_t* out = nullptr) {
    const Node* v = Get(key, Node::Kind::Integer);
    if (v != nullptr && out != nullptr) *out = v->integer;
  }
  // A list whose every element has the given kind.
  const Node* ListOf(std::string_view key, Node::Kind elem) {
    const Node* v = Get(key, Node::Kind::List);
    if (v == nullptr) return nullptr;
    for (const Node& item : v->items) {
      if (item.kind != elem) {
        err_ = Error::Fmt("bencode: {}key \"{}\" has the wrong kind: want {} elements, got {}", where_, key,
                          bencode::KindName(elem), bencode::KindName(item.kind));
        return nullptr;
      }
    }
    return v;
  }
  Error& err() { return err_; }

 private:
  const Node& dict_;
  std::string where_;
  Error err_;
};

Error CheckTextList(const Node& list, std::string_view what) {
  for (const Node& item : list.items) {
    if (item.kind != Node::Kind::Bytes) {
      return Error::Fmt("bencode: {} has the wrong kind: want string elements, got {}", what,
                        bencode::KindName(item.kind));
    }
  }
  return Error();
}

Result<TorrentFile> Build(std::string_view bytes, bool multi_file) {
  auto decoded = bencode::Decode(bytes);
  if (decoded.err) return decoded.err;
  const Node& root = decoded.value;
  if (root.kind != Node::Kind::Dict) {
    return Error::Fmt("bencode: a metainfo file must be a dictionary, got {}", bencode::KindName(root.kind));
  }

  TorrentFile t;
  Fields top(root, "");
  top.Text("announce", &t.Announce);
  top.Text("comment");
  top.Text("created by");
  top.Text("encoding");
  top.Text("comment.utf-8");
  top.Int("creation date");
  if (const Node* tiers = top.ListOf("announce-list", Node::Kind::List)) {
    for (const Node& tier : tiers->items) {
      if (Error err = CheckTextList(tier, "an \"announce-list\" tier")) return err;
      for (const Node& url : tier.items) t.AnnounceList.emplace_back(url.bytes);
    }
  }
  top.ListOf("nodes", Node::Kind::List);
  const Node* info = top.Get("info", Node::Kind::Dict);
  // Must come before the null test on `info`: after an earlier fault Get gives nullptr too, and
  // the file would be reported as having no info dictionary.
  if (top.err()) return top.err();
  if (info == nullptr) return Error::Msg("bencode: the metainfo file has no \"info\" dictionary");

  Fields in(*info, "info ");
  std::string pieces;
  in.Text("pieces", &pieces);
  in.Text("name", &t.Name);
  in.Int("piece length", &t.PieceLength);
  in.Int("length", &t.Length);
  in.Text("name.utf-8");
  // Only one layout's keys are checked: without `multi_file` a files list is not looked at, and
  // with it the publisher and md5sum keys are not.
  if (multi_file) {
    if (const Node* files = in.ListOf("files", Node::Kind::Dict)) {
      for (const Node& f : files->items) {
        Fields fe(f, "info files ");
        TorrentFileEntry entry;
        fe.Int("length", &entry.Length);
        fe.Text("path.utf-8");
        if (const Node* path = fe.Get("path", Node::Kind::List)) {
          if (Error err = CheckTextList(*path, "a file's \"path\"")) return err;
          for (const Node& part : path->items) entry.Path.emplace_back(part.bytes);
        }
        // Each file has its own reader, so its fault must be returned here; `in.err()` would not
        // show it.
        if (fe.err()) return fe.err();
        t.File.push_back(std::move(entry));
      }
    }
  } else {
    for (const char* key : {"publisher", "publisher-url", "publisher.utf-8", "publisher-url.utf-8", "md5sum"}) {
      in.Text(key);
    }
  }
  if (in.err()) return in.err();

  t.InfoHash = Sha1(info->raw);
  // Each piece takes 20 bytes: 60 bytes give three hashes, while 45 leave a remainder of 5 and are
  // refused. An absent or empty string passes and gives no hashes.
  if (pieces.size() % kPieceHashSize != 0) {
    return Error::Fmt("Received malformed pieces of length {}", pieces.size());
  }
  t.PieceHashes.resize(pieces.size() / kPieceHashSize);
  for (size_t i = 0; i < t.PieceHashes.size(); ++i) {
    std::copy_n(reinterpret_cast<const uint8_t*>(pieces.data()) + i * kPieceHashSize, kPieceHashSize,
                t.PieceHashes[i].begin());
  }
  return t;
}

}  // namespace

Hash Sha1(std::string_view bytes) {
  Hash out{};
  unsigned int size = 0;
  // A SHA-1 digest is 20 bytes, exactly the size of Hash; a longer digest would write past `out`.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha1(), nullptr);
  return out;
}

Result<TorrentFile> TorrentFactory(std::string_view bytes) {
  if (bytes.empty()) return Error::Msg("TorrentFactory arr is empty");
  // This is the bencoded form of the key `files`, length first. The raw bytes are searched before
  // decoding, so the same text inside another string also selects the multi-file reading.
  bool multi_file = bytes.find("5:files") != std::string_view::npos;
  fmt::print("{}\n", multi_file ? "检测到多个文件" : "检测到单个文件");
  auto t = Build(bytes, multi_file);
  if (t.err) fmt::print("{}\n", t.err.message());
  std::fflush(stdout);
  return t;
}

std::string GetMagnet(const TorrentFile& torrent) {
  std::string out = "magnet:?xt=urn:btih:";
  // Two digits per byte keep leading zeros: 10 becomes `0A`.
  for (uint8_t b : torrent.InfoHash) out += fmt::format("{:02X}", b);
  return out;
}

}  // namespace trawlmate::utils::torrent
