// Which keys of a definition nobody reads. A definition is decoded piece by piece by many
// components, each through its own decoder; none of them sees the whole. While a `KeyAudit` is
// active on a thread (the decode and check of one definition), every `Decoder` made on that thread
// records the map it reads, under its path in the definition, with the keys it was asked for; code
// that reads a key without a decoder (the type key that picks a component) records it with
// `Record`. Afterwards `Unknown` lists each key that a recorded map holds and that no reader of
// that map asked for, with the nearest key that was asked for (a likely misspelling).
//
//   KeyAudit audit;
//   {
//     KeyAudit::Active on(audit);
//     KeyAudit::Scope step("user_actions[2]");
//     ... components decode the step ...
//   }
//   for (const UnknownKey& k : audit.Unknown()) ...
//
// Without an active audit, recording costs one thread-local read and does nothing, so components
// decoded again while a run goes on are not recorded.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/value/value.h"

namespace trawlmate {

struct UnknownKey {
  std::string path;     // the key's path in the definition, "user_actions[0].sel_kye"
  std::string key;      // "sel_kye"
  std::string nearest;  // the nearest key the map's readers asked for ("sel_key"); empty if none is near
};

class KeyAudit {
 public:
  // Makes `audit` the thread's active audit for the life of the guard; null suspends recording
  // (for maps the check builds itself rather than reads from the definition).
  class Active {
   public:
    explicit Active(KeyAudit* audit);
    ~Active();
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

   private:
    KeyAudit* saved_;
  };

  // Prefixes the paths recorded on this thread with `segment` ("turn_page", "optimizers[0]";
  // nested scopes join with '.') for the life of the guard.
  class Scope {
   public:
    explicit Scope(std::string_view segment);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    size_t saved_size_;
  };

  // `path` as the active audit knows it: below the current scope ("user_actions[0].sel_key") while
  // an audit is active, as given otherwise. Decode errors name their field with it.
  static std::string Qualified(std::string_view path);

  // Records, in the active audit (if any), that the map at `path` (below the current scope) was
  // read for `asked`. Keys match as the decoder matches them: exactly, else ignoring ASCII case.
  static void Record(std::string_view path, const Value& map, const std::vector<std::string>& asked);
  static void Record(std::string_view path, const Value& map,
                     std::initializer_list<std::string_view> asked);

  // The keys held and never asked for, in the order their maps were first recorded.
  std::vector<UnknownKey> Unknown() const;

 private:
  struct Seen {
    std::vector<std::string> held;
    std::vector<std::string> asked;
  };
  void Add(const std::string& path, const Value& map, std::vector<std::string> asked);

  std::vector<std::string> order_;
  std::map<std::string, Seen> seen_;
};

// `a` and `b` joined as definition paths: "a.b", or "a[0]" when `b` is an index.
std::string JoinKeyPath(std::string_view a, std::string_view b);

// The edit distance of two keys, ignoring ASCII case, with a swap of two neighbouring letters
// counted as one edit.
size_t KeyDistance(std::string_view a, std::string_view b);

}  // namespace trawlmate
