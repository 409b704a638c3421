#include <gtest/gtest.h>

#include <cstdlib>

#include "client/db.h"
#include "global_var/settings.h"

namespace trawlmate::client {
namespace {

TEST(DsnTest, ParsesBothForms) {
  auto a = ParseDsn("user:p@ss:w@tcp(db.local:3307)/films?charset=utf8mb4&parseTime=True");
  ASSERT_TRUE(a.ok()) << a.err.message();
  EXPECT_EQ(a.value.user, "user");
  EXPECT_EQ(a.value.password, "p@ss:w");
  EXPECT_EQ(a.value.host, "db.local");
  EXPECT_EQ(a.value.port, 3307u);
  EXPECT_EQ(a.value.database, "films");
  EXPECT_EQ(a.value.params["charset"], "utf8mb4");
  EXPECT_EQ(a.value.Redacted().find("p@ss"), std::string::npos);

  auto b = ParseDsn("mysql://root:se%2Fcret@127.0.0.1:33306/shop");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value.password, "se/cret");
  EXPECT_EQ(b.value.port, 33306u);
  EXPECT_EQ(b.value.database, "shop");

  auto c = ParseDsn("u@unix(/run/mysqld.sock)/db");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.value.socket, "/run/mysqld.sock");

  for (const char* bad : {"", "nodatabase", "u:p@tcp(host:99999)/db", "u:p@udp(h:1)/db", "u:p@host:1/db"}) {
    EXPECT_FALSE(ParseDsn(bad).ok()) << bad;
  }
}

TEST(DsnTest, QuoteIdentCannotBeEscaped) {
  EXPECT_EQ(QuoteIdent("films"), "`films`");
  EXPECT_EQ(QuoteIdent("a`; DROP TABLE x; --"), "`a``; DROP TABLE x; --`");
}

TEST(DBTest, RealServerRoundTripWithBoundValues) {
  const char* dsn = std::getenv("TRAWLMATE_TEST_DSN");
  ASSERT_NE(dsn, nullptr);
  auto cfg = ParseDsn(dsn);
  ASSERT_TRUE(cfg.ok());
  DB db(cfg.value);
  ASSERT_TRUE(db.Ping().ok());
  ASSERT_TRUE(db.Exec("DROP TABLE IF EXISTS db_probe").ok());
  ASSERT_TRUE(db.Exec("CREATE TABLE db_probe (id VARCHAR(64) PRIMARY KEY, n DOUBLE, t TEXT)").ok());
  auto ins = db.Exec("INSERT INTO db_probe VALUES (?, ?, ?), (?, ?, ?)",
                     {"a'; --", 1.5, nullptr, "b", int64_t{7}, std::string(1000, 'x')});
  ASSERT_TRUE(ins.ok()) << ins.err.message();
  EXPECT_EQ(ins.value, 2u);
  auto rows = db.Query("SELECT id, n, t FROM db_probe WHERE id IN (?, ?) ORDER BY id", {"a'; --", "b"});
  ASSERT_TRUE(rows.ok()) << rows.err.message();
  ASSERT_EQ(rows.value.rows.size(), 2u);
  EXPECT_EQ(rows.value.columns, (std::vector<std::string>{"id", "n", "t"}));
  EXPECT_EQ(rows.value.rows[0][0], "a'; --");
  EXPECT_EQ(rows.value.rows[0][1], "1.5");
  EXPECT_FALSE(rows.value.rows[0][2].has_value());
  EXPECT_EQ(rows.value.rows[1][2]->size(), 1000u);
  auto missing = db.Query("SELECT * FROM no_such_table");
  EXPECT_NE(missing.err.message().find("Error 1146"), std::string::npos) << missing.err.message();
}

TEST(DBTest, GetDBOpensOnceAndKeepsTheFailure) {
  ASSERT_TRUE(global_var::Init().ok());
  global_var::MsqlDsn = "root:pw@tcp(127.0.0.1:1)/none?timeout=1";
  ::testing::internal::CaptureStderr();
  DBHandle first = GetDB();
  DBHandle second = GetDB();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first.err.ok());
  EXPECT_EQ(first.db, second.db);
  EXPECT_EQ(first.err, second.err);
  size_t at = err.find("链接数据库失败");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(err.find("链接数据库失败", at + 1), std::string::npos);  // logged once
  EXPECT_EQ(err.find(":pw@"), std::string::npos);
}

}  // namespace
}  // namespace trawlmate::client
