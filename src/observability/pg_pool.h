#pragma once
// A small pool of PostgreSQL connections with the limits of a generic SQL connection pool: at
// most MaxOpen connections exist at once, at most MaxIdle wait unused, and none is used after
// MaxLifetime from its opening. Connections open lazily; Acquire waits for a free slot.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "observability/pg_conn.h"
#include "platform/error.h"

namespace brivel::observability::pg {

struct PoolLimits {
    int MaxOpen = 10;
    int MaxIdle = 5;
    std::chrono::nanoseconds MaxLifetime = std::chrono::minutes(5);
};

struct PoolStats {
    int Open = 0;
    int Idle = 0;
    int InUse = 0;
};

class Pool;

// A connection on loan; it goes back to the pool (or is closed) when the lease ends.
class Lease {
public:
    Lease(Lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
};

class Pool {
public:
    using Now = std::function<Clock::time_point()>;

    // Checks the connection string but opens nothing yet. now is the clock that ages connections.
    static platform::Result<std::unique_ptr<Pool>> Open(std::string dsn, PoolLimits limits = {},
                                                        Now now = [] { return Clock::now(); });
    ~Pool();

    // A connection: an idle one when one is fresh enough, else a new one once fewer than
    // MaxOpen exist (waiting for a release until the deadline otherwise).
    platform::Result<Lease> Acquire(Deadline deadline);

    // Opens (or reuses) a connection and runs a trivial statement on it.
    platform::Status Ping(Deadline deadline);

    // Closes the idle connections; those on loan close when they come back. Later Acquires fail.
    platform::Status Close();

    PoolStats Stats() const;

private:
    friend class Lease;
    Pool(std::string dsn, PoolLimits limits, Now now) : dsn_(std::move(dsn)), limits_(limits), now_(std::move(now)) {}
    void Release(std::unique_ptr<Conn> conn);
    bool Expired(const Conn& c) const;

    const std::string dsn_;
    const PoolLimits limits_;
    const Now now_;
    mutable std::mutex mu_;
    std::condition_variable freed_;
    std::deque<std::unique_ptr<Conn>> idle_;
    int open_ = 0;  // idle + on loan + being opened
    bool closed_ = false;
};

}  // namespace brivel::observability::pg
