#pragma once

#include <string>

namespace kelvra {

// A moment on the local wall clock, to the second.
struct LocalTime {
    int year, month, day, hour, minute, second;
};

// "Kelvra-YYYYMMDD-HHMMSS": the stem of the names of recordings and snapshots.
std::string fileStamp(const LocalTime& time);

// "YYYY/MM/DD HH:MM:SS": the prefix of the lines on the standard error stream.
std::string lineStamp(const LocalTime& time);

}  // namespace kelvra
