#include "client/db.h"

#include <cstring>

#include <mysql.h>

#include "client/log.h"
#include "global_var/settings.h"
#include "utils/convert/convert.h"

namespace trawlmate::client {

namespace {

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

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
  unsigned timeout = 5;
  if (auto it = config_.params.find("timeout"); it != config_.params.end()) {
    // Accepts "10s" or plain seconds.
    timeout = static_cast<unsigned>(std::max(1L, std::strtol(it->second.c_str(), nullptr, 10)));
  }
  mysql_optionsv(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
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

Error DB::Ping() {
  auto c = Acquire();
  if (!c.ok()) return c.err;
  bool healthy = mysql_ping(c.value) == 0;
  Error err = healthy ? Error() : Error::Fmt("Error {}: {}", mysql_errno(c.value), mysql_error(c.value));
  Release(c.value, healthy);
  return err;
}

namespace {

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
    std::memset(binds.data(), 0, sizeof(MYSQL_BIND) * binds.size());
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

// A connection error means the connection is gone and must not go back to the pool.
bool ConnectionLost(unsigned code) { return code == 2006 || code == 2013 || code == 2055; }

}  // namespace

template <typename Fn>
auto DB::WithConn(Fn&& fn) -> decltype(fn(static_cast<MYSQL*>(nullptr))) {
  auto c = Acquire();
  if (!c.ok()) return c.err;
  auto result = fn(c.value);
  Release(c.value, !ConnectionLost(mysql_errno(c.value)));
  return result;
}

Result<uint64_t> DB::Exec(std::string_view sql, const std::vector<Value>& params) {
  return WithConn([&](MYSQL* c) -> Result<uint64_t> {
    MYSQL_STMT* st = mysql_stmt_init(c);
    if (st == nullptr) return Error::Fmt("Error {}: {}", mysql_errno(c), mysql_error(c));
    auto fail = [&]() -> Result<uint64_t> {
      Error err = Error::Fmt("Error {}: {}", mysql_stmt_errno(st), mysql_stmt_error(st));
      mysql_stmt_close(st);
      return err;
    };
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail();
    Binds b(params);
    if (!params.empty() && mysql_stmt_bind_param(st, b.binds.data()) != 0) return fail();
    if (mysql_stmt_execute(st) != 0) return fail();
    uint64_t affected = mysql_stmt_affected_rows(st);
    mysql_stmt_close(st);
    return affected;
  });
}

namespace {

// A lost connection or a deadlock ends the transaction on the server side.
bool EndsTransaction(unsigned code) { return ConnectionLost(code) || code == 1213; }

}  // namespace

Session::~Session() {
  for (auto& kv : stmts_) mysql_stmt_close(kv.second);
}

Result<uint64_t> Session::Exec(std::string_view sql, const std::vector<Value>& params) {
  if (broken_) return Error::Msg("the transaction was lost by an earlier statement");
  MYSQL_STMT* st = nullptr;
  if (auto it = stmts_.find(sql); it != stmts_.end()) {
    st = it->second;
  } else {
    st = mysql_stmt_init(conn_);
    if (st == nullptr) return Error::Fmt("Error {}: {}", mysql_errno(conn_), mysql_error(conn_));
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
      Error err = Error::Fmt("Error {}: {}", mysql_stmt_errno(st), mysql_stmt_error(st));
      broken_ = EndsTransaction(mysql_stmt_errno(st));
      mysql_stmt_close(st);
      return err;
    }
    stmts_.emplace(std::string(sql), st);
  }
  Binds b(params);
  if ((!params.empty() && mysql_stmt_bind_param(st, b.binds.data()) != 0) || mysql_stmt_execute(st) != 0) {
    broken_ = EndsTransaction(mysql_stmt_errno(st));
    return Error::Fmt("Error {}: {}", mysql_stmt_errno(st), mysql_stmt_error(st));
  }
  return static_cast<uint64_t>(mysql_stmt_affected_rows(st));
}

Error DB::Transaction(const std::function<Error(Session&)>& fn) {
  auto c = Acquire();
  if (!c.ok()) return c.err;
  MYSQL* conn = c.value;
  auto connErr = [&] { return Error::Fmt("Error {}: {}", mysql_errno(conn), mysql_error(conn)); };
  Error err;
  bool healthy = true;
  if (mysql_real_query(conn, "START TRANSACTION", 17) != 0) {
    err = connErr();
    healthy = !ConnectionLost(mysql_errno(conn));
  } else {
    bool broken = false;
    {
      Session s(conn);
      err = fn(s);
      broken = s.Broken();
      if (broken && !err) err = Error::Msg("the transaction was lost");
    }
    if (err) {
      mysql_rollback(conn);
      healthy = !broken && mysql_errno(conn) == 0;
    } else if (mysql_commit(conn) != 0) {
      err = connErr();
      healthy = !ConnectionLost(mysql_errno(conn));
      mysql_rollback(conn);
    }
  }
  Release(conn, healthy);
  return err;
}

Result<Rows> DB::Query(std::string_view sql, const std::vector<Value>& params) {
  return WithConn([&](MYSQL* c) -> Result<Rows> {
    MYSQL_STMT* st = mysql_stmt_init(c);
    if (st == nullptr) return Error::Fmt("Error {}: {}", mysql_errno(c), mysql_error(c));
    auto fail = [&]() -> Result<Rows> {
      Error err = Error::Fmt("Error {}: {}", mysql_stmt_errno(st), mysql_stmt_error(st));
      mysql_stmt_close(st);
      return err;
    };
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) return fail();
    Binds b(params);
    if (!params.empty() && mysql_stmt_bind_param(st, b.binds.data()) != 0) return fail();
    if (mysql_stmt_execute(st) != 0) return fail();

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
