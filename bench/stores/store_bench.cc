// Store throughput.
//   store_bench mysql [rows] [batch]   rows per second through SaveOrUpdate into MariaDB, all keys
//                                       new and all keys existing, next to a plain multi-row INSERT
//                                       of the same rows measured in the same run
//   store_bench workbook [rows]        time and peak memory of writing a workbook
// The MySQL part uses TRAWLMATE_BENCH_DSN when set, else starts a throwaway MariaDB server with
// scripts/mariadb.sh on a free loopback port.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client/db.h"
#include "dal/excel/impl/service_impl.h"
#include "dal/specific_table/impl/service_impl.h"
#include "global_var/settings.h"
#include "spider_engine/chrome_action/component/data_store/service.h"

using namespace trawlmate;
namespace ds = trawlmate::spider_engine::chrome_action::component::data_store;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The id depends on i alone and the tag shows up only in the title. Calling this again with
// another tag therefore gives the same keys with changed content, which is what the pass over
// existing keys needs.
ValueMap MakeRow(int i, const std::string& tag) {
  ValueMap row;
  row["id"] = "book-" + std::to_string(i);
  row["title"] = "Title of book " + std::to_string(i) + " " + tag;
  row["price"] = 10.0 + i % 100;
  row["author"] = "Author " + std::to_string(i % 977);
  row["url"] = "http://127.0.0.1/book/" + std::to_string(i);
  return row;
}

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Ends the whole process on the first error, so callers can use the value of a checked result
// straight away.
void Check(const Error& err, const char* what) {
  if (err) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

int RunMysql(int rows, int batch) {
  std::string dsn;
  std::string dataDir, script, port;
  // A DSN from the environment is used as it is. Only in the other branch is dataDir set, and a
  // non-empty dataDir later tells the end of this function that it has a server to stop.
  if (const char* env = std::getenv("TRAWLMATE_BENCH_DSN")) {
    dsn = env;
  } else {
    dataDir = (std::filesystem::temp_directory_path() / ("trawlmate-bench-db-" + std::to_string(::getpid()))).string();
    script = std::string(TRAWLMATE_SOURCE_DIR) + "/scripts/mariadb.sh";
    port = "33399";
    if (Sh("bash " + script + " start " + dataDir + " " + port + " >/dev/null") != 0) return 1;
    dsn = "root:@tcp(127.0.0.1:" + port + ")/trawlmate_test";
  }
  auto cfg = client::ParseDsn(dsn);
  Check(cfg.err, "dsn");
  client::DB db(cfg.value);
  const char* ddl = " (id VARCHAR(64) NOT NULL PRIMARY KEY, title VARCHAR(255), price DOUBLE, "
                    "author VARCHAR(64), url VARCHAR(255))";
  for (const char* t : {"bench_plain", "bench_store"}) {
    // Starting from empty tables makes sure that every key of the first SaveOrUpdate pass is new.
    Check(db.Exec(std::string("DROP TABLE IF EXISTS ") + t).err, "drop");
    Check(db.Exec(std::string("CREATE TABLE ") + t + ddl).err, "create");
  }

  // Plain multi-row INSERT of the same rows, same batches.
  auto t0 = std::chrono::steady_clock::now();
  for (int start = 0; start < rows; start += batch) {
    // The last batch takes what is left: 2500 rows in batches of 1000 go in as 1000, 1000 and 500.
    int n = std::min(batch, rows - start);
    // The columns stand in alphabetical order because the parameters are appended in the order in
    // which the row map is iterated. The two orders must agree, or values would land in the wrong
    // columns.
    std::string sql = "INSERT INTO `bench_plain` (`author`,`id`,`price`,`title`,`url`) VALUES ";
    std::vector<Value> params;
    for (int i = 0; i < n; ++i) {
      sql += i ? ",(?,?,?,?,?)" : "(?,?,?,?,?)";
      // Building the rows happens inside the timed part, as it does in the SaveOrUpdate passes, so
      // both sides carry the same cost.
      for (auto& [k, v] : MakeRow(start + i, "new")) params.push_back(v);
    }
    Check(db.Exec(sql, params).err, "plain insert");
  }
  double plain = Seconds(t0);

  dal::specific_table::impl::ServiceImpl svc(&db);
  // Hands out a pointer to the local service, which in turn uses the local db, so both must
  // outlive every call made with these dependencies.
  ds::Dependencies deps([&svc] { return &svc; });
  // Rows are matched by id. A new id writes all the fields, an existing one only title and price.
  auto store = ds::GetService(ds::kStoreAsMysqlTable,
                              Value::parse(R"({"tables":[{"table_name":"bench_store","uniq_field":"id",
                                 "create_fields":["title","price","author","url"],
                                 "update_fields":["title","price"]}]})"),
                              1)
                   .value;
  // Writes the same range of ids each time it is called and adds up the created and updated counts
  // that the store reports for every batch.
  auto pass = [&](const std::string& tag) {
    int64_t created = 0, updated = 0;
    auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < rows; s += batch) {
      int n = std::min(batch, rows - s);
      ds::MultiRow mr;
      auto& list = mr["bench_store"];
      list.reserve(n);
      for (int i = 0; i < n; ++i) list.push_back(MakeRow(s + i, tag));
      auto r = store->SaveOrUpdate(mr, {}, &deps);
      Check(r.err, "SaveOrUpdate");
      created += r.value->TableResultMap["bench_store"]->SuccessCreateCount;
      updated += r.value->TableResultMap["bench_store"]->SuccessUpdateCount;
    }
    double secs = Seconds(start);
    return std::tuple{secs, created, updated};
  };
  // The order of the two passes matters: the first creates every row, and the second meets the
  // same ids with new titles, so it measures updates.
  auto [newSecs, created, u0] = pass("new");
  auto [oldSecs, c1, updated] = pass("again");
  (void)u0;
  (void)c1;

  std::printf("rows=%d batch=%d\n", rows, batch);
  std::printf("plain multi-row INSERT      : %8.0f rows/s (%.2f s)\n", rows / plain, plain);
  std::printf("SaveOrUpdate, all keys new  : %8.0f rows/s (%.2f s, created %lld)\n", rows / newSecs, newSecs,
              static_cast<long long>(created));
  std::printf("SaveOrUpdate, all keys exist: %8.0f rows/s (%.2f s, updated %lld)\n", rows / oldSecs, oldSecs,
              static_cast<long long>(updated));
  // The ratio of the rates equals the inverse ratio of the times: 2 s for the plain insert and 4 s
  // for the store print 0.50.
  std::printf("all-new rate / plain rate   : %.2f\n", plain / newSecs);
  if (!dataDir.empty()) {
    // The server is stopped before its data directory is deleted from under it.
    Sh("bash " + script + " stop " + dataDir + " " + port);
    std::filesystem::remove_all(dataDir);
  }
  return 0;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that does not go down, so the reading
