// qxhost: loads a module library the way the host does and shows what the
// host sees of it.
#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "testhost/chainrun.h"
#include "testhost/classlisting.h"
#include "testhost/testhost.h"

#ifndef QX_SOURCE_DIR
#define QX_SOURCE_DIR "."
#endif

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: qxhost exports <lib.so>           the library's dynamic exports\n"
                 "       qxhost classes <lib.so>           connect to the library and list its classes\n"
                 "       qxhost run <config.json> [--out <file.csv>] [--csv] [--lib-dir <build dir>] [--every <n>]\n"
                 "                  [--stop-on-error]      run a configured chain over its input CSV; exit 0 done,\n"
                 "                                         3 done but steps failed, 1 bad configuration or a\n"
                 "                                         failed transition, 2 wrong arguments\n"
                 "       qxhost demo --lib-dir <build dir> [--examples <dir>]\n"
                 "                                         exports and classes of every module library built\n"
                 "                                         there, then the example chain\n");
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the file is an ELF object of this process's word size.
bool SameWordSize(const std::string& path) {
    unsigned char ident[EI_NIDENT] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    size_t n = std::fread(ident, 1, sizeof ident, f);
    std::fclose(f);
    return n == sizeof ident && ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

int Exports(const std::string& path) {
    std::string error;
    std::vector<std::string> names = qxtest::Library::ExportedSymbols(path, &error);
    if (!error.empty()) {
        std::fprintf(stderr, "qxhost: %s\n", error.c_str());
        return kFailed;
    }
    std::printf("exports of %s (%zu):\n", path.c_str(), names.size());
    for (const std::string& n : names) std::printf("  %s\n", n.c_str());
    return kOk;
}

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
    if (hr == E_NOTIMPL) {
        std::printf("  DllGetQxCtrl answered E_NOTIMPL (0x80004001): the library has no control object yet\n");
        return kOk;
    }
    if (QX_FAILED(hr) || !object) {
        std::fprintf(stderr, "qxhost: DllGetQxCtrl answered %s\n", Hex(hr).c_str());
        return kFailed;
    }
    auto* unknown = static_cast<IComUnknown*>(object);
    IQxCtrl* ctrl = nullptr;
    hr = unknown->QueryInterface(&IID_IQxCtrl, reinterpret_cast<void**>(&ctrl));
    unknown->Release();
    if (QX_FAILED(hr) || !ctrl) {
        std::fprintf(stderr, "qxhost: the control object does not answer IQxCtrl (%s)\n", Hex(hr).c_str());
        return kFailed;
    }
    hr = ctrl->Connect(host.Router());
    std::printf("  Connect answered %s\n", Hex(hr).c_str());
    std::vector<GUID> ids = host.server.ClassFactoryRegisterCalls();
    std::printf("  %zu class ids registered:\n", ids.size());
    for (const GUID& id : ids) {
        const char* name = nullptr;
        IQxBaseClassFactory* factory = host.server.ClassFactory(id);
        HRESULT nameHr = factory ? factory->GetClassName(&id, &name) : QX_E_NOTFOUND;
        std::printf("  %s %s\n", qxtest::GuidText(id).c_str(),
                    QX_SUCCEEDED(nameHr) && name ? name : ("(no name: " + Hex(nameHr) + ")").c_str());
    }
    for (const qxtest::LogLine& line : host.server.Lines())
        std::printf("  host log %s %u: %s\n", line.trace ? "trace" : "level", line.level, line.text.c_str());
    hr = ctrl->Disconnect();
    std::printf("  Disconnect answered %s\n", Hex(hr).c_str());
    ctrl->Release();
    hr = lib.DllCanUnloadNow();
    std::printf("  DllCanUnloadNow answered %s%s\n", Hex(hr).c_str(),
                hr == S_OK ? " (S_OK)" : hr == S_FALSE ? " (S_FALSE)" : "");
    if (host.allocator.LiveBlocks() != 0)
        std::printf("  host blocks still held by the library: %zu\n", host.allocator.LiveBlocks());
    return kOk;
}

// Runs a chain and reports it; the outcome's exit code.
int RunConfigured(const qxtest::ChainRunOptions& options, std::FILE* out) {
    qxtest::ChainOutcome outcome = qxtest::RunChain(options, out, stderr);
    if (outcome.exitCode != 0) std::fprintf(stderr, "qxhost: %s\n", outcome.error.c_str());
    if (outcome.leftBlocks != 0)
        std::fprintf(stderr, "qxhost: warning: host blocks still held by the library: %zu\n", outcome.leftBlocks);
    return outcome.exitCode;
}

