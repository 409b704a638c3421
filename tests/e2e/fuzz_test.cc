// Thousands of random and mutated requests, from a fixed seed, to every route of the built
// service: well-formed requests with hostile values, byte-mutated and truncated requests, random
// bytes and oversized parts. Afterwards the service still answers and has not grown without
// bound.
//
// No run may start: the crawls would take minutes and need the demo site. Every request whose
// task_id could name a shipped definition is replaced by another before it is sent (the ids come
// from the service's own catalogue), so the run routes only ever see unknown or malformed ids.
// As a second line the service gets a browser path that does not exist, so a run that slipped
// through would end at its first browser start; the empty dashboards at the end prove that none
// did.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/service_process.h"
#include "utils/value/value.h"

namespace trawlmate {
namespace {

using testing::ConnectLoopback;
using testing::HttpGet;
using testing::QueryEscape;
using testing::ServiceOptions;
using testing::ServiceProcess;

constexpr uint64_t kSeed = 20240515;
constexpr int kRequests = 3000;

const std::vector<std::string> kRoutes = {
    "/all_tasks",
    "/async_no_limt_page_task",
    "/async_page_task",
    "/async_spider_epub_task",
    "/async_task",
    "/download",
    "/hello",
    "/page_task",
    "/page_task_excel",
    "/pause_task",
    "/resume_task",
    "/stop_task",
    "/task",
    "/task_excel",
    "/ping",
    "/",
    "/assets/js/dash.js",
    "/assets/icons/avatar.svg",
    "/dash_current",
    "/dash_finish",
    "/task_progress",
    "/store_result",
    "/task_err",
    "/field_not_exist",
    "/value_check",
    "/optimize_err",
    "/cost_time",
    "/newTask",
    "/finishTask",
    "/errorTask",
    // Paths no route has.
    "/assets/../../etc/passwd",
    "/assets/%2e%2e/%2e%2e/etc/passwd",
    "//task",
    "/task/",
    "/TASK",
    "/assets/",
    "/assets/js/dash.js.map",
    "/download/../task",
    "*",
};
const std::vector<std::string> kWebSocketRoutes = {
    "/task_progress", "/store_result", "/task_err", "/field_not_exist", "/value_check",
    "/optimize_err",  "/cost_time",    "/newTask",  "/finishTask",      "/errorTask"};
const std::vector<std::string> kMethods = {"GET",   "POST", "PUT",     "DELETE",
                                           "PATCH", "HEAD", "OPTIONS", "TRACE"};
// The API's routes with their method and the keys of their request record.
struct ApiRoute {
  std::string method, path;
  std::vector<std::string> keys;
};
const std::vector<ApiRoute> kApi = {
    {"GET", "/task", {"task_id", "biz_id", "pool_size"}},
    {"GET", "/task_excel", {"task_id", "biz_id", "pool_size"}},
    {"GET", "/async_task", {"task_id", "biz_id", "pool_size"}},
    {"GET", "/page_task", {"task_id", "page_start", "limit", "pool_size"}},
    {"GET", "/page_task_excel", {"task_id", "page_start", "limit", "pool_size"}},
    {"GET",
     "/async_page_task",
     {"task_id", "page_start", "limit", "attach_file_name", "pool_size", "page_wait_time"}},
    {"POST",
     "/async_no_limt_page_task",
     {"task_id", "biz_ids", "pool_size", "attach_file_name", "page_wait_time", "time_out"}},
    {"POST",
     "/async_spider_epub_task",
     {"task_id", "biz_id", "attach_file_name", "file_dir", "chrome_path", "pool_size",
      "page_wait_time", "time_out"}},
    {"GET", "/download", {"file_name"}},
    {"GET", "/all_tasks", {}},
    {"GET", "/hello", {}},
    {"POST", "/stop_task", {"tag", "grace"}},
    {"POST", "/pause_task", {"tag"}},
    {"POST", "/resume_task", {"tag"}},
};
const std::set<std::string> kNumberKeys = {"task_id", "pool_size",      "page_start", "limit",
                                           "page_wait_time", "time_out", "grace"};
const std::vector<std::string> kKeys = {
    "task_id", "biz_id",   "pool_size",      "page_start", "limit",    "attach_file_name",
    "biz_ids", "time_out", "page_wait_time", "file_name",  "file_dir", "chrome_path",
    "tag",     "grace"};
const std::vector<std::string> kHostile = {
    "",
    " ",
    "-1",
    "0",
    "+0",
    "999999",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775809",
    "99999999999999999999999999999999",
    "2147483648",
    "-2147483649",
    "1e400",
    "-0",
    "NaN",
    "Infinity",
    "0x10",
    "1.5",
    "%00",
    "%ZZ",
    "%",
    "%%",
    "%E2%82",
    "../../etc/passwd",
    "..%2F..%2Fsecret.txt",
    "a.xlsx",
    "../x.txt",
    "/etc/passwd.epub",
    "..\\..\\x.epub",
    "x.txt/..",
    "<script>alert(1)</script>",
    "' OR 1=1 --",
    "\"",
    "\\",
    "%s%s%s%n",
    "\xff\xfe\xfd",
    "\xc3\x28",
    "\xed\xa0\x80",
    "\xf0\x9f\x98\x80",
    "日本語",
    "a,b,,c",
    " , ,, ",
    "http://127.0.0.1:1/",
    "javascript:alert(1)",
    "null",
    "true",
    "[]",
    "{}",
    "\r\nX-Injected: 1",
    "a\tb",
    std::string(5000, 'A'),
    std::string(100, '/'),
};

// The known definitions: no request may name one as its task_id.
std::set<int64_t> g_known;

// Percent-decoded text ('+' as a blank): how the service reads query values.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

// Whether a request could bind a known task id: any run of digits in the value after a
// "task_id" key, read raw or percent-decoded. Errs on the safe side.
bool MayNameKnownTask(const std::string& request) {
  for (const std::string& text : {request, Unescape(request)}) {
    for (size_t at = text.find("task_id"); at != std::string::npos;
         at = text.find("task_id", at + 1)) {
      size_t end = std::min(text.size(), at + 7 + 96);
      std::string digits;
      auto check = [&] {
        if (digits.size() > 0 && digits.size() < 19 && g_known.count(std::stoll(digits)) > 0) {
          return true;
        }
        digits.clear();
        return false;
      };
      for (size_t i = at + 7; i < end; ++i) {
        char c = text[i];
        if (c == '&' || c == ',' || c == '}' || c == '\r' || c == '\n') break;
        if (std::isdigit(static_cast<unsigned char>(c))) {
          if (!(digits.empty() && c == '0')) digits += c;
        } else if (check()) {
          return true;
        }
      }
      if (check()) return true;
    }
  }
  return false;
}

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool OneIn(size_t n) { return Below(n) == 0; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }

