/*
 * Parses and redacts Redis URLs without a server, then drives connections, pipelines and the pool
 * against a live one. The live tests share a fixture that takes its server from the environment,
 * skips when none is set, and runs FLUSHALL before each test body, so the server must hold no data
 * worth keeping. Tests compare replies as one-line text made by a small recursive printer. The
 * test that loses its server starts one of its own, and those that break connections open or lease
 * separate ones, so the fixture's connection stays usable for setup, cleanup and killing other
 * clients.
 */
#include "client/redis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/redis_env.h"

namespace trawlmate::client::redis {
namespace {

using namespace std::chrono_literals;
using testing::TestRedisUrl;
using testing::ThrowawayRedis;

// A reply in one line, for comparing: "status:OK", "string:v", "nil", "integer:2",
// "array[string:a,nil]", "error:...".
std::string Text(const Reply& r) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when a reply type is added.
  switch (r.type) {
    case Reply::Type::kNil: return "nil";
    case Reply::Type::kInteger: return "integer:" + std::to_string(r.integer);
    case Reply::Type::kString: return "string:" + r.str;
    case Reply::Type::kStatus: return "status:" + r.str;
    case Reply::Type::kError: return "error:" + r.str;
    case Reply::Type::kArray: {
      std::string s = "array[";
      // Recurses for nested arrays and puts a comma before every element but the first, so an
      // empty array prints as "array[]".
      for (size_t i = 0; i < r.elements.size(); ++i) s += (i ? "," : "") + Text(r.elements[i]);
      return s + "]";
    }
  }
  return "?";
}

// The fixture server's URL with credentials or a database put in.
std::string WithUserInfo(const std::string& url, const std::string& userinfo) {
  return "redis://" + userinfo + "@" + url.substr(std::string("redis://").size());
}

// The accepted rows fix the defaults (port 6379, database 0), percent-decoding of the password
// ("s%40c%3Ar%2ft" gives "s@c:r/t") and the rule that the last '@' ends the credentials, so "p@ss"
// needs no escape. Redaction keeps the user name and replaces only the password.
TEST(RedisUrlTest, ParsesAndRedacts) {
  const struct {
    std::string url;
    std::string host;
    int port;
    std::string user;
    std::string password;
    int db;
    std::string redacted;
  } good[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, "", "", 0, "redis://127.0.0.1"},
      {"redis://cache-1.local:6380/2", "cache-1.local", 6380, "", "", 2,
       "redis://cache-1.local:6380/2"},
      {"redis://h/", "h", 6379, "", "", 0, "redis://h/"},
      {"redis://h:65535/1000", "h", 65535, "", "", 1000, "redis://h:65535/1000"},
      {"redis://:secret@h:1/0", "h", 1, "", "secret", 0, "redis://:***@h:1/0"},
      {"redis://alice:s%40c%3Ar%2ft@h", "h", 6379, "alice", "s@c:r/t", 0, "redis://alice:***@h"},
      {"redis://:p@ss@h", "h", 6379, "", "p@ss", 0, "redis://:***@h"},
      {"redis://[::1]:7000/3", "::1", 7000, "", "", 3, "redis://[::1]:7000/3"},
  };
  for (const auto& c : good) {
    auto a = ParseUrl(c.url);
    // Stops at the first URL that fails to parse, since the fields compared below would mean
    // nothing.
    ASSERT_TRUE(a.ok()) << c.url << ": " << a.err.message();
    EXPECT_EQ(a.value.host, c.host) << c.url;
    EXPECT_EQ(a.value.port, c.port) << c.url;
    EXPECT_EQ(a.value.user, c.user) << c.url;
    EXPECT_EQ(a.value.password, c.password) << c.url;
    EXPECT_EQ(a.value.db, c.db) << c.url;
    EXPECT_EQ(RedactedUrl(c.url), c.redacted);
  }

