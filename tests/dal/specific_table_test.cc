// The insert-or-update service against the real MariaDB fixture.
#include <cstdlib>

#include <gtest/gtest.h>

#include "client/db.h"
#include "dal/specific_table/impl/service_impl.h"

namespace trawlmate::dal::specific_table {
namespace {

using client::QuoteIdent;

// Hands out one database object for all tests, made on the first call and never deleted, so it
// stays valid until the process ends. An environment variable can point the tests at another
// server.
client::DB* TestDB() {
  static client::DB* db = [] {
    const char* dsn = std::getenv("TRAWLMATE_TEST_DSN");
    auto cfg = client::ParseDsn(dsn ? dsn : "root:@tcp(127.0.0.1:33306)/trawlmate_test");
    EXPECT_TRUE(cfg.ok()) << cfg.err.message();
    return new client::DB(cfg.value);
  }();
  return db;
}

// For statements that prepare a test. A failed ASSERT leaves only this helper: the test is marked
// as failed, but its body goes on.
void MustExec(const std::string& sql) {
  auto r = TestDB()->Exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.err.message();
}

// Column values of the rows of `table` ordered by the key, as "key=col" texts.
std::vector<std::string> Dump(const std::string& table, const std::string& key, const std::string& col) {
  // Table and column names cannot be bound as parameters, so they are quoted into the text.
  auto r = TestDB()->Query("SELECT " + QuoteIdent(key) + "," + QuoteIdent(col) + " FROM " + QuoteIdent(table) +
                           " ORDER BY " + QuoteIdent(key));
  EXPECT_TRUE(r.ok()) << r.err.message();
  std::vector<std::string> out;
  // A NULL column arrives without a value and is shown as the word NULL.
  for (auto& row : r.value.rows) out.push_back(row[0].value_or("NULL") + "=" + row[1].value_or("NULL"));
  return out;
}

// Rebuilds the book table before each test, so that no row survives from the one before. Tests
// that need other tables drop and create those themselves.
class SpecificTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MustExec("DROP TABLE IF EXISTS book");
    // NOT NULL on the key matters to the test that sends a null key, which has to be turned down.
    MustExec("CREATE TABLE book (id VARCHAR(64) NOT NULL, name VARCHAR(64), score INT, "
             "PRIMARY KEY auto_pk (id))");
  }
  impl::ServiceImpl svc{TestDB()};

  // By default a new row may take name and score but an existing one just name, so score shows
  // which way a row went. The returned pointer owns the request; keep it in a variable while the
  // service works on the raw pointer.
  model::InsertOrUpdateReqPtr Req(std::vector<ValueMap> rows, std::vector<std::string> update = {"name"},
                                  std::vector<std::string> create = {"name", "score"},
                                  std::string table = "book", std::string uniq = "id") {
    auto req = model::NewInsertOrUpdateReq();
    req->TableName = std::move(table);
    req->UniqField = std::move(uniq);
    req->UpdateFields = std::move(update);
    req->CreateFields = std::move(create);
    req->ValueArr = std::move(rows);
    return req;
  }
};

ValueMap Row(std::initializer_list<std::pair<const std::string, Value>> kv) { return ValueMap(kv); }

TEST_F(SpecificTableTest, MixedCreateAndUpdate) {
  MustExec("INSERT INTO book VALUES ('b', 'old', 7)");
  // a and c are new, b exists, and the last row has no key. That row is left out before counting,
  // which gives Count 3 with two creations and one update.
  auto req = Req({Row({{"id", "a"}, {"name", "A"}, {"score", 1.0}}),
                  Row({{"id", "b"}, {"name", "B"}, {"score", 2.0}}),
                  Row({{"id", "c"}, {"name", "C"}, {"score", 3.0}}),
                  Row({{"name", "no key"}})});
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->Count, 3);
  EXPECT_EQ(r.value->NeedCreateCount, 2);
  EXPECT_EQ(r.value->SuccessCreateCount, 2);
  EXPECT_EQ(r.value->NeedUpdateCount, 1);
  EXPECT_EQ(r.value->SuccessUpdateCount, 1);
  EXPECT_TRUE(r.value->FailedCreateFieldArr.empty());
  EXPECT_TRUE(r.value->FailedUpdateFieldArr.empty());
  EXPECT_EQ(Dump("book", "id", "name"), (std::vector<std::string>{"a=A", "b=B", "c=C"}));
  // Only the update fields of an existing row are written.
  EXPECT_EQ(Dump("book", "id", "score"), (std::vector<std::string>{"a=1", "b=7", "c=3"}));
}