  std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(Below(256));
    return s;
  }

  std::string Number() {
    switch (Below(5)) {
      case 0:
        return std::to_string(static_cast<int64_t>(rng_()));
      case 1:
        return std::to_string(rng_());
      case 2:
        return std::to_string(Below(200));
      case 3:
        return "-" + std::to_string(Below(1000));
      default:
        return std::string(1 + Below(40), '9');
    }
  }

  std::string Text() {
    switch (Below(4)) {
      case 0:
        return Pick(kHostile);
      case 1:
        return Number();
      case 2:
        return Bytes(Below(32));
      default:
        return Pick(kHostile) + Number() + Pick(kHostile);
    }
  }

  // Text that can stand unescaped in a request line without ending it.
  static bool Printable(const std::string& s) {
    for (unsigned char c : s) {
      if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
  }

  Value JsonValue(int depth) {
    switch (Below(depth > 2 ? 6 : 8)) {
      case 0:
        return Value(nullptr);
      case 1:
        return Value(OneIn(2));
      case 2:
        return Value(static_cast<int64_t>(rng_()));
      case 3:
        return Value(rng_());
      case 4:
        return Value(std::uniform_real_distribution<double>(-1e300, 1e300)(rng_));
      case 5:
        return Value(Text());
      case 6: {
        Value list = Value::array();
        for (size_t i = Below(4); i > 0; --i) list.push_back(JsonValue(depth + 1));
        return list;
      }
      default: {
        Value obj = Value::object();
        for (size_t i = Below(4); i > 0; --i) obj[Pick(kKeys)] = JsonValue(depth + 1);
        return obj;
      }
    }
  }

  std::string Body() {
    switch (Below(6)) {
      case 0:
        return "";
      case 1:
        return Bytes(Below(256));
      case 2:
        return std::string(1 + Below(20000), '[') + "1";  // deep and cut short
      case 3: {
        std::string deep = std::string(3000, '[') + std::string(3000, ']');
        return R"({"task_id":)" + deep + "}";
      }
      default: {
        Value obj = Value::object();
        for (size_t i = Below(6); i > 0; --i) obj[Pick(kKeys)] = JsonValue(0);
        std::string text = MarshalJson(obj);
        // Often cut short or with a stray byte.
        if (OneIn(4) && !text.empty()) text.resize(Below(text.size()));
        if (OneIn(4)) text.insert(Below(text.size() + 1), 1, static_cast<char>(Below(256)));
        return text;
      }
    }
  }

  // A request that a client could well send: mostly an API route with its own method and the
  // keys of its record (as a query or a JSON body) holding hostile values, else any method on
  // any path with any keys; a correct length.
  std::string WellFormed(bool* upgrade) {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> fields;
    Value json = Value::object();
    bool jsonBody = false;
    if (!OneIn(3)) {
      const ApiRoute& route = Pick(kApi);
      method = OneIn(8) ? Pick(kMethods) : route.method;
      path = route.path;
      jsonBody = method == "POST" && !OneIn(3);
      for (const std::string& key : route.keys) {
        if (OneIn(6)) continue;  // a missing field
        bool number = kNumberKeys.count(key) > 0 && !OneIn(5);
        if (jsonBody) {
          json[key] = number ? (OneIn(4) ? JsonValue(2) : Value(static_cast<int64_t>(rng_())))
                             : (OneIn(4) ? JsonValue(2) : Value(Text()));
        } else {
          fields.emplace_back(key, number ? Number() : Text());
        }
      }
    } else {
      method = Pick(kMethods);
      path = Pick(kRoutes);
      for (size_t i = Below(6); i > 0; --i) {
        fields.emplace_back(OneIn(10) ? Text() : Pick(kKeys), Text());
      }
    }
    std::string target = path;
    for (size_t i = 0; i < fields.size(); ++i) {
      target += (i == 0 ? "?" : "&") + QueryEscape(fields[i].first) + "=" +
                (OneIn(8) && Printable(fields[i].second) ? fields[i].second
                                                         : QueryEscape(fields[i].second));
    }
    std::string body = jsonBody ? MarshalJson(json) : method == "GET" && !OneIn(4) ? "" : Body();
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (jsonBody || !body.empty() || OneIn(2)) {
      head += std::string("Content-Type: ") +
              (jsonBody || OneIn(2) ? "application/json"
               : OneIn(2)           ? "text/plain"
                                    : "") +
              "\r\n";
    }
    if (OneIn(8)) head += "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n";
    *upgrade =
        method == "GET" && !OneIn(3) &&
        std::find(kWebSocketRoutes.begin(), kWebSocketRoutes.end(), path) != kWebSocketRoutes.end();
    if (*upgrade) {
      head +=
          "Upgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    } else {
      head += "Connection: close\r\n";
    }
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return head + body;
  }

  // Random edits of a request: flipped, inserted, deleted and repeated bytes.
  std::string Mutate(std::string s) {
    for (size_t n = 1 + Below(8); n > 0 && !s.empty(); --n) {
      size_t at = Below(s.size());
      switch (Below(4)) {
        case 0:
          s[at] = static_cast<char>(Below(256));
          break;
        case 1:
          s.insert(at, 1, static_cast<char>(Below(256)));
          break;
        case 2:
          s.erase(at, 1 + Below(8));
          break;
        default:
          s.insert(at, s.substr(at, 1 + Below(64)));
      }
    }
    return s;
  }

  // Oversized parts: a huge header, a huge target, a length far beyond the body.
  std::string Oversized() {
    switch (Below(3)) {
      case 0:
        return "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200000, 'b') +
               "\r\nConnection: close\r\n\r\n";
      case 1:
        return "GET /task?task_id=" + std::string(300000, '9') +
               "&biz_id=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      default:
        return "POST /async_no_limt_page_task HTTP/1.1\r\nHost: x\r\nContent-Type: "
               "application/json\r\nContent-Length: 99999999999\r\nConnection: close\r\n\r\n{";
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Sends `bytes`, ends the sending side, and reads what comes back until the service closes, or
// until a WebSocket upgrade's head is complete (such a connection stays open). The poll limit
// only keeps an answer that never comes from holding the test; it is no assertion.
std::string Exchange(uint16_t port, const std::string& bytes, bool read_answer) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service may close on garbage before reading it all
    sent += static_cast<size_t>(n);
  }
  std::string data;
  if (read_answer) {
    ::shutdown(fd, SHUT_WR);
    char buf[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.rfind("HTTP/1.1 101", 0) == 0 && data.find("\r\n\r\n") != std::string::npos) break;
    }
  }
  ::close(fd);
  return data;
}

int64_t VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

void CollectIds(const Value& v, std::set<int64_t>& out) {
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      if (k == "task_id" && child.is_number_integer()) out.insert(child.get<int64_t>());
      CollectIds(child, out);
    }
  } else if (v.is_array()) {
    for (const Value& child : v) CollectIds(child, out);
  }
}