  // The scheme's 8 characters come on top of the limit, so this URL is too long by 8 although its
  // host is well formed.
  const std::string too_long = "redis://" + std::string(global_var::kMaxRedisUrlLength, 'h');
  const struct {
    std::string url;
    std::string redacted;
  } bad[] = {
      {"", ""},
      {"http://h", "http://h"},
      {"redis://", "redis://"},
      {"redis://:6379", "redis://:6379"},
      {"redis://h:0", "redis://h:0"},
      {"redis://h:65536", "redis://h:65536"},
      {"redis://h:63a", "redis://h:63a"},
      {"redis://h:6379:1", "redis://h:6379:1"},
      {"redis://h/1001", "redis://h/1001"},
      {"redis://h/x", "redis://h/x"},
      {"redis://h?db=1", "redis://h?db=1"},
      {"redis://h h", "redis://h h"},
      {"redis://[::1", "redis://[::1"},
      {"redis://secret@h", "redis://***@h"},  // credentials need a ':'
      {"redis://:%zzsecret@h", "redis://:***@h"},
      {"redis://:secret@h:0", "redis://:***@h:0"},
      {"redis:/:secret@h", "redis:***@h"},
      {too_long, too_long},
  };
  // Redaction has to work on text the parser refuses as well. "redis:/:secret@h" lacks a slash,
  // yet everything between "redis:" and the '@' is still masked.
  for (const auto& c : bad) {
    auto a = ParseUrl(c.url);
    EXPECT_TRUE(a.err.Is(ErrorKind::kMalformed)) << c.url;
    EXPECT_EQ(a.err.message().find("secret"), std::string::npos) << a.err.message();
    EXPECT_EQ(RedactedUrl(c.url), c.redacted);
  }
}

// Gives each test an open connection to an emptied server. When SetUp skips or fails an ASSERT,
// gtest does not run the test body, so bodies may use conn_ without a null check.
class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = TestRedisUrl();
    if (url_.empty()) GTEST_SKIP() << "TRAWLMATE_TEST_REDIS_URL is not set";
    conn_ = MustOpen(url_);
    ASSERT_TRUE(conn_ != nullptr);
    ASSERT_TRUE(conn_->Command({"FLUSHALL"}).ok());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The test goes on
  // after a failure, so callers check the pointer for null themselves.
  static std::unique_ptr<Connection> MustOpen(const std::string& url) {
    auto c = Connection::Open(url, 10s);
    EXPECT_TRUE(c.ok()) << c.err.message();
    return std::move(c.value);
  }
  std::string url_;
  std::unique_ptr<Connection> conn_;
};

// The rows run in order on one connection and build on each other: GET and MGET read the "k" that
// SET stored, and LRANGE reads the list RPUSH made. An empty string must stay distinct from nil.
TEST_F(RedisTest, CommandsGiveEachTypeOfReply) {
  const struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"SET", "k", "v"}, "status:OK"},
      {{"GET", "k"}, "string:v"},
      {{"GET", "missing"}, "nil"},
      {{"INCR", "n"}, "integer:1"},
      {{"RPUSH", "l", "a", ""}, "integer:2"},
      {{"LRANGE", "l", "0", "-1"}, "array[string:a,string:]"},
      {{"MGET", "k", "missing"}, "array[string:v,nil]"},
      {{"LRANGE", "missing", "0", "-1"}, "array[]"},
  };
  for (const auto& c : cases) {
    auto r = conn_->Command(c.args);
    ASSERT_TRUE(r.ok()) << c.args[0] << ": " << r.err.message();
    EXPECT_EQ(Text(r.value), c.want) << c.args[0];
  }

  // An error reply fails the call and leaves the connection as it was.
  auto wrong = conn_->Command({"INCR", "k"});
  // "k" holds "v", which INCR cannot parse as a number. The result carries both the error and the
  // reply it came from.
  EXPECT_TRUE(wrong.err.Is(ErrorKind::kOther)) << wrong.err.message();
  EXPECT_TRUE(wrong.value.error());
  EXPECT_EQ(wrong.err.message(), wrong.value.str);
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(Text(conn_->Command({"PING"}).value), "status:PONG");

  // Arguments and values are binary safe.
  const std::string key("k\0\r\n", 4);
  // The length is passed because a plain literal would end at the first NUL. Ten written bytes and
  // the literal's closing NUL make 11. The "\r\n$3\r\n" inside looks like protocol framing, so a
  // reader that scans for line breaks instead of counting bytes would split the value.
  const std::string value("a\0b\r\n$3\r\n\xff", 11);
  ASSERT_TRUE(conn_->Command({"SET", key, value}).ok());
  EXPECT_EQ(conn_->Command({"GET", key}).value.str, value);
  EXPECT_EQ(conn_->Command({"STRLEN", key}).value.integer, 11);

  EXPECT_TRUE(conn_->Command({}).err.Is(ErrorKind::kMalformed));
  EXPECT_FALSE(conn_->Broken());
}

