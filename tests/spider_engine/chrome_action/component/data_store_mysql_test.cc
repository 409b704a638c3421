// The MySQL store against the MariaDB fixture, against a second server stopped mid-run, and
// against connections that the server drops or stops answering.
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "client/db.h"
#include "dal/specific_table/impl/service_impl.h"
#include "global_var/settings.h"
#include "spider_engine/chrome_action/component/data_store/service.h"
#include "support/http_client.h"
#include "support/store_helpers.h"
#include "support/tcp_relay.h"

namespace trawlmate::spider_engine::chrome_action::component::data_store {
namespace {

// Lets a batch below spell each row as a braced list of column and value pairs.
ValueMap Row(std::initializer_list<std::pair<const std::string, Value>> kv) { return ValueMap(kv); }

std::string TestDsn() { return testing::FixtureDsn(); }

// Both tables are keyed by id, but only store_book has update_fields. store_missing is configured
// yet dropped and not created in the first test, so its rows are refused by the database and not
// by the configuration.
Value Conf() {
  return Value::parse(R"({"type":"store_as_mysql_table","tables":[
      {"table_name":"store_book","uniq_field":"id","create_fields":["name"],"update_fields":["name"]},
      {"table_name":"store_missing","uniq_field":"id","create_fields":["name"]}]})");
}

// ASSERT_TRUE needs a function that returns void, and a failure leaves only this helper: the
// calling test is marked as failed but goes on with its next statement.
void MustExec(client::DB* db, const std::string& sql) {
  auto r = db->Exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.err.message();
}

