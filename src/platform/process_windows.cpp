// Child processes on Windows and the pipes to them: CreateProcessW with exactly the handles
// the child is meant to have (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), a job object that ends the
// children tied to the program with it, and anonymous pipes whose write end never blocks.
// Text is UTF-8 everywhere else in the program; the program and its arguments become UTF-16
// here.

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_internal.h"
#include "platform/windows_error.h"
#include "platform/windows_text.h"

namespace kelvra::platform {

using windows::lastError;
using windows::systemError;
using windows::widen;

namespace {

HANDLE handleOf(NativeHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}
NativeHandle nativeOf(HANDLE handle) {
    return reinterpret_cast<NativeHandle>(handle);
}

// Pipes out of a child are made with a buffer large enough for a whole picture, so that the
// decoder rarely waits for the splitter. Pipes into a child hold PipeWriter::capacity.
constexpr DWORD outputPipeBufferSize = 1 << 20;
// Non-blocking writes are all or nothing under some implementations (Wine's among them), so a
// write never asks for more than a small part of the buffer at once.
constexpr DWORD writeChunkSize = 32 * 1024;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pipes

Result<std::size_t> PipeReader::read(void* data, std::size_t size) {
    // The end of a pipe shows as ERROR_BROKEN_PIPE; a read of zero bytes that succeeds is a
    // zero-length write by the child, not the end, and is read past.
    const HANDLE pipe = handleOf(handle_.get());
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
        DWORD count = 0;
        if (::ReadFile(pipe, data, wanted, &count, nullptr)) {
            if (count > 0 || wanted == 0) return static_cast<std::size_t>(count);
            continue;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
        return systemError("ReadFile", error);
    }
}

std::size_t PipeWriter::unread() const {
    return capacity;
}

Status PipeWriter::writeAll(const void* data, std::size_t size, std::chrono::milliseconds stallLimit) {
    // Anonymous pipes have no overlapped I/O, so the write end is put in PIPE_NOWAIT mode
    // (makePipe): a write takes what fits and returns at once. A reader that takes nothing
    // shows as writes that keep taking nothing; the short sleeps between them are the price.
    const auto* bytes = static_cast<const char*>(data);
    const HANDLE pipe = handleOf(handle_.get());
    auto lastProgress = std::chrono::steady_clock::now();
    DWORD pause = 1;
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, writeChunkSize));
        DWORD written = 0;
        if (!::WriteFile(pipe, bytes, chunk, &written, nullptr)) {
            const DWORD error = ::GetLastError();
            if (windows::errorKind(error) == ErrorKind::ReaderGone)
                return Error{"write: the reader has gone", ErrorKind::ReaderGone};
            return systemError("WriteFile", error);
        }
        if (written > 0) {
            bytes += written;
            size -= written;
            lastProgress = std::chrono::steady_clock::now();
            pause = 1;
            continue;
        }
        if (std::chrono::steady_clock::now() - lastProgress >= stallLimit)
            return Error{"write: the reader took nothing for too long", ErrorKind::Stalled};
        ::Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 10);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Processes

namespace detail {

struct SystemProcess {
    UniqueHandle process;  // kept open until destruction, so kill() never meets a reused id
};

void SystemProcessDeleter::operator()(SystemProcess* process) const {
    delete process;
}

// Both ends are made non-inheritable; the child's end is made inheritable by spawn() only for
// its own CreateProcessW, and listed there as the only handles to inherit.
Result<PipePair> makePipe(PipeUse use) {
    HANDLE read = nullptr, write = nullptr;
    const DWORD size =
        use == PipeUse::ChildReads ? static_cast<DWORD>(PipeWriter::capacity) : outputPipeBufferSize;
    if (!::CreatePipe(&read, &write, nullptr, size)) return lastError("CreatePipe");
    PipePair pipe{UniqueHandle(nativeOf(read)), UniqueHandle(nativeOf(write))};
    if (use == PipeUse::ChildReads) {
        // Anonymous pipes have no overlapped I/O; PIPE_NOWAIT makes a write take what fits and
        // return at once (see PipeWriter::writeAll).
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (!::SetNamedPipeHandleState(write, &mode, nullptr, nullptr))
            return lastError("SetNamedPipeHandleState");
    }
    return pipe;
}

namespace {

Result<UniqueHandle> openNullDevice() {
    HANDLE handle = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError("CreateFile NUL");
    return UniqueHandle(nativeOf(handle));
}

// The attribute list that names the handles a child may inherit; deleted on every path.
class InheritList {
public:
    Status build(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
            return lastError("InitializeProcThreadAttributeList");
        list_ = list;
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                         handles.size() * sizeof(HANDLE), nullptr, nullptr))
            return lastError("UpdateProcThreadAttribute");
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }
    ~InheritList() {
        if (list_) ::DeleteProcThreadAttributeList(list_);
    }

private:
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The job object that holds every child tied to the program. Only the program has a handle to
// it (not inheritable, never handed out, never closed), and it kills what it holds when its
// last handle closes: when the program ends, however it ends (an exit, a crash, "End task"),
// the system ends the tied children too. When the program itself already runs in a job (a
// console's, a launcher's), its children start in that one and ours nests inside it, which
// Windows allows from Windows 8 on.
Result<HANDLE> programJob() {
    static Mutex lock;
    static HANDLE job GUARDED_BY(lock) = nullptr;  // made by the first tied start that succeeds
    MutexLock guard(lock);

    if (job) return job;
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (!created) return lastError("CreateJobObject");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        Error error = lastError("SetInformationJobObject");
        ::CloseHandle(created);
        return error;
    }
    job = created;
    return job;
}

}  // namespace