// HSET on the string "a" is refused by the server, but only its own slot holds the error: the
// pipeline as a whole succeeds and the commands after it still run, so GET sees the 2 that INCR
// left.
TEST_F(RedisTest, PipelineIsOneRoundTripAndKeepsErrorReplies) {
  uint64_t before = RoundTrips();
  auto r = conn_->Pipeline({{"SET", "a", "1"}, {"INCR", "a"}, {"HSET", "a", "f", "v"}, {"GET", "a"},
                            {"DEL", "a"}});
  // The counter already includes the fixture's commands, so only the difference counts.
  EXPECT_EQ(RoundTrips() - before, 1u);
  ASSERT_TRUE(r.ok()) << r.err.message();
  ASSERT_EQ(r.value.size(), 5u);
  EXPECT_EQ(Text(r.value[0]), "status:OK");
  EXPECT_EQ(Text(r.value[1]), "integer:2");
  EXPECT_TRUE(r.value[2].error()) << Text(r.value[2]);
  EXPECT_EQ(Text(r.value[3]), "string:2");
  EXPECT_EQ(Text(r.value[4]), "integer:1");

  before = RoundTrips();
  EXPECT_TRUE(conn_->Pipeline({}).value.empty());
  EXPECT_EQ(RoundTrips(), before);
}

TEST_F(RedisTest, OpenAuthenticatesAndSelectsOrFails) {
  // The database of the URL is the connection's.
  auto db3 = MustOpen(url_ + "/3");
  ASSERT_TRUE(db3 != nullptr);
  ASSERT_TRUE(db3->Command({"SET", "only-in-3", "x"}).ok());
  // "/3" was appended to url_, so that URL names no database itself and conn_ works in database 0,
  // where the key must be missing.
  EXPECT_TRUE(conn_->Command({"GET", "only-in-3"}).value.nil());

  // The fixture server has no password; ACL users give one to the user named in the URL.
  ASSERT_TRUE(conn_->Command({"ACL", "SETUSER", "crawler", "on", ">hunter2", "~*", "+@all"}).ok());
  auto as_user = MustOpen(WithUserInfo(url_, "crawler:hunter2"));
  ASSERT_TRUE(as_user != nullptr);
  EXPECT_EQ(as_user->Command({"ACL", "WHOAMI"}).value.str, "crawler");

  const struct {
    std::string url;
    ErrorKind want;
  } cases[] = {
      {WithUserInfo(url_, "crawler:hunter3"), ErrorKind::kConnectionClosed},  // wrong password
      {WithUserInfo(url_, ":hunter2"), ErrorKind::kConnectionClosed},  // no password is set
      {"redis://:hunter2@127.0.0.1:1", ErrorKind::kConnectionClosed},  // nothing listens
      {"redis://:hunter2@127.0.0.1:1/x", ErrorKind::kMalformed},
  };
  // Every password here starts with "hunter", so one search catches a leak of any of them. The
  // last row uses the same dead port as the one before but fails on its bad database first.
  for (const auto& c : cases) {
    auto r = Connection::Open(c.url, 10s);
    EXPECT_TRUE(r.err.Is(c.want)) << c.url << ": " << r.err.message();
    EXPECT_EQ(r.err.message().find("hunter"), std::string::npos) << r.err.message();
  }
  auto refused = Connection::Open("redis://:hunter2@127.0.0.1:1", 10s);
  EXPECT_NE(refused.err.message().find("redis://:***@127.0.0.1:1"), std::string::npos)
      << refused.err.message();
  // FLUSHALL does not remove ACL users, so this one has to be deleted by hand.
  ASSERT_TRUE(conn_->Command({"ACL", "DELUSER", "crawler"}).ok());
}

