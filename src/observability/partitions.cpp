/*
 * Turns a point in time into the name and date range of a monthly partition, and that range into
 * the statement that creates it. The upper bound is exclusive in PostgreSQL, so neighbouring
 * months share a boundary date without overlapping.
 */
#include "observability/partitions.h"

#include <cstdio>
#include <ctime>

namespace brivel::observability {
namespace {

std::string FirstDay(int year, int month) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-01", year, month);
    return buf;
}

}  // namespace

MonthPartition PartitionAt(std::chrono::system_clock::time_point t, int ahead) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    // Counting in whole months from the first of the month never skips a short month.
    const int index = (local.tm_year + 1900) * 12 + local.tm_mon + ahead;
    // December 2025 with ahead 1 gives index 24312, so year 2026 and month 1.
    const int year = index / 12, month = index % 12 + 1;
    const int nextIndex = index + 1;
    char name[48];
    std::snprintf(name, sizeof name, "metrics_%d_%02d", year, month);
    return {name, FirstDay(year, month), FirstDay(nextIndex / 12, nextIndex % 12 + 1)};
}

std::string CreatePartitionSQL(const MonthPartition& p) {
    return "CREATE TABLE IF NOT EXISTS " + p.Name + " PARTITION OF metrics FOR VALUES FROM ('" + p.From + "') TO ('" +
           p.To + "')";
}

}  // namespace brivel::observability
