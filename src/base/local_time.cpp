#include "base/local_time.h"

#include <cstdio>

namespace kelvra {

std::string fileStamp(const LocalTime& time) {
    char text[48];
    std::snprintf(text, sizeof text, "Kelvra-%04d%02d%02d-%02d%02d%02d", time.year, time.month, time.day,
                  time.hour, time.minute, time.second);
    return text;
}

std::string lineStamp(const LocalTime& time) {
    char text[48];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", time.year, time.month, time.day,
                  time.hour, time.minute, time.second);
    return text;
}

}  // namespace kelvra