TEST(Fuzz, ServiceSurvivesRandomAndMutatedRequests) {
  ServiceOptions opts;
  opts.args = {"docker"};
  opts.env = {{"CHROME_PATH", "/nonexistent/headless-shell"}, {"MYSQL_DSN", ""}};
  ServiceProcess service(opts);
  ASSERT_TRUE(service.WaitReady()) << service.Stderr();
  const uint16_t port = service.port();

  const std::string catalogue = HttpGet(port, "/all_tasks").body;
  auto parsed = ParseJson(catalogue, false);
  ASSERT_TRUE(parsed.ok()) << catalogue;
  CollectIds(parsed.value, g_known);
  ASSERT_FALSE(g_known.empty());
  const int64_t rssStart = VmRssKb(service.pid());
  ASSERT_GT(rssStart, 0);

  Fuzzer f(kSeed);
  std::map<int, int> statuses;  // of the well-formed requests
  std::string serverErrors;
  for (int i = 0; i < kRequests; ++i) {
    std::string bytes;
    bool upgrade = false, wellFormed = false, readAnswer = true;
    do {
      upgrade = false;
      readAnswer = true;
      switch (f.Below(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
          bytes = f.WellFormed(&upgrade);
          wellFormed = true;
          break;
        case 5:
        case 6:
          bytes = f.Mutate(f.WellFormed(&upgrade));
          wellFormed = false;
          break;
        case 7: {  // cut short, and the client goes away
          std::string whole = f.WellFormed(&upgrade);
          bytes = whole.substr(0, f.Below(whole.size()));
          wellFormed = false;
          readAnswer = f.OneIn(2);
          break;
        }
        case 8:
          bytes = f.Bytes(f.Below(4096));
          wellFormed = false;
          break;
        default:
          bytes = f.Oversized();
          wellFormed = false;
      }
    } while (MayNameKnownTask(bytes));
    std::string answer = Exchange(port, bytes, readAnswer);
    if (!wellFormed) continue;
    ASSERT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u)
        << "request " << i << ":\n"
        << bytes.substr(0, 2000) << "\nanswer: " << answer
        << "\nservice ended: " << service.Wait(std::chrono::milliseconds(0)).has_value() << "\n"
        << service.Stderr().substr(0, 20000);
    int status = std::atoi(answer.c_str() + 9);
    ++statuses[status];
    if (status >= 500)
      serverErrors += bytes.substr(0, 500) + "\n-> " + answer.substr(0, 300) + "\n";
  }

  EXPECT_EQ(serverErrors, "");
  EXPECT_EQ(HttpGet(port, "/ping").body, R"({"message":"pong"})");
  EXPECT_EQ(HttpGet(port, "/hello").body, R"({"data":"Welcome !"})");
  EXPECT_EQ(HttpGet(port, "/all_tasks").body, catalogue);
  // No run started: neither a current nor a finished one.
  EXPECT_EQ(HttpGet(port, "/dash_current").body, "{}");
  EXPECT_EQ(HttpGet(port, "/dash_finish").body, "{}");
  // The sanitizers keep freed memory in quarantine and their own shadow and bookkeeping, so
  // resident memory grows with traffic even without a leak; a leak proportional to the requests
  // (thousands of bodies up to hundreds of kilobytes) would still go far beyond this bound.
  const int64_t rssEnd = VmRssKb(service.pid());
  EXPECT_LE(rssEnd, 3 * rssStart + 50 * 1024) << "start " << rssStart << " kB";
  std::string histogram;
  for (const auto& [status, n] : statuses) {
    histogram += std::to_string(status) + ":" + std::to_string(n) + " ";
  }
  std::printf("statuses of the well-formed requests: %s\nVmRSS %lld kB -> %lld kB\n",
              histogram.c_str(), static_cast<long long>(rssStart), static_cast<long long>(rssEnd));
}

}  // namespace
}  // namespace trawlmate
