// PostgreSQL's binary form of a timestamp: microseconds since
// 2000-01-01T00:00:00, big-endian, as COPY and binary results carry it.
// Constants only; thread-safe.
#pragma once

#include <cstdint>

namespace repl {

inline constexpr int64_t kMicrosPerSecond = 1000000;
// 2000-01-01T00:00:00Z, the database's epoch, in seconds since 1970-01-01.
inline constexpr int64_t kDatabaseEpochUnixSeconds = 946684800;
// 10000-01-01T00:00:00Z, the first instant whose text has a fifth year digit.
inline constexpr int64_t kEndOfFourDigitYearsUnixSeconds = 253402300800;

}  // namespace repl
