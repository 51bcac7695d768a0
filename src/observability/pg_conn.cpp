/*
 * Drives libpq through its asynchronous calls and waits on the socket with poll, so that a
 * deadline can end the wait. Connect steps through the handshake; Exec queues one statement,
 * pushes it out with FlushOut and drains the replies through NextResult, and both of these rely on
 * Wait. A lost socket or a passed deadline sets broken_, which stays set, because a late reply
 * could otherwise be taken for the answer to the next statement.
 */
#include "observability/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace brivel::observability::pg {
namespace {

constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// libpq messages may span lines ("...failed: Connection refused\n\tIs the server running...");
// log records and nested errors read better on one line.
std::string OneLine(std::string_view text) {
    std::string out;
    // A separator is held back until the next visible character, so a run of whitespace becomes
    // one space and none is left at either end: "refused\n\tIs it up\n" becomes "refused Is it
    // up".
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

}  // namespace

Rows& Rows::operator=(Rows&& other) noexcept {
    // Without this check a self-move would clear the result and then keep the dangling pointer,
    // since std::exchange would hand the old value straight back.
    if (this != &other) {
        if (res_) PQclear(res_);
        res_ = std::exchange(other.res_, nullptr);
    }
    return *this;
}

Rows::~Rows() {
    if (res_) PQclear(res_);
}

int Rows::Count() const { return res_ ? PQntuples(res_) : 0; }
bool Rows::IsNull(int row, int col) const { return PQgetisnull(res_, row, col) != 0; }
std::string_view Rows::Text(int row, int col) const {
    // The view points into the result and is valid only while this Rows holds it. SQL NULL reads
    // as empty text, so IsNull is needed to tell the two apart.
    return {PQgetvalue(res_, row, col), static_cast<size_t>(PQgetlength(res_, row, col))};
}

std::string ResultError(const PGresult* res) {
    if (!res) return "no result";
    const auto status = PQresultStatus(res);
    if (status != PGRES_FATAL_ERROR && status != PGRES_NONFATAL_ERROR && status != PGRES_BAD_RESPONSE) return {};
    // The non-localized severity stays "ERROR" whatever language the server writes its messages
    // in.
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    // Errors that libpq raises itself lack the server's separate fields, so the whole message is
    // used instead.
    if (!primary) return OneLine(PQresultErrorMessage(res));
    std::string out = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) out += std::string(" (SQLSTATE ") + state + ")";
    return out;
}

platform::Status ValidateConnString(const std::string& dsn) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
    if (opts) {
        PQconninfoFree(opts);
        return {};
    }
    // libpq's reason quotes the offending part of the string, which may be the password.
    if (err) PQfreemem(err);
    return platform::Fail("invalid connection string");
}

platform::Result<std::unique_ptr<Conn>> Conn::Connect(const std::string& dsn, Deadline deadline) {
    if (auto st = ValidateConnString(dsn); !st) return std::unexpected(st.error());
    PGconn* raw = PQconnectStart(dsn.c_str());
    if (!raw) return platform::Fail("out of memory");
    // From here the Conn owns raw, so each early return below also finishes the connection; libpq
    // requires PQfinish even after a failed attempt.
    std::unique_ptr<Conn> conn(new Conn(raw));
    // Notices ("relation already exists, skipping") would otherwise go to standard error.
    PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
    if (PQstatus(raw) == CONNECTION_BAD) return platform::Fail(conn->LastError());
    // libpq asks callers to begin as if PQconnectPoll had just returned PGRES_POLLING_WRITING,
    // hence a wait before the first poll. Wait fetches the socket anew on each call because it can
    // change during the handshake, for instance when the next host is tried.
    for (PostgresPollingStatusType st = PGRES_POLLING_WRITING; st != PGRES_POLLING_OK; st = PQconnectPoll(raw)) {
        if (st == PGRES_POLLING_FAILED) return platform::Fail(conn->LastError());
        if (auto w = conn->Wait(st == PGRES_POLLING_WRITING, deadline); !w) return std::unexpected(w.error());
    }
    // From here on a PQsend call may leave bytes in libpq's own buffer, which is why sending has
    // to be followed by FlushOut.
    if (PQsetnonblocking(raw, 1) != 0) return platform::Fail(conn->LastError());
    conn->opened_ = Clock::now();
    return conn;
}

