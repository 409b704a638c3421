// The five extraction components behind `data_exact::GetService`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "spider_engine/chrome_action/component/data_exact/data_exact.h"
#include "spider_engine/chrome_action/component/data_exact/impl/value_pipeline.h"

namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl {

// "field": one value.
class FieldExactConf : public DataExactService {
 public:
  FieldConf Field;
  // Optional, so a step without a table name can be told from one with an empty name.
  std::optional<std::string> TableName;

  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  std::vector<Error> SubNodeCheck(int64_t task_id) const override;
  std::vector<int64_t> GetSubTaskIds(int64_t task_id) const override;
  browser::Action DataExact(result::DataExactResult* exact_result,
                            result::SubTaskDeqResult* sub_task_deq,
                            std::vector<result::SubTaskResult>* sub_task_results,
                            const cm::ContextMap& context_map) const override;

 private:
  // Const, and the class has no mutable members: what an execution changes goes through the
  // pointers, so one component can serve several executions.
  Error Run(browser::BrowserTab& tab, result::DataExactResult* exact_result,
            result::SubTaskDeqResult* sub_task_deq,
            std::vector<result::SubTaskResult>* sub_task_results,
            const cm::ContextMap& context_map) const;
};

// "list" (rows as one JSON text column) and "list_to_row" (rows as table rows) share the walk.
class ListExactBase : public DataExactService {
 public:
  std::string LengthKey;
  // Held as text, not as a number, and unset differs from empty.
  std::optional<std::string> StartIndex;
  std::optional<std::string> TableName;
  // A property is a full value rule, the same FieldConf that the "field" step uses, so checks,
  // optimizers, a sub-task and a download are configured property by property.
  std::vector<FieldConf> Properties;

  // Defined here for both list kinds, whereas DecodeAndCheck and SubNodeCheck stay pure virtual
  // and have to come from the derived class.
  std::vector<int64_t> GetSubTaskIds(int64_t task_id) const override;
  browser::Action DataExact(result::DataExactResult* exact_result,
                            result::SubTaskDeqResult* sub_task_deq,
                            std::vector<result::SubTaskResult>* sub_task_results,
                            const cm::ContextMap& context_map) const override;

 protected:
  // "ListExactConf" or "ListToRowExactConf".
  virtual const char* Name() const = 0;
  // Fixed by the class and not by the configuration: false for "list", true for "list_to_row".
  virtual bool ToRow() const = 0;
  // Records the rows read from the page.
  virtual Error Record(result::DataExactResult* exact_result, const result::RowList& rows,
                       int64_t task_id) const = 0;
  // Decodes into the members above. The key for the property rules is a parameter, so a derived
  // class can name its own, and the returned error lets its DecodeAndCheck stop early.
  Error DecodeCommon(Decoder& d, const char* properties_key, int64_t task_id);

 private:
  // Private and not virtual: a derived class can alter an execution just through Name, ToRow and
  // Record.
  Error Run(browser::BrowserTab& tab, result::DataExactResult* exact_result,
            result::SubTaskDeqResult* sub_task_deq,
            std::vector<result::SubTaskResult>* sub_task_results,
            const cm::ContextMap& context_map) const;
};

// Adds a module name and an organizer rule to the shared list settings; its rows end up together
// in one column, which is why it needs a Record of its own.
class ListExactConf : public ListExactBase {
 public:
  std::string ModuleName;
  ValueMap ListOrganize;

  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  std::vector<Error> SubNodeCheck(int64_t task_id) const override;

 protected:
  const char* Name() const override { return "ListExactConf"; }
  bool ToRow() const override { return false; }
  // Gets the rows together and as const, so any reshaping has to work on a copy.
  Error Record(result::DataExactResult* exact_result, const result::RowList& rows,
               int64_t task_id) const override;
};

// Has no fields of its own: the settings are those of the base, and the class differs in its
// decoding, its checks and the way it records rows.
class ListToRowExactConf : public ListExactBase {
 public:
  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  std::vector<Error> SubNodeCheck(int64_t task_id) const override;

 protected:
  const char* Name() const override { return "ListToRowExactConf"; }
  bool ToRow() const override { return true; }
  Error Record(result::DataExactResult* exact_result, const result::RowList& rows,
               int64_t task_id) const override;
};

// "image_shot": a screenshot of one element.
class ImageShotConf : public DataExactService {
 public:
  std::string SelKey;
  std::optional<std::string> CheckKey;
  std::string FieldName;
  // Not optional, unlike the table name of the other components, so a missing name and an empty
  // one look the same after decoding.
  std::string TableName;

  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  // There is no FieldConf here, hence no nested rule that could be wrong and no sub-task to list.
  std::vector<Error> SubNodeCheck(int64_t) const override { return {}; }
  std::vector<int64_t> GetSubTaskIds(int64_t) const override { return {}; }
  // The sub-task arguments come with the common interface; this component has no sub-task rule to
  // fill them from.
  browser::Action DataExact(result::DataExactResult* exact_result,
                            result::SubTaskDeqResult* sub_task_deq,
                            std::vector<result::SubTaskResult>* sub_task_results,
                            const cm::ContextMap& context_map) const override;
};

// "list_image_shot": element screenshots of list items.
class ListImageShotConf : public DataExactService {
 public:
  std::string LengthKey;
  std::optional<std::string> StartIndex;
  std::optional<std::string> TableName;
  std::string ModuleName;
  // Reuses FieldConf, so an entry can be decoded with more keys than a selector and a name.
  std::vector<FieldConf> Properties;

  Error DecodeAndCheck(const Value& conf, int64_t task_id) override;
  // This and GetSubTaskIds below return empty lists whatever the entries in Properties contain.
  std::vector<Error> SubNodeCheck(int64_t) const override { return {}; }
  std::vector<int64_t> GetSubTaskIds(int64_t) const override { return {}; }
  browser::Action DataExact(result::DataExactResult* exact_result,
                            result::SubTaskDeqResult* sub_task_deq,
                            std::vector<result::SubTaskResult>* sub_task_results,
                            const cm::ContextMap& context_map) const override;
};

}  // namespace trawlmate::spider_engine::chrome_action::component::data_exact::impl
