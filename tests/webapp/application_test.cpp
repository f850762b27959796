/*
 * Tests the web application: its middleware chain, routing and front-end serving, error handling,
 * one-time initialisation, and migrations used from several threads. The fixture fills a registry
 * with one component and several middlewares and writes a settings file and a migration into a
 * temporary backend tree. Each test calls initialise with an environment passed through a getenv
 * function, then calls the handler from build_handler. application::reset runs before and after
 * every test because the initialised application is held for the whole process.
 */
#include "webapp/application.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/test_support.hpp"
#include "webapp/database.hpp"
#include "webapp/log_sink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace webapp;
using test_support::TempDir;
using test_support::write_file;

// Name of the conditional guard middleware as registered and as written in the settings.
constexpr const char* GUARD = "desktop.session_guard.SessionTokenMiddleware";

// A middleware that notes itself on the way in (request header order is fixed, so a vector under a
// lock) and on the way out (a response header).
registry::MiddlewareFactory tracing(std::string name, std::vector<std::string>* seen, std::mutex* lock) {
  // next is captured by value, so each wrapped handler keeps its own inner handler. A header is
  // added after next returns, so the order of X-Out is the reverse of the order of entry.
  return [=](http::Handler next) -> std::optional<http::Handler> {
    return [=](const http::Request& request) {
      {
        std::lock_guard guard(*lock);
        seen->push_back(name);
      }
      http::Response response = next(request);
      response.headers.add("X-Out", name);
      return response;
    };
  };
}

// Field order matters: backend is built from dir, so dir must be declared first.
class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application::reset();
    write_file(backend / "migrations/okul/0001_initial.sql",
               "CREATE TABLE okul_visit (id INTEGER PRIMARY KEY, thread TEXT NOT NULL);");
    write_file(dir / "dist/index.html", "<html>");
    registry.add_component("okul", [](registry::ComponentContext& context) {
      // Relative to the backend root, where the migration file is written.
      context.set_migrations_dir("migrations/okul");
      context.services().provide("okul.greeting", std::make_shared<std::string>("merhaba"));
      context.routes().add("GET", "/api/v1/setup/status/", [](const http::Request&, const router::Params&) {
        return http::json_response(200, "{}");
      });
      context.routes().add("POST", "/api/v1/visit/", [](const http::Request& request, const router::Params&) {
        auto& db = database::connection();
        database::Statement insert(db, "INSERT INTO okul_visit (thread) VALUES (?1)");
        insert.bind(1, request.body);
        insert.step();
        return http::json_response(201, "{}");
      });
      context.routes().add("GET", "/saglik", [](const http::Request&, const router::Params&) {
        return http::json_response(200, "\"ok\"");
      });
    });
    registry.add_middleware("app.outer", tracing("outer", &seen, &seen_lock));
    registry.add_middleware("app.inner", tracing("inner", &seen, &seen_lock));
    // A factory that returns nullopt leaves itself out of the handler chain but stays in the
    // settings list.
    registry.add_middleware("app.declines", [](http::Handler) -> std::optional<http::Handler> { return std::nullopt; });
    registry.add_middleware("app.throws", [](http::Handler) -> std::optional<http::Handler> {
      return [](const http::Request&) -> http::Response { throw std::runtime_error("ara katman"); };
    });
    // Refuses requests without the right header, like a token guard.
    registry.add_middleware(GUARD, [](http::Handler next) -> std::optional<http::Handler> {
      return [next](const http::Request& request) {
        if (request.header("X-Pass") != "yes") return http::json_response(403, "{}");
        return next(request);
      };
    });
  }
  void TearDown() override {
    application::reset();
    log_sink::install_reset_hook({});
  }

  void write_settings(const std::string& middleware) {
    // The database folder is read from TS_DATA_DIR. TS_FRONTEND_DIR is never set, so the front end
    // falls back to "../dist", which resolves here to dir/dist, where index.html is written.
    write_file(backend / "config/settings.json",
               R"({"bilesenler": ["okul"], "ara_katmanlar": )" + middleware +
                   R"(, "veritabani": {"klasor_ortam": "TS_DATA_DIR", "dosya": "db.sqlite3"},
                   "on_yuz": {"klasor_ortam": "TS_FRONTEND_DIR", "klasor": "../dist"}})");
  }

  application::InitOptions options(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> environ{{"WEBAPP_SETTINGS_MODULE", "config.settings"},
                                               {"TS_DATA_DIR", (dir / "data").string()}};
    // std::map::merge does not overwrite, so an extra entry whose key is already present leaves
    // the default in place.
    environ.merge(extra);
    return {.registry = &registry,
            .settings = {.getenv =
                             [environ](const std::string& name) -> std::optional<std::string> {
                               const auto found = environ.find(name);
                               if (found == environ.end()) return std::nullopt;
                               return found->second;
                             },
                         .load_path = std::vector<fs::path>{backend}}};
  }

  TempDir dir;
  fs::path backend = dir / "backend";
  registry::Registry registry;
  std::vector<std::string> seen;
  std::mutex seen_lock;
};