Result<SystemProcessPtr> spawn(const ProcessSpec& spec, const ChildStreams& streams) {
    // A tied child joins the job before it runs any code of its own, so neither it nor a
    // process it starts can escape: it is created suspended, put in the job, then let go.
    HANDLE job = nullptr;
    if (spec.lifetime == Lifetime::TiedToProgram) {
        auto made = programJob();
        if (!made) return made.error();
        job = made.value();
    }

    // Streams without a pipe read from or write to the null device.
    UniqueHandle nullDevice;
    if (streams.input == invalidHandle || streams.output == invalidHandle || streams.error == invalidHandle) {
        auto opened = openNullDevice();
        if (!opened) return opened.error();
        nullDevice = std::move(opened.value());
    }
    const auto childEnd = [&](NativeHandle handle) {
        return handleOf(handle != invalidHandle ? handle : nullDevice.get());
    };
    const HANDLE childInput = childEnd(streams.input);
    const HANDLE childOutput = childEnd(streams.output);
    const HANDLE childError = childEnd(streams.error);

    std::vector<HANDLE> inherited;
    for (HANDLE handle : {childInput, childOutput, childError})
        if (std::find(inherited.begin(), inherited.end(), handle) == inherited.end())
            inherited.push_back(handle);
    for (HANDLE handle : inherited)
        if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            return lastError("SetHandleInformation");

    InheritList inheritList;
    if (Status built = inheritList.build(inherited); !built) return built.error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = childInput;
    startup.StartupInfo.hStdOutput = childOutput;
    startup.StartupInfo.hStdError = childError;
    startup.lpAttributeList = inheritList.get();
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT;
    // Held until it is in its job and at its priority, before it has done anything.
    const bool below = spec.priority == Priority::Below;
    if (job || below) flags |= CREATE_SUSPENDED;
    if (below) flags |= BELOW_NORMAL_PRIORITY_CLASS;
    if (spec.window == Window::Hidden) {
        // No window for the program, and no console window for a console program like FFmpeg.
        startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
        startup.StartupInfo.wShowWindow = SW_HIDE;
        flags |= CREATE_NO_WINDOW;
    }

    std::vector<std::string> items;
    items.reserve(spec.arguments.size() + 1);
    items.push_back(spec.program);
    items.insert(items.end(), spec.arguments.begin(), spec.arguments.end());
    const std::wstring application = widen(spec.program);
    std::wstring commandLine = widen(quoteWindowsCommandLine(items));

    PROCESS_INFORMATION created{};
    const BOOL started = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                          flags, nullptr, nullptr, &startup.StartupInfo, &created);
    const DWORD startError = ::GetLastError();
    if (!started) return systemError("CreateProcess " + spec.program, startError);
    UniqueHandle thread(nativeOf(created.hThread));
    SystemProcessPtr process(new SystemProcess);
    process->process = UniqueHandle(nativeOf(created.hProcess));
    // Set once more: Wine takes the priority from here only, not from the creation flags. A
    // refusal costs only the live picture's pace, never the child's work.
    if (below) (void)::SetPriorityClass(created.hProcess, BELOW_NORMAL_PRIORITY_CLASS);
    if (job) {
        // A child that cannot join the job is not started at all: run outside it, it would
        // outlive the program, holding its port or device for nobody. The start fails with
        // the reason instead, and the suspended child is ended before it has done anything.
        if (!::AssignProcessToJobObject(job, created.hProcess)) {
            Error error = lastError("AssignProcessToJobObject " + spec.program);
            ::TerminateProcess(created.hProcess, 1);
            return error;
        }
    }
    if ((job || below) && ::ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
        Error error = lastError("ResumeThread " + spec.program);
        ::TerminateProcess(created.hProcess, 1);
        return error;
    }
    return process;
}

void kill(SystemProcess& process) {
    // Fails harmlessly once the process has ended; the exit code of a killed process is 1.
    ::TerminateProcess(handleOf(process.process.get()), 1);
}

Status awaitEnd(SystemProcess& process) {
    if (::WaitForSingleObject(handleOf(process.process.get()), INFINITE) != WAIT_OBJECT_0)
        return lastError("WaitForSingleObject");
    return {};
}

bool awaitEndFor(SystemProcess& process, std::chrono::milliseconds limit) {
    const DWORD milliseconds = static_cast<DWORD>(std::min<long long>(limit.count(), INFINITE - 1));
    return ::WaitForSingleObject(handleOf(process.process.get()), milliseconds) != WAIT_TIMEOUT;
}

Status collect(SystemProcess& process) {
    DWORD code = 0;
    if (!::GetExitCodeProcess(handleOf(process.process.get()), &code)) return lastError("GetExitCodeProcess");
    if (code == 0) return {};
    return Error{formatExitCode(code)};
}

}  // namespace detail
}  // namespace kelvra::platform
