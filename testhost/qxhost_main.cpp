// qxhost: loads a module library the way the host does and shows what the
// host sees of it.
#include <elf.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "testhost/chainrun.h"
#include "testhost/classlisting.h"
#include "testhost/outputfile.h"
#include "testhost/testhost.h"

#ifndef QX_SOURCE_DIR
// Turns a command line into one of four commands, which list a library's exports, show its
// classes, run a configured chain, or demonstrate both on a build folder. main finds the command
// by name in kCommands, and the command reads its own arguments through ParseArgs. The chain
// commands hand the work to RunChain; for run, FinishRun then decides from its outcome, the stop
// flag and the output file what is kept and which exit code results. Signals are caught before a
// run opens its streams, and Flushed checks standard output last, so that lost text changes an
// exit code of success.
#define QX_SOURCE_DIR "."
#endif
#ifndef QX_TESTHOST_VERSION
#define QX_TESTHOST_VERSION "unknown"
#endif

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kStepsFailed = 3;
constexpr int kClosedPipe = 128 + SIGPIPE;  // 141, as a program ended by the signal

// The caller picks the stream: help that was asked for goes to standard output, help after a
// mistake to standard error.
void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: qxhost exports [--lib-dir <build dir>] <library>\n"
                 "                                         the library's dynamic exports\n"
                 "       qxhost classes [--lib-dir <build dir>] <library> [<class>]\n"
                 "                                         list the library's classes; with a class, the\n"
                 "                                         parameters and data areas of a new object of it\n"
                 "       qxhost run <config.json> [--out <file.csv>] [--csv] [--lib-dir <build dir>] [--every <n>]\n"
                 "                  [--stop-on-error]      run a configured chain over its input CSV\n"
                 "       qxhost demo --lib-dir <build dir> [--examples <dir>]\n"
                 "                                         exports and classes of every module library built\n"
                 "                                         there, then the example chains\n"
                 "       qxhost --help | --version\n"
                 "Flags take their value as --flag value or --flag=value; after -- nothing is a flag.\n"
                 "Exit codes of run: 0 done; 3 done, but steps failed or a module named a loss (its messages\n"
                 "on standard error); 1 bad configuration or input, a failed transition, an output not written\n"
                 "whole, or --stop-on-error met a failing step; 2 wrong arguments; 130 stopped by SIGINT, 143\n"
                 "by SIGTERM, 129 by SIGHUP (the rows so far are written, an output not read is waited for 2 s\n"
                 "at most, every object goes down as at a normal end; a second SIGINT or SIGTERM ends at once);\n"
                 "141 the output's reader went away (e.g. | head).\n"
                 "The other commands, --help and --version: 0 done, 1 failed (also when standard output cannot\n"
                 "be written), 2 wrong arguments.\n");
}

// A wrong command line: what is wrong, then where the usage is.
int Wrong(const char* command, const std::string& what) {
    std::fprintf(stderr, "qxhost %s: %s (qxhost --help shows the usage)\n", command, what.c_str());
    return kUsage;
}