// An example chain of the demo: a recorded vibration signal through a moving
// standard deviation and the turbulence module.
int DemoChain(const std::string& libDir, const std::string& examples, const char* file) {
    qxtest::ChainRunOptions options;
    options.configPath = examples + "/" + file;
    options.libDir = libDir;
    options.every = 100;
    if (!IsFile(options.configPath)) {
        std::fprintf(stderr, "qxhost: %s not found (give --examples <dir>)\n", options.configPath.c_str());
        return kFailed;
    }
    std::printf("chain %s (every 100th of its cycles):\n", options.configPath.c_str());
    std::fflush(stdout);
    qxtest::ChainOutcome outcome = qxtest::RunChain(options, stdout, stderr);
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

int Demo(const std::string& dir, const std::string& examples) {
    struct Deliverable {
        const char* subdir;
        const char* file;
        bool required;
    };
    const Deliverable all[] = {{"qxorvantakernel", "libQxOrvantaKernel.so", true},
                               {"qxtesselmodules", "libQxTesselModules.so", false}};
    int result = kOk;
    for (const Deliverable& d : all) {
        std::string path = dir + "/" + d.subdir + "/" + d.file;
        if (!IsFile(path)) {
            if (d.required) {
                std::fprintf(stderr, "qxhost: %s not found (build first)\n", path.c_str());
                result = kFailed;
            }
            continue;
        }
        int r = Exports(path);
        if (r == kOk && !SameWordSize(path)) {
            // A library built for another word size cannot be loaded into this process.
            std::printf("classes of %s: built for another word size, not loaded\n", path.c_str());
        } else if (r == kOk) {
            r = Classes(path);
        }
        if (r != kOk) result = r;
    }
    if (result != kOk) return result;
    result = DemoChain(dir, examples, "vibration.json");
    // The same chain with an application-driven task: the external caller.
    if (result == kOk) result = DemoChain(dir, examples, "externalcaller.json");
    return result;
}

struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>& args);  // args after the command name
};

int RunExports(const std::vector<std::string>& args) {
    if (args.size() != 1) return -1;
    return Exports(args[0]);
}
// classes [--lib-dir <build dir>] <library> [<class>]: the library by
// deliverable name or path, as `run` takes it.
int RunClasses(const std::vector<std::string>& args) {
    std::string libDir;
    std::vector<std::string> names;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--lib-dir" && i + 1 < args.size() && !args[i + 1].empty())
            libDir = args[++i];
        else if (a.starts_with("--lib-dir=") && a.size() > 10)
            libDir = a.substr(10);
        else if (!a.empty() && a[0] != '-')
            names.push_back(a);
        else
            return -1;
    }
    if (names.empty() || names.size() > 2) return -1;
    const std::string path = qxtest::LibraryArgPath(names[0], libDir);
    return names.size() == 1 ? Classes(path) : qxtest::ShowClass(path, names[1], stdout, stderr);
}
int RunDemo(const std::vector<std::string>& args) {
    std::string libDir, examples = std::string(QX_SOURCE_DIR) + "/examples";
    for (size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 >= args.size() || args[i + 1].empty()) return -1;
        if (args[i] == "--lib-dir")
            libDir = args[i + 1];
        else if (args[i] == "--examples")
            examples = args[i + 1];
        else
            return -1;
    }
    if (libDir.empty()) return -1;
    return Demo(libDir, examples);
}
int RunChainCommand(const std::vector<std::string>& args) {
    qxtest::ChainRunOptions options;
    std::string outPath;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size() && !args[i + 1].empty();
        if (a == "--csv") {
            options.format = qxtest::ChainRunOptions::Format::Csv;
        } else if (a == "--stop-on-error") {
            options.stopOnError = true;
        } else if (a == "--out" && hasValue) {
            outPath = args[++i];
        } else if (a == "--lib-dir" && hasValue) {
            options.libDir = args[++i];
        } else if (a == "--every" && hasValue) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(args[i + 1].c_str(), &end, 10);
            if (*end != '\0' || n == 0 || args[i + 1][0] == '-') return -1;
            options.every = n;
            ++i;
        } else if (!a.empty() && a[0] != '-' && options.configPath.empty()) {
            options.configPath = a;
        } else {
            return -1;
        }
    }
    if (options.configPath.empty()) return -1;
    if (outPath.empty()) return RunConfigured(options, stdout);
    std::FILE* out = std::fopen(outPath.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "qxhost: cannot write %s: %s\n", outPath.c_str(), std::strerror(errno));
        return kFailed;
    }
    options.format = qxtest::ChainRunOptions::Format::Csv;
    const int r = RunConfigured(options, out);
    // Lost output outweighs failed steps: the rows the run was for are not all there.
    const bool lost = std::ferror(out) != 0;
    if (std::fclose(out) != 0 || lost) {
        std::fprintf(stderr, "qxhost: writing %s failed\n", outPath.c_str());
        return kFailed;
    }
    return r;
}

const Command kCommands[] = {
    {"exports", RunExports},
    {"classes", RunClasses},
    {"run", RunChainCommand},
    {"demo", RunDemo},
};

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 2) {
            Usage(stderr);
            return kUsage;
        }
        std::string name = argv[1];
        if (name == "-h" || name == "--help" || name == "help") {
            Usage(stdout);
            return kOk;
        }
        std::vector<std::string> args(argv + 2, argv + argc);
        for (const Command& c : kCommands) {
            if (name != c.name) continue;
            int r = c.run(args);
            if (r < 0) {
                std::fprintf(stderr, "qxhost %s: wrong arguments\n", c.name);
                Usage(stderr);
                return kUsage;
            }
            std::fflush(stdout);
            return r;
        }
        std::fprintf(stderr, "qxhost: unknown command '%s'\n", name.c_str());
        Usage(stderr);
        return kUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qxhost: %s\n", e.what());
        return kFailed;
    }
}
