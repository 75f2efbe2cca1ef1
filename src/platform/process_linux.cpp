// Child processes on Linux and the pipes to them. The start is a small fork/exec of our own,
// because posix_spawn cannot ask for a death signal (prctl's PR_SET_PDEATHSIG, which only Linux
// has), done by one long-lived task; the child's descriptors are closed with close_range
// (Linux 5.9) or one by one. The end is awaited without collecting it (waitid's WNOWAIT), so
// that kill() never meets a reused pid.
//
// Between fork and exec the child is a copy of a program with many threads, of which only the
// forking one goes on; a lock that another thread held at the fork stays locked for ever. So
// the child allocates nothing, takes no lock and makes only async-signal-safe calls; argv, the
// paths and the limits are all made before the fork.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/text.h"
#include "platform/posix_error.h"
#include "platform/process_internal.h"

extern char** environ;

namespace kelvra::platform {

using posix::systemError;

namespace {

int fdOf(NativeHandle handle) {
    return static_cast<int>(handle);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pipes

Result<std::size_t> PipeReader::read(void* data, std::size_t size) {
    for (;;) {
        ssize_t count = ::read(fdOf(handle_.get()), data, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) return systemError("read", errno);
    }
}

std::size_t PipeWriter::unread() const {
    // Either end of a pipe tells what the pipe holds.
    int bytes = 0;
    if (::ioctl(fdOf(handle_.get()), FIONREAD, &bytes) != 0 || bytes < 0) return capacity;
    return static_cast<std::size_t>(bytes);
}

Status PipeWriter::writeAll(const void* data, std::size_t size, std::chrono::milliseconds stallLimit) {
    // The write end is non-blocking (makePipe), so a reader that stops taking input shows
    // as a poll that times out instead of a write that never returns.
    const auto* bytes = static_cast<const char*>(data);
    const int fd = fdOf(handle_.get());
    while (size > 0) {
        ssize_t count = ::write(fd, bytes, size);
        if (count > 0) {
            bytes += count;
            size -= static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return systemError("write", errno);
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(stallLimit.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return systemError("poll", errno);
        if (ready == 0) return Error{"write: the reader took nothing for too long", ErrorKind::Stalled};
        if (entry.revents & (POLLERR | POLLHUP))
            return Error{"write: the reader has gone", ErrorKind::ReaderGone};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The start of a child

namespace detail {
namespace {

// How much nicer than the program a child of Priority::Below runs: about a third of the share
// of a process at the program's own priority. Not more: a machine busy with other work (a
// build, an encoder for a stream) must slow such a child, never starve it.
constexpr int belowNormalNice = 5;

// Everything the child needs, ready before the fork.
struct ForkPlan {
    const char* program;
    char* const* argv;
    int streams[3];  // the child's standard input, output and error; -1 for the null device
    bool tied;       // asks for SIGKILL when the program ends
    bool below;      // runs at a lower priority (nice) than the program
    pid_t parent;    // the program's pid, read before the fork
    int openLimit;   // every descriptor is below it (for closing them one by one)
};

// What the child writes into the report pipe when it cannot exec. The pipe closes on exec, so
// reading it to its end tells the parent which of the two happened.
enum class ChildStep : int { DeathSignal, NullDevice, Streams, Exec };
struct ChildFailure {
    ChildStep step;
    int error;
};

const char* stepCall(ChildStep step) {
    switch (step) {
        case ChildStep::DeathSignal:
            return "prctl: ";
        case ChildStep::NullDevice:
            return "open /dev/null: ";
        case ChildStep::Streams:
            return "dup2: ";
        case ChildStep::Exec:
            return "";
    }
    return "";
}

[[noreturn]] void failChild(int report, ChildStep step) {
    const ChildFailure failure{step, errno};
    ssize_t ignored = ::write(report, &failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
}

// Closes every descriptor from `from` up to, not including, `to` (no upper end when `to` is 0).
void closeRange(int from, int to, int openLimit) {
    if (to != 0 && from >= to) return;
    const unsigned last = to == 0 ? ~0u : static_cast<unsigned>(to - 1);
    if (::close_range(static_cast<unsigned>(from), last, 0) == 0) return;
    // Kernels before 5.9 have no close_range.
    for (int fd = from; fd < (to == 0 ? openLimit : to); ++fd) ::close(fd);
}

// The child, from the fork to the exec. Every signal is blocked on entry (the spawner task
// blocks them all), so no handler of the program can run here.
[[noreturn]] void runChild(const ForkPlan& plan, int report) {
    // A process group of its own: Ctrl+C in a terminal, or a service manager that signals the
    // program's whole group, reaches only the program, which decides how its tools end (a
    // recorder finishes its file). Only the program's own pid has been taken, so it cannot fail.
    ::setpgid(0, 0);
    if (plan.tied) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(report, ChildStep::DeathSignal);
        // A program that ended before the request took effect sends no signal; its child has
        // been handed to another parent by now.
        if (::getppid() != plan.parent) ::_exit(127);
    }
    // Relative to the program's own; a limit that refuses it leaves the child as it is, which
    // costs only the live picture's pace, never the tool's work.
    if (plan.below) (void)::nice(belowNormalNice);

    // Each stream is first copied above the standard three, so that no source is overwritten
    // before it has been copied (a pipe end may itself be 0, 1 or 2 when the program was started
    // with a standard stream closed), and dup2 then clears close-on-exec on the copy it makes.
    int nullDevice = -1;
    int sources[3];
    for (int target = 0; target < 3; ++target) {
        int source = plan.streams[target];
        if (source < 0) {
            if (nullDevice < 0) {
                nullDevice = ::open("/dev/null", O_RDWR | O_CLOEXEC);
                if (nullDevice < 0) failChild(report, ChildStep::NullDevice);
            }
            source = nullDevice;
        }
        sources[target] = ::fcntl(source, F_DUPFD_CLOEXEC, 3);
        if (sources[target] < 0) failChild(report, ChildStep::Streams);
    }
    for (int target = 0; target < 3; ++target)
        if (::dup2(sources[target], target) < 0) failChild(report, ChildStep::Streams);

    // Nothing else of ours reaches the child. Asio opens and accepts sockets without
    // close-on-exec, so without this every tool would inherit the listener and the open
    // connections: a recorder that outlives the program would keep its port, and a client
    // would not see its connection end until the tools had gone too. The report pipe stays
    // until the exec closes it.
    closeRange(3, report, plan.openLimit);
    closeRange(report + 1, 0, plan.openLimit);

    // The program ignores SIGPIPE (a write to a departed reader must fail, not end it); a tool
    // gets the default back, as every other signal that has a handler here. Then nothing is
    // blocked any more.
    for (int number = 1; number < NSIG; ++number) {
        if (number == SIGKILL || number == SIGSTOP) continue;
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) != 0) continue;
        const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (handled || (number == SIGPIPE && current.sa_handler == SIG_IGN)) {
            struct sigaction byDefault {};
            byDefault.sa_handler = SIG_DFL;
            ::sigaction(number, &byDefault, nullptr);
        }
    }
    sigset_t nothing;
    ::sigemptyset(&nothing);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);

    ::execve(plan.program, plan.argv, environ);
    failChild(report, ChildStep::Exec);
}

// Forks and execs one child; runs on the spawner task.
Result<pid_t> forkAndExec(const ForkPlan& plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return posix::systemError("pipe2", errno);
    // The child copies the standard streams into 0, 1 and 2; the report pipe must not be
    // among them.
    for (int& end : report) {
        if (end >= 3) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
        const int error = errno;
        ::close(end);
        end = moved;
        if (moved < 0) {
            for (int other : report)
                if (other >= 0) ::close(other);
            return posix::systemError("fcntl", error);
        }
    }

    const pid_t pid = ::fork();
    if (pid == 0) runChild(plan, report[1]);
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return posix::systemError("fork", forkError);
    }

    ChildFailure failure{};
    ssize_t count;
    do {
        count = ::read(report[0], &failure, sizeof failure);
    } while (count < 0 && errno == EINTR);
    ::close(report[0]);
    if (count != static_cast<ssize_t>(sizeof failure)) return pid;  // the exec closed the pipe

    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    return Error{"fork/exec " + std::string(plan.program) + ": " + stepCall(failure.step) +
                     std::strerror(failure.error),
                 posix::errorKind(failure.error)};
}

// The one thread that forks. It is started by the first start of a child and then runs until
// the program ends, waiting for requests; it touches only the queue and the requests.
class Spawner {
public:
    Result<pid_t> run(const ForkPlan& plan) {
        Request request{&plan, std::nullopt};
        MutexLock guard(lock_);
        if (!running_) {
            // When no thread can be had, this start fails and the next one tries again.
            Status started = startTask("process spawner", [this] { serve(); });
            if (!started) return started.error();
            running_ = true;
        }
        queue_.push_back(&request);
        wake_.notify_one();
        // The result is written by the spawner task under lock_.
        while (!request.result.has_value()) guard.wait(finished_);
        return std::move(*request.result);
    }

private:
    struct Request {
        const ForkPlan* plan;
        std::optional<Result<pid_t>> result;
    };

    void serve() {
        // Signals go to the program's other threads; a child starts with every one blocked
        // until it has put their dispositions in order.
        sigset_t all;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        MutexLock guard(lock_);
        for (;;) {
            while (queue_.empty()) guard.wait(wake_);
            Request* request = queue_.front();
            queue_.pop_front();
            guard.unlock();
            Result<pid_t> result = forkAndExec(*request->plan);
            guard.lock();
            request->result.emplace(std::move(result));
            finished_.notify_all();
        }
    }

    Mutex lock_;
    std::condition_variable wake_;                  // a request has been queued
    std::condition_variable finished_;              // a request has its result
    std::deque<Request*> queue_ GUARDED_BY(lock_);  // each waits in its caller's run()
    bool running_ GUARDED_BY(lock_) = false;
};

// Starts `spec.program` with `spec.arguments` and exactly the three `streams`, and returns its
// pid; an exec that fails is reported here, with the child already collected. The fork happens
// on the spawner task, one thread that lives as long as the program, so that a child tied to
// the program gets its death signal when the program ends and not when the thread that asked
// for it ends (Linux ties PR_SET_PDEATHSIG to the forking thread).
Result<pid_t> forkExec(const ProcessSpec& spec, const ChildStreams& streams) {
    std::vector<char*> argv;
    argv.reserve(spec.arguments.size() + 2);
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const std::string& argument : spec.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    rlimit limit{};
    int openLimit = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < static_cast<rlim_t>(1 << 30))
        openLimit = static_cast<int>(limit.rlim_cur);

    ForkPlan plan{};
    plan.program = spec.program.c_str();
    plan.argv = argv.data();
    plan.streams[0] = streams.input == invalidHandle ? -1 : static_cast<int>(streams.input);
    plan.streams[1] = streams.output == invalidHandle ? -1 : static_cast<int>(streams.output);
    plan.streams[2] = streams.error == invalidHandle ? -1 : static_cast<int>(streams.error);
    plan.tied = spec.lifetime == Lifetime::TiedToProgram;
    plan.below = spec.priority == Priority::Below;
    plan.parent = ::getpid();
    plan.openLimit = openLimit;

    // Never destroyed: the spawner task waits on it until the program ends.
    static Spawner* const spawner = new Spawner;
    return spawner->run(plan);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Processes

struct SystemProcess {
    pid_t pid = -1;
    Mutex lock;  // orders kill() against the reaping in collect(): a reaped pid may be reused
    bool reaped GUARDED_BY(lock) = false;
};

void SystemProcessDeleter::operator()(SystemProcess* process) const {
    delete process;
}

Result<PipePair> makePipe(PipeUse use) {
    // Close-on-exec: the child gets its end only through dup2, so no other child can inherit a
    // copy that would keep the pipe open.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe2", errno);
    PipePair pipe{UniqueHandle(fds[0]), UniqueHandle(fds[1])};
    if (use == PipeUse::ChildReads) ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    return pipe;
}

Result<SystemProcessPtr> spawn(const ProcessSpec& spec, const ChildStreams& streams) {
    auto pid = forkExec(spec, streams);
    if (!pid) return pid.error();
    SystemProcessPtr process(new SystemProcess);
    process->pid = pid.value();
    return process;
}

void kill(SystemProcess& process) {
    MutexLock guard(process.lock);
    if (!process.reaped) ::kill(process.pid, SIGKILL);
}

Status awaitEnd(SystemProcess& process) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return systemError("waitid", errno);
    }
    return {};
}

bool awaitEndFor(SystemProcess& process, std::chrono::milliseconds limit) {
    // waitid has no time limit of its own; a look every few milliseconds is plenty for the
    // seconds-long limits this serves.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        siginfo_t info{};
        int result = ::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOWAIT | WNOHANG);
        if (result == 0 && info.si_pid != 0) return true;
        if (result < 0 && errno != EINTR) return true;  // nothing left to wait for
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Status collect(SystemProcess& process) {
    int status = 0;
    {
        MutexLock guard(process.lock);
        pid_t result;
        do {
            result = ::waitpid(process.pid, &status, 0);
        } while (result < 0 && errno == EINTR);
        process.reaped = true;
        if (result < 0) return systemError("waitpid", errno);
    }
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        if (code == 0) return {};
        return Error{formatExitCode(static_cast<std::uint32_t>(code))};
    }
    if (WIFSIGNALED(status)) {
        std::string name = ::strsignal(WTERMSIG(status));
        for (char& c : name) c = text::lowerAscii(c);
        return Error{"signal: " + name};
    }
    return Error{"exit status unknown"};
}

}  // namespace detail
}  // namespace kelvra::platform