// A command's flags: each --name or --name=value, or a positional argument;
// after "--" every argument is positional (a library named "-x.so").
struct Flag {
    // The name is held with its dashes, as ParseArgs compares it with all the text before the '='.
    const char* name;
    bool takesValue;
};
struct Parsed {
    // A flag without a value is kept with an empty text. Repeated flags all stay in the list, and
    // the commands' loops let the last one win.
    std::vector<std::pair<std::string, std::string>> flags;  // in the order given
    std::vector<std::string> positional;
};
// Sorts the arguments into flags and positional ones in one pass. On false, *code holds the exit
// code, the message is already told, and *out may be half filled; the number of positional
// arguments is left to the caller to check.
bool ParseArgs(const char* command, const std::vector<std::string>& args, std::initializer_list<Flag> known,
               Parsed* out, int* code) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--") {
            out->positional.insert(out->positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        // A lone "-" and an empty text count as positional arguments, not as flags.
        if (a.size() < 2 || a[0] != '-') {
            out->positional.push_back(a);
            continue;
        }
        const size_t eq = a.find('=');
        // "--every=10" gives the name "--every"; without '=' eq is npos, and substr takes the
        // whole argument.
        const std::string name = a.substr(0, eq);
        const Flag* flag = nullptr;
        for (const Flag& f : known)
            if (name == f.name) flag = &f;
        if (!flag) {
            std::string list;
            for (const Flag& f : known) list += std::string(list.empty() ? "" : ", ") + f.name;
            *code = Wrong(command, "unknown flag '" + a + "' (flags: " + list + ")");
            return false;
        }
        if (!flag->takesValue) {
            if (eq != std::string::npos) {
                *code = Wrong(command, name + " takes no value");
                return false;
            }
            out->flags.emplace_back(name, "");
            continue;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, so "--out --csv" names a file
            // "--csv". The index moves on with it, or the value would be read again as an
            // argument.
            value = args[++i];
        } else {
            *code = Wrong(command, name + " needs a value");
            return false;
        }
        // Both "--out=" and "--out ''" end here. The commands can therefore use an empty string to
        // mean that a flag was not given.
        if (value.empty()) {
            *code = Wrong(command, name + " needs a value, not an empty text");
            return false;
        }
        out->flags.emplace_back(name, value);
    }
    return true;
}

