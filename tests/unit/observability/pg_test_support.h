#pragma once
// Support for tests against a real PostgreSQL server: each test gets a database of its own on
// the server named by BRIVEL_TEST_PG_DSN (tests skip when it is unset), dropped afterwards, and
// a logger whose records are kept for inspection.
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "observability/pg_conn.h"
#include "platform/log.h"

namespace brivel::testing {

namespace pg = observability::pg;

// The connection string with one keyword replaced (or added).
inline std::string WithKeyword(const std::string& dsn, const std::string& key, const std::string& value) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
    if (!opts) {
        PQfreemem(err);
        return {};
    }
    auto quote = [](const std::string& v) {
        std::string q = "'";
        for (char c : v) {
            if (c == '\'' || c == '\\') q.push_back('\\');
            q.push_back(c);
        }
        return q + "'";
    };
    std::string out;
    for (auto* o = opts; o->keyword; ++o) {
        if (key == o->keyword || !o->val) continue;
        out += std::string(o->keyword) + "=" + quote(o->val) + " ";
    }
    PQconninfoFree(opts);
    return out + key + "=" + quote(value);
}

class TestDatabase {
public:
    // A fresh database, or nullptr (after GTEST_SKIP) when no server is configured.
    static std::unique_ptr<TestDatabase> Create() {
        const char* base = std::getenv("BRIVEL_TEST_PG_DSN");
        if (!base || !*base) return nullptr;
        static std::atomic<int> seq{0};
        const std::string name = "brivel_t_" + std::to_string(::getpid()) + "_" + std::to_string(seq++);
        auto admin = pg::Conn::Connect(base, pg::After(std::chrono::seconds(10)));
        if (!admin) {
            ADD_FAILURE() << "cannot reach the test server: " << admin.error().message();
            return nullptr;
        }
        // Names come from digits and letters formatted here.
        if (auto r = (*admin)->Exec("CREATE DATABASE " + name, std::nullopt); !r) {
            ADD_FAILURE() << r.error().message();
            return nullptr;
        }
        auto db = std::unique_ptr<TestDatabase>(new TestDatabase(base, name));
        return db;
    }

    ~TestDatabase() {
        if (auto admin = pg::Conn::Connect(base_, pg::After(std::chrono::seconds(10))))
            (void)(*admin)->Exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", std::nullopt);
    }

    const std::string& DSN() const { return dsn_; }
    const std::string& Name() const { return name_; }

    // Runs a statement on the test database; a failure fails the test.
    pg::Rows Query(const std::string& sql, std::vector<pg::Param> params = {}) {
        auto conn = pg::Conn::Connect(dsn_, pg::After(std::chrono::seconds(10)));
        if (!conn) {
            ADD_FAILURE() << conn.error().message();
            return pg::Rows();
        }
        auto rows = (*conn)->Exec(sql, params, pg::After(std::chrono::seconds(30)));
        if (!rows) {
            ADD_FAILURE() << sql << ": " << rows.error().message();
            return pg::Rows();
        }
        return std::move(*rows);
    }

    std::string Scalar(const std::string& sql, std::vector<pg::Param> params = {}) {
        auto rows = Query(sql, std::move(params));
        return rows.Count() > 0 ? std::string(rows.Text(0, 0)) : std::string();
    }

    // Runs a statement on the server's maintenance database (for ALTER DATABASE and the like).
    void Admin(const std::string& sql) {
        auto conn = pg::Conn::Connect(base_, pg::After(std::chrono::seconds(10)));
        ASSERT_TRUE(conn) << conn.error().message();
        auto r = (*conn)->Exec(sql, pg::After(std::chrono::seconds(30)));
        ASSERT_TRUE(r) << sql << ": " << r.error().message();
    }

private:
    TestDatabase(std::string base, std::string name)
        : base_(std::move(base)), name_(std::move(name)), dsn_(WithKeyword(base_, "dbname", name_)) {}
    std::string base_, name_, dsn_;
};

// A logger that keeps every record.
class LogCapture {
public:
    LogCapture()
        : logger_(std::make_shared<platform::Logger>("dashboard", [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
          })) {}

    const platform::LoggerPtr& Logger() const { return logger_; }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

    // Records whose event name is msg.
    std::vector<std::string> Events(std::string_view msg) const {
        std::vector<std::string> out;
        const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
        for (auto& l : Lines())
            if (l.find(key) != std::string::npos) out.push_back(l);
        return out;
    }

    // Waits (up to a minute, a safety net rather than a timing assertion) until pred holds.
    bool WaitFor(const std::function<bool()>& pred) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    platform::LoggerPtr logger_;
};

inline bool UnderCI() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace brivel::testing

// Declares `db`, a fresh test database, or skips the test when no server is configured (fails
// it under CI=true, where a missing server is a gap in the run, not a pass).
#define BRIVEL_REQUIRE_TEST_DB(db)                                                          \
    auto db = ::brivel::testing::TestDatabase::Create();                                    \
    if (!db && ::brivel::testing::UnderCI()) FAIL() << "BRIVEL_TEST_PG_DSN is not set under CI"; \
    if (!db) GTEST_SKIP() << "BRIVEL_TEST_PG_DSN is not set"