TEST_F(RedisTest, RepliesOutOfBoundsBreakTheConnection) {
  // Lua tables come back as arrays, nested as deep and as wide as the script makes them.
  const std::string nest = "local t = 1 for i = 1, tonumber(ARGV[1]) do t = {t} end return t";
  // The scripts take their size from ARGV[1]; the "0" in the EVAL call says that no keys come
  // before it. With 3, the first script wraps the integer 1 in three arrays, and this one returns
  // three elements.
  const std::string wide = "local t = {} for i = 1, tonumber(ARGV[1]) do t[i] = 1 end return t";
  const struct {
    std::string script;
    int n;
    bool ok;
  } cases[] = {
      {nest, 3, true},
      {nest, kMaxReplyDepth + 1, false},
      {wide, 1000, true},
      {wide, kMaxArrayElements + 1, false},
  };
  for (const auto& c : cases) {
    // Each case gets its own connection, because a refused reply leaves it broken for the next
    // case.
    auto conn = MustOpen(url_);
    ASSERT_TRUE(conn != nullptr);
    auto r = conn->Command({"EVAL", c.script, "0", std::to_string(c.n)});
    if (c.ok) {
      EXPECT_TRUE(r.ok()) << c.n << ": " << r.err.message();
      EXPECT_FALSE(conn->Broken());
    } else {
      EXPECT_TRUE(r.err.Is(ErrorKind::kMalformed)) << c.n << ": " << r.err.message();
      EXPECT_TRUE(conn->Broken());
    }
  }
}

TEST_F(RedisTest, ServerGoneBreaksTheConnection) {
  // Stopping the shared server would take it away from the other tests.
  ThrowawayRedis server;
  ASSERT_TRUE(server.started());
  auto conn = MustOpen(server.url());
  ASSERT_TRUE(conn != nullptr);
  ASSERT_TRUE(conn->Command({"SET", "k", "v"}).ok());
  ASSERT_TRUE(server.Stop());

  auto r = conn->Command({"GET", "k"});
  EXPECT_TRUE(r.err.Is(ErrorKind::kConnectionClosed)) << r.err.message();
  EXPECT_TRUE(conn->Broken());
  // Once broken, a connection stays so: later commands and pipelines fail with the same error kind
  // and do not reconnect.
  EXPECT_TRUE(conn->Command({"PING"}).err.Is(ErrorKind::kConnectionClosed));
  EXPECT_TRUE(conn->Pipeline({{"PING"}}).err.Is(ErrorKind::kConnectionClosed));
}

TEST_F(RedisTest, PoolLendsDistinctConnectionsAndReusesReturnedOnes) {
  Pool pool(url_, 10s);
  EXPECT_EQ(pool.url(), url_);
  // The server never reuses a client id while it runs, so equal ids mean the same underlying
  // connection.
  auto id = [](Pool::Lease& lease) { return lease->Command({"CLIENT", "ID"}).value.integer; };
  // Goes through conn_, which is not from the pool and therefore survives the kill. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto kill = [&](int64_t client) {
    ASSERT_TRUE(conn_->Command({"CLIENT", "KILL", "ID", std::to_string(client)}).ok());
  };
  // Kept outside the block, whose end destroys both leases and so returns both connections to the
  // pool.
  int64_t a_id = 0;
  int64_t b_id = 0;
  {
    auto a = pool.Take();
    auto b = pool.Take();
    ASSERT_TRUE(a.ok() && b.ok()) << a.err.message() << b.err.message();
    a_id = id(a.value);
    b_id = id(b.value);
    EXPECT_NE(a_id, b_id);
    // A lease changes hands by moving; the connection stays with it.
    Pool::Lease moved = std::move(a.value);
    EXPECT_EQ(id(moved), a_id);
  }
  auto c = pool.Take();
  ASSERT_TRUE(c.ok());
  const int64_t c_id = id(c.value);
  // Either returned connection may come first; the test does not depend on the pool's order.
  EXPECT_TRUE(c_id == a_id || c_id == b_id) << c_id;
  const int64_t other_id = c_id == a_id ? b_id : a_id;

  // A connection that broke while leased is dropped when it comes back.
  kill(c_id);
  EXPECT_TRUE(c.value->Command({"PING"}).err.Is(ErrorKind::kConnectionClosed));
  // Assigning an empty lease gives the old connection back at once. It is broken, so the pool is
  // left with the other one only, which the next Take must lend.
  c.value = Pool::Lease();
  auto d = pool.Take();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(id(d.value), other_id);

  // So is one the server closed while it was idle in the pool (the server closes the socket
  // before it answers the KILL).
  d.value = Pool::Lease();
  kill(other_id);
  auto e = pool.Take();
  ASSERT_TRUE(e.ok());
  const int64_t e_id = id(e.value);
  EXPECT_TRUE(e_id != a_id && e_id != b_id && e_id > 0) << e_id;
}

}  // namespace
}  // namespace trawlmate::client::redis