bool IsFile(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a regular file counts; a folder, or a path that cannot be
    // looked up, does not.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the file is an ELF object of this process's word size.
bool SameWordSize(const std::string& path) {
    unsigned char ident[EI_NIDENT] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t n = std::fread(ident, 1, sizeof ident, f);
    std::fclose(f);
    // The size of a pointer gives this process's class: 8 bytes means ELFCLASS64, else ELFCLASS32.
    // A file too short to fill the identification bytes answers false, as does one that cannot be
    // opened.
    return n == sizeof ident && ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
}

std::string Hex(HRESULT hr) {
    char text[16];
    // The cast to unsigned gives eight digits for a negative code too, as in 0x80004001; with "0x"
    // and the terminator that takes 11 of the 16 bytes.
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

int Exports(const std::string& path) {
    std::string error;
    std::vector<std::string> names = qxtest::Library::ExportedSymbols(path, &error);
    // The error text decides, not the list: a library without exports prints a count of 0 and
    // succeeds.
    if (!error.empty()) {
        std::fprintf(stderr, "qxhost: %s\n", error.c_str());
        return kFailed;
    }
    std::printf("exports of %s (%zu):\n", path.c_str(), names.size());
    for (const std::string& n : names) std::printf("  %s\n", n.c_str());
    return kOk;
}

// Takes a library through a whole life: load, get the control object, connect it to the host, list
// what it registered, disconnect, release, ask whether it could unload. A failure before Connect
// ends with kFailed; from Connect on, answers are printed and do not change the exit code.
int Classes(const std::string& path) {
    // The host outlives the library: declared first, destroyed last.
    qxtest::TestHost host;
    qxtest::Library lib;
    if (!lib.Load(path)) {
        std::fprintf(stderr, "qxhost: %s\n", lib.Error().c_str());
        return kFailed;
    }
    std::printf("classes of %s:\n", path.c_str());
    void* object = nullptr;
    HRESULT hr = lib.DllGetQxCtrl(&object);
    // Tested before the general failure below, because this answer is reported as a state of the
    // library and ends with kOk.
    if (hr == E_NOTIMPL) {
        std::printf("  DllGetQxCtrl answered E_NOTIMPL (0x80004001): the library has no control object yet\n");
        return kOk;
    }
    // A success code that comes with a null object is a failure here too, as the next step calls
    // through the pointer.
    if (QX_FAILED(hr) || !object) {
        std::fprintf(stderr, "qxhost: DllGetQxCtrl answered %s\n", Hex(hr).c_str());
        return kFailed;
    }
    auto* unknown = static_cast<IComUnknown*>(object);
    IQxCtrl* ctrl = nullptr;
    hr = unknown->QueryInterface(&IID_IQxCtrl, reinterpret_cast<void**>(&ctrl));
    // The query gave ctrl a reference of its own, so the first one is given back at once, before
    // the result is checked; the error return below then has nothing left to release.
    unknown->Release();
    if (QX_FAILED(hr) || !ctrl) {
        std::fprintf(stderr, "qxhost: the control object does not answer IQxCtrl (%s)\n", Hex(hr).c_str());
        return kFailed;
    }
    // A failed Connect does not end the listing: its code is printed, and the classes registered
    // up to then still follow.
    hr = ctrl->Connect(host.Router());
    std::printf("  Connect answered %s\n", Hex(hr).c_str());
    std::vector<GUID> ids = host.server.ClassFactoryRegisterCalls();
    std::printf("  %zu class ids registered:\n", ids.size());
    for (const GUID& id : ids) {
        const char* name = nullptr;
        IQxBaseClassFactory* factory = host.server.ClassFactory(id);
        // An id without a factory is given QX_E_NOTFOUND, so that its line shows a code in place
        // of the name and the loop goes on.
        HRESULT nameHr = factory ? factory->GetClassName(&id, &name) : QX_E_NOTFOUND;
        std::printf("  %s %s\n", qxtest::GuidText(id).c_str(),
                    QX_SUCCEEDED(nameHr) && name ? name : ("(no name: " + Hex(nameHr) + ")").c_str());
    }
    // The lines are read before Disconnect, so they show what was logged up to the naming of the
    // classes.
    for (const qxtest::LogLine& line : host.server.Lines())
        std::printf("  host log %s %u: %s\n", line.trace ? "trace" : "level", line.level, line.text.c_str());
    hr = ctrl->Disconnect();
    std::printf("  Disconnect answered %s\n", Hex(hr).c_str());
    ctrl->Release();
    // Asked after Disconnect and the last Release made here, so that no reference of this function
    // is behind a refusal to unload.
    hr = lib.DllCanUnloadNow();
    std::printf("  DllCanUnloadNow answered %s%s\n", Hex(hr).c_str(),
                hr == S_OK ? " (S_OK)" : hr == S_FALSE ? " (S_FALSE)" : "");
    // Counted while the library is still loaded, since lib is destroyed only at the return. It is
    // a notice and does not change the exit code.
    if (host.allocator.LiveBlocks() != 0)
        std::printf("  host blocks still held by the library: %zu\n", host.allocator.LiveBlocks());
    return kOk;
}

// An example chain of the demo, with a line on what its columns show.
int DemoChain(const std::string& libDir, const std::string& examples, const char* file, const char* columns) {
    qxtest::ChainRunOptions options;
    options.configPath = examples + "/" + file;
    options.libDir = libDir;
    options.every = 100;
    if (!IsFile(options.configPath)) {
        std::fprintf(stderr, "qxhost: %s not found (give --examples <dir>)\n", options.configPath.c_str());
        return kFailed;
    }
    std::printf("chain %s (every 100th of its cycles):\n  %s\n", options.configPath.c_str(), columns);
    // The run writes to standard error as well, which is not buffered. Without the flush its
    // messages could appear ahead of this heading when standard output is a pipe or a file.
    std::fflush(stdout);
    qxtest::ChainOutcome outcome = qxtest::RunChain(options, stdout, stderr);
    // Tested before the exit code, so that a chain without its library is reported as skipped and
    // the demo goes on to the next.
    if (outcome.notBuilt) {
        std::printf("  chain skipped: %s\n", outcome.error.c_str());
        return kOk;
    }
    if (outcome.exitCode != 0) {
        std::fprintf(stderr, "qxhost: %s\n", outcome.error.c_str());
        return outcome.exitCode;
    }
    std::printf("  %llu cycles run\n", static_cast<unsigned long long>(outcome.rows));
    return kOk;
}

constexpr char kVibrationColumns[] =
    "columns: time_ns and signal (the recorded input); sd_new, sd: the moving standard deviation over 50 "
    "samples (1 when new, its value); ti_new, mean, ti_sd, ti: the turbulence over blocks of 50 samples (1 when "
    "new, the block's mean and standard deviation, and their ratio, the turbulence intensity)";

int Demo(const std::string& dir, const std::string& examples) {
    struct Deliverable {
        const char* subdir;
        const char* file;
        // A missing file that is required fails the demo; one that is not is passed over without a
        // message.
        bool required;
    };
    const Deliverable all[] = {{"qxorvantakernel", "libQxOrvantaKernel.so", true},
                               {"qxtesselmodules", "libQxTesselModules.so", false}};
    int result = kOk;
    for (const Deliverable& d : all) {
        // With the folder "build" the first path is build/qxorvantakernel/libQxOrvantaKernel.so.
        std::string path = dir + "/" + d.subdir + "/" + d.file;
        if (!IsFile(path)) {
            if (d.required) {
                std::fprintf(stderr, "qxhost: %s not found (build first)\n", path.c_str());
                result = kFailed;
            }
            continue;
        }
        int r = Exports(path);
        // The exports are listed for either word size; only the classes need the library loaded.
        // Skipping them leaves the result at kOk.
        if (r == kOk && !SameWordSize(path)) {
            // A library built for another word size cannot be loaded into this process.
            std::printf("classes of %s: built for another word size, not loaded\n", path.c_str());
        } else if (r == kOk) {
            r = Classes(path);
        }
        // The loop goes on after a failure, so each library present is still shown; the last
        // failing code is kept, and the chains are then not run.
        if (r != kOk) result = r;
    }
    if (result != kOk) return result;
    result = DemoChain(dir, examples, "vibration.json", kVibrationColumns);
    // The same chain with an application-driven task: the external caller.
    if (result == kOk)
        result = DemoChain(dir, examples, "externalcaller.json",
                           "the columns of the chain before (the same chain, cycled by the external caller of "
                           "QxTesselModules, gives the same values)");
    return result;
}

const char* SignalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "a signal";
}

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& args);  // args after the command name
};