TEST_F(SpecificTableTest, EmptyFieldListsWriteNothing) {
  MustExec("INSERT INTO book VALUES ('b', 'old', 7)");
  // Both field lists are empty. The rows are still sorted into new and existing, but nothing is
  // written, and that counts neither as success nor as failure.
  auto req = Req({Row({{"id", "a"}, {"name", "A"}}), Row({{"id", "b"}, {"name", "B"}})}, {}, {});
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->Count, 2);
  EXPECT_EQ(r.value->NeedCreateCount, 1);
  EXPECT_EQ(r.value->SuccessCreateCount, 0);
  EXPECT_TRUE(r.value->FailedCreateFieldArr.empty());
  EXPECT_EQ(r.value->NeedUpdateCount, 1);
  EXPECT_EQ(r.value->SuccessUpdateCount, 0);
  EXPECT_EQ(Dump("book", "id", "name"), (std::vector<std::string>{"b=old"}));
}

TEST_F(SpecificTableTest, DuplicateNewKeyInOneBatch) {
  auto req = Req({Row({{"id", "x"}, {"name", "first"}}), Row({{"id", "x"}, {"name", "second"}})});
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  // Neither row is in the table when the keys are looked up, so both count as new.
  EXPECT_EQ(r.value->NeedCreateCount, 2);
  EXPECT_EQ(r.value->SuccessCreateCount, 2);
  // The second row with the same key overwrites the first, so one row is left although two
  // successes are reported.
  EXPECT_EQ(Dump("book", "id", "name"), (std::vector<std::string>{"x=second"}));
}

TEST_F(SpecificTableTest, FloatKeyMatchesIntegerColumn) {
  MustExec("DROP TABLE IF EXISTS num");
  MustExec("CREATE TABLE num (id BIGINT NOT NULL PRIMARY KEY, name VARCHAR(64))");
  MustExec("INSERT INTO num VALUES (42, 'old')");
  // JSON numbers arrive as doubles: 42.0 must find the stored integer 42 and not count as a new
  // key.
  auto req = Req({Row({{"id", 42.0}, {"name", "new"}}), Row({{"id", 7.0}, {"name", "seven"}})}, {"name"},
                 {"name"}, "num");
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->NeedUpdateCount, 1);
  EXPECT_EQ(r.value->SuccessUpdateCount, 1);
  EXPECT_EQ(r.value->NeedCreateCount, 1);
  EXPECT_EQ(r.value->SuccessCreateCount, 1);
  // The key is a BIGINT here, so rows come back in number order, 7 before 42.
  EXPECT_EQ(Dump("num", "id", "name"), (std::vector<std::string>{"7=seven", "42=new"}));
}

TEST_F(SpecificTableTest, FailingInsertAndUpdateAreReportedPerRow) {
  MustExec("INSERT INTO book VALUES ('b', 'old', 7)");
  // "nope" is not a column: the insert fails as a whole and the update of b fails.
  auto req = Req({Row({{"id", "a"}, {"nope", 1.0}}), Row({{"id", "c"}, {"name", "C"}}),
                  Row({{"id", "b"}, {"name", "B"}, {"nope", 1.0}})},
                 {"name", "nope"});
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->NeedCreateCount, 2);
  EXPECT_EQ(r.value->SuccessCreateCount, 0);
  // c is valid by itself but shares the insert with a, so it fails too. "nope" is not a create
  // field either: the insert takes its columns from the rows' own keys.
  EXPECT_EQ(r.value->FailedCreateFieldArr, (std::vector<Value>{"a", "c"}));
  EXPECT_EQ(r.value->NeedUpdateCount, 1);
  EXPECT_EQ(r.value->SuccessUpdateCount, 0);
  // A failure of single rows leaves the call itself successful; callers have to read these lists
  // to learn of it.
  EXPECT_EQ(r.value->FailedUpdateFieldArr, (std::vector<Value>{"b"}));
  EXPECT_EQ(Dump("book", "id", "name"), (std::vector<std::string>{"b=old"}));
}

