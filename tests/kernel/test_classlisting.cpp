// `qxhost classes <library> <class>`: chains written from the listings alone,
// the command line, and one class's listing in full. That every listing says
// what new objects hold is checked in tests/framework (test_paramcatalog.cpp),
// which runs in the 32-bit build too.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/chainrun.h"
#include "testhost/classlisting.h"

namespace classlisting_test {

namespace fs = std::filesystem;
using qxtest::ClassListing;
using qxtest::HostedLibrary;
using qxtest::ListedParam;

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every class of a library, listed from a new object each.
std::vector<ClassListing> ListAll(const HostedLibrary& lib) {
    std::vector<ClassListing> all;
    std::string error;
    EXPECT_TRUE(qxtest::ListClasses(lib, &all, &error)) << error;
    return all;
}

// Runs a chain file; its CSV output and its warnings come back as texts.
qxtest::ChainOutcome RunChainFile(const fs::path& config, std::string* output, std::string* warnings) {
    qxtest::ChainRunOptions options;
    options.configPath = config.string();
    options.format = qxtest::ChainRunOptions::Format::Csv;
    char *outText = nullptr, *warnText = nullptr;
    size_t outSize = 0, warnSize = 0;
    std::FILE* out = open_memstream(&outText, &outSize);
    std::FILE* warn = open_memstream(&warnText, &warnSize);
    const qxtest::ChainOutcome r = qxtest::RunChain(options, out, warn);
    std::fclose(out);
    std::fclose(warn);
    output->assign(outText, outSize);
    warnings->assign(warnText, warnSize);
    std::free(outText);
    std::free(warnText);
    return r;
}

const ListedParam& Named(const ClassListing& l, const std::string& name) {
    for (const ListedParam& p : l.params)
        if (p.name == name) return p;
    ADD_FAILURE() << l.className << " lists no parameter named '" << name << "'";
    static const ListedParam kNone{};
    return kNone;
}

class ClassListingTest : public ::testing::Test {
protected:
    void Open(const char* name) {
        std::string error;
        ASSERT_TRUE(lib.Open(qxtest::DeliverablePath(name), &error)) << error;
    }

    qxtest::TestHost host;  // outlives the library
    HostedLibrary lib{host};
};

// A chain written from each kernel listing alone: one object of the class,
// every parameter a new object reads and takes in INIT written back with its
// listed type and default. The module takes each (a wrong type or width
// would fail INIT to PREOP) and the chain runs.
TEST(ClassListing, AChainWrittenFromEachKernelListingRuns) {
    char pattern[] = "/tmp/qxlistingXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    WriteText(dir / "in.csv", "time_ns,x\n1000,1.5\n2000,2.5\n3000,-1\n");
    qxtest::TestHost host;
    HostedLibrary lib(host);
    std::string error;
    ASSERT_TRUE(lib.Open(qxtest::DeliverablePath("QxOrvantaKernel"), &error)) << error;
    size_t written = 0;
    for (const ClassListing& l : ListAll(lib)) {
        SCOPED_TRACE(l.className);
        std::string params;
        for (const ListedParam& p : l.params) {
            const bool typed = p.info.type != kQxParamBytes && p.info.type != kQxParamLink &&
                               p.info.type != kQxParamBlock;
            if (!typed || !(p.info.access & kQxParamReadable) || !(p.info.access & kQxParamWriteInit) ||
                QX_FAILED(p.read))
                continue;
            std::string value = qxtest::ListedValue(p);
            std::string type = std::string("\"") + QxParamTypeName(p.info.type) + "\"";
            if (p.info.type == kQxParamText) {
                // A chain's text is one field: a list of one is written as that text.
                if (value.front() == '[') {
                    if (p.value.size() != 256) continue;
                    value = value.substr(1, value.size() - 2);
                }
                type += ", \"size\": 256";
            }
            params += std::string(params.empty() ? "" : ",\n") + "    {\"id\": \"" + Hex(p.info.id) +
                      "\", \"type\": " + type + ", \"value\": " + value + "}";
            ++written;
        }
        const std::string config = R"({
  "library": "QxOrvantaKernel",
  "task": {"id": "0x02010010", "cycle_ns": 1000000},
  "producer": {"id": "0x01020010", "name": "rec", "areas": [16]},
  "input": {"csv": "in.csv", "time": {"column": "time_ns", "offset": 8},
            "values": [{"column": "x", "type": "f64", "offset": 0}]},
  "objects": [{"class": ")" + l.className + R"(", "id": "0x01010001", "name": "m", "cyclic": false,
               "parameters": [
)" + params + R"(
  ]}],
  "outputs": [{"name": "x", "object": "rec", "area": 0, "type": "f64"}]
})";
        WriteText(dir / "chain.json", config);
        std::string output, warnings;
        const qxtest::ChainOutcome r = RunChainFile(dir / "chain.json", &output, &warnings);
        EXPECT_EQ(r.exitCode, 0) << r.error << "\n" << warnings << config;
        EXPECT_EQ(r.rows, 3u);
        EXPECT_EQ(output, "time_ns,x\n1000,1.5\n2000,2.5\n3000,-1\n");
    }
    EXPECT_GT(written, 400u) << "the chains wrote the listed defaults";
    fs::remove_all(dir);
}

