// A reference for the start-up time: a program that does nothing but write one line to its
// standard error, as Kelvra does once it listens. Built twice, plain and linked with libcurl
// (which Kelvra links for its update check), to show what loading the libraries costs alone.

#include <cstdio>

int main() {
    std::fputs("2025/03/07 09:41:05 http://127.0.0.1:19360\n", stderr);
    return 0;
}