TEST_F(SpecificTableTest, KeyOnlyRowsAreNeverWritten) {
  MustExec("INSERT INTO book VALUES ('b', 'old', 7)");
  auto req = Req({Row({{"id", "a"}}), Row({{"id", "b"}})});
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->SuccessCreateCount, 0);
  // A new row with nothing but its key is reported as a failed creation.
  EXPECT_EQ(r.value->FailedCreateFieldArr, (std::vector<Value>{"a"}));
  // For an existing row there is nothing to set, which counts as a successful update and leaves
  // the row as it was.
  EXPECT_EQ(r.value->SuccessUpdateCount, 1);
  EXPECT_EQ(Dump("book", "id", "name"), (std::vector<std::string>{"b=old"}));
}

TEST_F(SpecificTableTest, OddKeyTypesAreReportedAsTheyAreStored) {
  // A map key is written and compared as its JSON text, a boolean as 1.
  auto req = Req({Row({{"id", Value{{"k", 1}}}, {"name", "map"}}), Row({{"id", true}, {"name", "bool"}})});
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->SuccessCreateCount, 2);
  // Rows are ordered by the key as text, so "1" comes before the brace of the JSON text.
  EXPECT_EQ(Dump("book", "id", "name"), (std::vector<std::string>{"1=bool", "{\"k\":1}=map"}));

  // A null key cannot be stored in a NOT NULL key column: reported as failed, nothing written.
  auto nul = Req({Row({{"id", nullptr}, {"name", "null"}})});
  r = svc.InsertOrUpdate(nul.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->Count, 1);
  EXPECT_EQ(r.value->SuccessCreateCount, 0);
  // The failed list carries the key value as it was sent, here a null.
  EXPECT_EQ(r.value->FailedCreateFieldArr, (std::vector<Value>{nullptr}));
  // Just the two rows from the first call are there.
  EXPECT_EQ(Dump("book", "id", "name").size(), 2u);
}

// Separates three outcomes: a null request or one without rows is an invalid parameter, a database
// error is passed on with its text, and rows that all lack the key give a successful answer with
// zero counts. The first two come without a response object.
TEST_F(SpecificTableTest, BadRequestsFailWithoutResponse) {
  auto empty = Req({});
  auto r = svc.InsertOrUpdate(empty.get());
  EXPECT_EQ(r.err.message(), "[specific_table] invalid param");
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(svc.InsertOrUpdate(nullptr).err.message(), "[specific_table] invalid param");

  auto missing = Req({Row({{"id", "a"}, {"name", "A"}})}, {"name"}, {"name"}, "no_such_table");
  auto m = svc.InsertOrUpdate(missing.get());
  EXPECT_FALSE(m.ok());
  EXPECT_NE(m.err.message().find("no_such_table"), std::string::npos) << m.err.message();
  EXPECT_EQ(m.value, nullptr);

  // Unlike the empty request this one has a row, so it passes the parameter check; the row is then
  // dropped for want of a key.
  auto nokeys = Req({Row({{"name", "A"}})});
  auto n = svc.InsertOrUpdate(nokeys.get());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n.value->Count, 0);
  EXPECT_EQ(n.value->NeedCreateCount, 0);
}

TEST_F(SpecificTableTest, HostileIdentifiersAreQuoted) {
  // A backtick would close a quoted name early, and the semicolon and quotes would break a
  // statement that pasted the name in unquoted.
  const std::string table = "we`ird;tbl'\"";
  const std::string col = "na`me; DROP TABLE book; --";
  MustExec("DROP TABLE IF EXISTS " + QuoteIdent(table));
  MustExec("CREATE TABLE " + QuoteIdent(table) + " (id VARCHAR(64) NOT NULL PRIMARY KEY, " + QuoteIdent(col) +
           " VARCHAR(64))");
  auto req = Req({Row({{"id", "a"}, {col, "A"}})}, {col}, {col}, table);
  auto r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->SuccessCreateCount, 1);
  // The same names go through a second call, now as an update, because insert and update build
  // separate statements.
  auto upd = Req({Row({{"id", "a"}, {col, "B"}})}, {col}, {col}, table);
  r = svc.InsertOrUpdate(upd.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->SuccessUpdateCount, 1);
  EXPECT_EQ(Dump(table, "id", col), (std::vector<std::string>{"a=B"}));

  // A row key meant to end the statement is just an unknown column: the row fails, nothing else.
  auto evil = Req({Row({{"id", "z"}, {"x`) VALUES ('1'); DROP TABLE book; --", "1"}})});
  r = svc.InsertOrUpdate(evil.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->FailedCreateFieldArr, (std::vector<Value>{"z"}));
  // The query succeeds only if the book table still exists.
  EXPECT_TRUE(TestDB()->Query("SELECT COUNT(*) FROM book").ok());
}