// The file of a library argument of the command line, as a configuration's
// `library` names one; "" when there is none, said.
std::string LibraryOf(const Parsed& p) {
    std::string libDir, error;
    // The last --lib-dir wins. The callers have checked that a positional argument exists before
    // [0] is read below.
    for (const auto& [flag, value] : p.flags)
        if (flag == "--lib-dir") libDir = value;
    const std::string file = qxtest::LibraryFile(p.positional[0], "", libDir, &error);
    if (file.empty()) std::fprintf(stderr, "qxhost: %s\n", error.c_str());
    return file;
}

// exports [--lib-dir <build dir>] <library>
int RunExports(const std::vector<std::string>& args) {
    Parsed p;
    int code = kUsage;
    if (!ParseArgs("exports", args, {{"--lib-dir", true}}, &p, &code)) return code;
    if (p.positional.size() != 1) return Wrong("exports", "needs one library (qxhost exports <library>)");
    const std::string path = LibraryOf(p);
    return path.empty() ? kFailed : Exports(path);
}
// classes [--lib-dir <build dir>] <library> [<class>]
int RunClasses(const std::vector<std::string>& args) {
    Parsed p;
    int code = kUsage;
    if (!ParseArgs("classes", args, {{"--lib-dir", true}}, &p, &code)) return code;
    if (p.positional.empty() || p.positional.size() > 2)
        return Wrong("classes", "needs a library and at most one class (qxhost classes <library> [<class>])");
    const std::string path = LibraryOf(p);
    if (path.empty()) return kFailed;
    return p.positional.size() == 1 ? Classes(path) : qxtest::ShowClass(path, p.positional[1], stdout, stderr);
}
int RunDemo(const std::vector<std::string>& args) {
    // Without --examples the folder comes from QX_SOURCE_DIR, fixed when the program was built, or
    // from "./examples" where the build did not set it.
    std::string libDir, examples = std::string(QX_SOURCE_DIR) + "/examples";
    Parsed p;
    int code = kUsage;
    if (!ParseArgs("demo", args, {{"--lib-dir", true}, {"--examples", true}}, &p, &code)) return code;
    if (!p.positional.empty()) return Wrong("demo", "takes no argument '" + p.positional[0] + "'");
    // ParseArgs let only these two flags through, so whatever is not --lib-dir is --examples.
    for (const auto& [flag, value] : p.flags) (flag == "--lib-dir" ? libDir : examples) = value;
    if (libDir.empty()) return Wrong("demo", "needs --lib-dir <build dir>");
    return Demo(libDir, examples);
}

