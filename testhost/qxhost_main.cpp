// qxhost: loads a module library the way the host does and shows what the
// host sees of it.
#include <elf.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace {

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: qxhost exports <lib.so>           the library's dynamic exports\n"
                 "       qxhost classes <lib.so>           connect to the library and list its classes\n"
                 "       qxhost demo --lib-dir <build dir> both, for every module library built there\n");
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

int Demo(const std::string& dir) {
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
int RunClasses(const std::vector<std::string>& args) {
    if (args.size() != 1) return -1;
    return Classes(args[0]);
}
int RunDemo(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != "--lib-dir" || args[1].empty()) return -1;
    return Demo(args[1]);
}

// Further commands (a configuration runner) join this table.
const Command kCommands[] = {
    {"exports", RunExports},
    {"classes", RunClasses},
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