// The Tessel classes need each other to reach OP: a chain wired by the names
// of their listings alone copies the producer's byte through a sync mapping
// into a method invoker's area 0 and through an async mapping into its area
// 1, with a source feeding area 0 and a sink watching area 1 (neither has a
// client), and an external caller of its own.
TEST_F(ClassListingTest, AChainWiredByTesselListingNamesRuns) {
    Open("QxTesselModules");
    std::vector<ClassListing> all = ListAll(lib);
    auto listing = [&](const std::string& cls) -> const ClassListing& {
        for (const ClassListing& l : all)
            if (l.className == "QxTesselModules!" + cls) return l;
        ADD_FAILURE() << "no listing of " << cls;
        return all.front();
    };
    const uint32_t task = 0x02010010, producer = 0x01020010, invoker = 0x01010001;
    constexpr uint32_t kArea0 = 0x80000000, kArea1 = 0x81000000;
    auto object = [&](const char* cls, uint32_t id, const char* name,
                      std::initializer_list<std::pair<const char*, uint32_t>> values) {
        const ClassListing& l = listing(cls);
        std::string params;
        for (const auto& [param, value] : values) {
            const ListedParam& p = Named(l, param);
            EXPECT_EQ(p.info.type, kQxParamU32) << param;
            params += std::string(params.empty() ? "" : ", ") + "{\"id\": \"" + Hex(p.info.id) +
                      "\", \"type\": \"u32\", \"value\": \"" + Hex(value) + "\"}";
        }
        return std::string("{\"class\": \"") + cls + "\", \"id\": \"" + Hex(id) + "\", \"name\": \"" + name +
               "\", \"cyclic\": false, \"parameters\": [" + params + "]}";
    };
    const std::string objects =
        object("CTesselMethodInvoker", invoker, "inv", {{"task object id", task}}) + ",\n" +
        object("CTesselSyncMapping", 0x01010002, "sync",
               {{"source address", kArea0}, {"destination address", kArea0}, {"size", 1},
                {"task object id", task}, {"source object id", producer}, {"destination object id", invoker}}) +
        ",\n" +
        object("CTesselAsyncMapping", 0x01010003, "async",
               {{"source address", kArea0}, {"destination address", kArea1}, {"size", 1},
                {"source object id", invoker}, {"destination object id", invoker}}) +
        ",\n" +
        object("CTesselExternalSource", 0x01010004, "source",
               {{"data address", kArea0}, {"data size", 1}, {"fed object id", invoker}}) +
        ",\n" +
        object("CTesselExternalSink", 0x01010005, "sink",
               {{"data address", kArea1}, {"data size", 1}, {"watched object id", invoker}, {"capacity", 4}}) +
        ",\n" + object("CTesselExternalCaller", 0x01010006, "caller", {{"cycle time", 1000}});

    char pattern[] = "/tmp/qxlistingXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    WriteText(dir / "in.csv", "time_ns,b\n1000,7\n2000,9\n3000,11\n");
    WriteText(dir / "chain.json", R"({
  "library": "QxTesselModules",
  "task": {"id": ")" + Hex(task) + R"(", "cycle_ns": 1000000},
  "producer": {"id": ")" + Hex(producer) + R"(", "name": "rec", "areas": [16]},
  "input": {"csv": "in.csv", "time": {"column": "time_ns", "offset": 8},
            "values": [{"column": "b", "type": "u8", "offset": 0}]},
  "objects": [)" + objects + R"(],
  "outputs": [{"name": "in", "object": "inv", "area": 0, "type": "u8"},
              {"name": "out", "object": "inv", "area": 1, "type": "u8"}]
})");
    std::string output, warnings;
    const qxtest::ChainOutcome r = RunChainFile(dir / "chain.json", &output, &warnings);
    fs::remove_all(dir);
    // One task carries both sides of the async mapping here: each cycle it
    // is asked for the phase of the side it does not serve, which answers
    // E_FAIL, twice a cycle; nothing else fails.
    ASSERT_EQ(r.exitCode, 3) << r.error << "\n" << warnings;
    EXPECT_EQ(r.failedSteps, 6u);
    std::istringstream lines(warnings);
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.find("objects[2] 'async' (0x01010003, QxTesselModules!CTesselAsyncMapping): "), std::string::npos)
            << line;
    EXPECT_NE(warnings.find("0x80004005 in 6 steps"), std::string::npos) << warnings;
    EXPECT_EQ(r.leftBlocks, 0u);
    // The sync mapping copies in the cycle phase; the async one takes area 0
    // in the output phase and gives it to area 1 in the next cycle's input
    // phase: a row behind.
    EXPECT_EQ(output, "time_ns,in,out\n1000,7,0\n2000,9,7\n3000,11,9\n");
}