// The run's own end: what reached the output, the stop asked by a signal,
// and the exit code they give, told on err.
int FinishRun(const qxtest::ChainOutcome& outcome, qxtest::OutputFile* file, const std::string& outName,
              std::FILE* err) {
    if (outcome.exitCode != 0) std::fprintf(err, "qxhost: %s\n", outcome.error.c_str());
    if (outcome.leftBlocks != 0)
        std::fprintf(err, "qxhost: warning: host blocks still held by the library: %zu\n", outcome.leftBlocks);
    // Read once, so that the messages and the exit code agree even when a signal arrives in
    // between.
    const int sig = *qxtest::RunStopFlag();
    // After a stop, a reader that does not read is given up on: no failure.
    const bool unread = sig != 0 && qxtest::OutputUnread();
    const std::string lost = unread ? "; " + outName + " was not read for 2 s, so the rows it did not take are lost" : "";
    if (sig != 0 && outcome.rows == 0)
        std::fprintf(err, "qxhost: %s: stopped before the first row%s\n", SignalName(sig), lost.c_str());
    else if (sig != 0)
        std::fprintf(err, "qxhost: %s: stopped after %llu of %llu rows%s; every object went down as at a normal end\n",
                     SignalName(sig), static_cast<unsigned long long>(outcome.rows),
                     static_cast<unsigned long long>(outcome.inputRows), lost.c_str());
    // kStepsFailed is not among these: a run that went on past failing steps keeps its rows,
    // commits the file and returns 3.
    if (outcome.exitCode == kFailed || outcome.exitCode == kUsage) {
        if (file) file->Discard();
        return outcome.exitCode;
    }
    if (outcome.writeError != 0) {
        // Asked before Discard, since the answer depends on the temporary file that Discard
        // removes.
        const bool replaces = file && file->Replaces();
        if (file) file->Discard();
        // The reader went away (| head, a FIFO's reader), or the terminal
        // hung up: nothing to tell them.
        if (!replaces && (unread || outcome.writeError == EPIPE || (sig == SIGHUP && outcome.writeError == EIO)))
            return sig ? 128 + sig : kClosedPipe;
        // Reached when a file was to be replaced, or when the error is more than a reader that
        // left. Standard output gets its reason from WriteFailure, which can tell that the
        // descriptor was closed from the start.
        std::fprintf(err, "qxhost: writing %s failed after %llu of %llu rows: %s%s\n", outName.c_str(),
                     static_cast<unsigned long long>(outcome.rows), static_cast<unsigned long long>(outcome.inputRows),
                     (file ? std::strerror(outcome.writeError) : qxtest::WriteFailure(1, outcome.writeError)).c_str(),
                     replaces ? (", so " + outName + " is left as it was").c_str() : "");
        return kFailed;
    }
    // Stopped before any row ran: nothing new to keep.
    if (file && sig != 0 && outcome.rows == 0) file->Discard();
    std::string error;
    // A stopped run that has rows is committed as well. This comes before the signal's code is
    // returned, so a failed sync or rename ends with 1 rather than, say, 130.
    if (file && !file->Commit(&error)) {
        std::fprintf(err, "qxhost: %s\n", error.c_str());
        return kFailed;
    }
    // The usual code for a stop by signal: SIGINT is 2 and gives 130, SIGTERM is 15 and gives 143.
    if (sig != 0) return 128 + sig;
    return outcome.exitCode;
}

