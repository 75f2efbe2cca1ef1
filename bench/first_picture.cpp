// Time to first picture: with a /stream client already waiting, posts "start" of mode "demo"
// and times, from just before the request, until the first complete picture has arrived on
// the stream. Then posts "stop" and repeats.
//
//   first_picture --port P [--runs N]
//
// Prints one JSON object with the times in milliseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream_reader.h"

namespace {

double monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Posts an action and returns the reply's status line.
std::string post(int port, const std::string& body) {
    const int fd = connectTo(port);
    if (fd < 0) return "";
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::string request =
        "POST /action HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int runs = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0)
            port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
    }
    if (port <= 0) {
        std::fprintf(stderr, "usage: first_picture --port P [--runs N]\n");
        return 2;
    }
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const int stream = connectTo(port);
        if (stream < 0) return 1;
        const std::string request =
            "GET /stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        ::send(stream, request.data(), request.size(), MSG_NOSIGNAL);
        bench::StreamReader reader;
        std::vector<std::uint8_t> buffer(1 << 16);
        bool gotPicture = false;
        auto onPicture = [&](const std::uint8_t*, std::size_t) { gotPicture = true; };
        while (!reader.started()) {
            ssize_t count = ::recv(stream, buffer.data(), buffer.size(), 0);
            if (count <= 0 || !reader.feed(buffer.data(), static_cast<std::size_t>(count), onPicture))
                return 1;
        }
        const double start = monotonicMs();
        const std::string status = post(port, R"({"action":"start","mode":"demo"})");
        if (status.find(" 200 ") == std::string::npos) {
            std::fprintf(stderr, "first_picture: start answered \"%s\"\n", status.c_str());
            return 1;
        }
        double took = -1;
        while (!gotPicture) {
            ssize_t count = ::recv(stream, buffer.data(), buffer.size(), 0);
            if (count <= 0) break;
            reader.feed(buffer.data(), static_cast<std::size_t>(count), onPicture);
            if (gotPicture) took = monotonicMs() - start;
        }
        times.push_back(took);
        ::close(stream);
        post(port, R"({"action":"stop"})");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::printf("{\"picture_ms\":[");
    for (std::size_t i = 0; i < times.size(); ++i) std::printf("%s%.3f", i ? "," : "", times[i]);
    std::printf("]}\n");
    return 0;
}
