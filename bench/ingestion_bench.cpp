// Collector report ingestion: (a) the floor, `ingestCollectorReport` in this process on a database opened
// with the server's own settings, one thread; (b) the same reports over HTTP against the real server binary
// with 1, 4 and 16 concurrent uploaders; (c) server start-up on an empty database and on one holding many
// snapshots. Every device is uploaded twice (create, then update). See README.md.
//
//   ingestion_bench [--devices 2000] [--uploaders 1,4,16] [--snapshots 100000] [--starts 5]
//                   [--skip-http] [--skip-startup] [--server PATH] [--keep]
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "bench_support.h"
#include "collected/checkpoints.h"
#include "collection/config_changes.h"
#include "collection/ingestion.h"
#include "fixture_reports.h"
#include "storage/database.h"
#include "storage/schema.h"

namespace {

using benchsupport::Clock;
using benchsupport::fixed;
using benchsupport::loadFixtures;
using benchsupport::numbered;
using benchsupport::quantile;
using nlohmann::ordered_json;

struct Options {
  int devices = 2000;
  std::vector<int> uploaders = {1, 4, 16};
  int snapshots = 100000;
  int starts = 5;
  bool http = true;
  bool startup = true;
  std::string server = TAVIK_SERVER_BINARY;
  bool keep = false;
};

// Prefixes every fatal message with the tool name; being [[noreturn]], callers can use it in a
// branch with nothing after it.
[[noreturn]] void die(const std::string& message) {
  benchsupport::die("ingestion_bench", message);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- the reports ----

// A small report for filling a database with many snapshots quickly.
std::string smallReport(int device, int upload) {
  // The device number sets the host and mainboard identity, and the upload number sets the
  // mainboard version, so repeated uploads of one device differ only in that version while every
  // fill report carries the same collection time.
  ordered_json report;
  report["collectedAt"] = "2026-01-01T00:00:00Z";
  report["payload"] = {
      {"host", {{"computerName", numbered("FILL-", device)}, {"serialNumber", numbered("F", device)}}},
      {"mainboardInfo", {{"serial", numbered("FMB", device)}, {"version", std::to_string(upload)}}}};
  return report.dump();
}

// Pass 1 is the first upload, 2 the update a day later.
std::string reportOf(const std::vector<ordered_json>& fixtures, int n, int pass) {
  // Any pass other than 1 gets the second timestamp.
  return benchsupport::deviceReport(fixtures, n, pass == 1 ? "2026-03-01T08:00:00Z" : "2026-03-02T08:00:00Z")
      .dump();
}

// ---- in-process ----

std::atomic<long> commits{0};
// SQLite commit hook: returning 0 lets each commit go ahead, and a nonzero return would turn it
// into a rollback; the counter is atomic, so it does not matter which thread commits.
int countCommit(void*) {
  commits.fetch_add(1);
  return 0;
}

// Registers the server's start-up steps; both callers install them before openDatabase opens the
// database.
void installStartupSteps() {
  storage::setStartupStep(storage::StartupStep::FieldDictionary, collection::fillMissingFieldDictionary);
  storage::setStartupStep(storage::StartupStep::ChangeHistory, collection::fillMissingConfigurationChanges);
  storage::setStartupStep(storage::StartupStep::DisplayAssets, collection::fillMissingDisplayAssets);
}

void openDatabase(const std::string& dbPath) {
  std::string error;
  if (!storage::openAndPrepare(dbPath, &error)) die("cannot open " + dbPath + ": " + error);
}

// Timing of one pass: ms holds each report's latency and seconds the pass's wall time, so 2000
// reports in 4 s give 500 reports/s; zero seconds gives 0 rather than dividing by zero.
struct Stats {
  std::vector<double> ms;  // per report
  double seconds = 0;
  double reportsPerSecond() const { return seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0; }
};

// Opens a separate read-only connection; a count stays -1 when its statement cannot be prepared or
// stepped, and the result reads like "assets 2000, collection_snapshots 4000, …".
std::string rowCounts(const std::string& dbPath) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::string text;
  for (const char* table : {"assets", "collection_snapshots", "device_result_rows", "hardware_components",
                            "asset_configuration_change_items"}) {
    sqlite3_stmt* q = nullptr;
    const std::string sql = std::string("SELECT COUNT(*) FROM ") + table;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr);
    long n = -1;
    if (q && sqlite3_step(q) == SQLITE_ROW) n = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    text += (text.empty() ? "" : ", ") + std::string(table) + " " + std::to_string(n);
  }
  sqlite3_close(db);
  return text;
}

