#include "http/message.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::http {
namespace {

TEST(HeaderLine, RefusesAnythingThatWouldBreakTheLine) {
    struct Case {
        std::string name;
        std::string value;
        bool written;
    };
    const Case cases[] = {
        {"Location", "/obs?x=1", true},
        {"Content-Disposition", "attachment; filename=\"Kelvra-20250131-174502.jpg\"", true},
        {"Location", "/x\r\nSet-Cookie: a=1", false},
        {"Location", "/x\nSet-Cookie: a=1", false},
        {"Location", "/x\r", false},
        {"Location", std::string("/x\0y", 4), false},
        {"X-Evil\r\nSet-Cookie", "a=1", false},
        {std::string("X\0", 2), "a", false},
    };
    for (const Case& c : cases) {
        std::string head = "HTTP/1.1 301 Moved Permanently\r\n";
        const std::string before = head;
        EXPECT_EQ(appendHeaderLine(head, c.name, c.value), c.written) << c.value;
        if (c.written)
            EXPECT_EQ(head, before + c.name + ": " + c.value + "\r\n");
        else
            EXPECT_EQ(head, before) << "nothing of a refused line is written";
    }
}

}  // namespace
}  // namespace kelvra::http
