// An output file that a run replaces whole or not at all: the rows go to a
// new temporary file beside the target, which is synced and renamed over the
// target only when the run succeeded; any failure, and a signal, removes it
// and leaves the previous file as it was. Where the file system can, the new
// file has no name until the rename, so that a kill leaves nothing behind.
// The target's folder is opened once, when the output is opened: the new
// file is made and renamed within it, whatever its path leads to later. A
// target that is a link is followed then (the link stays, the file it names
// is replaced); a device or pipe (/dev/null, a FIFO) is written directly, as
// nothing there can be replaced (the very one judged, by the rule that
// judges a file there), and so is an open descriptor (/dev/stdout,
// /dev/fd/N): whatever it leads to, the shell opened it as the user asked
// (>> appends). A file that only another process's descriptor leads to
// (/proc/<pid>/fd/N) has no name to rename over: it is refused, as writing
// it in place could cut it. A file is changed only at Commit.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

namespace qxtest {

// The folder part of a path: "." for a bare name, "/" for a file in the root.
std::string FolderOf(const std::string& path);

class OutputFile {
public:
    OutputFile() = default;
    // named: the new file has its name from the start, on every file system.
    explicit OutputFile(bool named) : named_(named) {}
    ~OutputFile() { Discard(); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Makes the stream. False with the reason in *error (the target is a
    // folder, its folder cannot take a new file, ...). A file, FIFO, device
    // or folder whose mode gives no one write permission is not written, by
    // root neither (a descriptor named is written as it is). A
    // FIFO is waited for until it has a reader or a stop signal came (false,
    // *RunStopFlag() set), or another file takes its place (false). One OutputFile at a time may be open in a process
    // (see RemoveForSignal).
    bool Open(const std::string& target, std::string* error);
    std::FILE* Stream() const { return stream_; }
    // The file that is replaced: the target with its links followed.
    const std::string& Target() const { return target_; }
    // True when the target is replaced at Commit (a file), false when the
    // stream writes it directly (a device or pipe).
    bool Replaces() const { return !temp_.empty() || unnamed_; }

    // Flushes, syncs and closes the temporary file, renames it over the
    // target and syncs the folder. False with the reason in *error; the
    // target is then as it was, unless the reason says it was replaced.
    bool Commit(std::string* error);
    // Closes and removes the temporary file; the target stays as it was.
    void Discard() noexcept;

    // For a signal handler: removes the open temporary file, if any.
    // Async-signal-safe.
    static void RemoveForSignal() noexcept;

private:
    std::string Pattern() const;
    void Named(const std::string& name);
    bool Name();

    std::FILE* stream_ = nullptr;
    std::string target_;
    int folder_ = -1;       // the target's folder, opened once (O_PATH)
    std::string name_;      // the target's name in it
    std::string temp_;      // the new file's name there; empty: none (yet)
    bool unnamed_ = false;  // the new file has no name yet
    bool named_ = false;
};

// The signals of a run: the first SIGINT, SIGTERM or SIGHUP sets the flag
// RunStopFlag() points at (to the signal's number), so the run stops after
// its current row; a second SIGINT or SIGTERM ends the process at once,
// after removing the open OutputFile's temporary file. A further SIGHUP is
// not counted: a hang-up often comes twice, from the shell and the system.
// A closed pipe and a file-size limit become failed writes (SIGPIPE and
// SIGXFSZ ignored).
void CatchRunSignals();
const volatile std::sig_atomic_t* RunStopFlag();

// Standard descriptors 0 to 2 that are closed when a program starts are
// opened on /dev/null, read-only, so that no file the program opens later
// takes their number (and a write there fails, EBADF). Call it first.
void HoldStandardDescriptors() noexcept;
// True for a standard descriptor HoldStandardDescriptors found closed.
bool StandardDescriptorClosed(int fd) noexcept;
// Why a write to the descriptor failed: "standard output is closed" (or
// error) for one found closed, else the system's text of the error.
std::string WriteFailure(int fd, int error);

// A stream on fd when it is no regular file (a pipe, FIFO, socket, terminal
// or device), written as it is, with no second open and no flag of the
// descriptor changed: a reader that stays but stops reading holds a write
// until a stop signal came and at most 2 s more, one time for all such
// streams; the write fails then (ETIMEDOUT), as do all after it on that
// stream, and OutputUnread() turns true. Null for a
// regular file or a descriptor not open for writing: write fd as it is then.
// fd stays open.
std::FILE* OutputStream(int fd);
bool OutputUnread() noexcept;

// Whether two paths lead to one file: the same device and inode where both
// exist; where neither does (a file a run makes later), the same name once
// the links of the last part and the folder's spelling are resolved.
bool SamePlace(const std::string& a, const std::string& b);

}  // namespace qxtest