// ---------------------------------------------------------------------------
// The command
// ---------------------------------------------------------------------------
struct Command {
    int code;
    std::string out, err;
};

Command Qxhost(const std::string& args) {
    const fs::path build = fs::path(qxtest::DeliverablePath("QxOrvantaKernel")).parent_path().parent_path();
    const fs::path qxhost = build / "testhost" / "qxhost";
    char pattern[] = "/tmp/qxlistingXXXXXX";
    if (!fs::exists(qxhost) || !mkdtemp(pattern)) return {-1, "", "qxhost not built at " + qxhost.string()};
    const fs::path dir = pattern;
    const int status = std::system(("QX_BUILD_DIR=" + build.string() + " " + qxhost.string() + " " + args + " >" +
                                    (dir / "out").string() + " 2>" + (dir / "err").string())
                                       .c_str());
    Command r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(dir / "out"), ReadText(dir / "err")};
    fs::remove_all(dir);
    return r;
}

TEST(ClassListing, StandardDeviationListedInFull) {
    const Command r = Qxhost("classes QxOrvantaKernel CQxOrvStandardDeviation");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "QxOrvantaKernel!CQxOrvStandardDeviation {02041205-0000-0000-F000-000000000064}\n"
              "parameters of a new object (16):\n"
              "  id          name                 type   bytes  default                writes taken in\n"
              "  0x02040006  channel count        u32    4      1                      INIT PREOP\n"
              "  0x02040101  type codes           u16[]  n x 2  [0]                    any state\n"
              "  0x02040105  inversions           u8[]   n x 1  [0]                    any state\n"
              "  0x02040111  mode                 u16    2      3                      any state\n"
              "  0x02040301  window               u32    4      100                    any state\n"
              "  0x02040311  sample correction    u8     1      1                      any state\n"
              "  0x0300002A  data-area size list  u32[]  n x 4  none yet (0x98110706)  any state\n"
              "  0x02040012  enable level         u8     1      0                      any state\n"
              "  0x02040013  reset level          u8     1      0                      any state\n"
              "  0x02041010  time link            link   16     -                      any state\n"
              "  0x02041011  enable link          link   16     -                      any state\n"
              "  0x02041012  reset link           link   16     -                      any state\n"
              "  0x02040001  cyclic mode          u8     1      0                      any state\n"
              "  0x02040010  message level        i16    2      3                      any state\n"
              "  0x02040011  configured           u8     1      0                      read only\n"
              "  0x03002060  task object id       u32    4      0                      any state\n"
              "data areas of a new object:\n"
              "  area 0: 16 bytes\n"
              "  area 1: 12 bytes\n"
              "  area 2: 0 bytes\n"
              "  area 3: 8 bytes\n");
}

