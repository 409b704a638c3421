// List organizers: turn the rows of a "list" extraction into single columns of its table. The
// one type, "row_to_column", picks for every row a target column from the text of one of its
// fields and moves another field's value there. Organizing works on the rows already read from
// the page; it never evaluates anything in the page and never fails.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result/result.h"
#include "utils/value/value.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize {

inline constexpr const char* kRowToColumn = "row_to_column";

class ListOrganizeService {
 public:
  virtual ~ListOrganizeService() = default;
  virtual Error DecodeAndCheck(const Value& conf, int64_t task_id) = 0;
  // Column name -> value.
  virtual ValueMap Organize(const std::vector<ValueMap>& rows) const = 0;
};

using ListOrganizeServicePtr = std::shared_ptr<ListOrganizeService>;

class RowToColumn : public ListOrganizeService {
 public:
  std::string InputField;
  std::map<std::string, std::string> ExpressMap;  // keyword -> target column
  std::string OutputField;
  std::string DefaultOutputField;

  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  // For each row in order: the first keyword of ExpressMap (tried in ascending key order) found in
  // the text of InputField names the column, else DefaultOutputField; a row without InputField, or
  // whose value has no text form, goes under the empty column name. The column takes the row's
  // OutputField value (null when absent); a later row replaces an earlier one.
  ValueMap Organize(const std::vector<ValueMap>& rows) const override;
};

// A fresh organizer with its DecodeAndCheck run (returned together with that error); an unknown
// type is logged and yields "list_organize.GetService error, organizeTag:[%s] not configed".
Result<ListOrganizeServicePtr> GetService(std::string_view organize_tag, const Value& conf,
                                          int64_t task_id);

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::plugin::list_organize
