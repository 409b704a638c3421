#include "client/db.h"

#include <cstring>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "client/log.h"
#include "global_var/settings.h"
#include "utils/convert/convert.h"
#include "utils/strings/strings.h"

namespace trawlmate::client {

using utils::strings::PercentDecode;

namespace {

Error ParseHostPort(std::string_view addr, DsnConfig* c) {
  if (addr.empty()) return Error();
  std::string_view host = addr, port;
  if (addr.front() == '[') {  // [::1]:3306
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Error::Fmt("invalid address {}", addr);
    host = addr.substr(1, close - 1);
    if (close + 1 < addr.size() && addr[close + 1] == ':') port = addr.substr(close + 2);
  } else if (auto colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  if (!host.empty()) c->host = std::string(host);
  if (!port.empty()) {
    unsigned p = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9' || p > 65535) return Error::Fmt("invalid port in address {}", addr);
      p = p * 10 + static_cast<unsigned>(ch - '0');
    }
    if (p == 0 || p > 65535) return Error::Fmt("invalid port in address {}", addr);
    c->port = p;
  }
  return Error();
}

void ParseParams(std::string_view query, DsnConfig* c) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    auto eq = kv.find('=');
    if (!kv.empty()) {
      c->params[PercentDecode(kv.substr(0, eq))] =
          eq == std::string_view::npos ? "" : PercentDecode(kv.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

// The time-out parameters, in the names the Go driver's connection strings use.
Error ParseTimeouts(DsnConfig* c) {
  const std::pair<const char*, std::optional<std::chrono::seconds>*> names[] = {
      {"timeout", &c->connect_timeout},
      {"readTimeout", &c->read_timeout},
      {"writeTimeout", &c->write_timeout}};
  for (const auto& [name, field] : names) {
    auto it = c->params.find(name);
    if (it == c->params.end()) continue;
    *field = global_var::ParseDbTimeout(it->second);
    if (!*field) return Error::Fmt("invalid DSN: {} must be a positive duration", name);
  }
  return Error();
}

Result<DsnConfig> ParseUri(std::string_view rest) {
  DsnConfig c;
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    ParseParams(rest.substr(q + 1), &c);
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) c.database = PercentDecode(rest.substr(slash + 1));
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    c.user = PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) c.password = PercentDecode(userinfo.substr(colon + 1));
    authority = authority.substr(at + 1);
  }
  if (auto err = ParseHostPort(authority, &c)) return err;
  if (auto err = ParseTimeouts(&c)) return err;
  return c;
}

}  // namespace

std::string DsnConfig::Redacted() const {
  std::string addr = socket.empty() ? fmt::format("tcp({}:{})", host, port) : "unix(" + socket + ")";
  return fmt::format("{}:***@{}/{}", user, addr, database);
}

Result<DsnConfig> ParseDsn(std::string_view dsn) {
  if (dsn.empty()) return Error::Msg("invalid DSN: empty connection string");
  if (dsn.substr(0, 8) == "mysql://") return ParseUri(dsn.substr(8));

  // user:password@protocol(address)/database?params; the last "/" starts the database and the
  // last "@" before it ends the password, so a password may hold "@" or ":".
  DsnConfig c;
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return Error::Msg("invalid DSN: missing the slash separating the database name");
  }
  std::string_view head = dsn.substr(0, slash);
  std::string_view tail = dsn.substr(slash + 1);
  auto q = tail.find('?');
  c.database = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) ParseParams(tail.substr(q + 1), &c);

  auto at = head.rfind('@');
  std::string_view addr_part = head;
  if (at != std::string_view::npos) {
    std::string_view userinfo = head.substr(0, at);
    auto colon = userinfo.find(':');
    c.user = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) c.password = std::string(userinfo.substr(colon + 1));
    addr_part = head.substr(at + 1);
  }
  if (!addr_part.empty()) {
    auto open = addr_part.find('(');
    if (open == std::string_view::npos || addr_part.back() != ')') {
      return Error::Msg("invalid DSN: the address must read protocol(address)");
    }
    std::string_view proto = addr_part.substr(0, open);
    std::string_view addr = addr_part.substr(open + 1, addr_part.size() - open - 2);
    if (proto == "unix") {
      c.socket = std::string(addr);
    } else if (proto == "tcp") {
      if (auto err = ParseHostPort(addr, &c)) return err;
    } else {
      return Error::Fmt("invalid DSN: unknown network {}", proto);
    }
  }
  if (auto err = ParseTimeouts(&c)) return err;
  return c;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char ch : name) {
    if (ch == '`') out += '`';
    out += ch;
  }
  return out + "`";
}