// The library by deliverable name or path, the class by name with or
// without its library, by class id or its first word; what is not there is
// named, and the list of classes still comes without a class.
TEST(ClassListing, CommandFindsLibraryAndClassOrSaysWhatIsMissing) {
    const std::string lib = qxtest::DeliverablePath("QxTesselModules");
    const std::string head = "QxTesselModules!CTesselSyncMapping {21678123-FBDF-4252-B8B2-40E51015FC7F}\n";
    const std::vector<std::string> found = {
        "classes QxTesselModules CTesselSyncMapping",
        "classes " + lib + " QxTesselModules!CTesselSyncMapping",
        "classes QxTesselModules {21678123-FBDF-4252-B8B2-40E51015FC7F}",
        "classes QxTesselModules 0x21678123",
        "classes --lib-dir " + fs::path(lib).parent_path().parent_path().string() + " QxTesselModules CTesselSyncMapping",
    };
    for (const std::string& args : found) {
        const Command r = Qxhost(args);
        EXPECT_EQ(r.code, 0) << args << ": " << r.err;
        EXPECT_EQ(r.out.substr(0, head.size()), head) << args;
    }
    const Command byWord = Qxhost("classes QxOrvantaKernel 0x02041205");
    EXPECT_EQ(byWord.code, 0) << byWord.err;
    EXPECT_EQ(byWord.out.rfind("QxOrvantaKernel!CQxOrvStandardDeviation ", 0), 0u) << byWord.out;

    const Command noClass = Qxhost("classes QxOrvantaKernel CQxOrvNoSuch");
    EXPECT_EQ(noClass.code, 1);
    EXPECT_EQ(noClass.err,
              "qxhost: the library has no class named 'CQxOrvNoSuch' (66 classes; `qxhost classes <library>` lists "
              "them)\n");
    const Command noId = Qxhost("classes QxOrvantaKernel 0x02049999");
    EXPECT_EQ(noId.code, 1);
    EXPECT_EQ(noId.err, "qxhost: the library has no class whose id begins with 0x02049999\n");
    const Command noLib = Qxhost("classes QxNoSuchLibrary CQxOrvStandardDeviation");
    EXPECT_EQ(noLib.code, 1);
    EXPECT_NE(noLib.err.find("libQxNoSuchLibrary.so"), std::string::npos) << noLib.err;

    const Command list = Qxhost("classes QxTesselModules");
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_NE(list.out.find("6 class ids registered"), std::string::npos) << list.out;
    EXPECT_EQ(Qxhost("classes").code, 2);
    EXPECT_EQ(Qxhost("classes QxOrvantaKernel CQxOrvStandardDeviation extra").code, 2);
}

// Every class of both libraries is found by the first word of its id, as by
// its whole id; a word that begins two ids names neither.
TEST(ClassListing, EveryClassIsFoundByTheFirstWordOfItsId) {
    for (const char* name : {"QxOrvantaKernel", "QxTesselModules"}) {
        SCOPED_TRACE(name);
        qxtest::TestHost host;
        HostedLibrary lib(host);
        std::string error;
        ASSERT_TRUE(lib.Open(qxtest::DeliverablePath(name), &error)) << error;
        for (const GUID& id : lib.Classes()) {
            char word[16];
            std::snprintf(word, sizeof word, "0x%08X", id.Data1);
            GUID found{};
            EXPECT_TRUE(lib.FindClass(word, &found, &error)) << word << ": " << error;
            EXPECT_EQ(qxtest::GuidText(found), qxtest::GuidText(id)) << word;
        }
    }
    const GUID a{0x21678123, 1, 0, {}}, b{0x21678123, 2, 0, {}};
    GUID found{};
    std::string error;
    EXPECT_FALSE(qxtest::FindClassIn({a, b}, [](const GUID& g) { return qxtest::GuidText(g); }, "0x21678123", &found,
                                     &error));
    EXPECT_EQ(error, "0x21678123 begins the ids of 2 classes: " + qxtest::GuidText(a) + " " + qxtest::GuidText(b) +
                         "; name one by its whole id");
}

// `qxhost classes <library> <class>` gives back every reference it takes,
// the listing's too: with each class of both libraries shown, nothing holds
// the library (kept loaded here across the command's own loads).
TEST(ClassListing, ShowingEachClassLeavesTheLibraryFreeToUnload) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_NE(sink, nullptr);
    for (const char* name : {"QxOrvantaKernel", "QxTesselModules"}) {
        SCOPED_TRACE(name);
        const std::string path = qxtest::DeliverablePath(name);
        qxtest::TestHost host;
        HostedLibrary lib(host);
        std::string error;
        ASSERT_TRUE(lib.Open(path, &error)) << error;
        std::vector<std::string> names;
        for (const GUID& id : lib.Classes()) names.push_back(lib.ClassName(id));
        lib.Close();
        ASSERT_EQ(lib.CanUnloadNow(), S_OK);
        for (const std::string& cls : names) {
            EXPECT_EQ(qxtest::ShowClass(path, cls, sink, sink), 0) << cls;
            EXPECT_EQ(lib.CanUnloadNow(), S_OK) << cls;
        }
    }
    std::fclose(sink);
}

}  // namespace classlisting_test