// Adds the WAL file's size only when it exists; ec is overwritten by the second call, so a missing
// WAL is skipped. For example, 10 MiB of main file plus 2 MiB of WAL gives 12.
double databaseMiB(const std::string& dbPath) {
  std::error_code ec;
  double bytes = static_cast<double>(std::filesystem::file_size(dbPath, ec));
  const auto wal = std::filesystem::file_size(dbPath + "-wal", ec);
  if (!ec) bytes += static_cast<double>(wal);
  return bytes / 1048576.0;
}

// One markdown table row: label, report count, rate, median and p99 latency in ms.
void printRow(const std::string& label, const Stats& s) {
  std::cout << "| " << label << " | " << s.ms.size() << " | " << fixed(s.reportsPerSecond()) << " | "
            << fixed(quantile(s.ms, 0.5), 2) << " | " << fixed(quantile(s.ms, 0.99), 2) << " |" << std::endl;
}

// Returns the combined reports/s of the create and update passes, which overHttp uses as the
// divisor for its "× floor" column.
double inProcess(const Options& options, const std::vector<ordered_json>& fixtures, const std::string& root) {
  const std::string dbPath = root + "/floor.sqlite";
  installStartupSteps();
  openDatabase(dbPath);
  // Hooks the shared connection so every commit made during ingestion is counted.
  storage::withDb([](storage::Db& db) { sqlite3_commit_hook(db.handle(), countCommit, nullptr); });
  const collection::EnvelopeDefaults defaults{"1.0.0", "[]", ""};

  // Bodies are serialised beforehand, so the timed loop measures ingestion and not JSON building.
  std::vector<std::string> creates;
  std::vector<std::string> updates;
  for (int n = 0; n < options.devices; ++n) {
    creates.push_back(reportOf(fixtures, n, 1));
    updates.push_back(reportOf(fixtures, n, 2));
  }
  // Only the ingestCollectorReport call is timed; a refused report ends the whole run.
  auto run = [&](const std::vector<std::string>& reports) {
    Stats stats;
    const auto started = Clock::now();
    for (const auto& body : reports) {
      const auto t = Clock::now();
      const auto ingested = collection::ingestCollectorReport(body, defaults);
      stats.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (!ingested) die("report refused: " + ingested.status().message());
    }
    stats.seconds = secondsSince(started);
    return stats;
  };
  // Reset just before the timed passes, so commits made while the database was opened and prepared
  // are not counted.
  commits = 0;
  // Creates run first, so every update pass report finds its device already stored.
  const Stats created = run(creates);
  const Stats updated = run(updates);
  // Latencies are merged and seconds summed, so all.reportsPerSecond is total reports over total
  // time, such as 4000 reports in 10 s giving 400.
  Stats all = created;
  all.ms.insert(all.ms.end(), updated.ms.begin(), updated.ms.end());
  all.seconds += updated.seconds;

  std::cout << "\n### (a) in-process floor, " << options.devices << " devices\n\n"
            << "| pass | reports | reports/s | median ms | p99 ms |\n|---|---|---|---|---|\n";
  printRow("create", created);
  printRow("update", updated);
  printRow("all", all);
  // The window is at most 100 and at most half the creates: 150 devices give 75, so the first and
  // last windows never overlap, and because parse keeps devices at least 2, the window is at least
  // 1. Comparing the two medians shows whether a create gets slower as the database grows.
  const std::size_t window = std::min<std::size_t>(100, created.ms.size() / 2);
  const std::vector<double> first(created.ms.begin(), created.ms.begin() + static_cast<long>(window));
  const std::vector<double> last(created.ms.end() - static_cast<long>(window), created.ms.end());
  // Commits divided by all reports of both passes, so 8000 commits over 4000 reports print 2.00.
  std::cout << "\ncommits per upload: "
            << fixed(static_cast<double>(commits.load()) / static_cast<double>(all.ms.size()), 2)
            << "; median of the first " << window << " creates " << fixed(quantile(first, 0.5), 2)
            << " ms, of the last " << window << " " << fixed(quantile(last, 0.5), 2) << " ms\n";
  // The shared connection is closed before the file size and row counts are read from disk.
  storage::close();
  std::cout << "database " << fixed(databaseMiB(dbPath)) << " MiB; rows: " << rowCounts(dbPath) << "\n";
  return all.reportsPerSecond();
}

