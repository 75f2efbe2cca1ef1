// What both systems share: handle ownership, the start of a child with its pipes and output
// readers, the launch of a detached program, the folder creation and the PATH search, the exit
// texts and the Windows command-line quoting (a pure function, tested on every system).

#include <cstdio>
#include <optional>

#include "base/task.h"
#include "base/text.h"
#include "platform/platform_internal.h"
#include "platform/process_internal.h"

namespace kelvra::platform {

// ---------------------------------------------------------------------------------------------
// Handles

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

NativeHandle UniqueHandle::release() {
    NativeHandle handle = handle_;
    handle_ = invalidHandle;
    return handle;
}

// ---------------------------------------------------------------------------------------------
// Child processes

namespace detail {

Status ReaderGroup::start(PipeReader reader, ChunkWriter writer) {
    {
        MutexLock guard(count_->lock);
        ++count_->running;
    }
    // Ends when every copy of the pipe's write end is closed (the child and its heirs have
    // exited, or the child never started). Touches only the pipe, the writer and the count.
    Status started = startTask(
        "output reader", [count = count_, reader = std::move(reader), writer = std::move(writer)]() mutable {
            char buffer[16384];
            for (;;) {
                auto read = reader.read(buffer, sizeof buffer);
                if (!read || read.value() == 0) break;
                if (writer) writer(std::string_view(buffer, read.value()));
            }
            if (writer) writer(std::string_view());  // the end of the stream
            MutexLock guard(count->lock);
            if (--count->running == 0) count->ended.notify_all();
        });
    if (!started) {
        MutexLock guard(count_->lock);
        --count_->running;
    }
    return started;
}

void ReaderGroup::wait() {
    MutexLock guard(count_->lock);
    while (count_->running != 0) guard.wait(count_->ended);
}

}  // namespace detail

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() = default;

void ChildProcess::kill() {
    detail::kill(*impl_->system);
}

Status ChildProcess::wait() {
    if (Status ended = detail::awaitEnd(*impl_->system); !ended) return ended;
    impl_->readers.wait();
    return detail::collect(*impl_->system);
}

bool ChildProcess::endsWithin(std::chrono::milliseconds limit) {
    return detail::awaitEndFor(*impl_->system, limit);
}

Result<StartedProcess> startProcess(ProcessSpec spec) {
    using detail::PipeUse;
    std::optional<detail::PipePair> input, output, error;
    if (spec.input == InputStream::Pipe) {
        auto pipe = detail::makePipe(PipeUse::ChildReads);
        if (!pipe) return pipe.error();
        input = std::move(pipe.value());
    }
    if (spec.output != OutputStream::Null) {
        auto pipe = detail::makePipe(PipeUse::ChildWrites);
        if (!pipe) return pipe.error();
        output = std::move(pipe.value());
    }
    if (spec.error == ErrorStream::Writer) {
        auto pipe = detail::makePipe(PipeUse::ChildWrites);
        if (!pipe) return pipe.error();
        error = std::move(pipe.value());
    }

    detail::ChildStreams streams;
    if (input) streams.input = input->read.get();
    if (output) streams.output = output->write.get();
    if (error)
        streams.error = error->write.get();
    else if (spec.error == ErrorStream::SameAsOutput)
        streams.error = streams.output;

    // The readers start before the child: a reader that cannot start fails the start before
    // anything runs, and one whose child never starts sees the end of its pipe at once.
    auto impl = std::make_unique<ChildProcess::Impl>();
    StartedProcess started;
    if (output) {
        if (spec.output == OutputStream::Pipe) {
            started.output = PipeReader(std::move(output->read));
        } else if (Status reading =
                       impl->readers.start(PipeReader(std::move(output->read)), std::move(spec.outputWriter));
                   !reading) {
            return reading.error();
        }
    }
    if (error) {
        if (Status reading =
                impl->readers.start(PipeReader(std::move(error->read)), std::move(spec.errorWriter));
            !reading)
            return reading.error();
    }

    auto system = detail::spawn(spec, streams);
    // The child holds its own copies now (or never started); ours close here, so that the ends
    // it reads from or writes to close when it exits.
    if (input) input->read.close();
    if (output) output->write.close();
    if (error) error->write.close();
    if (!system) return system.error();

    impl->system = std::move(system.value());
    if (input) started.input = PipeWriter(std::move(input->write));
    started.process = std::make_shared<ChildProcess>(std::move(impl));
    return started;
}

namespace detail {

bool launchDetached(const std::string& program, std::vector<std::string> arguments) {
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.window = Window::Normal;
    spec.lifetime = Lifetime::MayOutliveProgram;  // a browser window stays open after we have gone
    auto started = startProcess(std::move(spec));
    if (!started) return false;
    // On Linux an ended child stays a zombie until it is collected, for as long as the program
    // runs; on Windows the wait only holds the process handle until then. Ends when the child
    // does; touches nothing but its process. Without the task the child still runs.
    (void)startTask("detached child reaper", [process = started.value().process] { (void)process->wait(); });
    return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Folders and the PATH search

namespace {

// '/' separates on both systems; Windows takes '\' too.
bool isSeparator(char c) {
    return c == '/' || c == pathSeparator;
}

}  // namespace

Status createFolders(const std::string& path) {
    if (path.empty()) return Error{"mkdir: empty path"};
    // The volume and the root separator after it cannot be created.
    std::size_t root = detail::volumeLength(path);
    if (root < path.size() && isSeparator(path[root])) ++root;
    for (std::size_t at = root; at <= path.size(); ++at) {
        if (at < path.size() && !isSeparator(path[at])) continue;
        const std::string partial = path.substr(0, at);
        if (partial.empty() || isSeparator(partial.back())) continue;
        if (Status made = detail::makeFolder(partial); !made) return made;
    }
    if (fileKind(path) != FileKind::Folder) return Error{"mkdir " + path + ": not a folder"};
    return {};
}

std::string searchPath(const std::string& name) {
    const bool suffixed =
        name.size() >= executableSuffix.size() &&
        text::equalsIgnoringCase(name.substr(name.size() - executableSuffix.size()), executableSuffix);
    const std::string file = suffixed ? name : name + std::string(executableSuffix);
    const std::string path = environment("PATH").value_or("");
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(detail::pathListSeparator, start);
        std::string folder = path.substr(start, end == std::string::npos ? end : end - start);
        if (detail::pathEntriesMayBeQuoted && folder.size() >= 2 && folder.front() == '"' &&
            folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        // An empty or relative entry names the working folder or a folder below it, which is
        // never searched: a program planted there must not be run in place of the real tool.
        if (detail::isAbsolute(folder)) {
            std::string candidate = folder;
            if (!isSeparator(candidate.back())) candidate += pathSeparator;
            candidate += file;
            if (detail::isProgramFile(candidate)) return candidate;
        }
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string formatExitCode(std::uint32_t code) {
    char text[32];
    if (code < 65536)
        std::snprintf(text, sizeof text, "exit status %u", static_cast<unsigned>(code));
    else
        std::snprintf(text, sizeof text, "exit status 0x%x", static_cast<unsigned>(code));
    return text;
}

// The quoting that CommandLineToArgvW (and the C runtime's argv parser) undoes exactly:
// backslashes are literal unless they precede a double quote, so a run of backslashes before
// a quote (or before the closing quote we add) is doubled, and a quote is escaped.
// https://learn.microsoft.com/en-us/cpp/c-language/parsing-c-command-line-arguments
std::string quoteWindowsCommandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        const std::string& argument = arguments[index];
        if (index > 0) line += ' ';
        if (index == 0) {
            // The program name is parsed by simpler rules: quotes delimit, backslashes are
            // literal, and it cannot contain a quote at all.
            line += '"';
            line += argument;
            line += '"';
            continue;
        }
        if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += argument;
            continue;
        }
        line += '"';
        std::size_t backslashes = 0;
        for (char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    }
    return line;
}

}  // namespace kelvra::platform
