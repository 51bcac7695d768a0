#pragma once
// Monthly partitions of the metrics table: names and bounds derived from calendar months in
// the process's local time zone. Everything in the generated statement comes from integers
// formatted here, never from outside input.
#include <chrono>
#include <string>

namespace brivel::observability {

struct MonthPartition {
    std::string Name;  // metrics_2025_03
    std::string From;  // 2025-03-01, the month's first day
    std::string To;    // 2025-04-01, the next month's first day
};

// The partition of the month that lies `ahead` months after the local month of t.
MonthPartition PartitionAt(std::chrono::system_clock::time_point t, int ahead = 0);

// "CREATE TABLE IF NOT EXISTS <name> PARTITION OF metrics FOR VALUES FROM ('<from>') TO ('<to>')"
std::string CreatePartitionSQL(const MonthPartition& p);

}  // namespace brivel::observability