// The run with its messages told on err.
int RunWithErrors(qxtest::ChainRunOptions& options, const std::string& outPath, std::FILE* err) {
    if (outPath.empty() && qxtest::StandardDescriptorClosed(1)) {
        // Nothing of the run could be seen; it does not start.
        std::fprintf(err, "qxhost: standard output is closed (give --out <file> for the rows)\n");
        return kFailed;
    }
    if (outPath.empty()) {
        // A terminal gets the table, also through a stream of its own.
        if (options.format == qxtest::ChainRunOptions::Format::Auto)
            options.format = isatty(1) ? qxtest::ChainRunOptions::Format::Table : qxtest::ChainRunOptions::Format::Csv;
        // Null when standard output is a regular file: the rows then go through stdout, and
        // Flushed checks them at the end.
        std::FILE* stream = qxtest::OutputStream(1);
        const qxtest::ChainOutcome outcome = qxtest::RunChain(options, stream ? stream : stdout, err);
        if (stream) std::fclose(stream);  // flushed by the run, its failure told there
        return FinishRun(outcome, nullptr, "standard output", err);
    }
    // The run refuses an --out that names an input, and makes the file only
    // once its configuration and input are read.
    options.outPath = outPath;
    qxtest::OutputFile file;
    // RunChain calls this when it wants the output. It captures file and outPath by reference, and
    // both outlive the RunChain call below. The stream belongs to file, which closes it in Commit
    // or Discard, and *target reports the file reached once links are followed.
    options.openOutput = [&](std::string* error, std::string* target) {
        if (!file.Open(outPath, error)) return static_cast<std::FILE*>(nullptr);
        *target = file.Target();
        return file.Stream();
    };
    // Rows for --out are CSV wherever the path leads, a terminal included, so --csv changes
    // nothing beside it.
    options.format = qxtest::ChainRunOptions::Format::Csv;
    const qxtest::ChainOutcome outcome = qxtest::RunChain(options, nullptr, err);
    return FinishRun(outcome, &file, outPath, err);
}

// Checks the whole command line before it touches signals or streams, so a wrong argument ends
// with kUsage and nothing opened.
int RunChainCommand(const std::vector<std::string>& args) {
    qxtest::ChainRunOptions options;
    std::string outPath;
    Parsed p;
    int code = kUsage;
    if (!ParseArgs(
            "run", args,
            {{"--out", true}, {"--csv", false}, {"--lib-dir", true}, {"--every", true}, {"--stop-on-error", false}}, &p,
            &code))
        return code;
    if (p.positional.empty()) return Wrong("run", "needs a configuration (qxhost run <config.json>)");
    if (p.positional.size() > 1)
        return Wrong("run", "takes one configuration, not also '" + p.positional[1] + "'");
    options.configPath = p.positional[0];
    for (const auto& [flag, value] : p.flags) {
        if (flag == "--csv") {
            options.format = qxtest::ChainRunOptions::Format::Csv;
        } else if (flag == "--stop-on-error") {
            options.stopOnError = true;
        } else if (flag == "--out") {
            outPath = value;
        } else if (flag == "--lib-dir") {
            options.libDir = value;
        } else {
            char* end = nullptr;
            // strtoull sets errno on overflow but does not clear it on success, so an older ERANGE
            // would refuse a good number.
            errno = 0;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            // The first character must be a digit because strtoull also takes blanks and signs:
            // "-1" would come back as 2^64 - 1. "12x" leaves end at the 'x', and 0 is refused by
            // value. value[0] exists, as ParseArgs refuses an empty value.
            if (*end != '\0' || n == 0 || errno == ERANGE || !std::isdigit(static_cast<unsigned char>(value[0])))
                return Wrong("run", "--every '" + value + "' is not a whole number from 1 to 2^64 - 1");
            options.every = n;
        }
    }
    // Set before the output streams are made, so that a signal that comes while one waits for its
    // reader sets the flag instead of ending the process.
    qxtest::CatchRunSignals();
    options.stop = qxtest::RunStopFlag();
    // Standard error may wait for a reader as standard output does (2>&1):
    // after a stop, it is given up on the same way.
    std::FILE* errors = qxtest::OutputStream(2);
    // Each message goes out at the end of its line instead of waiting for a full buffer. setvbuf
    // has to come before the first write to the stream.
    if (errors) std::setvbuf(errors, nullptr, _IOLBF, 0);
    const int r = RunWithErrors(options, outPath, errors ? errors : stderr);
    // The run has returned and nothing writes to this stream any more. Descriptor 2 itself stays
    // open, so main can still use stderr.
    if (errors) std::fclose(errors);
    return r;
}