// Keys that the key column's collation holds equal to a stored key (letter case, trailing spaces,
// accents, emoji that the collation folds) belong to the stored row: they count as updates and
// change the row exactly as sending the stored key would, and no second row appears.
TEST_F(SpecificTableTest, KeysEqualUnderTheCollationUpdateTheStoredRow) {
  struct Pair {
    std::string stored;
    std::string sent;
  };
  // One pair for each kind of match: letter case, trailing spaces, an accented letter against the
  // plain one, and two different emoji. utf8mb4_general_ci gives characters beyond the basic plane
  // one common weight, so the two emoji compare as equal.
  const std::vector<Pair> pairs = {
      {"abc", "ABC"}, {"pad", "pad  "}, {"e", "\xc3\x89"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x83"}};
  for (const char* table : {"folded", "exact"}) {
    MustExec(std::string("DROP TABLE IF EXISTS ") + table);
    MustExec(std::string("CREATE TABLE ") + table +
             " (id VARCHAR(64) NOT NULL PRIMARY KEY, name VARCHAR(64), score INT)"
             " CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci");
    for (const Pair& p : pairs) {
      // The key is bound as a parameter, so its bytes need no escaping in the statement.
      auto r = TestDB()->Exec(std::string("INSERT INTO ") + table + " VALUES (?, 'old', 7)", {p.stored});
      ASSERT_TRUE(r.ok()) << r.err.message();
    }
  }
  // The same rows into both tables, with the sent keys into one and the stored keys into the
  // other; plus one key that is new to both.
  auto rows = [&](bool sent) {
    std::vector<ValueMap> out;
    for (size_t i = 0; i < pairs.size(); ++i) {
      // The score sent is 0 to 3 while the stored one is 7, so a score written by mistake would
      // show.
      out.push_back(Row({{"id", sent ? pairs[i].sent : pairs[i].stored},
                         {"name", "new" + std::to_string(i)},
                         {"score", double(i)}}));
    }
    out.push_back(Row({{"id", "zzz"}, {"name", "created"}, {"score", 9.0}}));
    return out;
  };
  auto folded = Req(rows(true), {"name"}, {"name", "score"}, "folded");
  auto exact = Req(rows(false), {"name"}, {"name", "score"}, "exact");
  for (auto* req : {folded.get(), exact.get()}) {
    // Adds the table name to failure messages, since the same checks run for both requests.
    SCOPED_TRACE(req->TableName);
    auto r = svc.InsertOrUpdate(req);
    ASSERT_TRUE(r.ok()) << r.err.message();
    // Four pairs that match stored rows and the new key zzz make five.
    EXPECT_EQ(r.value->Count, 5);
    EXPECT_EQ(r.value->NeedUpdateCount, 4);
    EXPECT_EQ(r.value->SuccessUpdateCount, 4);
    EXPECT_TRUE(r.value->FailedUpdateFieldArr.empty());
    EXPECT_EQ(r.value->NeedCreateCount, 1);
    EXPECT_EQ(r.value->SuccessCreateCount, 1);
    EXPECT_TRUE(r.value->FailedCreateFieldArr.empty());
  }
  for (const char* col : {"name", "score"}) {
    // Dump prints the stored key as well, so this also proves that the sent spelling did not
    // replace it.
    EXPECT_EQ(Dump("folded", "id", col), Dump("exact", "id", col)) << col;
  }
  // The four old rows keep score 7, and the new one gets 9 because score is a create field. The
  // emoji sorts after the letters in this collation.
  EXPECT_EQ(Dump("folded", "id", "score"),
            (std::vector<std::string>{"abc=7", "e=7", "pad=7", "zzz=9", "\xf0\x9f\x98\x80=7"}));

  // A stored key and a key equal to it under the collation in one call: one existing row, updated
  // by each of them in order.
  auto both = Req({Row({{"id", "abc"}, {"name", "first"}}), Row({{"id", "ABC"}, {"name", "second"}})},
                  {"name"}, {"name", "score"}, "folded");
  auto r = svc.InsertOrUpdate(both.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  // Count is the number of rows sent, but the update counters count the stored row once: two rows
  // sent, one row to update.
  EXPECT_EQ(r.value->Count, 2);
  EXPECT_EQ(r.value->NeedCreateCount, 0);
  EXPECT_EQ(r.value->NeedUpdateCount, 1);
  EXPECT_EQ(r.value->SuccessUpdateCount, 1);
  // The later row's name stays, and the key keeps its stored lower case.
  EXPECT_EQ(Dump("folded", "id", "name").front(), "abc=second");
  EXPECT_EQ(Dump("folded", "id", "name").size(), 5u);
}

// Many keys in one call: the existence query asks about them in parts, and every key still lands
// on the right side.
TEST_F(SpecificTableTest, ManyKeys) {
  std::vector<ValueMap> first, second;
  for (int i = 0; i < 1200; ++i) {
    std::string key = "k" + std::to_string(i);
    // Every third key from 0 to 1197 is stored beforehand, which makes 400.
    if (i % 3 == 0) first.push_back(Row({{"id", key}, {"name", "old"}}));
    // Every sixth key is sent with a capital K. Those 200 are among the stored ones, so they must
    // be found through the collation. The book table names none, so the database default has to
    // ignore letter case.
    second.push_back(Row({{"id", i % 6 == 0 ? "K" + std::to_string(i) : key}, {"name", "new"}}));
  }
  auto seed = Req(first);
  auto r = svc.InsertOrUpdate(seed.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->SuccessCreateCount, 400);

  auto req = Req(second);
  r = svc.InsertOrUpdate(req.get());
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value->Count, 1200);
  EXPECT_EQ(r.value->NeedUpdateCount, 400);
  EXPECT_EQ(r.value->SuccessUpdateCount, 400);
  // 1200 sent less 400 stored leaves 800 to create. A capital key that missed its stored row would
  // move from the update count to this one.
  EXPECT_EQ(r.value->NeedCreateCount, 800);
  EXPECT_EQ(r.value->SuccessCreateCount, 800);
  auto names = TestDB()->Query("SELECT name, COUNT(*) FROM book GROUP BY name");
  ASSERT_TRUE(names.ok()) << names.err.message();
  // A single group means that no row kept the name "old", and its count of 1200 that no key was
  // stored twice or lost.
  ASSERT_EQ(names.value.rows.size(), 1u);
  EXPECT_EQ(names.value.rows[0][0], "new");
  EXPECT_EQ(names.value.rows[0][1], "1200");
}

TEST_F(SpecificTableTest, ResponsesMergeAndRecycle) {
  auto a = model::NewInsertOrUpdateResp();
  a->Count = 2;
  a->FailedCreateFieldArr = {"x"};
  auto b = model::NewInsertOrUpdateResp();
  b->Count = 3;
  b->SuccessUpdateCount = 1;
  b->FailedCreateFieldArr = {"y"};
  // Adds the counters and appends the failed keys behind those already there. The second response
  // is moved in, so it must not be used afterwards.
  a->Merge(std::move(b));
  EXPECT_EQ(a->Count, 5);
  EXPECT_EQ(a->SuccessUpdateCount, 1);
  EXPECT_EQ(a->FailedCreateFieldArr, (std::vector<Value>{"x", "y"}));
  // Kept just to compare addresses; after the reset below it must not be followed.
  model::InsertOrUpdateResp* raw = a.get();
  a.reset();
  auto again = model::NewInsertOrUpdateResp();  // the record comes back reset
  // The address is the same, so the released record was handed out again, not a new one. A reused
  // record must therefore come back with its counters at zero and its lists empty.
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->Count, 0);
  EXPECT_TRUE(again->FailedCreateFieldArr.empty());
}

}  // namespace
}  // namespace trawlmate::dal::specific_table