TEST_F(ApplicationTest, BuildsTheChainInTheSettingsOrderWithoutADecliningMiddleware) {
  write_settings(R"(["app.outer", "app.declines", "app.inner"])");
  const auto& app = application::initialise(options());
  EXPECT_EQ(app.middleware(), (std::vector<std::string>{"app.outer", "app.declines", "app.inner"}));
  const auto handle = app.build_handler();
  const auto response = handle(http::make_request("GET", "/api/v1/setup/status/"));
  EXPECT_EQ(response.status, 200);
  // Outer wraps inner, so requests reach them as outer then inner, and the headers come back as
  // inner then outer. The declining entry appears in neither.
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(response.headers.get_all("X-Out"), (std::vector<std::string>{"inner", "outer"}));
}

// The guard joins the chain only when TS_SESSION_TOKEN has a non-empty value. An empty value
// counts as not set.
TEST_F(ApplicationTest, AConditionalGuardIsInTheChainOnlyWithItsVariable) {
  write_settings(R"([{"ad": ")" + std::string(GUARD) + R"(", "kosul_ortam": "TS_SESSION_TOKEN"}, "app.outer"])");
  {
    const auto& app = application::initialise(options({{"TS_SESSION_TOKEN", "x"}}));
    EXPECT_EQ(app.middleware(), (std::vector<std::string>{GUARD, "app.outer"}));
    const auto handle = app.build_handler();
    EXPECT_EQ(handle(http::make_request("GET", "/api/v1/setup/status/")).status, 403);
    EXPECT_TRUE(seen.empty()) << "the guard stands in front of the rest";
    EXPECT_EQ(handle(http::make_request("GET", "/api/v1/setup/status/", {.headers = {{"X-Pass", "yes"}}})).status,
              200);
  }
  application::reset();
  // Reset first, since initialise would otherwise return the application already built.
  const auto& app = application::initialise(options({{"TS_SESSION_TOKEN", ""}}));
  EXPECT_EQ(app.middleware(), (std::vector<std::string>{"app.outer"}));
  EXPECT_EQ(app.build_handler()(http::make_request("GET", "/api/v1/setup/status/")).status, 200);
}

