// Opens N MJPEG stream connections at once and measures, over a time window, how long each
// picture took from the moment the decoder wrote it (its stamp) to the moment its last byte
// arrived here, how many bytes arrived, and how much CPU time the serving process used.
// One thread, epoll: every connection is read as soon as it has bytes.
//
//   stream_client --port P [--path /stream] [--clients N] [--warmup S] [--duration S] [--pid PID]
//                 [--stagger-ms MS] [--dump FILE]
//
// Prints one JSON object.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stamp.h"
#include "stream_reader.h"

namespace {

// Latencies subtract a stamp's `monotonicNs` from this value, which works across processes because
// CLOCK_MONOTONIC has one time base for the whole machine and does not jump when the wall clock is
// set. Server, decoder and client must therefore share a host.
std::uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// On-CPU time of each thread of `pid`, in ns (from schedstat, which is exact, unlike the
// clock ticks of /proc/<pid>/stat).
std::map<int, std::uint64_t> threadCpu(int pid) {
    std::map<int, std::uint64_t> cpu;
    std::error_code error;
    std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // With the error_code overload a pid that doesn't exist gives an empty range instead of an
    // exception, so the result is just an empty map.
    for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream file(entry.path() / "schedstat");
        unsigned long long ns = 0;
        // The first number in schedstat is the time spent on the CPU. A thread that exits between
        // the listing and this read fails the extraction and is left out.
        if (file >> ns) cpu[std::atoi(entry.path().filename().c_str())] = ns;
    }
    return cpu;
}

// Sums CPU time per thread between two snapshots. A thread found only in `after` started in
// between and counts in full; one found only in `before` has exited and adds nothing. The `min`
// keeps the unsigned subtraction from wrapping when a thread id comes back with a smaller counter:
// before 500, after 200 gives 0, while before 500, after 800 gives 300.
std::uint64_t cpuSince(const std::map<int, std::uint64_t>& before,
                       const std::map<int, std::uint64_t>& after) {
    std::uint64_t total = 0;
    for (const auto& [thread, ns] : after) {
        auto earlier = before.find(thread);
        total += ns - (earlier == before.end() ? 0 : std::min(ns, earlier->second));
    }
    return total;
}

// Returns the number after `name:` in /proc/<pid>/status, or -1 when the file or the field is
// absent. Requiring the colon right after the name stops a name from matching a longer field that
// begins with it; `atol` skips the padding and stops at the unit.
long statusField(int pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::size_t length = std::strlen(name);
    while (std::getline(file, line))
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::atol(line.c_str() + length + 1);
    return -1;
}

// Interpolates linearly between the two nearest ranks and gives -1 for no values. For 10, 20, 30,
// 40 and p = 50 the rank is 1.5, so the result is 20 + 10 * 0.5 = 25. It sorts the caller's vector
// in place, and main relies on that order afterwards.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(rank);
    // Clamped so that p = 100, or a single value, doesn't index past the end.
    const std::size_t high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

