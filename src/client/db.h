// The database handle: a MariaDB/MySQL client opened lazily from MYSQL_DSN on first use and shared
// for the life of the process. It keeps a small pool of connections and offers prepared
// statements only: every value is a bound parameter. Every exchange with the server has a time
// limit (the DB time-out settings). A connection that broke (dropped by the server, timed out,
// a packet over max_allowed_packet) fails the call that met it and is thrown away; the next call
// makes a new one, so the handle recovers when the server does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result/result.h"
#include "utils/value/value.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace trawlmate::client {

// A parsed connection string. Accepted forms:
//   user:password@tcp(host:port)/database?param=value&...
//   user:password@unix(/path/to/socket)/database
//   mysql://user:password@host:port/database?param=value
// The parameters timeout, readTimeout and writeTimeout ("10s", "1m", plain seconds) set the
// connection's time-outs; those not given follow the settings (global_var::DbConnectTimeout...).
struct DsnConfig {
  std::string user;
  std::string password;
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string socket;
  std::string database;
  std::map<std::string, std::string> params;
  std::optional<std::chrono::seconds> connect_timeout;
  std::optional<std::chrono::seconds> read_timeout;
  std::optional<std::chrono::seconds> write_timeout;

  // The address without the password, for log lines.
  std::string Redacted() const;
};
Result<DsnConfig> ParseDsn(std::string_view dsn);

// One result set: column names and rows of texts (nullopt for SQL NULL).
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class DB;

// One connection held for a transaction. Statements are prepared once per session and reused.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Runs a statement with bound parameters; returns the number of affected rows.
  Result<uint64_t> Exec(std::string_view sql, const std::vector<Value>& params = {});
  // True once a statement failed in a way that ended the transaction (lost connection,
  // deadlock): what ran before in the session is not kept.
  bool Broken() const { return broken_; }

 private:
  friend class DB;
  explicit Session(MYSQL* conn) : conn_(conn) {}
  // Notes a failed statement's error code.
  void Failed(unsigned code);
  MYSQL* conn_;
  bool broken_ = false;
  bool lost_ = false;  // the connection itself is gone and must not be used again
  std::map<std::string, MYSQL_STMT*, std::less<>> stmts_;
};

class DB {
 public:
  explicit DB(DsnConfig config);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Runs a statement with `?` placeholders bound to `params` (null, booleans, numbers, texts;
  // lists and maps go in as their JSON text). Returns the number of affected rows.
  Result<uint64_t> Exec(std::string_view sql, const std::vector<Value>& params = {});
  // Runs a query with bound parameters and returns its rows as texts.
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& params = {});
  // Checks that a connection can be made now.
  Error Ping();
  // Runs `fn` inside one transaction on one connection. Committed when `fn` returns fine and no
  // statement broke the transaction; rolled back otherwise. Returns `fn`'s error, the reason the
  // transaction was lost, or the commit's error: whenever it fails, nothing of it was kept.
  Error Transaction(const std::function<Error(Session&)>& fn);

  const DsnConfig& config() const { return config_; }

 private:
  Result<MYSQL*> Acquire();
  void Release(MYSQL* conn, bool healthy);
  // Runs `fn(conn, code)` on a pooled connection; `fn` puts the code of the error it ended with in
  // `code`, which decides whether the connection goes back to the pool.
  template <typename Fn>
  auto WithConn(Fn&& fn) -> decltype(fn(static_cast<MYSQL*>(nullptr), std::declval<unsigned&>()));

  DsnConfig config_;
  std::mutex mu_;
  std::vector<MYSQL*> idle_;
};

// A MySQL identifier quoted with backticks, backticks inside doubled, so that no table or column
// name can change what a statement does.
std::string QuoteIdent(std::string_view name);

// The shared handle, opened on the first call from MsqlDsn. When the connection string is bad or
// the server cannot be reached, "链接数据库失败" is logged once and the handle (or, for an
// unparsable string, nullptr plus the error) is kept; later calls return the same result.
struct DBHandle {
  DB* db = nullptr;
  Error err;  // why opening failed, if it did
};
DBHandle GetDB();

}  // namespace trawlmate::client