TEST_F(ApplicationTest, RoutesTheApiAndServesTheFrontEndForTheRest) {
  write_settings("[]");
  const auto handle = application::initialise(options()).build_handler();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  };
  // Paths outside the API, other than registered routes such as /saglik, get index.html. Unknown
  // API paths give a JSON 404, and a known path with the wrong method gives 405.
  const Case cases[] = {
      {"GET", "/", 200, "<html>"},
      {"GET", "/sinavlar/3", 200, "<html>"},
      {"GET", "/saglik", 200, "\"ok\""},
      {"GET", "/api/v1/yok/", 404, R"({"code": "not_found", "message": "Adres bulunamad\u0131.", "fields": {}})"},
      {"GET", "/api/", 404, R"({"code": "not_found", "message": "Adres bulunamad\u0131.", "fields": {}})"},
      {"DELETE", "/api/v1/setup/status/", 405,
       R"({"code": "method_not_allowed", "message": "Bu y\u00f6ntem bu adreste kullan\u0131lamaz.", "fields": {}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto response = handle(http::make_request(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(ApplicationTest, AThrowingMiddlewareGivesTheFixed500) {
  write_settings(R"(["app.outer", "app.throws"])");
  std::vector<std::string> loggers;
  log_sink::install_sink([&](const log_sink::Record& record) { loggers.push_back(record.logger); });
  const auto response = application::initialise(options()).build_handler()(http::make_request("GET", "/"));
  log_sink::install_sink({});
  EXPECT_EQ(response.status, 500);
  // The exception text must not leak into the response. It is logged exactly once, on the
  // webapp.request logger.
  EXPECT_EQ(response.body.find("ara katman"), std::string::npos);
  EXPECT_EQ(loggers, (std::vector<std::string>{"webapp.request"}));
}

TEST_F(ApplicationTest, InitialisesOncePerProcessAndResetsItsLoggers) {
  write_settings("[]");
  std::vector<std::string> reset_loggers;
  // The hook receives the logger names reset during initialisation.
  log_sink::install_reset_hook([&](const std::vector<std::string>& names) { reset_loggers = names; });
  auto& first = application::initialise(options());
  EXPECT_EQ(&application::current(), &first);
  EXPECT_NE(std::find(reset_loggers.begin(), reset_loggers.end(), "webapp.request"), reset_loggers.end());
  write_settings(R"(["app.outer"])");
  // A second initialise returns the first application and ignores the changed settings, which is
  // why the middleware list stays empty.
  EXPECT_EQ(&application::initialise(options()), &first);
  EXPECT_TRUE(application::current().middleware().empty());
  EXPECT_EQ(*first.services().find<std::string>("okul.greeting"), "merhaba");
  // Services are looked up by type as well as name, so asking for the wrong type gives nullptr.
  EXPECT_EQ(first.services().find<int>("okul.greeting"), nullptr);
  // Folder from TS_DATA_DIR joined with the file name from the settings.
  EXPECT_EQ(database::path(), dir / "data/db.sqlite3");
}

TEST_F(ApplicationTest, UnknownNamesStopTheInitialisation) {
  struct Case {
    std::string settings;
    std::string want;
  };
  const Case cases[] = {
      {R"({"bilesenler": ["okul", "yok"]})", "Bilinmeyen bileşen: 'yok'."},
      {R"({"ara_katmanlar": ["app.yok"]})", "Bilinmeyen ara katman: 'app.yok'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    application::reset();
    write_file(backend / "config/settings.json", c.settings);
    try {
      application::initialise(options());
      ADD_FAILURE() << "no error";
    } catch (const registry::UnknownNameError& error) {
      EXPECT_EQ(error.what(), c.want);
    }
    // After a failed initialise nothing is current, and asking for it throws.
    EXPECT_THROW(application::current(), std::logic_error);
  }
}

TEST_F(ApplicationTest, MigratesAndServesSixThreadsAtOnceOnOneDatabase) {
  write_settings(R"(["app.outer"])");
  fs::create_directories(dir / "data");
  auto& app = application::initialise(options());
  // The data folder exists before initialise, so the database file can be created there.
  EXPECT_TRUE(app.has_pending_migrations());
  app.migrate();
  EXPECT_FALSE(app.has_pending_migrations());

  const auto handle = app.build_handler();
  constexpr int THREADS = 6;
  // Six threads times 40 requests gives 240 rows and 240 entries from the outer middleware.
  constexpr int REQUESTS = 40;
  std::mutex lock;
  std::set<const void*> connections;
  int failures = 0;
  // Every worker keeps its thread (and so its connection) until all have noted theirs.
  std::latch noted(THREADS);
  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < REQUESTS; ++i) {
        // The body is the thread's index, so count(DISTINCT thread) at the end counts the threads
        // that wrote.
        const auto response = handle(http::make_request("POST", "/api/v1/visit/", {.body = std::to_string(t)}));
        std::lock_guard guard(lock);
        if (response.status != 201) ++failures;
      }
      {
        std::lock_guard guard(lock);
        // The address of this thread's connection. The latch keeps the threads alive until all
        // have noted theirs, so a connection cannot be freed and its address reused by a later
        // thread.
        connections.insert(&database::connection());
      }
      noted.arrive_and_wait();
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(connections.size(), static_cast<size_t>(THREADS));
  EXPECT_EQ(seen.size(), static_cast<size_t>(THREADS * REQUESTS));

  // A separate connection reads the file, so the check does not depend on any worker's connection.
  database::Connection check(dir / "data/db.sqlite3");
  database::Statement count(check, "SELECT count(*), count(DISTINCT thread) FROM okul_visit");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), THREADS * REQUESTS);
  EXPECT_EQ(count.integer(1), THREADS);
}

}  // namespace
