// Routing, path cleaning, query parsing, the CORS policy and media types, without a socket.
#include <gtest/gtest.h>

#include "http/cors.h"
#include "http/http.h"
#include "http/media_type.h"
#include "http/router.h"

namespace trawlmate::http {
namespace {

// The handler captures `name` by value because it runs after this function's parameter is gone.
// Answering with its own name makes each route identifiable, so the tests can tell which pattern
// matched without comparing pointers.
Route Named(std::string name) {
  Route r;
  r.handler = [name](Request&) { return Response::Text(200, name); };
  return r;
}

std::string NameOf(const Route* r) {
  Request req;
  return r == nullptr ? "<none>" : r->handler(req).body;
}

TEST(Router, MatchesLiteralsParamsAndCatchAll) {
  Router router;
  ASSERT_TRUE(router.Add("GET", "/ping", Named("ping")).ok());
  ASSERT_TRUE(router.Add("GET", "/", Named("root")).ok());
  ASSERT_TRUE(router.Add("GET", "/assets/*filepath", Named("assets")).ok());
  // The parameter route is added before the literal "/users/me/books", so the literal's win in the
  // table below cannot come from registration order.
  ASSERT_TRUE(router.Add("GET", "/users/:id/books", Named("books")).ok());
  ASSERT_TRUE(router.Add("GET", "/users/me/books", Named("my books")).ok());
  ASSERT_TRUE(router.Add("POST", "/ping", Named("post ping")).ok());

  struct Case {
    const char* method;
    const char* path;
    const char* route;
    // Compared whole, so an empty list also demands that a failed match leaves nothing bound:
    // "/users/7/books/1" fits the parameter route until its extra segment, yet must not report
    // id=7. A catch-all value keeps its leading slash, and the slash after "assets" is required
    // for a match.
    KeyValues params;
  } cases[] = {
      {"GET", "/ping", "ping", {}},
      {"POST", "/ping", "post ping", {}},
      {"PUT", "/ping", "<none>", {}},
      {"GET", "/", "root", {}},
      {"GET", "/ping/", "<none>", {}},
      {"GET", "/pingx", "<none>", {}},
      {"GET", "/assets/js/dash.js", "assets", {{"filepath", "/js/dash.js"}}},
      {"GET", "/assets/", "assets", {{"filepath", "/"}}},
      {"GET", "/assets", "<none>", {}},
      {"GET", "/users/7/books", "books", {{"id", "7"}}},
      {"GET", "/users/me/books", "my books", {}},  // a literal route wins
      {"GET", "/users//books", "<none>", {}},
      {"GET", "/users/7/books/1", "<none>", {}},
  };
  for (const auto& c : cases) {
    KeyValues params;
    const Route* r = router.Find(c.method, c.path, &params);
    EXPECT_EQ(NameOf(r), c.route) << c.method << " " << c.path;
    EXPECT_EQ(params, c.params) << c.method << " " << c.path;
  }
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
  Router router;
  ASSERT_TRUE(router.Add("GET", "/a/:id", Named("a")).ok());
  // The first route makes "/a/:x" a conflict, the same position under another parameter name, and
  // "/a/:id" a plain duplicate. The others are malformed: no leading slash, a catch-all before the
  // end, a parameter without a name, and a colon inside a segment.
  for (const char* bad : {"nostart", "/a/:x", "/files/*path/more", "/x/:", "/x/a:b", "/a/:id"}) {
    EXPECT_FALSE(router.Add("GET", bad, Named("bad")).ok()) << bad;
  }
  // Conflicts are counted per method, so the same pattern is free under POST. The GET route after
  // it shows that refused patterns leave the router usable.
  EXPECT_TRUE(router.Add("POST", "/a/:id", Named("a post")).ok());
  EXPECT_TRUE(router.Add("GET", "/b", Named("b")).ok());
  EXPECT_FALSE(router.Add("GET", "/b", Named("b again")).ok());
}

// Escapes are decoded before dot segments are resolved: "/assets/..%2f..%2fetc" becomes
// "/assets/../../etc", and the surplus ".." stops at the root, giving "/etc". Resolving first
// would let encoded dots through. Malformed escapes stay as written, and a path ending in ".."
// keeps a trailing slash.
TEST(Request, CleansAndDecodesThePath) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/assets/js/dash.js", "/assets/js/dash.js"},
      {"/assets/../views/dash.html", "/views/dash.html"},
      {"/assets/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
      {"/assets/..%2f..%2fetc", "/etc"},
      {"/../../x", "/x"},
      {"//a///b/./c/", "/a/b/c/"},
      {"/a/b/..", "/a/"},
      {"/a%20b?x=1", "/a b"},
      {"/bad%zz%4", "/bad%zz%4"},
      {"http://host:1/p?q", "/p"},
      {"", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Request("GET", c.target).path(), c.path) << c.target;
}

TEST(Request, QueryHeadersAndContentType) {
  Request req("GET", "/task?task_id=12&biz_id=a%2Bb+c&empty=&flag&task_id=13");
  EXPECT_EQ(req.raw_query(), "task_id=12&biz_id=a%2Bb+c&empty=&flag&task_id=13");
  // The first of the repeated values wins, while both still count among the five parameters below.
  // In `biz_id`, "%2B" decodes to a plus and a bare "+" to a space.
  EXPECT_EQ(req.Query("task_id"), "12");
  EXPECT_EQ(req.Query("biz_id"), "a+b c");
  EXPECT_EQ(req.Query("empty"), "");
  EXPECT_EQ(req.Query("flag"), "");
  // An absent parameter is nullopt, distinct from one present without a value, which is an empty
  // string.
  EXPECT_EQ(req.Query("missing"), std::nullopt);
  EXPECT_EQ(req.QueryParams().size(), 5u);

  req.AddHeader("Content-Type", " Application/JSON ; charset=utf-8");
  req.AddHeader("X-Twice", "1");
  req.AddHeader("x-twice", "2");
  // Only ContentType() trims, lowercases and drops the parameters; Header() returns the value
  // exactly as added, leading space included.
  EXPECT_EQ(req.ContentType(), "application/json");
  EXPECT_EQ(req.Header("content-type"), " Application/JSON ; charset=utf-8");
  EXPECT_EQ(req.Header("X-TWICE"), "1");
  EXPECT_TRUE(req.HasHeader("x-twice"));
  EXPECT_FALSE(req.HasHeader("Origin"));
  // An absent header reads as an empty string, so HasHeader() is what tells it from an empty one.
  EXPECT_EQ(req.Header("Origin"), "");
}

TEST(Response, Helpers) {
  Response j = Response::Json(200, {{"message", "pong"}});
  EXPECT_EQ(j.body, R"({"message":"pong"})");
  EXPECT_EQ(j.Header("content-type"), "application/json; charset=utf-8");
  Response t = Response::Text(400, "bad");
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(Response::Data(200, "", "x").Header("Content-Type").size());
  Response nf = Response::NotFound();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found");
  // Setting matches the name without regard to case and replaces the value, so the response never
  // carries two content types.
  t.SetHeader("content-type", "text/html");
  EXPECT_EQ(t.headers.size(), 1u);
  EXPECT_EQ(t.Header("Content-Type"), "text/html");
}

TEST(Response, AttachmentServesFilesAndQuotesTheName) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/result.txt";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("chapter one", f);
    std::fclose(f);
  }
  Response ok = Response::Attachment(path, "result.txt");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "chapter one");
  EXPECT_EQ(ok.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ok.Header("Content-Disposition"), "attachment; filename=\"result.txt\"");

  Response odd = Response::Attachment(path, "a\"b\r\nX: y.txt");
  // The quote is escaped and the CR and LF are dropped, so "X: y.txt" stays inside the quoted name
  // instead of starting a header of its own.
  EXPECT_EQ(odd.Header("Content-Disposition"), "attachment; filename=\"a\\\"bX: y.txt\"");

  EXPECT_EQ(Response::Attachment(dir + "/missing.txt", "missing.txt").status, 404);
  // A directory exists but is no regular file, so it gets the same 404 as a missing one.
  EXPECT_EQ(Response::Attachment(dir, "folder").status, 404);
}

