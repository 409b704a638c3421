#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "client/db.h"
#include "global_var/settings.h"
#include "support/store_helpers.h"
#include "support/tcp_relay.h"

namespace trawlmate::client {
namespace {

using namespace std::chrono_literals;

DsnConfig FixtureConfig() {
  auto cfg = ParseDsn(testing::FixtureDsn());
  EXPECT_TRUE(cfg.ok()) << cfg.err.message();
  return cfg.value;
}

std::string ConnectionId(DB& db) {
  auto r = db.Query("SELECT CONNECTION_ID()");
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.ok() ? r.value.rows.at(0).at(0).value_or("") : "";
}

// Time-out settings for one test, put back afterwards.
struct Timeouts {
  std::chrono::seconds connect = global_var::DbConnectTimeout, read = global_var::DbReadTimeout,
                       write = global_var::DbWriteTimeout;
  Timeouts(std::chrono::seconds c, std::chrono::seconds r, std::chrono::seconds w) {
    global_var::DbConnectTimeout = c;
    global_var::DbReadTimeout = r;
    global_var::DbWriteTimeout = w;
  }
  ~Timeouts() {
    global_var::DbConnectTimeout = connect;
    global_var::DbReadTimeout = read;
    global_var::DbWriteTimeout = write;
  }
};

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

  auto d = ParseDsn("u:p@tcp(h:1)/db?timeout=3s&readTimeout=1m&writeTimeout=90");
  ASSERT_TRUE(d.ok()) << d.err.message();
  EXPECT_EQ(d.value.connect_timeout, 3s);
  EXPECT_EQ(d.value.read_timeout, 60s);
  EXPECT_EQ(d.value.write_timeout, 90s);
  EXPECT_FALSE(a.value.read_timeout.has_value());

  for (const char* bad : {"", "nodatabase", "u:p@tcp(host:99999)/db", "u:p@udp(h:1)/db", "u:p@host:1/db",
                          "u:p@tcp(h:1)/db?readTimeout=soon", "u:p@tcp(h:1)/db?timeout=0"}) {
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

// The server drops the pooled connection (an administrator's KILL, a restart, an idle time-out):
// the call that meets it fails, the connection is thrown away and the next call gets a live one.
TEST(DBTest, LostConnectionFailsOneCallAndIsReplaced) {
  struct Case {
    const char* name;
    std::function<Error(DB&)> call;
  };
  const std::vector<Case> cases = {
      {"query", [](DB& db) { return db.Query("SELECT 1").err; }},
      {"exec", [](DB& db) { return db.Exec("DO 1").err; }},
      {"transaction",
       [](DB& db) { return db.Transaction([](Session& s) { return s.Exec("DO 1").err; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DB db(FixtureConfig());
    const std::string before = ConnectionId(db);  // the pool now holds this one connection
    testing::KillFixtureConnection(before);
    EXPECT_FALSE(c.call(db).ok());
    const std::string after = ConnectionId(db);
    EXPECT_NE(after, "");
    EXPECT_NE(after, before);
    Error again = c.call(db);
    EXPECT_TRUE(again.ok()) << again.message();
  }
}

// A value larger than the server's max_allowed_packet makes the server close the connection:
// that statement (or its transaction) fails and the handle goes on working.
TEST(DBTest, ValueOverMaxAllowedPacketFailsThatCallOnly) {
  testing::FixtureMaxPacket limit(64 << 10);
  DB db(FixtureConfig());
  ASSERT_TRUE(db.Exec("DROP TABLE IF EXISTS db_big").ok());
  ASSERT_TRUE(db.Exec("CREATE TABLE db_big (v LONGTEXT)").ok());
  const std::string big((64 << 10) + 1, 'x');

  EXPECT_FALSE(db.Exec("INSERT INTO db_big VALUES (?)", {big}).ok());
  auto small = db.Exec("INSERT INTO db_big VALUES (?)", {"after exec"});
  EXPECT_TRUE(small.ok()) << small.err.message();

  Error tx = db.Transaction([&](Session& s) {
    auto first = s.Exec("INSERT INTO db_big VALUES (?)", {"lost with its transaction"});
    EXPECT_TRUE(first.ok()) << first.err.message();
    return s.Exec("INSERT INTO db_big VALUES (?)", {big}).err;
  });
  EXPECT_FALSE(tx.ok());
  small = db.Exec("INSERT INTO db_big VALUES (?)", {"after transaction"});
  EXPECT_TRUE(small.ok()) << small.err.message();

  auto rows = db.Query("SELECT v FROM db_big ORDER BY v");
  ASSERT_TRUE(rows.ok()) << rows.err.message();
  ASSERT_EQ(rows.value.rows.size(), 2u);
  EXPECT_EQ(rows.value.rows[0][0], "after exec");
  EXPECT_EQ(rows.value.rows[1][0], "after transaction");
}

// A server that stops answering (stopped process, cut-off network) turns into a failed call once
// the time-out passes, at every stage: the handshake, waiting for a reply, sending a statement.
TEST(DBTest, StalledServerGivesAFailureNotAHang) {
  Timeouts shortTimeouts(1s, 1s, 1s);
  const DsnConfig fixture = FixtureConfig();
  struct Case {
    const char* name;
    bool primed;  // a connection is made and pooled before the server stalls
    std::function<Error(DB&)> call;
  };
  const std::vector<Case> cases = {
      {"handshake", false, [](DB& db) { return db.Ping(); }},
      {"reply", true, [](DB& db) { return db.Query("SELECT 1").err; }},
      {"send", true,
       [](DB& db) { return db.Exec("DO LENGTH(?)", {std::string(12 << 20, 'x')}).err; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpRelay relay(static_cast<int>(fixture.port));
    DsnConfig cfg = fixture;
    cfg.port = static_cast<unsigned>(relay.port());
    DB db(cfg);
    if (c.primed) {
      ASSERT_TRUE(db.Ping().ok());
    }
    relay.Stall();
    EXPECT_FALSE(c.call(db).ok());
    relay.Resume();
    Error after = c.call(db);
    EXPECT_TRUE(after.ok()) << after.message();
  }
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