// State of one socket. `parts` counts stamped pictures inside the window only, while
// `lastSequence` is followed from the first picture on; 0 there means that none has been seen yet.
struct Connection {
    int fd = -1;
    bench::StreamReader reader;
    std::uint64_t parts = 0;
    std::uint64_t lastSequence = 0;
    bool open = true;
};

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string path = "/stream";
    int clients = 1;
    double warmup = 1;
    double duration = 5;
    int pid = 0;
    double staggerMs = 13;
    std::string dumpPath;  // every sample: connection, sequence, arrival (ms into the window), latency
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--port")
            port = std::atoi(value);
        else if (option == "--path")
            path = value;
        else if (option == "--clients")
            clients = std::atoi(value);
        else if (option == "--warmup")
            warmup = std::atof(value);
        else if (option == "--duration")
            duration = std::atof(value);
        else if (option == "--pid")
            pid = std::atoi(value);
        else if (option == "--stagger-ms")
            staggerMs = std::atof(value);
        else if (option == "--dump")
            dumpPath = value;
        else {
            std::fprintf(stderr, "stream_client: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // `atoi` gives 0 for text that isn't a number, so such a port or client count ends here too.
    if (port <= 0 || clients <= 0) {
        std::fprintf(stderr,
                     "usage: stream_client --port P [--path /stream] [--clients N] [--warmup S] "
                     "[--duration S] [--pid PID] [--stagger-ms MS] [--dump FILE]\n");
        return 2;
    }

    const int poller = epoll_create1(EPOLL_CLOEXEC);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nUser-Agent: kelvra-bench\r\nAccept: */*\r\n\r\n";
    std::vector<std::unique_ptr<Connection>> connections;
    auto openConnection = [&]() -> bool {
        auto connection = std::make_unique<Connection>();
        connection->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The socket is still blocking here, so connect and the short request complete in order;
        // it turns non-blocking only afterwards, which the read loop needs in order to stop at
        // EAGAIN.
        if (::connect(connection->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::send(connection->fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(request.size())) {
            std::fprintf(stderr, "stream_client: connect: %s\n", std::strerror(errno));
            return false;
        }
        ::fcntl(connection->fd, F_SETFL, ::fcntl(connection->fd, F_GETFL) | O_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        // epoll keeps a raw pointer. It stays valid when `connections` grows because the vector
        // moves the unique_ptrs, not the objects, and no entry is removed before the program ends.
        event.data.ptr = connection.get();
        epoll_ctl(poller, EPOLL_CTL_ADD, connection->fd, &event);
        connections.push_back(std::move(connection));
        return true;
    };

    // All times derive from this one instant, so slow connects don't move the window. With many
    // clients the arrivals can outlast the warm-up: at 13 ms apart the 100th is due after 1287 ms,
    // later than the default 1 s.
    const std::uint64_t begin = monotonicNs();
    const std::uint64_t windowStart = begin + static_cast<std::uint64_t>(warmup * 1e9);
    const std::uint64_t windowEnd = windowStart + static_cast<std::uint64_t>(duration * 1e9);
    // Clients arrive one after another, 13 ms apart, as viewers do; clients that all connect in
    // the same instant would all see a server with a fixed tick in the same phase.
    const std::uint64_t stagger = static_cast<std::uint64_t>(staggerMs * 1e6);
    bool inWindow = false;
    std::map<int, std::uint64_t> cpuBefore;
    std::uint64_t bytes = 0;
    // `unstamped`, `repeated` and `failed` also count during the warm-up; `bytes`, `skipped` and
    // the latencies cover only the window.
    std::uint64_t unstamped = 0;
    std::uint64_t repeated = 0;  // a picture that arrived again on the same connection
    std::uint64_t skipped = 0;   // pictures the decoder wrote that a connection never got
    std::uint64_t failed = 0;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(clients * (duration + 1) * 30));

    std::FILE* dump = dumpPath.empty() ? nullptr : std::fopen(dumpPath.c_str(), "w");
    std::vector<std::uint8_t> buffer(1 << 18);
    epoll_event events[64];
    for (;;) {
        std::uint64_t now = monotonicNs();
        // Opens every client already due, so a late pass catches up. The first is due at `begin`
        // itself, hence at least one connection exists before the loop can end.
        while (connections.size() < static_cast<std::size_t>(clients) &&
               now >= begin + connections.size() * stagger) {
            if (!openConnection()) return 1;
            now = monotonicNs();
        }
        if (!inWindow && now >= windowStart) {
            inWindow = true;
            // Taken once, before any read that counts, so warm-up work stays out of the CPU
            // figure.
            if (pid) cpuBefore = threadCpu(pid);
        }
        if (now >= windowEnd) break;
        // The next deadline is later than `now` in each case, since the steps above handled those
        // already reached; the unsigned subtraction below depends on it.
        std::uint64_t until = inWindow ? windowEnd : windowStart;
        if (connections.size() < static_cast<std::size_t>(clients))
            until = std::min(until, begin + connections.size() * stagger);
        // Rounded up so that the wait doesn't spin at 0 ms just before a deadline: 2.5 ms left
        // gives 3. The cap is 10 ms.
        const int timeout = static_cast<int>(std::min<std::uint64_t>(10, (until - now) / 1'000'000 + 1));
        const int ready = epoll_wait(poller, events, 64, timeout);
        for (int e = 0; e < ready; ++e) {
            auto* connection = static_cast<Connection*>(events[e].data.ptr);
            for (;;) {
                const ssize_t count = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
                if (count < 0 && errno == EINTR) continue;
                if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (count <= 0) {
                    // epoll is level-triggered here and would report a closed socket on every
                    // wait. The descriptor itself stays open until the end, so its number, which
                    // labels the dump lines, isn't reused by a later client.
                    epoll_ctl(poller, EPOLL_CTL_DEL, connection->fd, nullptr);
                    connection->open = false;
                    ++failed;
                    break;
                }
                // Taken once per read, before parsing, so pictures completed by the same read
                // share one arrival time and parsing isn't counted as latency.
                const std::uint64_t arrived = monotonicNs();
                // `inWindow` is set once per pass, but a pass over many sockets can run beyond the
                // end, so the end is checked against each arrival.
                const bool counting = inWindow && arrived < windowEnd;
                if (counting) bytes += static_cast<std::uint64_t>(count);
                bool fine = connection->reader.feed(
                    buffer.data(), static_cast<std::size_t>(count),
                    [&](const std::uint8_t* head, std::size_t size) {
                        auto stamp = bench::readStamp(head, size);
                        if (!stamp) {
                            ++unstamped;
                            return;
                        }
                        // A gap counts the pictures in between: 10 followed by 13 adds 2. The
                        // first picture has no predecessor to compare with.
                        if (connection->lastSequence != 0) {
                            if (stamp->sequence <= connection->lastSequence)
                                ++repeated;
                            else if (counting)
                                skipped += stamp->sequence - connection->lastSequence - 1;
                        }
                        // Updated before the window check, so the first picture counted in the
                        // window is compared with the last one from the warm-up. The maximum keeps
                        // an older picture from moving it back.
                        connection->lastSequence = std::max(connection->lastSequence, stamp->sequence);
                        if (!counting) return;
                        ++connection->parts;
                        latencies.push_back(static_cast<double>(arrived - stamp->monotonicNs) / 1e6);
                        if (dump)
                            std::fprintf(dump, "%d %llu %.3f %.3f\n", connection->fd,
                                         static_cast<unsigned long long>(stamp->sequence),
                                         static_cast<double>(arrived - windowStart) / 1e6, latencies.back());
                    });
                // The reader refused the response head, so the rest of this connection can't be
                // measured.
                if (!fine) {
                    epoll_ctl(poller, EPOLL_CTL_DEL, connection->fd, nullptr);
                    connection->open = false;
                    ++failed;
                    break;
                }
                // A read that didn't fill the buffer has most likely emptied the socket, which
                // saves a recv ending in EAGAIN. Bytes that came in meanwhile are reported by the
                // next wait.
                if (static_cast<std::size_t>(count) < buffer.size()) break;
            }
        }
    }
    if (dump) std::fclose(dump);
    std::uint64_t cpuNs = 0;
    long rssKb = -1;
    long peakKb = -1;
    if (pid) {
        // The second snapshot is taken right after the loop, before sorting and printing.
        cpuNs = cpuSince(cpuBefore, threadCpu(pid));
        rssKb = statusField(pid, "VmRSS");
        peakKb = statusField(pid, "VmHWM");
    }
    std::uint64_t fewest = ~0ULL;
    std::uint64_t most = 0;
    for (const auto& connection : connections) {
        fewest = std::min(fewest, connection->parts);
        most = std::max(most, connection->parts);
        ::close(connection->fd);
    }
    const std::size_t samples = latencies.size();
    const double median = percentile(latencies, 50);
    const double p90 = percentile(latencies, 90);
    const double p99 = percentile(latencies, 99);
    // The last element is the largest only because `percentile` has sorted the vector; this must
    // stay after those calls.
    const double maximum = latencies.empty() ? -1 : latencies.back();
    std::printf(
        "{\"clients\":%d,\"seconds\":%.3f,\"parts\":%zu,\"bytes\":%llu,\"median_ms\":%.3f,"
        "\"p90_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,\"fewest_parts\":%llu,\"most_parts\":%llu,"
        "\"skipped\":%llu,\"repeated\":%llu,\"unstamped\":%llu,\"failed\":%llu,\"cpu_s\":%.4f,"
        "\"rss_kb\":%ld,\"hwm_kb\":%ld}\n",
        clients, duration, samples, static_cast<unsigned long long>(bytes), median, p90, p99, maximum,
        static_cast<unsigned long long>(fewest), static_cast<unsigned long long>(most),
        static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(repeated),
        static_cast<unsigned long long>(unstamped), static_cast<unsigned long long>(failed),
        static_cast<double>(cpuNs) / 1e9, rssKb, peakKb);
    return 0;
}