TEST(Cors, AnswersOtherOriginsOnly) {
  Middleware cors = Cors();
  // The result is true when the middleware has answered the request itself, and false when
  // handling should go on, with any headers it added left in `out`.
  auto run = [&](const char* method, std::vector<std::pair<std::string, std::string>> headers,
                 Response* out) {
    Request req(method, "/ping");
    for (auto& [k, v] : headers) req.AddHeader(k, v);
    return cors(req, *out);
  };

  Response none;
  EXPECT_FALSE(run("GET", {{"Host", "127.0.0.1:8888"}}, &none));
  EXPECT_TRUE(none.headers.empty());

  // The origin is compared with Host by host and port, under either scheme. Even OPTIONS passes
  // through untouched when they agree.
  for (const char* same : {"http://127.0.0.1:8888", "https://127.0.0.1:8888"}) {
    Response out;
    EXPECT_FALSE(run("OPTIONS", {{"Host", "127.0.0.1:8888"}, {"Origin", same}}, &out)) << same;
    EXPECT_TRUE(out.headers.empty()) << same;
  }

  Response get;
  EXPECT_FALSE(run("GET", {{"Host", "127.0.0.1:8888"}, {"Origin", "http://example.test"}}, &get));
  // Vector equality pins the order of the headers as well as their values.
  EXPECT_EQ(get.headers, (std::vector<HeaderField>{{"Access-Control-Allow-Credentials", "true"},
                                                    {"Access-Control-Expose-Headers", "Content-Length"},
                                                    {"Access-Control-Allow-Origin", "*"}}));

  Response pre;
  // A different port alone makes another origin: 9999 against 8888. The preflight ends here with
  // an empty 204, and browsers may cache it for 43200 seconds, which is 12 hours.
  EXPECT_TRUE(run("OPTIONS", {{"Host", "127.0.0.1:8888"}, {"Origin", "http://127.0.0.1:9999"}}, &pre));
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers, (std::vector<HeaderField>{{"Access-Control-Allow-Credentials", "true"},
                                                    {"Access-Control-Allow-Methods", "GET,POST,PUT,PATCH"},
                                                    {"Access-Control-Allow-Headers", "Origin"},
                                                    {"Access-Control-Max-Age", "43200"},
                                                    {"Access-Control-Allow-Origin", "*"}}));
}

TEST(MediaType, SystemTableWithFallback) {
  struct Case {
    const char* ext;
    const char* type;
  } cases[] = {
      {".svg", "image/svg+xml"},
      {".SVG", "image/svg+xml"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".epub", "application/epub+zip"},
      {".map", ""},
      {".nosuchext", ""},
      {"", ""},
  };
  // The lookup ignores case, and an unknown or empty extension gives an empty type, not a default
  // one.
  for (const auto& c : cases) EXPECT_EQ(MediaTypeByExtension(c.ext), c.type) << c.ext;

  // Only the part from the last dot counts, so "dash.js.map" is ".map" and does not pass for a
  // script.
  EXPECT_EQ(ExtensionOf("static_resource/assets/js/dash.js.map"), ".map");
  EXPECT_EQ(ExtensionOf("static_resource/assets/README"), "");
  EXPECT_EQ(ExtensionOf("a.tar.gz"), ".gz");
}

}  // namespace
}  // namespace trawlmate::http