DB::DB(DsnConfig config) : config_(std::move(config)) {}

DB::~DB() {
  for (MYSQL* c : idle_) mysql_close(c);
}

Result<MYSQL*> DB::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      MYSQL* c = idle_.back();
      idle_.pop_back();
      return c;
    }
  }
  MYSQL* c = mysql_init(nullptr);
  if (c == nullptr) return Error::Msg("mysql_init: out of memory");
  // Every exchange has a time limit, so that a stalled or cut-off server fails the call instead of
  // holding it for ever; the connection string's own values win over the settings.
  auto seconds = [](const std::optional<std::chrono::seconds>& own, std::chrono::seconds setting) {
    return static_cast<unsigned>(std::max<std::chrono::seconds::rep>(1, own.value_or(setting).count()));
  };
  unsigned connect = seconds(config_.connect_timeout, global_var::DbConnectTimeout);
  unsigned read = seconds(config_.read_timeout, global_var::DbReadTimeout);
  unsigned write = seconds(config_.write_timeout, global_var::DbWriteTimeout);
  mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  mysql_optionsv(c, MYSQL_OPT_READ_TIMEOUT, &read);
  mysql_optionsv(c, MYSQL_OPT_WRITE_TIMEOUT, &write);
  std::string charset = "utf8mb4";
  if (auto it = config_.params.find("charset"); it != config_.params.end()) {
    charset = it->second.substr(0, it->second.find(','));
  }
  mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, charset.c_str());
  if (mysql_real_connect(c, config_.socket.empty() ? config_.host.c_str() : nullptr,
                         config_.user.c_str(), config_.password.c_str(), config_.database.c_str(),
                         config_.port, config_.socket.empty() ? nullptr : config_.socket.c_str(),
                         CLIENT_FOUND_ROWS) == nullptr) {
    Error err = Error::Fmt("Error {}: {}", mysql_errno(c), mysql_error(c));
    mysql_close(c);
    return err;
  }
  return c;
}

void DB::Release(MYSQL* conn, bool healthy) {
  if (!healthy) {
    mysql_close(conn);
    return;
  }
  std::lock_guard lock(mu_);
  if (idle_.size() < 8) {
    idle_.push_back(conn);
    return;
  }
  mysql_close(conn);
}

namespace {

// Whether a connection can be used again after an error with this code. The server closed it or
// it broke off (killed, restarted, a packet over max_allowed_packet, a time-out mid-exchange), or
// the client lost track of the exchange: every client-side error counts, since the state of the
// exchange is unknown after one and a new connection is cheap.
bool ConnectionLost(unsigned code) {
  if ((code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR)) {
    return true;
  }
  switch (code) {
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_NET_PACKET_TOO_LARGE:
    case ER_NET_READ_ERROR_FROM_PIPE:
    case ER_NET_FCNTL_ERROR:
    case ER_NET_PACKETS_OUT_OF_ORDER:
    case ER_NET_UNCOMPRESS_ERROR:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
    case 4031:  // MySQL 8: the server closed an idle connection (ER_CLIENT_INTERACTION_TIMEOUT)
      return true;
    default:
      return false;
  }
}

// The error of the last call on a connection or a statement, its code kept in `code`.
Error ConnError(MYSQL* c, unsigned* code) {
  *code = mysql_errno(c);
  return Error::Fmt("Error {}: {}", *code, mysql_error(c));
}
Error StmtError(MYSQL_STMT* st, unsigned* code) {
  *code = mysql_stmt_errno(st);
  return Error::Fmt("Error {}: {}", *code, mysql_stmt_error(st));
}

// Bound parameters with the storage their MYSQL_BIND entries point into.
struct Binds {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> texts;
  std::vector<long long> ints;
  std::vector<double> doubles;