Conn::~Conn() { PQfinish(conn_); }

bool Conn::Broken() const { return broken_ || PQstatus(conn_) == CONNECTION_BAD; }

std::string Conn::LastError() const {
    std::string msg = OneLine(PQerrorMessage(conn_));
    return msg.empty() ? "connection lost" : msg;
}

platform::Status Conn::Wait(bool forWrite, Deadline deadline) {
    pollfd pfd{PQsocket(conn_), static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    if (pfd.fd < 0) {
        broken_ = true;
        return platform::Fail(LastError());
    }
    // A poll that times out or is interrupted by a signal goes round again with the remaining time
    // recomputed, so repeated signals cannot stretch the deadline.
    for (;;) {
        int timeout = -1;
        if (deadline) {
            // Rounding up keeps a short remainder from turning into a zero timeout: with 0.4 ms
            // left, poll gets 1 ms, while a deadline already passed gives 0 or less and fails.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                broken_ = true;
                return platform::Fail(kDeadlineExceeded);
            }
            timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
        }
        const int n = poll(&pfd, 1, timeout);
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) {
            broken_ = true;
            return platform::Fail(std::string("poll: ") + std::strerror(errno));
        }
    }
}

platform::Status Conn::FlushOut(Deadline deadline) {
    for (;;) {
        const int r = PQflush(conn_);
        if (r == 0) return {};
        if (r < 0) {
            broken_ = true;
            return platform::Fail(LastError());
        }
        // The server may be blocked sending us results while we send: read what has arrived
        // before waiting to write again, so neither side waits on the other.
        if (!PQconsumeInput(conn_)) {
            broken_ = true;
            return platform::Fail(LastError());
        }
        if (auto st = Wait(true, deadline); !st) return st;
    }
}

platform::Result<PGresult*> Conn::NextResult(Deadline deadline) {
    // PQgetResult blocks without regard to the deadline if it is called while libpq still lacks
    // data, so input is read until it is no longer busy.
    while (PQisBusy(conn_)) {
        if (auto st = Wait(false, deadline); !st) return std::unexpected(st.error());
        if (!PQconsumeInput(conn_)) {
            broken_ = true;
            return platform::Fail(LastError());
        }
    }
    return PQgetResult(conn_);
}

platform::Result<Rows> Conn::Exec(std::string_view sql, std::span<const Param> params, Deadline deadline) {
    std::vector<const char*> values;
    values.reserve(params.size());
    // A null pointer is how libpq takes SQL NULL. The others point into params, which must stay
    // alive until the send call has copied them.
    for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
    // A string_view need not end in a zero byte, which libpq expects.
    const std::string text(sql);
    if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0))
        return platform::Fail(LastError());
    if (auto st = FlushOut(deadline); !st) return std::unexpected(st.error());
    Rows last;
    std::string failure;
    // libpq accepts no new command until PQgetResult has returned null, so reading goes on even
    // after an error. The first failure is the one reported; without a failure, the last result is
    // returned.
    for (;;) {
        auto next = NextResult(deadline);
        if (!next) return std::unexpected(next.error());
        if (!*next) break;
        Rows rows(*next);
        if (std::string err = ResultError(*next); !err.empty()) {
            if (failure.empty()) failure = std::move(err);
        } else {
            last = std::move(rows);
        }
    }
    if (!failure.empty()) return platform::Fail(std::move(failure));
    return last;
}

}  // namespace brivel::observability::pg