// main looks a command up here by its exact name. A new one needs its entry here and its lines in
// Usage, which is a separate text.
const Command kCommands[] = {
    {"exports", RunExports},
    {"classes", RunClasses},
    {"run", RunChainCommand},
    {"demo", RunDemo},
};

// What a command printed must have arrived: the code it ended with, or 1
// (141 for a reader that went away) with the reason.
int Flushed(int r) {
    // Cleared because the stream's error mark may stem from an earlier write: fflush then succeeds
    // and sets no errno, and EIO stands in below.
    errno = 0;
    const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
    // A code that already tells of a failure is kept. Only 0 and 3, which both say that the work
    // was done, give way to the lost output.
    if (!lost || (r != kOk && r != kStepsFailed)) return r;
    if (errno == EPIPE) return kClosedPipe;
    std::fprintf(stderr, "qxhost: writing standard output failed: %s\n",
                 qxtest::WriteFailure(1, errno ? errno : EIO).c_str());
    return kFailed;
}

}  // namespace

// Sets up the descriptors and signals, answers help and version itself, and passes the rest to the
// command named first. What goes to standard output leaves through Flushed; usage mistakes return
// kUsage directly.
int main(int argc, char** argv) {
    // Before any file is opened: none may take a closed standard descriptor's number.
    qxtest::HoldStandardDescriptors();
    // A file-size limit makes a write fail (EFBIG, named) instead of ending the process unheard.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        if (argc < 2) {
            Usage(stderr);
            return kUsage;
        }
        std::string name = argv[1];
        // argc is at least 2 here, so argv + 2 is at most the end; with no further arguments the
        // list is empty.
        std::vector<std::string> args(argv + 2, argv + argc);
        if (name == "-h" || name == "--help" || name == "help") {
            Usage(stdout);
            return Flushed(kOk);
        }
        if (name == "--version") {
            std::printf("qxhost %s\n", QX_TESTHOST_VERSION);
            return Flushed(kOk);
        }
        for (const Command& c : kCommands) {
            if (name != c.name) continue;
            for (const std::string& a : args) {
                // Looked for before the command parses anything, so help wins anywhere in the
                // arguments, even after "--" or in the place of a flag's value.
                if (a == "--help" || a == "-h") {
                    Usage(stdout);
                    return Flushed(kOk);
                }
            }
            int r = c.run(args);
            if (r < 0) {
                std::fprintf(stderr, "qxhost %s: wrong arguments\n", c.name);
                Usage(stderr);
                return kUsage;
            }
            return Flushed(r);
        }
        if (!name.empty() && name[0] == '-')
            std::fprintf(stderr, "qxhost: unknown flag '%s' (a command comes first)\n", name.c_str());
        else
            std::fprintf(stderr, "qxhost: unknown command '%s'\n", name.c_str());
        Usage(stderr);
        return kUsage;
    } catch (const std::exception& e) {
        // Catching here makes the stack unwind: an OutputFile still open in the run is discarded
        // by its destructor, and its target stays as it was.
        std::fprintf(stderr, "qxhost: %s\n", e.what());
        return kFailed;
    }
}