  explicit Binds(const std::vector<Value>& params) {
    binds.resize(params.size());
    texts.reserve(params.size());
    ints.reserve(params.size());
    doubles.reserve(params.size());
    if (!binds.empty()) std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
    for (size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      MYSQL_BIND& b = binds[i];
      if (v.is_null()) {
        b.buffer_type = MYSQL_TYPE_NULL;
      } else if (v.is_boolean() || v.is_number_integer()) {
        ints.push_back(v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<long long>());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints.back();
        b.is_unsigned = v.is_number_unsigned();
      } else if (v.is_number_float()) {
        doubles.push_back(v.get<double>());
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles.back();
      } else {
        auto s = utils::convert::ToStringE(v);
        texts.push_back(s.ok() ? s.value : MarshalJson(v));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts.back().data();
        b.buffer_length = texts.back().size();
      }
    }
  }
};

}  // namespace

template <typename Fn>
auto DB::WithConn(Fn&& fn) -> decltype(fn(static_cast<MYSQL*>(nullptr), std::declval<unsigned&>())) {
  auto c = Acquire();
  if (!c.ok()) return c.err;
  unsigned code = 0;  // the code of the error that ended the call, read before anything clears it
  auto result = fn(c.value, code);
  Release(c.value, !ConnectionLost(code) && !ConnectionLost(mysql_errno(c.value)));
  return result;
}

namespace {

// Prepares and runs one statement with its parameters bound; the caller closes the statement.
Result<MYSQL_STMT*> PrepareAndExecute(MYSQL* c, std::string_view sql, const std::vector<Value>& params,
                                      unsigned* code) {
  MYSQL_STMT* st = mysql_stmt_init(c);
  if (st == nullptr) return ConnError(c, code);
  Binds b(params);
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0 ||
      (!params.empty() && mysql_stmt_bind_param(st, b.binds.data()) != 0) ||
      mysql_stmt_execute(st) != 0) {
    Error err = StmtError(st, code);
    mysql_stmt_close(st);
    return err;
  }
  return st;
}

}  // namespace

Error DB::Ping() {
  auto c = Acquire();
  if (!c.ok()) return c.err;
  bool healthy = mysql_ping(c.value) == 0;
  unsigned code = 0;
  Error err = healthy ? Error() : ConnError(c.value, &code);
  Release(c.value, healthy);
  return err;
}

Result<uint64_t> DB::Exec(std::string_view sql, const std::vector<Value>& params) {
  return WithConn([&](MYSQL* c, unsigned& code) -> Result<uint64_t> {
    auto st = PrepareAndExecute(c, sql, params, &code);
    if (!st.ok()) return st.err;
    uint64_t affected = mysql_stmt_affected_rows(st.value);
    mysql_stmt_close(st.value);
    return affected;
  });
}

Session::~Session() {
  for (auto& kv : stmts_) mysql_stmt_close(kv.second);
}

void Session::Failed(unsigned code) {
  lost_ = lost_ || ConnectionLost(code);
  // A lost connection or a deadlock ends the transaction on the server side.
  broken_ = broken_ || lost_ || code == ER_LOCK_DEADLOCK;
}