// after the run minus the one before shows only growth beyond the earlier peak.
long PeakRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int RunWorkbook(int rows) {
  std::string dir = (std::filesystem::temp_directory_path() / ("trawlmate-bench-xlsx-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  // Set before the service is created, so that the service sees this directory from the start.
  global_var::StoreExcelDir = dir;
  long before = PeakRssKb();
  auto t0 = std::chrono::steady_clock::now();
  dal::excel::impl::ServiceImpl svc;
  const std::vector<std::string> headers = {"id", "title", "price", "author", "url"};
  // Rows are made and handed over 1000 at a time, so this loop holds no more than one batch of its
  // own and the peak memory mostly reflects the workbook.
  for (int s = 0; s < rows; s += 1000) {
    std::vector<ValueMap> batch;
    for (int i = s; i < std::min(rows, s + 1000); ++i) batch.push_back(MakeRow(i, "xlsx"));
    svc.PutRow("books", headers, batch);
  }
  double put = Seconds(t0);
  auto wb = svc.GetFile();
  Check(wb->SaveAs(dir + "/bench.xlsx"), "save");
  // Includes the put phase as well as the save; the printed rows per second are based on this
  // total.
  double total = Seconds(t0);
  long after = PeakRssKb();
  std::printf("workbook rows=%d: put %.2f s, total with save %.2f s, %.0f rows/s, peak RSS %.1f MiB (%.1f MiB before), file %.1f MiB\n",
              rows, put, total, rows / total, after / 1024.0, before / 1024.0,
              std::filesystem::file_size(dir + "/bench.xlsx") / 1048576.0);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

// The first argument picks the benchmark. Missing counts fall back to 100000 rows in batches of
// 1000 for mysql and 50000 rows for workbook; a missing or unknown mode prints the usage and
// returns 2.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "mysql") return RunMysql(argc > 2 ? std::atoi(argv[2]) : 100000, argc > 3 ? std::atoi(argv[3]) : 1000);
  if (mode == "workbook") return RunWorkbook(argc > 2 ? std::atoi(argv[2]) : 50000);
  std::fprintf(stderr, "usage: store_bench mysql [rows] [batch] | workbook [rows]\n");
  return 2;
}