// One batch meets four cases at once: a table that works, one the database lacks, one the
// configuration lacks, and one with no rows. A failure in one table must not keep the others from
// being stored.
TEST(MysqlStore, TablesSucceedFailOrAreNotConfigured) {
  // GetDB() takes no argument, so the fixture's DSN goes into the global setting before the handle
  // is asked for.
  global_var::MsqlDsn = TestDsn();
  client::DB* db = client::GetDB().db;
  ASSERT_NE(db, nullptr);
  MustExec(db, "DROP TABLE IF EXISTS store_book");
  MustExec(db, "DROP TABLE IF EXISTS store_missing");
  MustExec(db, "CREATE TABLE store_book (id VARCHAR(32) PRIMARY KEY, name VARCHAR(32))");
  // With b already present, the batch's row b has to become an update and row a an insert, which
  // gives the counts of one and one checked below.
  MustExec(db, "INSERT INTO store_book VALUES ('b', 'old')");

  auto store = GetService(kStoreAsMysqlTable, Conf(), 9).value;
  Dependencies deps([] { return dal::specific_table::GetService(); });
  // The key of each entry is the table name. "empty_rows" is not configured either, but as it has
  // no rows it leaves neither a result nor an error line.
  MultiRow batch{{"store_book", {Row({{"id", "a"}, {"name", "A"}}), Row({{"id", "b"}, {"name", "B"}})}},
                 {"store_missing", {Row({{"id", "m"}, {"name", "M"}})}},
                 {"not_configured", {Row({{"id", "n"}})}},
                 {"empty_rows", {}}};
  auto r = store->SaveOrUpdate(batch, {}, &deps);
  // The call empties the caller's batch even though some tables failed, so the failed rows cannot
  // be sent again from it. The later tests fill it anew before a second call.
  EXPECT_TRUE(batch.empty());
  // A partial failure returns its result next to the error, so a caller may read the counts even
  // when err is set.
  ASSERT_NE(r.value, nullptr);
  // Every row counts under its table, the failed ones too, with the reason.
  ASSERT_EQ(r.value->TableResultMap.size(), 3u);
  const auto& missing = *r.value->TableResultMap["store_missing"];
  EXPECT_EQ(missing.Count, 1);
  EXPECT_EQ(missing.SuccessCreateCount, 0);
  // Failed rows are listed by the value of their uniq_field: the id "m", not the name "M".
  EXPECT_EQ(missing.FailedCreateFieldArr, (std::vector<std::string>{"m"}));
  ASSERT_EQ(missing.Errors.size(), 1u);
  // Matched from the table name on, because the server writes the database name before it, as in
  // Table 'db.store_missing' doesn't exist.
  EXPECT_NE(missing.Errors[0].find("store_missing' doesn't exist"), std::string::npos);
  const auto& unknown = *r.value->TableResultMap["not_configured"];
  EXPECT_EQ(unknown.Count, 1);
  EXPECT_EQ(unknown.SuccessCreateCount, 0);
  const auto& book = *r.value->TableResultMap["store_book"];
  EXPECT_EQ(book.Count, 2);
  EXPECT_EQ(book.NeedCreateCount, 1);
  EXPECT_EQ(book.SuccessCreateCount, 1);
  EXPECT_EQ(book.NeedUpdateCount, 1);
  EXPECT_EQ(book.SuccessUpdateCount, 1);
  const std::string& msg = r.err.message();
  EXPECT_NE(msg.find("[StoreAsMysqlTable.SaveOrUpdate] tableConf:[not_configured] not exist\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("store_missing' doesn't exist\n"), std::string::npos) << msg;
  // Each failing table adds one line that ends in a newline. not_configured and store_missing make
  // two; store_book and empty_rows add none.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 2);
  auto rows = db->Query("SELECT id, name FROM store_book ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows.value.rows.size(), 2u);
  // Sorted by id, row 1 is b, and its second column is the name, which has changed from 'old' to
  // "B".
  EXPECT_EQ(*rows.value.rows[1][1], "B");
}


// Runs a server of its own on a free port, because the test stops it and the shared fixture has to
// stay up for the other tests.
TEST(MysqlStore, ServerStoppedInTheMiddle) {
  testing::TempDir dir;
  const std::string script = testing::SourceDir() + "/scripts/mariadb.sh";
  const std::string port = std::to_string(testing::FreePort());
  const std::string data = dir.path() + "/db";
  std::string out;
  ASSERT_EQ(testing::RunCommand("bash " + script + " start " + data + " " + port + " 2>&1", &out), 0) << out;
  // Stops the server on every way out, including the early return of a failed ASSERT. It is
  // declared after dir, so its destructor runs first, while the data directory's owner still
  // exists. After the test's own stop the command simply runs a second time and its result is
  // ignored.
  struct Stop {
    std::string cmd;
    ~Stop() { testing::RunCommand(cmd); }
  } stopAtEnd{"bash " + script + " stop " + data + " " + port};

  auto cfg = client::ParseDsn("root:@tcp(127.0.0.1:" + port + ")/trawlmate_test?timeout=2");
  ASSERT_TRUE(cfg.ok());
  client::DB db(cfg.value);
  MustExec(&db, "CREATE TABLE store_book (id VARCHAR(32) PRIMARY KEY, name VARCHAR(32))");
  // Built on the local db and not taken from dal::specific_table::GetService(), so that the store
  // talks to this private server. The lambda below holds a reference, so svc and db must outlive
  // deps, as the order of declaration ensures.
  dal::specific_table::impl::ServiceImpl svc(&db);
  Dependencies deps([&svc] { return &svc; });
  auto store = GetService(kStoreAsMysqlTable, Conf(), 9).value;

  MultiRow batch{{"store_book", {Row({{"id", "a"}, {"name", "A"}})}}};
  // A first call that succeeds shows that the set-up works, so the failure after the stop can only
  // come from the stop.
  auto first = store->SaveOrUpdate(batch, {}, &deps);
  ASSERT_TRUE(first.ok()) << first.err.message();
  EXPECT_EQ(first.value->TableResultMap["store_book"]->SuccessCreateCount, 1);

  ASSERT_EQ(testing::RunCommand(stopAtEnd.cmd), 0);
  // The first call emptied the batch, so it is assigned again: b is new, while a was stored by the
  // first call.
  batch = {{"store_book", {Row({{"id", "b"}, {"name", "B"}}), Row({{"id", "a"}, {"name", "A2"}})}}};
  auto second = store->SaveOrUpdate(batch, {}, &deps);
  EXPECT_TRUE(second.err);
  // MySQL numbers its client-side errors from 2000, and a lost or refused connection gives 2002,
  // 2006 or 2013 depending on the moment. The prefix accepts each of them.
  EXPECT_NE(second.err.message().find("Error 20"), std::string::npos) << second.err.message();
  ASSERT_NE(second.value, nullptr);
  // Nothing reported as stored; both rows count as failed.
  const auto& failed = *second.value->TableResultMap["store_book"];
  EXPECT_EQ(failed.SuccessCreateCount + failed.SuccessUpdateCount, 0);
  // Row a is in the table already, yet with the server gone it is listed among the failed creates
  // like b, in the order of the batch.
  EXPECT_EQ(failed.FailedCreateFieldArr, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(batch.empty());
}

// The store's only connection is lost in the middle of a run (killed by an administrator, or
// closed by the server for a value over max_allowed_packet): the call that meets it reports a
// failure and the next call stores normally.
TEST(MysqlStore, LostConnectionFailsOneCallOnly) {
  auto cfg = client::ParseDsn(TestDsn());
  ASSERT_TRUE(cfg.ok());
  auto store = GetService(kStoreAsMysqlTable, Conf(), 9).value;
  // Each case gives one way of losing the connection: either lose() breaks it before the store
  // call, or the stored value itself makes the server close it.
  struct Case {
    const char* name;
    std::function<void(client::DB&)> lose;  // runs after one call has pooled the connection
    std::string name_value;                 // the name stored with key "lost"
  };
  // 64 << 10 is 65536 bytes. The oversized case stores 65537, so its statement is over the limit
  // whatever the rest of the SQL adds. A session takes its max_allowed_packet when it connects, so
  // the limit is set before any case opens its db.
  testing::FixtureMaxPacket limit(64 << 10);
  const std::vector<Case> cases = {
      {"killed",
       [](client::DB& db) {
         // Asked through the same db the store uses, so the id is that of the pooled connection
         // the store call will pick up next.
         auto id = db.Query("SELECT CONNECTION_ID()");
         // Inside a lambda a failed ASSERT leaves only the lambda: the kill is skipped and the
         // case runs on, already marked as failed.
         ASSERT_TRUE(id.ok()) << id.err.message();
         testing::KillFixtureConnection(*id.value.rows.at(0).at(0));
       },
       "L"},
      {"oversized value", [](client::DB&) {}, std::string((64 << 10) + 1, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handle for each case, so that no connection lost in one case is carried into the
    // next.
    client::DB db(cfg.value);
    MustExec(&db, "DROP TABLE IF EXISTS store_book");
    // LONGTEXT, because 65537 bytes would not fit a TEXT column, which ends at 65535. The refusal
    // must come from the packet limit and not from the column.
    MustExec(&db, "CREATE TABLE store_book (id VARCHAR(32) PRIMARY KEY, name LONGTEXT)");
    dal::specific_table::impl::ServiceImpl svc(&db);
    Dependencies deps([&svc] { return &svc; });
    // Runs after the two statements above have opened the connection and before the store needs
    // it.
    c.lose(db);

    MultiRow batch{{"store_book", {Row({{"id", "lost"}, {"name", c.name_value}})}}};
    auto lost = store->SaveOrUpdate(batch, {}, &deps);
    // The call fails, and reports the row as not created with the database's reason.
    ASSERT_TRUE(lost.err);
    const auto& failed = *lost.value->TableResultMap["store_book"];
    EXPECT_EQ(failed.SuccessCreateCount, 0);
    EXPECT_EQ(failed.FailedCreateFieldArr, (std::vector<std::string>{"lost"}));
    ASSERT_FALSE(failed.Errors.empty());
    // The reason kept with the table must also be part of the call's own error, so that a caller
    // who logs only err still sees it.
    EXPECT_NE(lost.err.message().find(failed.Errors[0]), std::string::npos) << lost.err.message();

    // Same store, same db and same table as the failed call: nothing is reopened by hand, so
    // recovery has to come from the client itself.
    batch = {{"store_book", {Row({{"id", "a"}, {"name", "A"}}), Row({{"id", "b"}, {"name", "B"}})}}};
    auto next = store->SaveOrUpdate(batch, {}, &deps);
    ASSERT_TRUE(next.ok()) << next.err.message();
    const auto& t = *next.value->TableResultMap["store_book"];
    EXPECT_EQ(t.SuccessCreateCount, 2);
    EXPECT_TRUE(t.FailedCreateFieldArr.empty());
    auto rows = db.Query("SELECT id FROM store_book ORDER BY id");
    ASSERT_TRUE(rows.ok()) << rows.err.message();
    // Two rows and not three: "lost" was reported as failed and must not turn up in the table
    // afterwards.
    EXPECT_EQ(rows.value.rows.size(), 2u);
  }
}

// A column the table lacks: the rows are refused by the database, whose text reaches the call's
// error and the table's result, not only the log.
TEST(MysqlStore, RefusedRowsCarryTheDatabaseText) {
  global_var::MsqlDsn = TestDsn();
  client::DB* db = client::GetDB().db;
  ASSERT_NE(db, nullptr);
  MustExec(db, "DROP TABLE IF EXISTS store_book");
  MustExec(db, "CREATE TABLE store_book (id VARCHAR(32) PRIMARY KEY, name VARCHAR(32))");
  // With 'old' present and "new" absent, the batch needs both an insert and an update, and each of
  // them names the missing column.
  MustExec(db, "INSERT INTO store_book VALUES ('old', 'O')");
  // Conf() names only real columns, so this test configures its own table with not_a_column among
  // both the create and the update fields.
  auto store = GetService(kStoreAsMysqlTable, Value::parse(R"({"type":"store_as_mysql_table","tables":[
      {"table_name":"store_book","uniq_field":"id","create_fields":["name","not_a_column"],
       "update_fields":["not_a_column"]}]})"), 9).value;
  Dependencies deps([] { return dal::specific_table::GetService(); });
  MultiRow batch{{"store_book", {Row({{"id", "new"}, {"name", "N"}, {"not_a_column", 1}}),
                                 Row({{"id", "old"}, {"name", "O"}, {"not_a_column", 2}})}}};
  auto r = store->SaveOrUpdate(batch, {}, &deps);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("[StoreAsMysqlTable.SaveOrUpdate] table:[store_book] rows not stored: "),
            std::string::npos) << r.err.message();
  EXPECT_NE(r.err.message().find("Unknown column 'not_a_column'"), std::string::npos)
      << r.err.message();
  const auto& t = *r.value->TableResultMap["store_book"];
  // The two lists keep the kinds apart: the row that needed an insert is in one, the row that
  // needed an update in the other.
  EXPECT_EQ(t.FailedCreateFieldArr, (std::vector<std::string>{"new"}));
  EXPECT_EQ(t.FailedUpdateFieldArr, (std::vector<std::string>{"old"}));
  ASSERT_EQ(t.Errors.size(), 2u);  // the insert's text and the updates' one, each once
  for (const std::string& e : t.Errors) {
    EXPECT_NE(e.find("Unknown column 'not_a_column'"), std::string::npos) << e;
  }
}

// A server that stops answering turns each store call into a reported failure after the
// database time-outs instead of holding the run's store worker for ever.
TEST(MysqlStore, StalledServerIsAReportedFailure) {
  auto cfg = client::ParseDsn(TestDsn());
  ASSERT_TRUE(cfg.ok());
  // The relay takes the fixture's real port, and only then is the port in cfg replaced by the
  // relay's own. In the other order the relay would be pointed at the wrong server.
  testing::TcpRelay relay(static_cast<int>(cfg.value.port));
  cfg.value.port = static_cast<unsigned>(relay.port());
  // One second each for connecting, reading and writing keeps the stalled call short.
  cfg.value.connect_timeout = cfg.value.read_timeout = cfg.value.write_timeout = std::chrono::seconds(1);
  client::DB db(cfg.value);
  // The table is made while the relay still forwards, so the connection is already open when the
  // stall begins and the store call meets a silent peer, not a refused one.
  MustExec(&db, "DROP TABLE IF EXISTS store_book");
  MustExec(&db, "CREATE TABLE store_book (id VARCHAR(32) PRIMARY KEY, name VARCHAR(32))");
  dal::specific_table::impl::ServiceImpl svc(&db);
  Dependencies deps([&svc] { return &svc; });
  auto store = GetService(kStoreAsMysqlTable, Conf(), 9).value;

  relay.Stall();
  MultiRow batch{{"store_book", {Row({{"id", "a"}, {"name", "A"}})}}};
  auto stalled = store->SaveOrUpdate(batch, {}, &deps);
  EXPECT_TRUE(stalled.err);
  // The same range of client-side error numbers as for a stopped server.
  EXPECT_NE(stalled.err.message().find("Error 20"), std::string::npos) << stalled.err.message();
  EXPECT_EQ(stalled.value->TableResultMap["store_book"]->SuccessCreateCount, 0);
  EXPECT_EQ(stalled.value->TableResultMap["store_book"]->FailedCreateFieldArr,
            (std::vector<std::string>{"a"}));

  relay.Resume();
  batch = {{"store_book", {Row({{"id", "a"}, {"name", "A"}})}}};
  auto next = store->SaveOrUpdate(batch, {}, &deps);
  ASSERT_TRUE(next.ok()) << next.err.message();
  // Counted as a create, which also shows that the stalled call left no row a behind: otherwise
  // this one would have been an update.
  EXPECT_EQ(next.value->TableResultMap["store_book"]->SuccessCreateCount, 1);
}

}  // namespace
}  // namespace trawlmate::spider_engine::chrome_action::component::data_store
