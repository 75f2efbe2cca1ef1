// The practical limit of fan-out: one thread that cuts pictures from standard input with
// Kelvra's own cutter and writes each one, with exactly Kelvra's bytes (chunked multipart), to
// every connected client with one blocking writev per client. No per-connection threads, no
// wake-ups, no lock: what is left is the cost of the socket writes themselves.
//
// With --threads, each client has a thread of its own instead, woken through a condition
// variable for each picture, as a thread-per-connection server must: the same writes plus the
// cost of that model, and nothing else.
//
//   fake_ffmpeg | baseline_server PORT [--threads]

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pipeline/frame_cutter.h"

namespace {

constexpr char responseHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
    "Cache-Control: no-store\r\nTransfer-Encoding: chunked\r\n\r\n";

bool sendAll(int fd, iovec* pieces, int count) {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = pieces;
        message.msg_iovlen = static_cast<std::size_t>(count);
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        auto left = static_cast<std::size_t>(sent);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return true;
}

struct Part {
    char header[96];
    int headerLength = 0;
    char sizeLine[24];
    int sizeLength = 0;
};

Part partFor(const kelvra::Frame& picture) {
    Part part;
    part.headerLength =
        std::snprintf(part.header, sizeof part.header,
                      "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n", picture.size());
    const std::size_t chunk = static_cast<std::size_t>(part.headerLength) + picture.size() + 2;
    char* end = std::to_chars(part.sizeLine, part.sizeLine + 20, chunk, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    part.sizeLength = static_cast<int>(end - part.sizeLine);
    return part;
}

bool sendPart(int fd, const kelvra::Frame& picture, Part& part) {
    iovec pieces[5] = {{part.sizeLine, static_cast<std::size_t>(part.sizeLength)},
                       {part.header, static_cast<std::size_t>(part.headerLength)},
                       {const_cast<std::uint8_t*>(picture.data()), picture.size()},
                       {const_cast<char*>("\r\n"), 2},
                       {const_cast<char*>("\r\n"), 2}};
    return sendAll(fd, pieces, 5);
}

// The thread-per-connection variant: the newest picture and its number, guarded by one lock.
std::mutex latestLock;
std::condition_variable latestChanged;
kelvra::FramePtr latest;
std::uint64_t latestNumber = 0;

void serveClient(int fd) {
    std::uint64_t sent = 0;
    for (;;) {
        kelvra::FramePtr picture;
        {
            std::unique_lock lock(latestLock);
            latestChanged.wait(lock, [&] { return latestNumber != sent; });
            picture = latest;
            sent = latestNumber;
        }
        Part part = partFor(*picture);
        if (!sendPart(fd, *picture, part)) break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--threads") != 0) || argc > 3) {
        std::fprintf(stderr, "usage: baseline_server PORT [--threads] < pictures\n");
        return 2;
    }
    const bool threads = argc == 3;
    // The same allocator settings as Kelvra's, so that only the fan-out differs.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    ::signal(SIGPIPE, SIG_IGN);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 128) != 0) {
        std::perror("baseline_server: listen");
        return 1;
    }

    std::vector<int> clients;
    std::vector<std::uint8_t> buf(32768);
    std::vector<char> scratch(4096);
    kelvra::FrameCutter cutter;
    auto sendPicture = [&](kelvra::FramePtr picture) {
        if (threads) {
            {
                std::lock_guard lock(latestLock);
                latest = std::move(picture);
                ++latestNumber;
            }
            latestChanged.notify_all();
            return;
        }
        Part part = partFor(*picture);
        for (std::size_t i = 0; i < clients.size();) {
            if (sendPart(clients[i], *picture, part)) {
                ++i;
                continue;
            }
            ::close(clients[i]);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
    };

    for (;;) {
        std::vector<pollfd> watched{{0, POLLIN, 0}, {listener, POLLIN, 0}};
        for (int client : clients) watched.push_back({client, POLLIN, 0});
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (watched[0].revents) {
            ssize_t count = ::read(0, buf.data(), buf.size());
            if (count <= 0) return 0;
            cutter.feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(count)),
                        sendPicture);
        }
        if (watched[1].revents & POLLIN) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                iovec head{const_cast<char*>(responseHead), sizeof responseHead - 1};
                if (!sendAll(client, &head, 1))
                    ::close(client);
                else if (threads)
                    std::thread(serveClient, client).detach();  // ends with its client
                else
                    clients.push_back(client);
            }
        }
        // Requests and anything else a client sends are read and dropped; end of input means
        // the client has gone.
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents) continue;
            ssize_t count = ::recv(watched[i].fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(watched[i].fd);
                std::erase(clients, watched[i].fd);
            }
        }
    }
}