Result<uint64_t> Session::Exec(std::string_view sql, const std::vector<Value>& params) {
  if (broken_) return Error::Msg("the transaction was lost by an earlier statement");
  unsigned code = 0;
  MYSQL_STMT* st = nullptr;
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    st = it->second;
  } else {
    st = mysql_stmt_init(conn_);
    if (st == nullptr) {
      Error err = ConnError(conn_, &code);
      Failed(code);
      return err;
    }
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      Error err = StmtError(st, &code);
      Failed(code);
      mysql_stmt_close(st);
      return err;
    }
    stmts_.emplace(std::string(sql), st);
  }
  Binds b(params);
  if ((!params.empty() && mysql_stmt_bind_param(st, b.binds.data()) != 0) || mysql_stmt_execute(st) != 0) {
    Error err = StmtError(st, &code);
    Failed(code);
    return err;
  }
  return static_cast<uint64_t>(mysql_stmt_affected_rows(st));
}

Error DB::Transaction(const std::function<Error(Session&)>& fn) {
  auto c = Acquire();
  if (!c.ok()) return c.err;
  MYSQL* conn = c.value;
  unsigned code = 0;
  Error err;
  bool healthy = true;
  if (mysql_real_query(conn, "START TRANSACTION", 17) != 0) {
    err = ConnError(conn, &code);
    healthy = !ConnectionLost(code);
  } else {
    {
      Session s(conn);
      err = fn(s);
      if (s.Broken() && !err) err = Error::Msg("the transaction was lost");
      healthy = !s.lost_;
    }
    if (err) {
      // A connection that cannot even roll back is not trusted again.
      if (healthy && mysql_rollback(conn) != 0) healthy = false;
    } else if (mysql_commit(conn) != 0) {
      err = ConnError(conn, &code);
      healthy = !ConnectionLost(code) && mysql_rollback(conn) == 0;
    }
  }
  Release(conn, healthy);
  return err;
}

Result<Rows> DB::Query(std::string_view sql, const std::vector<Value>& params) {
  return WithConn([&](MYSQL* c, unsigned& code) -> Result<Rows> {
    auto executed = PrepareAndExecute(c, sql, params, &code);
    if (!executed.ok()) return executed.err;
    MYSQL_STMT* st = executed.value;
    auto fail = [&]() -> Result<Rows> {
      Error err = StmtError(st, &code);
      mysql_stmt_close(st);
      return err;
    };

    Rows out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (meta == nullptr) {
      mysql_stmt_close(st);
      return out;
    }
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name);
    mysql_free_result(meta);

    // Every column is fetched as text; long values are fetched again at their full length.
    std::vector<MYSQL_BIND> res(n);
    std::vector<std::string> bufs(n, std::string(256, '\0'));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    std::memset(res.data(), 0, sizeof(MYSQL_BIND) * n);
    for (unsigned i = 0; i < n; ++i) {
      res[i].buffer_type = MYSQL_TYPE_STRING;
      res[i].buffer = bufs[i].data();
      res[i].buffer_length = bufs[i].size();
      res[i].length = &lengths[i];
      res[i].is_null = &nulls[i];
    }
    if (mysql_stmt_bind_result(st, res.data()) != 0) return fail();
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return fail();
      std::vector<std::optional<std::string>> row(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        if (lengths[i] > bufs[i].size()) {
          std::string full(lengths[i], '\0');
          MYSQL_BIND one{};
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = full.data();
          one.buffer_length = full.size();
          mysql_stmt_fetch_column(st, &one, i, 0);
          row[i] = std::move(full);
        } else {
          row[i] = std::string(bufs[i].data(), lengths[i]);
        }
      }
      out.rows.push_back(std::move(row));
    }
    mysql_stmt_close(st);
    return out;
  });
}

DBHandle GetDB() {
  static std::mutex mu;
  static std::optional<DBHandle> handle;
  std::lock_guard lock(mu);
  if (handle) return *handle;
  DBHandle h;
  auto cfg = ParseDsn(global_var::MsqlDsn);
  if (!cfg.ok()) {
    h.err = cfg.err;
  } else {
    h.db = new DB(std::move(cfg.value));  // lives for the whole process
    h.err = h.db->Ping();
  }
  if (h.err) Default().Error("链接数据库失败", {{"error", h.err.message()}});
  handle = h;
  return h;
}

}  // namespace trawlmate::client