// ---- over HTTP ----

std::string sharedSecretOf(const std::string& root) {
  // A missing file, invalid JSON (parsing without exceptions yields a non-object) or an absent key
  // all give an empty secret.
  std::ifstream in(root + "/zazidarore.config.json");
  const auto doc = nlohmann::json::parse(in, nullptr, false);
  return doc.is_object() ? doc.value("sharedSecret", "") : "";
}

// Each uploader count gets a fresh root and server, so every table row starts on an empty
// database; jobs lists all creates and then all updates.
void overHttp(const Options& options, const std::vector<ordered_json>& fixtures, double floor) {
  std::vector<std::string> jobs;
  for (int pass = 1; pass <= 2; ++pass) {
    for (int n = 0; n < options.devices; ++n) jobs.push_back(reportOf(fixtures, n, pass));
  }
  std::cout
      << "\n### (b) over HTTP, " << options.devices << " devices uploaded twice\n\n"
      << "| uploaders | reports | reports/s | × floor | median ms | p99 ms | peak MiB | database MiB |\n"
      << "|---|---|---|---|---|---|---|---|\n";
  for (const int uploaders : options.uploaders) {
    const std::string root = benchsupport::tempRoot("tavik-ingest-bench");
    {
      benchsupport::Server server(options.server, root);
      const std::vector<std::string> headers{"x-shared-secret: " + sharedSecretOf(root)};
      // A shared cursor: each thread takes the next index with next++, so each job is sent by one
      // thread only, and a thread stops once its index passes the end of jobs.
      std::atomic<std::size_t> next{0};
      std::mutex lock;
      Stats stats;
      std::atomic<bool> failed{false};
      const auto started = Clock::now();
      std::vector<std::thread> threads;
      for (int t = 0; t < uploaders; ++t) {
        threads.emplace_back([&] {
          // Each thread keeps its own latencies and merges them under the mutex once at the end,
          // so no lock is taken per request.
          std::vector<double> mine;
          for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const auto r = benchsupport::request(server.port(), "POST", "/api/collector/report", "", jobs[i],
                                                 !failed, headers);
            // Only a 201 counts as success; exchange lets only the first failure print, and later
            // failures are still timed.
            if (r.status != 201 && !failed.exchange(true))
              std::cerr << "upload answered " << r.status << " " << r.body << "\n";
            mine.push_back(r.ms);
          }
          std::lock_guard guard(lock);
          stats.ms.insert(stats.ms.end(), mine.begin(), mine.end());
        });
      }
      for (auto& t : threads) t.join();
      // The measured time runs from before the first thread starts until every thread has joined.
      stats.seconds = secondsSince(started);
      // die does not return, so the root is left on disk for inspection.
      if (failed) die("an upload failed; see " + root);
      const std::string dbPath = root + "/data/zazidarore-native.sqlite";
      // The "× floor" column is the HTTP rate over the in-process rate, such as 300 / 600 giving
      // 0.50.
      std::cout << "| " << uploaders << " | " << stats.ms.size() << " | " << fixed(stats.reportsPerSecond())
                << " | " << fixed(stats.reportsPerSecond() / floor, 2) << " | "
                << fixed(quantile(stats.ms, 0.5), 2) << " | " << fixed(quantile(stats.ms, 0.99), 2) << " | "
                << fixed(server.peakMemoryMiB()) << " | " << fixed(databaseMiB(dbPath)) << " |" << std::endl;
      // Row counts are printed only for the last uploader count in the list.
      if (uploaders == options.uploaders.back()) std::cout << "\nrows: " << rowCounts(dbPath) << "\n";
    }
    if (!options.keep) std::filesystem::remove_all(root);
  }
}

// ---- start-up ----

double medianStart(const Options& options, const std::string& root) {
  // Each iteration starts and tears down a server on the same root; the recorded values are
  // milliseconds and the median is returned.
  std::vector<double> seconds;
  for (int i = 0; i < options.starts; ++i) {
    benchsupport::Server server(options.server, root);
    seconds.push_back(server.startSeconds() * 1000.0);
  }
  return quantile(seconds, 0.5);
}

