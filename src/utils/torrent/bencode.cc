/*
 * Turns bencoded bytes into a tree of nodes by recursive descent. One cursor moves forward through
 * the input; a value's first byte picks its reader, and lists and dictionaries call the same
 * routine for their children. On success a node records the span of input it covered. The first
 * fault ends the whole walk, and the partly built tree is dropped with it. Strings and spans stay
 * views, while child nodes are owned by their parent.
 */
#include "utils/torrent/bencode.h"

#include <limits>

#include <fmt/format.h>

namespace trawlmate::utils::torrent::bencode {

namespace {

class Parser {
 public:
  Parser(std::string_view in, const Limits& limits) : in_(in), limits_(limits) {}

  // Reads one value at the cursor and leaves the cursor just behind it. The root has depth 1 and
  // scalars count as a level too, so with a max_depth of 1 `i5e` passes but `li5ee` fails at
  // offset 1. After an error `out` may be half filled, with its `raw` unset.
  Error Value(Node* out, size_t depth) {
    if (depth > limits_.max_depth) {
      return Error::Fmt("bencode: nesting deeper than {} levels at offset {}", limits_.max_depth, pos_);
    }
    if (++values_ > limits_.max_values) {
      return Error::Fmt("bencode: more than {} values", limits_.max_values);
    }
    if (pos_ >= in_.size()) return Eof();
    size_t begin = pos_;
    char c = in_[pos_];
    Error err;
    if (c == 'i') {
      out->kind = Node::Kind::Integer;
      ++pos_;
      err = Integer('e', &out->integer);
    } else if (IsDigit(c)) {
      out->kind = Node::Kind::Bytes;
      err = Bytes(&out->bytes);
    } else if (c == 'l') {
      out->kind = Node::Kind::List;
      ++pos_;
      while (!err) {
        if (pos_ >= in_.size()) return Eof();
        if (in_[pos_] == 'e') {
          ++pos_;
          break;
        }
        out->items.emplace_back();
        // The child only grows its own vectors, so this pointer into `items` holds during the
        // call; the next emplace_back may move the node.
        err = Value(&out->items.back(), depth + 1);
      }
    } else if (c == 'd') {
      out->kind = Node::Kind::Dict;
      ++pos_;
      while (!err) {
        if (pos_ >= in_.size()) return Eof();
        char k = in_[pos_];
        if (k == 'e') {
          ++pos_;
          break;
        }
        if (!IsDigit(k)) return Unexpected("a dictionary key must be a byte string");
        std::string_view key;
        if ((err = Bytes(&key))) break;
        out->entries.push_back(Entry{key, Node{}});
        err = Value(&out->entries.back().value, depth + 1);
      }
    } else {
      return Unexpected("");
    }
    if (err) return err;
    out->raw = in_.substr(begin, pos_ - begin);
    return Error();
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  Error Eof() const { return Error::Of(ErrorKind::kMalformed, "bencode: unexpected EOF"); }

  // Reads the byte at `pos_`, so callers must test for the end of input first.
  Error Unexpected(std::string_view why) const {
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    std::string shown = c >= 0x20 && c < 0x7f ? fmt::format("'{}'", static_cast<char>(c))
                                              : fmt::format("0x{:02x}", c);
    std::string text = fmt::format("bencode: Unexpected character {} at offset {}", shown, pos_);
    if (!why.empty()) text += fmt::format(": {}", why);
    return Error::Of(ErrorKind::kMalformed, std::move(text));
  }

  // Digits (with an optional leading minus) up to `end`, which is consumed.
  Error Integer(char end, int64_t* out) {
    bool neg = false;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      neg = true;
      ++pos_;
    }
    size_t digits = 0;
    uint64_t magnitude = 0;
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (;;) {
      if (pos_ >= in_.size()) return Eof();
      char c = in_[pos_];
      if (c == end && digits > 0) break;
      if (!IsDigit(c)) return Unexpected("");
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so `magnitude` can't wrap: for a positive number at
      // 922337203685477580, a next digit of 7 passes and 8 is refused. With a minus sign the limit
      // is one higher, which lets in the smallest int64_t.
      if (magnitude > (limit - d) / 10) return Error::Fmt("bencode: integer overflow at offset {}", pos_);
      magnitude = magnitude * 10 + d;
      ++digits;
      ++pos_;
    }
    ++pos_;  // the end marker
    *out = neg ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return Error();
  }

  // Reads a decimal length, a colon and that many bytes, returned as a view. In a 12-byte input
  // the length 999999 stops growing at 99, already too long, so the check against the remaining
  // bytes reports EOF.
  Error Bytes(std::string_view* out) {
    size_t length = 0;
    size_t digits = 0;
    for (;;) {
      if (pos_ >= in_.size()) return Eof();
      char c = in_[pos_];
      if (c == ':' && digits > 0) break;
      if (!IsDigit(c)) return Unexpected("");
      // Any length beyond the input reads as running past the end; stop growing there.
      if (length <= in_.size()) length = length * 10 + static_cast<size_t>(c - '0');
      ++digits;
      ++pos_;
    }
    ++pos_;  // ':'
    if (length > in_.size() - pos_) return Eof();
    *out = in_.substr(pos_, length);
    pos_ += length;
    return Error();
  }

  std::string_view in_;
  const Limits& limits_;
  size_t pos_ = 0;
  size_t values_ = 0;
};

}  // namespace

const Node* Node::Find(std::string_view key) const {
  const Node* hit = nullptr;
  // No early exit: a later duplicate has to replace the hit.
  for (const auto& [k, v] : entries) {
    if (k == key) hit = &v;
  }
  return hit;
}

std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::Integer: return "integer";
    case Node::Kind::Bytes: return "string";
    case Node::Kind::List: return "list";
    case Node::Kind::Dict: return "dictionary";
  }
  return "value";
}

Result<Node> Decode(std::string_view input, const Limits& limits) {
  if (input.size() > limits.max_input) {
    return Error::Fmt("bencode: input of {} bytes exceeds the limit of {} bytes", input.size(), limits.max_input);
  }
  Parser p(input, limits);
  Node root;
  if (Error err = p.Value(&root, 1)) return err;
  return root;
}

}  // namespace trawlmate::utils::torrent::bencode
