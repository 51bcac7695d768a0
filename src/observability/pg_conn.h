#pragma once
// One PostgreSQL connection over libpq, driven in non-blocking mode so that every wait on the
// server can end at a deadline. Blocking calls: use from background threads only, never from an
// I/O thread. Values always travel as parameters, never inside SQL text.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace brivel::observability::pg {

using Clock = std::chrono::steady_clock;
// A point in time after which waiting on the server is given up; none waits as long as it takes.
using Deadline = std::optional<Clock::time_point>;

inline Deadline After(std::chrono::nanoseconds d) { return Clock::now() + d; }

// A parameter in text form; nullopt is SQL NULL.
using Param = std::optional<std::string>;

// An owned query result.
class Rows {
public:
    explicit Rows(PGresult* res = nullptr) : res_(res) {}
    Rows(Rows&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
    Rows& operator=(Rows&& other) noexcept;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows();

    int Count() const;
    bool IsNull(int row, int col) const;
    std::string_view Text(int row, int col) const;

private:
    PGresult* res_;
};

// The text of a failed result, "ERROR: <message> (SQLSTATE <code>)"; for a result that is not
// a failure, empty.
std::string ResultError(const PGresult* res);

class Conn {
public:
    // Opens a connection; the error never repeats the connection string (it may hold a password).
    static platform::Result<std::unique_ptr<Conn>> Connect(const std::string& dsn, Deadline deadline);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Runs one statement with parameters $1..$n and returns its rows (if any).
    platform::Result<Rows> Exec(std::string_view sql, std::span<const Param> params, Deadline deadline);
    platform::Result<Rows> Exec(std::string_view sql, Deadline deadline) { return Exec(sql, {}, deadline); }

    // True once the connection can no longer be trusted (lost, or abandoned at a deadline with
    // a reply pending); such a connection is closed rather than reused.
    bool Broken() const;
    void MarkBroken() { broken_ = true; }
    Clock::time_point Opened() const { return opened_; }

    // Building blocks for pipelines: Send* queue a command (the caller sends the queued bytes
    // with FlushOut), NextResult waits for the next result of the pipeline (null between the
    // results of two commands).
    platform::Status FlushOut(Deadline deadline);
    platform::Result<PGresult*> NextResult(Deadline deadline);
    PGconn* Raw() { return conn_; }
    // The connection's current error text on one line.
    std::string LastError() const;

private:
    explicit Conn(PGconn* conn) : conn_(conn), opened_(Clock::now()) {}
    platform::Status Wait(bool forWrite, Deadline deadline);

    PGconn* conn_;
    Clock::time_point opened_;
    bool broken_ = false;
};

// Checks that a connection string parses; the error names no part of it.
platform::Status ValidateConnString(const std::string& dsn);

}  // namespace brivel::observability::pg