void startup(const Options& options) {
  const std::string empty = benchsupport::tempRoot("tavik-start-empty");
  const double emptyMs = medianStart(options, empty);

  // Filled by the ingestion itself (the server's own start-up steps installed), unsynchronised for speed.
  const std::string filled = benchsupport::tempRoot("tavik-start-filled");
  // The database goes at the same path under the root that overHttp reads for the server's
  // database.
  std::filesystem::create_directories(filled + "/data");
  const std::string dbPath = filled + "/data/zazidarore-native.sqlite";
  installStartupSteps();
  openDatabase(dbPath);
  // Synchronous writes are off only for this fill; the TRUNCATE checkpoint afterwards folds the
  // WAL into the main file before the servers start.
  storage::withDb([](storage::Db& db) { return db.exec("PRAGMA synchronous=OFF"); });
  // One device per 100 snapshots, at least one: 100000 snapshots give 1000 devices with 100
  // uploads each, and 50 snapshots give one device.
  const int devices = std::max(1, options.snapshots / 100);
  const collection::EnvelopeDefaults defaults{"1.0.0", "[]", ""};
  const auto fillStarted = Clock::now();
  for (int i = 0; i < options.snapshots; ++i) {
    const auto ingested = collection::ingestCollectorReport(smallReport(i % devices, i), defaults);
    if (!ingested) die("report refused: " + ingested.status().message());
  }
  storage::withDb([](storage::Db& db) { return db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
  storage::close();
  const double fillSeconds = secondsSince(fillStarted);

  // The first server start on the filled database is timed apart from the median of the starts
  // that follow.
  const double firstMs = [&] {
    benchsupport::Server server(options.server, filled);
    return server.startSeconds() * 1000.0;
  }();
  const double filledMs = medianStart(options, filled);
  std::cout << "\n### (c) start-up (process start to port open, median of " << options.starts << ")\n\n"
            << "| database | snapshots | first start ms | start ms |\n|---|---|---|---|\n"
            << "| empty | 0 | - | " << fixed(emptyMs) << " |\n"
            << "| filled (" << fixed(databaseMiB(dbPath)) << " MiB, filled in " << fixed(fillSeconds)
            << " s) | " << options.snapshots << " | " << fixed(firstMs) << " | " << fixed(filledMs) << " |\n"
            << "\nratio filled/empty: " << fixed(filledMs / emptyMs, 2) << " (first start "
            << fixed(firstMs / emptyMs, 2) << ")\n";
  if (!options.keep) {
    std::filesystem::remove_all(empty);
    std::filesystem::remove_all(filled);
  }
}

// Splits on commas: "1,4,16" gives {1, 4, 16}, and a non-numeric or empty item makes std::stoi
// throw.
std::vector<int> intList(const std::string& text) {
  std::vector<int> values;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) values.push_back(std::stoi(item));
  return values;
}

// value() consumes the next argument and advances i, so a flag's value is never read as an option;
// a flag given last without a value ends the process.
Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--devices") {
      // At least 2 devices keeps the comparison window in inProcess at least 1.
      options.devices = std::max(2, std::stoi(value()));
    } else if (arg == "--uploaders") {
      options.uploaders = intList(value());
    } else if (arg == "--snapshots") {
      options.snapshots = std::max(1, std::stoi(value()));
    } else if (arg == "--starts") {
      options.starts = std::max(1, std::stoi(value()));
    } else if (arg == "--skip-http") {
      options.http = false;
    } else if (arg == "--skip-startup") {
      options.startup = false;
    } else if (arg == "--server") {
      options.server = value();
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      die("unknown option " + arg);
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // curl is set up once for the process before any server request and cleaned up after the last
  // one.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto fixtures = loadFixtures();
  const std::string root = benchsupport::tempRoot("tavik-ingest-floor");
  // The floor always runs, even with --skip-http, in its own temporary root that is removed unless
  // --keep is given.
  const double floor = inProcess(options, fixtures, root);
  if (!options.keep) std::filesystem::remove_all(root);
  if (options.http) overHttp(options, fixtures, floor);
  if (options.startup) startup(options);
  curl_global_cleanup();
  return 0;
}
