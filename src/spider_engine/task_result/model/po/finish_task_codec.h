// The byte form of a finished-run record in the archive: CBOR (a self-describing binary form of
// JSON) of an object keyed by the record's field names, holding every field, StartTime included.
// Fields at their zero value (0, false, empty text or list, absent chart) are left out, and a
// left-out field reads back as its zero value; an attachment name is written whenever the record
// has one, even an empty one, so the difference between "" and none survives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "spider_engine/task_result/model/vo/task_vo.h"
#include "utils/result/result.h"

namespace trawlmate::spider_engine::task_result::model::po {

std::string EncodeFinishTaskResult(const vo::FinishTaskResult& record);

// Fails (kMalformed) on bytes that are not a whole record: truncated or corrupt data, or a field
// of the wrong kind.
Result<vo::FinishTaskResult> DecodeFinishTaskResult(std::string_view bytes);

}  // namespace trawlmate::spider_engine::task_result::model::po
