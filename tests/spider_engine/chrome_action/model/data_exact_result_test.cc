/*
 * Exercises the record that collects what one page extraction finds and turns it into rows to
 * store and data to hand down. The Put calls gather single fields, row lists and problem labels;
 * GetMutilRow then merges them with any parent data, given the unique field of each stored table.
 * Tables named in that argument yield rows, while row lists of other tables go down to the next
 * level. Records come from a pool, so the tests also check that nothing survives from an earlier
 * use.
 */
#include "spider_engine/chrome_action/model/result/data_exact_result.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace trawlmate::spider_engine::chrome_action::model::result {
namespace {

DataExactResultPtr Fresh(std::shared_ptr<const TableFieldMap> parent_fields = nullptr,
                         std::shared_ptr<const std::vector<TableRows>> parent_rows = nullptr) {
  return NewDataExactResult({}, std::move(parent_fields), std::move(parent_rows));
}

// Rows of a table in a fixed order, for comparison (the order within a table is not defined).
std::vector<Value> Sorted(const RowList& rows) {
  std::vector<Value> out(rows.begin(), rows.end());
  // The serialized text gives rows a total order, whatever fields they hold.
  std::sort(out.begin(), out.end(), [](const Value& a, const Value& b) { return a.dump() < b.dump(); });
  return out;
}

// The two rows with id 1 become one, and the later ch "y" replaces "x". The row with id 2 stays
// apart, and the table's single field, title "A", is added to both.
TEST(GetMutilRow, WorkedExample) {
  auto r = Fresh();
  r->PutFieldResult("book", "title", "A");
  r->PutListToRowResult("book", {Row{{"id", 1.0}, {"ch", "x"}}, Row{{"id", 1.0}, {"ch", "y"}},
                                 Row{{"id", 2.0}, {"ch", "z"}}});
  // The argument maps each table to store to the field whose value identifies a row.
  auto out = r->GetMutilRow({{"book", "id"}});
  ASSERT_EQ(out.storeRowsResult.size(), 1u);
  EXPECT_EQ(Sorted(out.storeRowsResult["book"]),
            Sorted({Row(Value::parse(R"({"ch":"y","id":1.0,"title":"A"})")),
                    Row(Value::parse(R"({"ch":"z","id":2.0,"title":"A"})"))}));
  EXPECT_EQ(Value(out.transferFieldMap), Value::parse(R"({"book":{"title":"A"}})"));
  EXPECT_TRUE(out.transferListRow.empty());
}

// With no table to store, fields and row lists both pass through unchanged, each list entry
// keeping its table name.
TEST(GetMutilRow, NoStoredTablesHandsEverythingDown) {
  auto r = Fresh();
  r->PutFieldResult("film", "name", "N");
  r->PutListToRowResult("src", {Row{{"u", "1"}}});
  auto out = r->GetMutilRow({});
  EXPECT_TRUE(out.storeRowsResult.empty());
  EXPECT_EQ(Value(out.transferFieldMap), Value::parse(R"({"film":{"name":"N"}})"));
  ASSERT_EQ(out.transferListRow.size(), 1u);
  EXPECT_EQ(Value(out.transferListRow[0]), Value::parse(R"({"src":[{"u":"1"}]})"));
}

// Without list rows, a stored table's fields form a row by themselves, and "other" gives none
// because it was not asked for.
TEST(GetMutilRow, FieldValuesAloneMakeOneRow) {
  auto r = Fresh();
  r->PutFieldResult("film", "name", "N");
  r->PutFieldResult("film", "year", 2001.0);
  r->PutFieldResult("other", "k", "v");
  auto out = r->GetMutilRow({{"film", "name"}});
  ASSERT_EQ(out.storeRowsResult["film"].size(), 1u);
  EXPECT_EQ(Value(out.storeRowsResult["film"][0]), Value::parse(R"({"name":"N","year":2001.0})"));
  EXPECT_EQ(out.storeRowsResult.count("other"), 0u);
  // Stored tables are handed down too.
  EXPECT_EQ(out.transferFieldMap.size(), 2u);
}

// The number 7.0 and the string "7" have the same text form, so their rows merge: a becomes 2.0, b
// survives from the first row, and id takes the later string. The third row has no id to merge by
// and is dropped.
TEST(GetMutilRow, UniqueValuesMergeByTextFormAndRowsWithoutItDrop) {
  auto r = Fresh();
  r->PutListToRowResult("t", {Row{{"id", 7.0}, {"a", 1.0}, {"b", 1.0}}, Row{{"id", "7"}, {"a", 2.0}},
                              Row{{"a", 3.0}}});
  auto out = r->GetMutilRow({{"t", "id"}});
  ASSERT_EQ(out.storeRowsResult["t"].size(), 1u);
  EXPECT_EQ(Value(out.storeRowsResult["t"][0]), Value::parse(R"({"a":2.0,"b":1.0,"id":"7"})"));
  EXPECT_TRUE(out.transferListRow.empty());  // the stored table's rows are not handed down
}

// On a clash the parent's field wins: title ends as "parent", not "child". Both parent fields are
// also added to the child's own row and to the row inherited from the parent, giving two rows for
// t.
TEST(GetMutilRow, ParentDataFoldsIn) {
  auto parent_fields = std::make_shared<TableFieldMap>(TableFieldMap{{"t", {{"title", "parent"}, {"p", 1.0}}}});
  auto parent_rows = std::make_shared<std::vector<TableRows>>(
      std::vector<TableRows>{TableRows{{"t", {Row{{"id", "2"}, {"from", "parent"}}}}},
                             TableRows{{"down", {Row{{"x", 1.0}}}}}});
  auto r = Fresh(parent_fields, parent_rows);
  r->PutFieldResult("t", "title", "child");
  r->PutListToRowResult("t", {Row{{"id", "1"}}});
  r->PutListToRowResult("down2", {Row{{"y", 1.0}}});
  auto out = r->GetMutilRow({{"t", "id"}});
  EXPECT_EQ(Sorted(out.storeRowsResult["t"]),
            Sorted({Row(Value::parse(R"({"id":"1","p":1.0,"title":"parent"})")),
                    Row(Value::parse(R"({"from":"parent","id":"2","p":1.0,"title":"parent"})"))}));
  // Own entries first, then the parent's.
  ASSERT_EQ(out.transferListRow.size(), 2u);
  // The entries for t are absent from the handed-down list because t is stored; down2 and down are
  // not, so they go on.
  EXPECT_EQ(out.transferListRow[0].begin()->first, "down2");
  EXPECT_EQ(out.transferListRow[1].begin()->first, "down");
  // The parent's shared data are left as they were.
  EXPECT_EQ(parent_fields->at("t").at("title"), "parent");
  EXPECT_EQ(parent_rows->size(), 2u);
}

// A missing table name becomes 未定义, and a missing middle part is left out, so labels read t.m.f or
// t.f. Missing fields are grouped by table and so omit it from the label.
TEST(DataExactResult, Labels) {
  auto r = Fresh();
  r->PutNotExistField(std::nullopt, std::nullopt, "f1");
  r->PutNotExistField("t", "m", "f2");
  r->PutNotExistField("t", std::nullopt, "f3:4");
  r->PutValueCheckField("keyword", std::nullopt, std::nullopt, "f");
  r->PutValueCheckField("keyword", "t", "m", "f");
  // A repeated value-check label is kept twice, as these are lists.
  r->PutValueCheckField("keyword", "t", "m", "f");
  r->PutOptimizeErrField("regex", "t", std::nullopt, "f", "e1");
  // Optimize errors are keyed by label, so e2 replaces e1 for t.f.
  r->PutOptimizeErrField("regex", "t", std::nullopt, "f", "e2");
  r->PutOptimizeErrField("converter", std::nullopt, "m", "g", "e3");
  auto out = r->GetMutilRow({});
  EXPECT_EQ(Value(out.fieldNotExistMap), Value::parse(R"({"未定义":["f1"],"t":["m.f2","f3:4"]})"));
  EXPECT_EQ(Value(out.valueCheckMap), Value::parse(R"({"keyword":["未定义.f","t.m.f","t.m.f"]})"));
  EXPECT_EQ(Value(out.optimizeErrMap),
            Value::parse(R"({"converter":{"未定义.m.g":"e3"},"regex":{"t.f":"e2"}})"));
}

TEST(DataExactResult, PutListResultIsCompactJson) {
  auto r = Fresh();
  r->PutListResult("t", "empty", {});
  r->PutListResult("t", "rows", {Row{{"b", "<a&b>"}, {"a", 1.0}}, Row{{"n", nullptr}}});
  // JSON has no form for NaN, so the list cannot be serialized and the field is left out
  // altogether.
  r->PutListResult("t", "bad", {Row{{"x", std::nan("")}}});
  r->PutFieldResult("t", "k", "first");
  r->PutFieldResult("t", "k", "second");
  auto out = r->GetMutilRow({});
  const auto& t = out.transferFieldMap["t"];
  // An empty list is stored as the text "null", not as "[]".
  EXPECT_EQ(t.at("empty"), "null");
  // Keys come out sorted, 1.0 is written as 1, and the characters <, > and & are escaped.
  EXPECT_EQ(t.at("rows"), R"([{"a":1,"b":"\u003ca\u0026b\u003e"},{"n":null}])");
  EXPECT_EQ(t.count("bad"), 0u);
  EXPECT_EQ(t.at("k"), "second");
}

TEST(DataExactResult, RecordsComeBackEmptyFromThePool) {
  auto parent = std::make_shared<TableFieldMap>(TableFieldMap{{"t", {{"a", 1.0}}}});
  {
    auto r = Fresh(parent);
    r->PutFieldResult("t", "x", 1.0);
    r->PutNotExistField("t", std::nullopt, "y");
    r->PutListToRowResult("t", {Row{{"z", 1.0}}});
  }  // given back without GetMutilRow
  // A count of 1 means only the local pointer is left.
  EXPECT_EQ(parent.use_count(), 1);  // the pool holds no reference to shared parent data
  for (int i = 0; i < 3; ++i) {
    // Each record is released at the end of its pass, so later passes can receive a reused one and
    // must still find it empty.
    auto r = Fresh();
    EXPECT_TRUE(r->FieldResultMap.empty());
    EXPECT_TRUE(r->ListToRowArr.empty());
    EXPECT_TRUE(r->FieldNotExistMap.empty());
    EXPECT_EQ(r->ParentFieldResultMap, nullptr);
  }
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::model::result
