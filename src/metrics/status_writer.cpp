/*
 * Forwards body writes and flushes to the wrapped writer unchanged, so its results reach the
 * handler as they are.
 */
#include "metrics/status_writer.h"

namespace brivel::metrics {

boost::asio::awaitable<platform::http::WriteResult> StatusWriter::Write(std::string_view data) {
    co_return co_await inner_.Write(data);
}

boost::asio::awaitable<platform::http::error_code> StatusWriter::Flush() { co_return co_await inner_.Flush(); }

}  // namespace brivel::metrics
