#pragma once
// Request, response writer and handler types shared by the server, the middleware and the
// product's handlers. Handlers are coroutines: they may suspend on body reads, response
// writes (back-pressure) and outbound calls without blocking a thread.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;

struct ReadResult {
    std::size_t n = 0;
    error_code ec;  // asio::error::eof at the end of the data
};

struct WriteResult {
    std::size_t n = 0;
    error_code ec;
};

// A readable byte stream: a request body, or one side of a taken-over connection.
class Reader {
public:
    virtual ~Reader() = default;
    // Reads at most buf.size() bytes. At the end of the data: n == 0 and ec == asio::error::eof.
    virtual asio::awaitable<ReadResult> Read(std::span<char> buf) = 0;
};

// A request body that holds no bytes.
class EmptyBody final : public Reader {
public:
    asio::awaitable<ReadResult> Read(std::span<char> buf) override;
};

// A body made of bytes already in memory, then (optionally) the rest of another reader.
// The WAF uses it to put an inspected prefix back in front of the unread remainder.
class PrefixedReader final : public Reader {
public:
    PrefixedReader(std::string prefix, std::shared_ptr<Reader> rest)
        : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
    asio::awaitable<ReadResult> Read(std::span<char> buf) override;

private:
    std::string prefix_;
    std::size_t offset_ = 0;
    std::shared_ptr<Reader> rest_;
};

// Appends the reader's bytes to out until the end of the data or until out has grown by max
// bytes. Returns the read error (out keeps what came before it), or no error at the end of the
// data or at the limit. expected, when not zero, is a length the data is known to have: the
// first read gets room for all of it, and reading stops once it has all come.
asio::awaitable<error_code> ReadAll(Reader& r, std::string& out, std::size_t max = SIZE_MAX, std::size_t expected = 0);

// A connection handed over to a handler after a protocol upgrade (HTTP/1.1 only).
class Conn : public Reader {
public:
    virtual asio::awaitable<WriteResult> Write(std::string_view data) = 0;
    virtual void Close() = 0;
    // Shuts down the sending direction (half-close) where the transport supports it.
    virtual void CloseWrite() = 0;
};

struct TLSState {
    uint16_t version = 0;          // e.g. 0x0304 for TLS 1.3
    std::string negotiated_protocol;  // ALPN: "h2", "http/1.1" or empty
    std::string server_name;       // SNI
    std::vector<std::string> peer_certificates;  // DER, leaf first
    bool verified = false;         // the peer chain was verified against the client CA pool
};

// Tells the code serving a request that its client has gone away (connection closed, stream
// reset) while the request is still being handled. Whoever waits on something other than the
// client (an upstream answer) registers a callback that abandons that wait at once.
class ClientGone {
public:
    bool fired() const { return fired_; }
    // Why the response can no longer reach the client, in the words of the standard library's
    // contexts: "context canceled" (the client left) or "context deadline exceeded" (the
    // server's write limit passed).
    const char* reason() const { return reason_; }
    void Fire(const char* reason = "context canceled") {
        if (fired_) return;
        fired_ = true;
        reason_ = reason;
        if (auto fn = std::move(on_fire_)) fn();
    }
    // Runs fn when the client goes, at once if it has gone already. One callback at a time:
    // a new one replaces the previous one. Callbacks run on the connection's event loop.
    void OnFire(std::function<void()> fn) {
        if (fired_) {
            fn();
            return;
        }
        on_fire_ = std::move(fn);
    }
    void Clear() { on_fire_ = nullptr; }

private:
    bool fired_ = false;
    const char* reason_ = "";
    std::function<void()> on_fire_;
};

// Per-request values that travel with the request through the handler chain.
struct Context {
    std::optional<std::string> request_id;  // set by the request-logging layer
    std::map<std::string, std::any, std::less<>> values;
};

struct Request {
    std::string method;
    std::string request_uri;  // the request-target as received
    std::string path;         // decoded path, no query
    std::string raw_path;     // escaped path when it differs from the default escaping of path
    std::string raw_query;    // the query without '?', as received
    std::string proto = "HTTP/1.1";
    int proto_major = 1;
    int proto_minor = 1;
    Headers header;           // never holds Host
    std::string host;         // Host field (HTTP/1) or :authority (HTTP/2)
    int64_t content_length = 0;  // -1 when unknown (chunked or streamed)
    std::vector<std::string> transfer_encoding;
    bool close = false;       // the client asked to close after this request
    std::string remote_addr;  // peer as host:port ("[::1]:5000" for IPv6)
    std::optional<TLSState> tls;
    std::shared_ptr<Reader> body;  // never null
    std::shared_ptr<ClientGone> gone;  // null when the transport cannot tell
    Context ctx;

    // The path in escaped form: raw_path when set, else the default escaping of path.
    std::string EscapedPath() const;
};

class ResponseWriter {
public:
    // What the handlers did with the response, kept by the writer the connection hands out, so
    // that the layers reporting on a request (its log record, metrics, the firewall's hooks)
    // read it after the handler instead of each wrapping the writer again.
    struct Record {
        // The status the response carries: the first WriteHeader, or 200 at the first body
        // write, or 101 at a take-over; 0 while nothing is written.
        int first_status = 0;
        // The status most recently asked for with WriteHeader, even when the wire already had
        // one; 0 when WriteHeader was never called.
        int last_status = 0;
        // Body bytes the writer accepted.
        int64_t bytes = 0;
        // The handler ended the response as broken (Abort).
        bool aborted = false;
    };

    virtual ~ResponseWriter() = default;
    virtual Headers& Header() = 0;
    // Only the first call reaches the wire; later calls are ignored by the server.
    virtual void WriteHeader(int status) = 0;
    // Writes body bytes; sends the header first (status 200 unless set), sniffing a
    // Content-Type when none is set.
    virtual asio::awaitable<WriteResult> Write(std::string_view data) = 0;
    // Sends everything buffered so far to the client.
    virtual asio::awaitable<error_code> Flush() = 0;
    // Takes the connection over (after a 101 the caller writes itself). Null when the
    // protocol cannot hand the connection over (HTTP/2) or the response has begun.
    virtual std::unique_ptr<Conn> Hijack() { return nullptr; }

    // Ends the response as broken, for a handler that cannot finish what it started (a proxied
    // stream cut off half-way): the client must not take the part it got for the whole. The
    // handler returns after it; HTTP/1 then closes the connection without ending the message,
    // HTTP/2 resets the stream. Layers that report on the request skip an aborted one.
    void Abort() { record_.aborted = true; }

    const Record& record() const { return record_; }

protected:
    // For the protocol writers, at every call, whatever reaches the wire.
    void NoteStatus(int status) {
        if (record_.first_status == 0) record_.first_status = status;
        record_.last_status = status;
    }
    void NoteWrite(size_t accepted) {
        if (record_.first_status == 0) record_.first_status = 200;
        record_.bytes += static_cast<int64_t>(accepted);
    }
    void NoteTakeOver() {
        if (record_.first_status == 0) record_.first_status = 101;
    }

private:
    Record record_;
};

using Handler = std::function<asio::awaitable<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Standard reason phrase for a status code ("Not Found"); empty text when unknown.
std::string_view StatusText(int code);

// Content-Type sniffing as a standard library server does it (a subset of the WHATWG
// algorithm): "text/plain; charset=utf-8" for plain text, "application/octet-stream" when
// nothing matches.
std::string DetectContentType(std::string_view data);

// Writes a plain-text error answer: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", Content-Length removed, body = message + "\n".
asio::awaitable<void> Error(ResponseWriter& w, std::string_view message, int code);

}  // namespace platform::http
