// Binding of an API request record from an HTTP request: each field from the URL query parameter
// of its key, or, for a request of content type application/json, from the key of the JSON object
// in its body. The query wins when both carry a key; a JSON null counts as absent.
//
// Failures (answered 400 with the message) are of kind kMalformed:
//   "'TaskID' field is a 'required' parameter, but the request body does not have this parameter
//    'task_id'" for a missing required field;
//   "unable to decode 'abc' as int64: invalid syntax" for a value that does not convert (integers
//    must be whole and in the field's range; texts must be JSON strings in a body);
//   "unable to decode the JSON body: ..." for a body that is not a JSON object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "biz/model/trawlmate/trawlmate.h"
#include "http/http.h"
#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::biz::handler {

namespace api = ::trawlmate::biz::model::trawlmate;

class Binder {
 public:
  // Reads the JSON body of an application/json request; fails when it is not a JSON object.
  static Result<Binder> Of(const http::Request& request);

  // One field into `out`: `field` is the record field name, `key` the query and JSON key. A plain
  // field is required; an optional one is left empty when absent.
  Error Read(const char* field, const char* key, int64_t& out) const;
  Error Read(const char* field, const char* key, int32_t& out) const;
  Error Read(const char* field, const char* key, std::string& out) const;
  Error Read(const char* field, const char* key, std::optional<int32_t>& out) const;
  Error Read(const char* field, const char* key, std::optional<std::string>& out) const;

 private:
  // The value of a key: the query's text, else the body's value; nullopt when neither has it.
  std::optional<Value> Lookup(const char* key) const;

  const http::Request* request_ = nullptr;
  Value body_;  // an object, or null without a JSON body
};

// Binds one request record, every field in its table's order; the first failing field's error.
template <api::Record R>
Error Bind(const http::Request& request, R& record) {
  auto b = Binder::Of(request);
  if (b.err) return b.err;
  Error first;
  api::ForEachField(record, [&](const auto& field, auto& out) {
    Error err = b.value.Read(field.name, field.key, out);
    if (!first) first = std::move(err);
  });
  return first;
}

}  // namespace trawlmate::biz::handler
