/*
 * Lends connections through Lease objects and counts the occupied slots in open_ under mu_.
 * Acquire takes the connection at the front of the idle queue, or reserves a slot and connects
 * with the lock released. The Lease destructor calls Release, which keeps or closes the connection
 * and wakes one waiter. A lease holds a plain pointer to its pool, so the pool must outlive it.
 */
#include "observability/pg_pool.h"

#include <libpq-fe.h>

#include <vector>

namespace brivel::observability::pg {

Lease::~Lease() {
    // A moved-from lease has a null pool_, so a connection is given back once only.
    if (pool_ && conn_) pool_->Release(std::move(conn_));
}

platform::Result<std::unique_ptr<Pool>> Pool::Open(std::string dsn, PoolLimits limits, Now now) {
    if (auto st = ValidateConnString(dsn); !st) return std::unexpected(st.error());
    return std::unique_ptr<Pool>(new Pool(std::move(dsn), limits, std::move(now)));
}

Pool::~Pool() { (void)Close(); }

bool Pool::Expired(const Conn& c) const {
    return limits_.MaxLifetime.count() > 0 && now_() - c.Opened() >= limits_.MaxLifetime;
}

platform::Result<Lease> Pool::Acquire(Deadline deadline) {
    std::vector<std::unique_ptr<Conn>> stale;  // declared first: closed after the lock is released
    std::unique_lock lock(mu_);
    for (;;) {
        // Tested again after each wait, so the threads that Close wakes end here.
        if (closed_) return platform::Fail("sql: database is closed");
        while (!idle_.empty()) {
            auto conn = std::move(idle_.front());
            idle_.pop_front();
            if (!Expired(*conn) && !conn->Broken()) return Lease(this, std::move(conn));
            --open_;
            stale.push_back(std::move(conn));
        }
        if (open_ < limits_.MaxOpen) break;
        if (!deadline) {
            freed_.wait(lock);
        } else if (freed_.wait_until(lock, *deadline) == std::cv_status::timeout) {
            return platform::Fail("context deadline exceeded");
        }
    }
    ++open_;  // reserve the slot while connecting without the lock
    lock.unlock();
    auto conn = Conn::Connect(dsn_, deadline);
    if (!conn) {
        lock.lock();
        // Without giving the slot back, each failed connect would shrink the pool for good; one
        // waiter is woken to try in its place.
        --open_;
        freed_.notify_one();
        return std::unexpected(conn.error());
    }
    return Lease(this, std::move(*conn));
}

void Pool::Release(std::unique_ptr<Conn> conn) {
    // A connection left inside a transaction (or lost) is never handed to the next user.
    const bool reusable = !conn->Broken() && PQtransactionStatus(conn->Raw()) == PQTRANS_IDLE && !Expired(*conn);
    std::unique_lock lock(mu_);
    // With MaxIdle at 5 and five connections already waiting, a sixth is closed even if it is
    // still usable.
    if (reusable && !closed_ && static_cast<int>(idle_.size()) < limits_.MaxIdle) {
        idle_.push_back(std::move(conn));
    } else {
        --open_;
        lock.unlock();
        conn.reset();
        lock.lock();
    }
    freed_.notify_one();
}

platform::Status Pool::Ping(Deadline deadline) {
    auto lease = Acquire(deadline);
    if (!lease) return std::unexpected(lease.error());
    if (auto res = (*lease)->Exec("SELECT 1", deadline); !res) return std::unexpected(res.error());
    return {};
}

platform::Status Pool::Close() {
    std::deque<std::unique_ptr<Conn>> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        open_ -= static_cast<int>(idle_.size());
        // The swapped-out connections are closed when the local queue goes out of scope, after the
        // lock is released. Those on loan stay counted in open_ until Release.
        idle.swap(idle_);
    }
    freed_.notify_all();
    return {};  // closing a libpq connection reports nothing
}

PoolStats Pool::Stats() const {
    std::lock_guard lock(mu_);
    const int idle = static_cast<int>(idle_.size());
    return {open_, idle, open_ - idle};
}

}  // namespace brivel::observability::pg
