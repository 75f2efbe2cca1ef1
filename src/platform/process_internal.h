#pragma once

// What platform.cpp needs from each system to start, follow and end a child process; included
// only by platform.cpp and by each system's process file (process_linux.cpp,
// process_windows.cpp), which supplies it. platform.cpp does the rest once for both: the pipes
// a ProcessSpec asks for, the hand-over of their ends, and the tasks that read a child's output.

#include <condition_variable>
#include <memory>
#include "base/thread_safety.h"

#include "platform/platform.h"

namespace kelvra::platform::detail {

struct PipePair {
    UniqueHandle read;
    UniqueHandle write;
};

enum class PipeUse {
    ChildReads,   // our end writes, and never blocks (PipeWriter::writeAll bounds the wait)
    ChildWrites,  // our end reads
};

// A pipe whose ends no child inherits unless spawn() hands one over.
Result<PipePair> makePipe(PipeUse use);

// The standard streams that a child gets; invalidHandle stands for the null device. The same
// handle may stand for output and error (one pipe, so the order of their text is kept).
struct ChildStreams {
    NativeHandle input = invalidHandle;
    NativeHandle output = invalidHandle;
    NativeHandle error = invalidHandle;
};

// A started OS process as each system keeps it.
struct SystemProcess;
struct SystemProcessDeleter {
    void operator()(SystemProcess* process) const;
};
using SystemProcessPtr = std::unique_ptr<SystemProcess, SystemProcessDeleter>;

// Starts `spec.program` with `spec.arguments` and `spec.window`, giving the child exactly the
// three streams and nothing else of ours.
Result<SystemProcessPtr> spawn(const ProcessSpec& spec, const ChildStreams& streams);
// Forced termination, without waiting; harmless once the process has ended.
void kill(SystemProcess& process);
// Blocks until the process has ended, without collecting it, so that kill() stays harmless
// until collect().
Status awaitEnd(SystemProcess& process);
// Like awaitEnd, for at most `limit`: true once the process has ended.
bool awaitEndFor(SystemProcess& process, std::chrono::milliseconds limit);
// Collects the ended process: no error for exit code 0, else "exit status N" or the system's
// own text.
Status collect(SystemProcess& process);

// The tasks that read a child's output into ChunkWriters; wait() returns once every one of
// them has read its pipe to the end.
class ReaderGroup {
public:
    Status start(PipeReader reader, ChunkWriter writer);
    void wait();

private:
    struct Count {
        Mutex lock;
        std::condition_variable ended;
        int running GUARDED_BY(lock) = 0;
    };

    std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace kelvra::platform::detail

namespace kelvra::platform {

struct ChildProcess::Impl {
    detail::SystemProcessPtr system;
    detail::ReaderGroup readers;
};

}  // namespace kelvra::platform
