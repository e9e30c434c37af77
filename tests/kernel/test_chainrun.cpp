// The chain runner of `qxhost run`: a good chain on a module that exists now,
// bad configurations and inputs (each a clear message naming the field and a
// non-zero exit, never a crash), the command line, and the example chain
// checked against a direct computation once its modules are built.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testhost/chainrun.h"
#include "testhost/outputfile.h"
#include "testhost/testhost.h"
#include "tests/kernel/chainfiles.h"

namespace {

namespace fs = std::filesystem;
using qxtest::ChainOutcome;
using qxtest::ChainRunOptions;

// A chain that runs on the lambda control module: it has two one-byte areas
// and does nothing in a cycle, so the host's copy into its area 0 is what the
// output reads back. Non-cyclic: the module knows no cyclic-mode parameter.
constexpr const char* kGoodConfig = R"({
  // comments are allowed
  "library": "QxOrvantaKernel",
  "task": {"id": "0x02010010", "cycle_ns": 500000},
  "producer": {"id": "0x01020010", "name": "rec", "areas": [24]},
  "input": {"csv": "in.csv", "time": {"column": "time_ns", "offset": 8},
            "values": [{"column": "level", "type": "u8", "offset": 16},
                       {"column": "x", "type": "f64", "offset": 0}]},
  "objects": [{"class": "CQxOrvLambdaFunctionTemplateControl", "id": 16842753, "name": "lam", "cyclic": false,
               "parameters": [{"id": "0x02040000", "type": "u8", "value": 0},
                              {"id": "0x03002060", "type": "u32", "value": "0x02010010", "stage": "safeop"}]}],
  "mappings": [{"from": {"object": "rec", "area": 0, "offset": 16}, "to": {"object": "lam", "area": 0}, "bytes": 1}],
  "outputs": [{"object": "lam", "area": 0, "type": "u8"},
              {"name": "x", "object": "rec", "area": 0, "type": "f64"},
              {"name": "signed", "object": "rec", "area": 0, "offset": 16, "type": "i8"}]
})";

// The rows carry small oddities on purpose: spaces after commas, an empty line that makes no row,
// a CR before one line end, and nan as a value. The level 250 does not fit a signed byte, which
// the i8 output shows.
constexpr const char* kGoodCsv =
    "time_ns, level, x\n"
    "1000, 3, 1.5\n"
    "\n"
    "2000, 250, -2.25\r\n"
    "3000, 7, nan\n";

// Runs a chain with its output (and, when asked, its warnings) caught in a text.
ChainOutcome RunCaptured(const ChainRunOptions& options, std::string* output, std::string* warnings = nullptr) {
    // open_memstream allocates these buffers and stores their address and size when the stream is
    // flushed or closed, so both start empty and are read after the close.
    char *buffer = nullptr, *warnBuffer = nullptr;
    size_t size = 0, warnSize = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    // EXPECT rather than ASSERT, because the fatal form returns without a value and this function
    // returns a ChainOutcome.
    EXPECT_NE(out, nullptr);
    // A caller that asks for no warnings hands the runner a null warning stream.
    std::FILE* warn = warnings ? open_memstream(&warnBuffer, &warnSize) : nullptr;
    ChainOutcome outcome = qxtest::RunChain(options, out, warn);
    // The close has to come before the assign: it flushes the last bytes and settles buffer and
    // size. The memory then belongs to this function, which frees it.
    std::fclose(out);
    // The size is passed along, so a NUL byte in the output would not cut the text short.
    output->assign(buffer, size);
    std::free(buffer);
    if (warn) {
        std::fclose(warn);
        warnings->assign(warnBuffer, warnSize);
        std::free(warnBuffer);
    }
    return outcome;
}

// Gives each test its own directory with a good in.csv in it. Run() writes the configuration
// beside that file and leaves the texts of the latest run in output and warnings, so a test can
// run several configurations in turn and checks each result before the next call.
class ChainRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the
        // six X characters.
        char pattern[] = "/tmp/qxchainXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The configurations name their CSV without a folder, and it is found beside the
        // configuration file; the tests' working directory plays no part.
        chainfiles::WriteFile(dir / "in.csv", kGoodCsv);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the configuration text; the output CSV lands in `output`, the
    // warnings in `warnings`.
    ChainOutcome Run(const std::string& config, ChainRunOptions::Format format = ChainRunOptions::Format::Csv,
                     uint64_t every = 1, bool stopOnError = false) {
        // The name matters to the tests: error messages about the configuration begin with
        // "chain.json", which several expected texts contain.
        chainfiles::WriteFile(dir / "chain.json", config);
        ChainRunOptions options;
        options.configPath = (dir / "chain.json").string();
        options.format = format;
        options.every = every;
        options.stopOnError = stopOnError;
        // Replaces both texts of an earlier Run(), also when the chain fails before it writes
        // anything.
        return RunCaptured(options, &output, &warnings);
    }

    // Set in SetUp and removed with its whole content in TearDown; files a test needs beyond
    // in.csv go in here too.
    fs::path dir;
    std::string output, warnings;
};

// ---------------------------------------------------------------------------
// A good chain
// ---------------------------------------------------------------------------
TEST_F(ChainRunTest, RunsEveryRowThroughTheChain) {
    // The same with the byte-order mark some editors put before UTF-8 text.
    for (const char* bom : {"", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(*bom ? "after a byte-order mark" : "plain");
        // If the mark were taken as part of the header, the first column would not be called
        // time_ns and the chain would be refused, so a good run shows that it was skipped.
        chainfiles::WriteFile(dir / "in.csv", bom + std::string(kGoodCsv));
        // The level 250 is the byte 0xFA. The output lam reads it as u8 and prints 250; the output
        // signed reads the producer's same byte as i8 and prints 250 - 256 = -6. An output without
        // a name is called object.area.offset, hence lam.0.0.
        ChainOutcome r = Run(kGoodConfig);
        ASSERT_EQ(r.exitCode, 0) << r.error;
        EXPECT_EQ(r.rows, 3u);
        EXPECT_FALSE(r.notBuilt);
        EXPECT_EQ(r.leftBlocks, 0u) << "the library gave back every host block";
        // The mapped byte came through the module's area; outputs in row order.
        EXPECT_EQ(output,
                  "time_ns,lam.0.0,x,signed\n"
                  "1000,3,1.5,3\n"
                  "2000,250,-2.25,-6\n"
                  "3000,7,nan,7\n");
    }
}

TEST_F(ChainRunTest, TableAndEveryNthRow) {
    // With every = 2 over three rows, row 1 is skipped, row 2 is printed as a multiple of 2, and
    // row 3 is printed because it is the last.
    ChainOutcome r = Run(kGoodConfig, ChainRunOptions::Format::Table, 2);
    ASSERT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(r.rows, 3u) << "every cycle runs; only the printing thins out";
    // Each column is 12 characters wide and set to the right, with two spaces between columns, so
    // a change of width or number format shows here as a changed text.
    EXPECT_EQ(output,
              "     time_ns       lam.0.0             x        signed\n"
              "------------  ------------  ------------  ------------\n"
              "        2000           250         -2.25            -6\n"
              "        3000             7           nan             7\n")
        << "the last row too, though 2 does not divide 3";
}

TEST_F(ChainRunTest, ClassByIdAndLibraryByPath) {
    // A class can be named in three ways: by its name, by its full id in braces, and by the first
    // word of that id alone. The first run here takes the full id together with a library given as
    // a path.
    std::string config = chainfiles::Replaced(kGoodConfig, "CQxOrvLambdaFunctionTemplateControl",
                                              "{02041401-0000-0000-F000-000000000064}");
    // The quotes are part of the text searched for, so the library's value is exchanged as a whole
    // JSON string.
    config =
        chainfiles::Replaced(config, "\"QxOrvantaKernel\"", "\"" + qxtest::DeliverablePath("QxOrvantaKernel") + "\"");
    ChainOutcome r = Run(config);
    ASSERT_EQ(r.exitCode, 0) << r.error;
    // Starts again from kGoodConfig, so this run finds the library by its name and differs from
    // the good chain in the class alone.
    config = chainfiles::Replaced(kGoodConfig, "CQxOrvLambdaFunctionTemplateControl", "0x02041401");
    r = Run(config);
    ASSERT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(r.rows, 3u);

    // A class of QxTesselModules by the first word of its id: the external caller.
    r = Run(chainfiles::ExternalCallerConfig("QxTesselModules", "in.csv", "x"));
    ASSERT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(r.rows, 3u);
}

// A cyclic module on the task: the YT scope chart registers with it and keeps
// its channel values in area 2, which the host's copies fill. Its names take a
// 256-byte text, written in SAFEOP (entering SAFEOP names the channels anew).
TEST_F(ChainRunTest, CyclicModuleWithTextAndBytesParameters) {
    // Also leans on the defaults: a producer without a name is addressed as "producer", an input
    // value without a type is an f64, an offset left out is 0, and an object without a "cyclic"
    // field runs cyclic. The bytes value is hex text in which a space may separate groups.
    const std::string config = R"({
      "library": "QxOrvantaKernel",
      "task": {"id": "0x02010010"},
      "producer": {"id": "0x01020010", "areas": [24]},
      "input": {"csv": "in.csv", "time": {"column": "time_ns", "offset": 8},
                "values": [{"column": "level", "type": "i32", "offset": 16}, {"column": "x", "offset": 0}]},
      "objects": [{"class": "QxOrvantaKernel!CQxOrvYTScopeChart", "id": "0x01010001", "name": "yt",
                   "parameters": [{"id": "0x02040006", "type": "u32", "value": 2},
                                  {"id": "0x02040302", "type": "bytes", "value": "00e1f505 00000000"},
                                  {"id": "0x02040141", "type": "text", "value": "level", "size": 512, "stage": "safeop"}]}],
      "mappings": [{"from": {"object": "producer", "area": 0, "offset": 0}, "to": {"object": "yt", "area": 2}, "bytes": 8},
                   {"from": {"object": "producer", "area": 0, "offset": 16}, "to": {"object": "yt", "area": 2, "offset": 8},
                    "bytes": 4}],
      "outputs": [{"name": "x", "object": "yt", "area": 2, "type": "f64"},
                  {"name": "level", "object": "yt", "area": 2, "offset": 8, "type": "i32"}]
    })";
    // The values come out of the chart's area 2, not the producer's, so they match the CSV only if
    // both mappings copied: x to offset 0 and level to offset 8.
    ChainOutcome r = Run(config);
    ASSERT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(output, "time_ns,x,level\n1000,1.5,3\n2000,-2.25,250\n3000,nan,7\n");
    SCOPED_TRACE("the names of two channels take 512 bytes");
    // Two channels of 256 bytes need 512, so 256 is refused. The message gives index 2, the
    // parameter's place in the configuration's list, although it is written at a later stage than
    // the two before it.
    r = Run(chainfiles::Replaced(config, R"("size": 512)", R"("size": 256)"));
    EXPECT_NE(r.error.find("objects[0].parameters[2]: writing parameter 0x02040141 answered 0x98110705"),
              std::string::npos)
        << r.error;
}

// ---------------------------------------------------------------------------
// Bad configurations and inputs
// ---------------------------------------------------------------------------
TEST_F(ChainRunTest, BadConfigurationsNameTheField) {
    // A case is kGoodConfig with one edit, so the message can come from that fault alone; from has
    // to match the text there to the letter. Some expected places follow from that text: the
    // broken JSON is reported at chain.json:3 because the library field stands on the third line,
    // after the brace and the comment. The last cases pass the configuration's own checks and fail
    // once the module answers, such as a u16 sent where the module takes one byte.
    struct Case {
        const char* what;
        std::string from, to;              // applied to the good configuration
        std::vector<std::string> message;  // each must appear in the error
    } cases[] = {
        {"missing field", R"("task": {"id": "0x02010010", "cycle_ns": 500000},)", "", {"chain.json: task: missing"}},
        {"missing nested field", R"("offset": 8})", "}", {"input.time.offset: missing"}},
        {"misspelt field",
         R"("areas": [24])",
         R"("aeras": [24])",
         {"producer.aeras: unknown field (known here: id, name, areas)"}},
        {"wrong type", R"("areas": [24])", R"("areas": "24")", {"producer.areas: expected an array"}},
        {"wrong value type",
         R"("type": "u8", "value": 0)",
         R"("type": "u8", "value": "abc")",
         {"objects[0].parameters[0].value: expected an unsigned integer"}},
        {"value out of range",
         R"("type": "u8", "value": 0)",
         R"("type": "u8", "value": 256)",
         {"objects[0].parameters[0].value: 256 is out of range"}},
        {"unknown value type",
         R"("type": "u8", "value": 0)",
         R"("type": "u9", "value": 0)",
         {"objects[0].parameters[0].type: unknown type 'u9'"}},
        {"unknown stage",
         R"("stage": "safeop")",
         R"("stage": "later")",
         {"objects[0].parameters[1].stage: unknown stage"}},
        {"typo in a key", R"("parameters")", R"("paramters")", {"objects[0].paramters: unknown field"}},
        {"unknown class name",
         "CQxOrvLambdaFunctionTemplateControl",
         "CQxOrvNoSuchThing",
         {"objects[0].class: the library has no class named 'CQxOrvNoSuchThing'"}},
        {"unknown class id",
         "CQxOrvLambdaFunctionTemplateControl",
         "{02049999-0000-0000-F000-000000000064}",
         {"objects[0].class: the library has no class {02049999-0000-0000-F000-000000000064}"}},
        {"unknown first word of a class id",
         "CQxOrvLambdaFunctionTemplateControl",
         "0x02049999",
         {"objects[0].class: the library has no class whose id begins with 0x02049999"}},
        // JSON readers differ on which of two values they keep: refused.
        {"a field given twice",
         R"("type": "u8", "value": 0)",
         R"("type": "u8", "value": 50, "value": 10)",
         {"objects[0].parameters[0].value: given twice in one object"}},
        {"a top-level field given twice",
         R"("library": "QxOrvantaKernel",)",
         R"("library": "QxOrvantaKernel", "library": "QxOrvantaKernel",)",
         {"chain.json: library: given twice in one object"}},
        {"unknown library",
         R"("QxOrvantaKernel")",
         R"("QxNoSuchLibrary")",
         {"library: cannot load", "libQxNoSuchLibrary.so"}},
        {"missing CSV", R"("in.csv")", R"("nowhere.csv")", {"input.csv: cannot open", "nowhere.csv"}},
        // A path ends at a NUL byte: the file opened would be another than the one named.
        {"a NUL byte in the library's name",
         R"("QxOrvantaKernel")",
         R"("QxOrvantaKernel\u0000x")",
         {"library: a library name may not hold a NUL byte (\\0)"}},
        {"a NUL byte in the CSV's path",
         R"("in.csv")",
         R"("in.csv\u0000.txt")",
         {"input.csv: a path may not hold a NUL byte (\\0)"}},
        {"unknown CSV column",
         R"("column": "x")",
         R"("column": "y")",
         {"input.values[1].column: no column 'y'", "time_ns, level, x"}},
        {"input past the producer's area",
         R"("type": "f64", "offset": 0)",
         R"("type": "f64", "offset": 20)",
         {"input.values[1]: offset 20 + 8 bytes passes the end of producer area 0 (24 bytes)"}},
        {"unknown object",
         R"({"object": "lam", "area": 0, "type": "u8"})",
         R"({"object": "lamb", "area": 0, "type": "u8"})",
         {"outputs[0].object: no object is named 'lamb'"}},
        {"duplicate name", R"("name": "lam")", R"("name": "rec")", {"objects[0].name: 'rec' is the producer's name"}},
        {"zero id", R"("id": 16842753)", R"("id": 0)", {"objects[0].id: an object id may not be 0"}},
        {"not JSON",
         R"("library": "QxOrvantaKernel",)",
         R"("library" "QxOrvantaKernel",)",
         {"chain.json:3:", "not valid JSON"}},
        {"not an object", kGoodConfig, "[1, 2]", {"(top level): expected an object"}},
        {"f32 value beyond its range",
         R"("type": "u8", "value": 0)",
         R"("type": "f32", "value": "-1e39")",
         {"objects[0].parameters[0].value: -1e+39 is out of range (an f32 has a magnitude of at most"}},
        // Faults only the module can see: the failing step, the host's log line and our field.
        {"parameter the module refuses",
         R"("type": "u8", "value": 0)",
         R"("type": "u16", "value": 0)",
         {"objects[0] 'lam': INIT to PREOP answered 0x98111705 (wrong length or size, a buffer too small",
          "PID = 0x02040000",
          "the failing parameter: objects[0].parameters[0]"}},
        {"cyclic mode on a module without it",
         R"("cyclic": false,)",
         "",
         {"INIT to PREOP answered 0x98111703", "the failing parameter: objects[0].cyclic"}},
        {"size of a number",
         R"("value": "0x02010010", "stage": "safeop")",
         R"("value": "0x02010010", "stage": "safeop", "size": 2)",
         {"objects[0].parameters[1].size: only a text has a size"}},
        {"copy into an area the module lacks",
         R"("to": {"object": "lam", "area": 0})",
         R"("to": {"object": "lam", "area": 2})",
         {"mappings[0].to: writing 1 bytes at area 2 offset 0 answered 0x9811070B", "in.csv:2"}},
        {"output the module lacks",
         R"({"object": "lam", "area": 0, "type": "u8"})",
         R"({"object": "lam", "area": 1, "offset": 1, "type": "u8"})",
         {"outputs[0]: reading 1 bytes at area 1 offset 1 answered"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The in.csv from SetUp is good and stays untouched, so the configuration is the sole
        // source of the error.
        ChainOutcome r = Run(chainfiles::Replaced(kGoodConfig, c.from, c.to));
        EXPECT_NE(r.exitCode, 0);
        // notBuilt makes other tests skip. A misspelt library must not count as one that has yet
        // to be built, or a wrong configuration would pass for a missing build.
        EXPECT_FALSE(r.notBuilt);
        // Each text is looked for separately, so a message may hold paths or wording between them
        // that the test does not fix.
        for (const std::string& m : c.message)
            EXPECT_NE(r.error.find(m), std::string::npos) << "want: " << m << "\ngot: " << r.error;
        // Matters most for the cases that fail while objects are already up, such as the parameter
        // the module refuses or the mapping into an area it lacks.
        EXPECT_EQ(r.leftBlocks, 0u) << "a chain that failed half-way is taken down all the same";
    }
}

TEST_F(ChainRunTest, MalformedCsvRowsNameTheLine) {
    using namespace std::string_literals;
    struct Case {
        std::string csv;
        std::string message;
    } cases[] = {
        {"time_ns, level, x\n1000, 3, 1.5\n2000, 3\n", "in.csv:3: 2 fields, the header has 3"},
        {"time_ns, level, x\n1000, 3, 1.5x\n", "in.csv:2: column 'x': '1.5x' is not an f64 value"},
        {"time_ns, level, x\n1000, 256, 1\n", "in.csv:2: column 'level': '256' is outside the u8 range (0 to 255)"},
        {"time_ns, level, x\n-1, 3, 1\n", "in.csv:2: column 'time_ns': '-1' is not a time in ns"},
        {"time_ns, level, x\n1e3, 3, 1\n", "in.csv:2: column 'time_ns': '1e3' is not a time in ns"},
        {"time_ns, level, x\n1000, , 1\n", "in.csv:2: column 'level': '' is not a u8 value"},
        {"time_ns, level, x\n18446744073709551616, 3, 1\n",
         "in.csv:2: column 'time_ns': '18446744073709551616' is beyond 2^64 - 1 (18446744073709551615)"},
        {"time_ns, level, x, level\n1000, 3, 1, 4\n", "in.csv:1: columns 2 and 4 are both named 'level'"},
        {"time_ns, level, x\n", "in.csv: no data rows"},
        {"", "in.csv: empty"},
        // A NUL byte would end the message: it is shown.
        {"time_ns, level, x\n1000, 3, 1\0x\n"s, "in.csv:2: column 'x': '1\\0x' is not an f64 value"},
        {"time_ns, le\0vel, x\n1000, 3, 1\n"s,
         "input.values[0].column: no column 'level' in " + (dir / "in.csv").string() +
             " (columns: time_ns, le\\0vel, x)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csv);
        // Replaces the good file from SetUp; the configuration stays the same for each case.
        chainfiles::WriteFile(dir / "in.csv", c.csv);
        ChainOutcome r = Run(kGoodConfig);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
        EXPECT_EQ(r.rows, 0u) << "the input is checked before anything runs";
        // Not even the header line is written when the input is refused.
        EXPECT_EQ(output, "");
    }
}

// A header of many columns is read whole: the columns the chain names are
// found among 200,000. How its time grows with the columns (a pairwise check
// of the names took 30 s for 200,000) is bench_chainrun's figure.
TEST_F(ChainRunTest, AHeaderOfManyColumnsIsRead) {
    std::string header, row;
    // Makes 199,997 filler columns, i from 0 to 199,996, which with the three named ones gives
    // 200,000. Header and row grow together so that their field counts agree; a difference would
    // be refused as a malformed row.
    for (size_t i = 0; i + 3 < 200000; ++i) {
        header += "c" + std::to_string(i) + ",";
        row += "0,";
    }
    // The three named columns come last, so they are found only if the header is read to its end.
    chainfiles::WriteFile(dir / "in.csv", header + "time_ns,level,x\n" + row + "1000,3,1.5\n");
    const ChainOutcome r = Run(kGoodConfig);
    ASSERT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(output, "time_ns,lam.0.0,x,signed\n1000,3,1.5,3\n");
}

// Every number a column's type can hold is read, down to the subnormals; a
// number beyond the type's range is an error naming the row and the column,
// never a silent infinity or a wrapped integer.
TEST_F(ChainRunTest, InputNumbersAtTheEdgesOfTheirTypes) {
    // TYPE stands in two places, the input value and the output, so a cell is stored and read back
    // as the same type. The output reads the producer's area directly and nothing is mapped into
    // lam; what is tested is the reading and printing of numbers. Eight bytes at offset 0 hold the
    // widest type, and the time follows at 8.
    constexpr const char* kConfig = R"({
      "library": "QxOrvantaKernel",
      "task": {"id": "0x02010010"},
      "producer": {"id": "0x01020010", "name": "rec", "areas": [16]},
      "input": {"csv": "in.csv", "time": {"column": "t", "offset": 8},
                "values": [{"column": "v", "type": "TYPE", "offset": 0}]},
      "objects": [{"class": "CQxOrvLambdaFunctionTemplateControl", "id": 16842753, "name": "lam", "cyclic": false}],
      "outputs": [{"name": "v", "object": "rec", "area": 0, "type": "TYPE"}]
    })";
    // One of read and error is set and the other is null. Too small is no fault: 1e-400 becomes 0,
    // and -4.9e-324 is the smallest subnormal, printed in its shortest form as -5e-324. An f32 is
    // printed with the digits of a double, so 1e-45 comes back as 1.401298464324817e-45, the
    // nearest f32. A number too long even for 64 bits is still reported as out of range, while --5
    // is reported as no number.
    struct Case {
        const char* type;
        const char* cell;
        const char* read;   // the output, or null when the cell is refused
        const char* error;  // part of the error when refused
    } cases[] = {
        {"f64", "1e-310", "1e-310", nullptr},
        {"f64", "-4.9e-324", "-5e-324", nullptr},
        {"f64", "1e-400", "0", nullptr},
        {"f64", "1.7976931348623157e308", "1.7976931348623157e+308", nullptr},
        {"f64", "-inf", "-inf", nullptr},
        {"f64", "1e400", nullptr,
         "in.csv:2: column 'v': '1e400' is outside the f64 range (magnitude at most 1.79769e+308)"},
        {"f64", "-1e400", nullptr, "'-1e400' is outside the f64 range"},
        {"f32", "3.4028234e38", "3.4028234663852886e+38", nullptr},
        {"f32", "1e-45", "1.401298464324817e-45", nullptr},
        {"f32", "inf", "inf", nullptr},
        {"f32", "1e39", nullptr, "in.csv:2: column 'v': '1e39' is outside the f32 range"},
        {"f32", "-3.5e38", nullptr, "in.csv:2: column 'v': '-3.5e38' is outside the f32 range"},
        {"u8", "255", "255", nullptr},
        {"u8", "256", nullptr, "in.csv:2: column 'v': '256' is outside the u8 range (0 to 255)"},
        {"i8", "-128", "-128", nullptr},
        {"i8", "-129", nullptr, "in.csv:2: column 'v': '-129' is outside the i8 range (-128 to 127)"},
        {"u32", "4294967296", nullptr, "in.csv:2: column 'v': '4294967296' is outside the u32 range"},
        {"i64", "-9223372036854775808", "-9223372036854775808", nullptr},
        {"i64", "-9223372036854775809", nullptr,
         "in.csv:2: column 'v': '-9223372036854775809' is outside the i64 range (-9223372036854775808 to "
         "9223372036854775807)"},
        {"i64", "9223372036854775808", nullptr, "'9223372036854775808' is outside the i64 range"},
        {"i64", "99999999999999999999", nullptr, "'99999999999999999999' is outside the i64 range"},
        {"i8", "-99999999999999999999", nullptr, "'-99999999999999999999' is outside the i8 range (-128 to 127)"},
        {"i64", "--5", nullptr, "'--5' is not an i64 value"},
        {"u64", "18446744073709551616", nullptr, "'18446744073709551616' is outside the u64 range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.cell);
        std::string config = kConfig;
        // Searches from the start after each replacement and ends because no type name contains
        // the upper-case word TYPE. The 4 is the length of that word.
        for (size_t at; (at = config.find("TYPE")) != std::string::npos;) config.replace(at, 4, c.type);
        chainfiles::WriteFile(dir / "in.csv", std::string("t,v\n1000,") + c.cell + "\n");
        const ChainOutcome r = Run(config);
        // An accepted cell must come back as exactly this text, so a change in rounding or in the
        // number format fails as well.
        if (c.read) {
            ASSERT_EQ(r.exitCode, 0) << r.error;
            EXPECT_EQ(output, std::string("t,v\n1000,") + c.read + "\n");
        } else {
            // A refused cell ends with 1, the code of a chain that could not run, and not with 3,
            // which stands for a run that had failing steps.
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
            EXPECT_EQ(r.rows, 0u);
        }
    }
}

// A setting a module refuses is told with every reason its code has and, where
// the module has one, the bound the value passed: in the initial list, and
// written in a later state.
TEST(RefusedSetting, NamesTheReasonAndTheBound) {
    const fs::path examples = chainfiles::ExamplesDir();
    char pattern[] = "/tmp/qxrefusedXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    // The edited configurations are written to the temporary directory and name their CSV without
    // a folder, so the CSV files have to lie there too. The examples themselves are not changed.
    for (const char* f : {"vibration.csv", "teach.csv"}) fs::copy_file(examples / f, dir / f);
    const std::string vibration = chainfiles::ReadFile(examples / "vibration.json"),
                      teach = chainfiles::ReadFile(examples / "teach.json");
    // The texts to replace include the spacing and the trailing comment of the example files,
    // because the window and the block length are both written as "value": 50 and the comment
    // tells them apart. Changing those comments or their spacing in the examples means changing
    // them here.
    const struct {
        const char* what;
        // A reference to one of the two strings above, not a copy; the loop compares its address
        // to tell which example a case edits.
        const std::string& config;
        std::string from, to, message;
    } cases[] = {
        {"a moving window past its ring's bound", vibration, R"("value": 50 },     // window)",
         R"("value": 4000000000 }, // window)",
         "objects[0] 'movsd': INIT to PREOP answered 0xA204200D (window, size or count 0, above the module's limit, "
         "or not matching; a window is 1 to 536870911 in mode 1, a moving window, and at least 1 in mode 2)"},
        {"a block length of 0", vibration, R"("value": 50 },     // blocks)", R"("value": 0 }, // blocks)",
         "INIT to PREOP answered 0xA2042011 (window, factor or count 0 or above the module's limit; the block "
         "length is 1 to 2147483647)"},
        {"a block length past the bound, written in SAFEOP", vibration, R"("value": 50 },     // blocks)",
         R"("value": 4000000000, "stage": "safeop" }, // blocks)",
         "objects[1].parameters[1]: writing parameter 0x02040172 answered 0xA2042011 (window, factor or count 0 or "
         "above the module's limit; the block length is 1 to 2147483647)"},
        {"a teach mode outside 1..3", teach, R"("value": 2 },           // teach mode)",
         R"("value": 7 }, // teach mode)", "answered 0xA2042008 (teach mode outside 1..3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compares addresses, not contents. This works because config refers to the string teach
        // itself, and it gives the edited file the name of the example it came from.
        const std::string name = &c.config == &teach ? "teach.json" : "vibration.json";
        chainfiles::WriteFile(dir / name, chainfiles::Replaced(c.config, c.from, c.to));
        ChainRunOptions options;
        options.configPath = (dir / name).string();
        std::string output;
        const ChainOutcome r = RunCaptured(options, &output);
        if (r.notBuilt) GTEST_SKIP() << r.error;
        EXPECT_EQ(r.exitCode, 1);
        // The same bad block length is reported in two ways. In the initial list the module
        // refuses the step from INIT to PREOP; with "stage": "safeop" it is written on its own
        // later, so the message names the parameter and its place, objects[1].parameters[1].
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Failing steps: the run goes on as a host's task does and names them
// ---------------------------------------------------------------------------
// Output rows as numbers, after the header.
std::vector<std::vector<double>> ParseCsv(const std::string& text, std::vector<std::string>* header) {
    // The first line goes to header as text, and each later line becomes one row of doubles, so a
    // column has the same index in header and in rows. An empty text gives no rows and leaves
    // header as it was.
    std::vector<std::vector<double>> rows;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ',')) cells.push_back(cell);
        if (first) {
            *header = cells;
            first = false;
            continue;
        }
        std::vector<double> row;
        // strtod takes the flags and counters as well as nan and signed decimals. The times used
        // in these tests stay below 2^53, so they are exact as doubles and can be compared with
        // EXPECT_EQ.
        for (const std::string& c : cells) row.push_back(std::strtod(c.c_str(), nullptr));
        rows.push_back(row);
    }
    return rows;
}

// Velocity, acceleration, the integrator and the trend line on one recorded
// position whose clock is stepped back: at line 5 the time has not grown (no
// step), at lines 6 and 7 it has, but is still below line 4's. The integrator
// refuses those two steps; the others go on without a failure.
constexpr const char* kClockConfig = R"({
  "library": "QxOrvantaKernel",
  "task": {"id": "0x02010010"},
  "producer": {"id": "0x01020010", "name": "rec", "areas": [16]},
  "input": {"csv": "clock.csv", "time": {"column": "t", "offset": 8}, "values": [{"column": "x", "offset": 0}]},
  "objects": [
    {"class": "CQxORV_ZelVelocityAnalysis_1Ch", "id": "0x01010001", "name": "vel",
     "parameters": [{"id": "0x02040101", "type": "u16", "value": 14},
                    {"id": "0x02040191", "type": "u32", "value": 4000000000},
                    {"id": "0x02041001", "type": "link", "value": {"object": "rec", "offset": 0}},
                    {"id": "0x02041010", "type": "link", "value": {"object": "rec", "offset": 8}}]},
    {"class": "CQxORV_ZelAccelerationAnalysis_1Ch", "id": "0x01010002", "name": "acc",
     "parameters": [{"id": "0x02040101", "type": "u16", "value": 14},
                    {"id": "0x02040191", "type": "u32", "value": 4000000000},
                    {"id": "0x02041001", "type": "link", "value": {"object": "rec", "offset": 0}},
                    {"id": "0x02041010", "type": "link", "value": {"object": "rec", "offset": 8}}]},
    {"class": "CQxOrvIntegrator_1Ch", "id": "0x01010003", "name": "int",
     "parameters": [{"id": "0x02040101", "type": "u16", "value": 14},
                    {"id": "0x02041001", "type": "link", "value": {"object": "rec", "offset": 0}},
                    {"id": "0x02041010", "type": "link", "value": {"object": "rec", "offset": 8}}]},
    {"class": "CQxOrvTrendLine", "id": "0x01010004", "name": "trend",
     "parameters": [{"id": "0x0300002A", "type": "u32", "value": [0, 16, 1, 16, 2, 8, 3, 80640]},
                    {"id": "0x02040101", "type": "u16", "value": [14]},
                    {"id": "0x02041010", "type": "link", "value": {"object": "rec", "offset": 8}}]}
  ],
  "mappings": [{"from": {"object": "rec", "area": 0}, "to": {"object": "trend", "area": 2}, "bytes": 8}],
  "outputs": [{"name": "v_new", "object": "vel", "area": 1, "type": "u8"},
              {"name": "v", "object": "vel", "area": 1, "offset": 8},
              {"name": "a_new", "object": "acc", "area": 1, "type": "u8"},
              {"name": "a", "object": "acc", "area": 1, "offset": 8},
              {"name": "i_new", "object": "int", "area": 1, "type": "u8"},
              {"name": "t_new", "object": "trend", "area": 1, "offset": 12, "type": "u8"},
              {"name": "fill", "object": "trend", "area": 1, "offset": 8, "type": "u32"},
              {"name": "oldest", "object": "trend", "area": 3},
              {"name": "newest", "object": "trend", "area": 3, "offset": 80632}]
})";

// Minutes in ns; the position grows 6 km a minute (100 m/s).
constexpr const char* kClockCsv =
    "t,x\n"
    "60000000000,0\n"
    "120000000000,6000000\n"
    "180000000000,12000000\n"
    "150000000000,13000000\n"
    "156000000000,14000000\n"
    "162000000000,15000000\n"
    "240000000000,16000000\n";

// The fixture for runs on kClockConfig: it adds clock.csv to the directory of the base class and
// turns the output of the latest Run() into numbers.
class ClockChainTest : public ChainRunTest {
protected:
    void SetUp() override {
        // Has to come first, since it creates the directory that the next line writes into.
        ChainRunTest::SetUp();
        chainfiles::WriteFile(dir / "clock.csv", kClockCsv);
    }
    std::vector<std::vector<double>> Rows() const {
        std::vector<std::string> header;
        return ParseCsv(output, &header);
    }
};

TEST_F(ClockChainTest, GoesOnPastFailingStepsAndNamesThem) {
    // The same chain and the same expectations for both kinds of task, so a difference in how the
    // cycles are driven shows as a failure in one of the two passes.
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "cycled by the external caller" : "cycled by a host task");
        // The text replaced is the whole task object, closing brace included, so the extra field
        // lands inside it.
        const std::string config =
            external ? chainfiles::Replaced(kClockConfig, R"({"id": "0x02010010"})",
                                R"({"id": "0x02010010", "external_caller": "QxTesselModules"})")
                     : kClockConfig;
        const ChainOutcome r = Run(config);
        if (r.notBuilt) GTEST_SKIP() << r.error;
        // Code 3 tells a run that went through its input but had failing steps from 1, a run that
        // was refused or broken off, and from 0.
        EXPECT_EQ(r.exitCode, 3) << r.error;
        EXPECT_EQ(r.rows, 7u) << "every row ran";
        EXPECT_EQ(r.failedSteps, 2u);
        EXPECT_EQ(r.error, "2 failing steps in 7 cycles");
        EXPECT_EQ(r.leftBlocks, 0u);
        // How the runner names an object in its reports: place in the configuration, name, object
        // id, then library and class.
        const std::string who = "objects[2] 'int' (0x01010003, QxOrvantaKernel!CQxOrvIntegrator_1Ch)";
        EXPECT_EQ(warnings, "qxhost: " + (dir / "clock.csv").string() + ":6: " + who +
                                ": CycleUpdate answered 0xA204300D (time stamp not after the one before)\n"
                                "qxhost: " + who + ": 0xA204300D in 2 steps, the last at " +
                                (dir / "clock.csv").string() + ":7\n")
            << "one line for the object and code, then its count";

        const std::vector<std::vector<double>> rows = Rows();
        ASSERT_EQ(rows.size(), 7u);
        // Column numbers in the order of the outputs in kClockConfig, after the time column. An
        // output added or moved there has to be added or moved here.
        enum { kT, kVNew, kV, kANew, kA, kINew, kTNew, kFill, kOldest, kNewest };
        // The expected speeds follow from dx * 1e6 / dt with dt in ns: 6000000 * 1e6 / 60e9 = 100.
        EXPECT_DOUBLE_EQ(rows[2][kV], 100.0);
        // The position grew by the same amount in both minutes, so the speed did not change.
        EXPECT_EQ(rows[2][kA], 0.0);
        EXPECT_EQ(rows[3][kFill], 3) << "line 5: not grown, nothing taken";
        // Line 6: grown, but below line 4's time.
        const std::vector<double>& back = rows[4];
        EXPECT_EQ(back[kVNew], 1);
        EXPECT_LT(std::fabs(back[kV]), 1e-6) << "2 km over an unsigned time step of centuries";
        EXPECT_EQ(back[kANew], 1);
        // The speed falls from 100 to nearly 0, but the same wrapped time step divides that change
        // to almost nothing.
        EXPECT_LT(std::fabs(back[kA]), 1e-6);
        EXPECT_EQ(back[kINew], 0) << "the integrator refused the step";
        EXPECT_EQ(back[kTNew], 1);
        // One value a minute for a week is 7 * 24 * 60 = 10080, and at 8 bytes each that is the
        // 80640 bytes given for area 3 in kClockConfig. The wrapped time looks like a gap longer
        // than the ring, so the count jumps from 3 to full.
        EXPECT_EQ(back[kFill], 10080) << "a gap of at least a week: the whole ring filled";
        EXPECT_EQ(back[kOldest], 12000000) << "with the newest value before the gap";
        EXPECT_EQ(back[kNewest], 14000000);
        // Line 7 goes on from line 6's time at once.
        EXPECT_NEAR(rows[5][kV], 1e6 * 1e6 / 6e9, 1e-9);
        // Samples are a minute apart, and 162 s is just 6 s after the sample at 156 s.
        EXPECT_EQ(rows[5][kTNew], 0) << "6 s after the sample of line 6";
        EXPECT_EQ(rows[6][kINew], 1) << "line 8 is after line 4's time again";
        // 240 s is 84 s after the sample at 156 s, more than the minute between samples.
        EXPECT_EQ(rows[6][kTNew], 1);
        EXPECT_EQ(rows[6][kOldest], 12000000);
        EXPECT_EQ(rows[6][kNewest], 16000000);
    }
}

TEST_F(ClockChainTest, StopOnErrorEndsAtTheFirstFailingStep) {
    // The arguments before the last are the defaults, spelled out to reach stopOnError.
    const ChainOutcome r = Run(kClockConfig, ChainRunOptions::Format::Csv, 1, true);
    // The same input ends with 3 when the run may go on; broken off at a failing step it ends with
    // 1, and the error carries the full report instead of a count.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.rows, 4u);
    EXPECT_NE(r.error.find("clock.csv:6: objects[2] 'int' (0x01010003, QxOrvantaKernel!CQxOrvIntegrator_1Ch): "
                           "CycleUpdate answered 0xA204300D (time stamp not after the one before)"),
              std::string::npos)
        << r.error;
    EXPECT_EQ(Rows().size(), 4u);
    EXPECT_EQ(r.leftBlocks, 0u);
}

// A stop asked mid-row (here by the first failing step's report, at line 6)
// ends the cycles after that row, and its line is written though --every
// would skip it.
TEST_F(ClockChainTest, StopFlagEndsTheRunAfterTheCurrentRow) {
    // The type a signal handler may write to. It has to outlive the run, because the runner keeps
    // reading it through options.stop.
    volatile std::sig_atomic_t stop = 0;
    cookie_io_functions_t io{};
    // Stands in for a signal that arrives in the middle of a row. The lambda captures nothing,
    // since a plain function pointer is needed here, and gets the flag as the stream's cookie. It
    // returns the full size so that the stream sees a successful write.
    io.write = [](void* flag, const char*, size_t size) -> ssize_t {
        *static_cast<volatile std::sig_atomic_t*>(flag) = SIGINT;
        return static_cast<ssize_t>(size);
    };
    // The cookie is a plain void pointer, so volatile is cast away here and put back inside the
    // write function.
    std::FILE* warn = fopencookie(const_cast<std::sig_atomic_t*>(&stop), "w", io);
    ASSERT_NE(warn, nullptr);
    setvbuf(warn, nullptr, _IONBF, 0);
    chainfiles::WriteFile(dir / "clock.json", kClockConfig);
    ChainRunOptions options;
    options.configPath = (dir / "clock.json").string();
    options.format = ChainRunOptions::Format::Csv;
    // Of the seven rows, 4 asks for the fourth alone, so the fifth can appear in the output only
    // because the run ended there.
    options.every = 4;
    options.stop = &stop;
    char* text = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    // Calls the runner directly, because RunCaptured makes its own warning stream and this test
    // needs the one that sets the flag.
    const ChainOutcome r = qxtest::RunChain(options, out, warn);
    std::fclose(out);
    std::fclose(warn);
    // Put in the fixture's member so that Rows() can parse it.
    output.assign(text, size);
    std::free(text);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.rows, 5u);
    EXPECT_EQ(r.inputRows, 7u);
    EXPECT_EQ(r.exitCode, 3) << r.error;
    EXPECT_EQ(r.leftBlocks, 0u);
    const std::vector<std::vector<double>> rows = Rows();
    ASSERT_EQ(rows.size(), 2u) << output;
    EXPECT_EQ(rows[0][0], 150000000000.0) << "the fourth row, as --every 4 asks";
    EXPECT_EQ(rows[1][0], 156000000000.0) << "the row that ran last";
}

// A stop that came before the first row (here while the output was being
// opened, as a signal may come while the objects go up): nothing of the run
// is kept, and the file the output replaces is left as it was.
TEST_F(ChainRunTest, AStopBeforeTheFirstRowLeavesTheOutputAsItWas) {
    chainfiles::WriteFile(dir / "chain.json", kGoodConfig);
    const fs::path kept = dir / "kept.csv";
    // Gives the output path an earlier content, so that an early cut or write can be seen.
    chainfiles::WriteFile(kept, "previous\n");
    const std::string out = kept.string();
    volatile std::sig_atomic_t stop = 0;
    qxtest::OutputFile file;
    ChainRunOptions options;
    options.configPath = (dir / "chain.json").string();
    options.format = ChainRunOptions::Format::Csv;
    options.outPath = out;
    options.stop = &stop;
    // The runner calls this to get its output stream. Setting the flag after a successful open
    // places the stop between the opening of the output and the first row.
    options.openOutput = [&](std::string* error, std::string* target) {
        // The cast gives both return statements the type FILE*, which the deduced return type of
        // the lambda needs.
        if (!file.Open(out, error)) return static_cast<std::FILE*>(nullptr);
        *target = file.Target();
        stop = SIGINT;
        return file.Stream();
    };
    // No output stream is passed, as openOutput supplies it, and warnings are not wanted.
    const ChainOutcome r = qxtest::RunChain(options, nullptr, nullptr);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.rows, 0u);
    // A stop before any step has failed counts as a good end; stopped is what tells it from a
    // complete run.
    EXPECT_EQ(r.exitCode, 0) << r.error;
    // Read before Discard(), so the check covers opening the file and the run and does not depend
    // on what Discard() does.
    EXPECT_EQ(chainfiles::ReadFile(kept), "previous\n") << "cut or written before any row ran";
    file.Discard();
}

// ---------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------

TEST_F(ChainRunTest, CommandLineExitCodesAndOutputFile) {
    const std::string qxhost = chainfiles::QxhostPath();
    if (!fs::exists(qxhost)) GTEST_SKIP() << "qxhost not built at " << qxhost;
    chainfiles::WriteFile(dir / "chain.json", kGoodConfig);
    chainfiles::WriteFile(dir / "bad.json", chainfiles::Replaced(kGoodConfig, R"("areas": [24])", R"("areas": [])"));
    const std::string out = (dir / "out.csv").string(), err = (dir / "err.txt").string();
    // Runs qxhost through the shell and returns its exit code. Standard output and errors go to
    // stdout.txt and err.txt, which the shell empties for each command, so a later read shows the
    // last command alone.
    auto run = [&](const std::string& args) {
        // std::system returns a wait status, not an exit code. A crash comes out as -1 or as the
        // shell's 128 plus the signal number, and neither equals a code expected below.
        const int status =
            std::system((qxhost + " " + args + " >" + (dir / "stdout.txt").string() + " 2>" + err).c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // With --out the file holds CSV though --csv is not given.
    EXPECT_EQ(run("run " + (dir / "chain.json").string() + " --out " + out), 0) << chainfiles::ReadFile(err);
    EXPECT_EQ(chainfiles::ReadFile(out), "time_ns,lam.0.0,x,signed\n1000,3,1.5,3\n2000,250,-2.25,-6\n3000,7,nan,7\n");
    // The third row is both the one that --every 3 asks for and the last one, and it is written
    // once.
    EXPECT_EQ(run("run " + (dir / "chain.json").string() + " --csv --every 3"), 0);
    EXPECT_EQ(chainfiles::ReadFile(dir / "stdout.txt"), "time_ns,lam.0.0,x,signed\n3000,7,nan,7\n");
    EXPECT_EQ(run("run " + (dir / "chain.json").string() + " --csv --every 2"), 0);
    EXPECT_EQ(chainfiles::ReadFile(dir / "stdout.txt"), "time_ns,lam.0.0,x,signed\n2000,250,-2.25,-6\n3000,7,nan,7\n");
    // The empty list of areas is valid JSON of the right type; the runner refuses it with 1 and
    // names the field.
    EXPECT_EQ(run("run " + (dir / "bad.json").string()), 1);
    EXPECT_NE(chainfiles::ReadFile(err).find("producer.areas: needs at least one area size"), std::string::npos)
        << chainfiles::ReadFile(err);
    chainfiles::WriteFile(dir / "clock.json", kClockConfig);
    chainfiles::WriteFile(dir / "clock.csv", kClockCsv);
    // The codes are the ones RunChain returns for the same chain: 3 after failing steps, and 1
    // with --stop-on-error below.
    EXPECT_EQ(run("run " + (dir / "clock.json").string() + " --csv"), 3) << chainfiles::ReadFile(err);
    EXPECT_NE(chainfiles::ReadFile(err).find(":6: objects[2] 'int'"), std::string::npos) << chainfiles::ReadFile(err);
    EXPECT_NE(chainfiles::ReadFile(err).find("qxhost: 2 failing steps in 7 cycles\n"), std::string::npos)
        << chainfiles::ReadFile(err);
    EXPECT_EQ(run("run " + (dir / "clock.json").string() + " --csv --stop-on-error"), 1) << chainfiles::ReadFile(err);
    // A Linux device that opens normally and fails each write for lack of space. Where it does not
    // exist the check is left out.
    if (fs::exists("/dev/full")) {
        // clock.json would end with 3 for its failing steps, so the expected 1 shows that output
        // that could not be written outweighs them.
        for (const char* chain : {"chain.json", "clock.json"}) {
            EXPECT_EQ(run("run " + (dir / chain).string() + " --out /dev/full"), 1) << chain;
            EXPECT_NE(chainfiles::ReadFile(err).find("qxhost: writing /dev/full failed"), std::string::npos)
                << chainfiles::ReadFile(err);
        }
    }
    // Code 2 is kept for a wrong command line, apart from 1 for a chain that failed.
    EXPECT_EQ(run("run"), 2) << "no configuration: usage";
    // a.json is never created; the code must be the 2 of a wrong option and not the 1 of a chain
    // that failed.
    EXPECT_EQ(run("run a.json --every 0"), 2);
}

// The learned-data root as a deployment sets it (QX_LEARNED_DATA_ROOT), with
// links under it: the teach example saves its set only where the path really
// lies inside the root, and never through a link in place of a file.
TEST(LearnedDataRoot, TeachThroughLinksUnderTheRoot) {
    const std::string qxhost = chainfiles::QxhostPath();
    if (!fs::exists(qxhost)) GTEST_SKIP() << "qxhost not built at " << qxhost;
    const fs::path examples = chainfiles::ExamplesDir();
    char pattern[] = "/tmp/qxrootXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // root is the folder the module may save in, and outside is its neighbour, which must stay as
    // it was. The chain's own files lie in base, beside both.
    const fs::path base = pattern, root = base / "root", outside = base / "outside";
    fs::copy_file(examples / "teach.csv", base / "teach.csv");
    // The paths are relative to the learned-data root, and saved tells whether the module has to
    // accept them.
    const struct {
        const char* what;
        const char* path;
        bool saved;
    } cases[] = {
        {"a link inside the root to a folder outside it", "out/Teach.tas", false},
        {"a link to a folder inside the root", "alias/Teach.tas", true},
        {"a link as the file itself", "Teach.tas", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both folders are built anew for each case, so files saved through alias, or the link of
        // the last case, cannot affect another one.
        fs::remove_all(root);
        fs::remove_all(outside);
        fs::create_directories(root / "real");
        fs::create_directories(outside);
        // Two links that look alike from the path and differ in where they lead: out leaves the
        // root, alias stays within it.
        fs::create_directory_symlink(outside, root / "out");
        fs::create_directory_symlink(root / "real", root / "alias");
        // The file that must survive: it is the target of the link in the last case and shows by
        // its content whether something wrote through it.
        chainfiles::WriteFile(outside / "victim.tas", "keep");
        // Only where the case names it: the module checks its default path too.
        const bool fileLink = std::string(c.path) == "Teach.tas";
        if (fileLink) fs::create_symlink(outside / "victim.tas", root / "Teach.tas");
        chainfiles::WriteFile(base / "teach.json", chainfiles::Replaced(chainfiles::ReadFile(examples / "teach.json"),
                                                                        R"("value": "Teach.tas")",
                                                                        std::string(R"("value": ")") + c.path + "\""));
        const fs::path err = base / "err.txt";
        // The variable is set in front of the command, so it holds for this one process and leaves
        // the environment of the tests alone.
        const int status = std::system(("QX_LEARNED_DATA_ROOT=" + root.string() + " " + qxhost + " run " +
                                        (base / "teach.json").string() + " >/dev/null 2>" + err.string())
                                           .c_str());
        ASSERT_TRUE(WIFEXITED(status));
        if (c.saved) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << chainfiles::ReadFile(err);
            // One save writes three files with the same stem. They are looked for in real, where
            // alias leads, and symlink_status does not follow links, so a link in place of a file
            // would not pass.
            for (const char* name : {"Teach.tas", "Teach.tay", "Teach.tad"})
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "real" / name))) << name;
        } else {
            // The run fails as a whole when the module refuses the path; it does not go on without
            // saving.
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(chainfiles::ReadFile(err).find("answered 0xA2042013 (learned-data file path not usable: "),
                      std::string::npos)
                << chainfiles::ReadFile(err);
        }
        std::vector<fs::path> written;
        for (const auto& e : fs::directory_iterator(outside)) written.push_back(e.path());
        // Compares the complete list, so an extra file of any name fails the test, also one left
        // over from an attempt that was given up.
        EXPECT_EQ(written, std::vector<fs::path>{outside / "victim.tas"}) << "nothing written outside the root";
        EXPECT_EQ(chainfiles::ReadFile(outside / "victim.tas"), "keep");
        if (fileLink) {
            // Saving by putting a new file in place of the link would leave the target untouched
            // and pass the checks above, so the link itself is checked too.
            EXPECT_TRUE(fs::is_symlink(root / "Teach.tas")) << "the link stays a link";
        }
    }
    fs::remove_all(base);
}

// ---------------------------------------------------------------------------
// A moving correlation with its reset input held for stretches of cycles:
// every such cycle resets before it takes its sample, so the window starts at
// the last held cycle; checked against the pairs themselves.
// ---------------------------------------------------------------------------
constexpr const char* kCorrelationConfig = R"({
  "library": "QxOrvantaKernel",
  "task": {"id": "0x02010010", "cycle_ns": 1000000},
  "producer": {"id": "0x01020010", "name": "rec", "areas": [32]},
  "input": {"csv": "corr.csv", "time": {"column": "time_ns", "offset": 8},
            "values": [{"column": "r", "type": "f64", "offset": 0},
                       {"column": "reset", "type": "u8", "offset": 16},
                       {"column": "x", "type": "f64", "offset": 24}]},
  "objects": [{"class": "CQxOrvCorrelationFunction", "id": "0x01010001", "name": "corr",
               "parameters": [{"id": "0x02040301", "type": "i32", "value": -1},
                              {"id": "0x02040302", "type": "i32", "value": 1},
                              {"id": "0x02040304", "type": "u32", "value": 4},
                              {"id": "0x02040111", "type": "u16", "value": 2},
                              {"id": "0x02040112", "type": "u16", "value": 1},
                              {"id": "0x0300002A", "type": "u32",
                               "value": [0, 24, 1, 1, 2, 8, 3, 24, 4, 8, 5, 8, 6, 4, 7, 4]},
                              {"id": "0x02040101", "type": "u16", "value": 14},
                              {"id": "0x02040102", "type": "u16", "value": [14]},
                              {"id": "0x02041001", "type": "link", "value": {"object": "rec", "area": 0, "offset": 0}},
                              {"id": "0x02041010", "type": "link", "value": {"object": "rec", "area": 0, "offset": 8}},
                              {"id": "0x02041012", "type": "link", "value": {"object": "rec", "area": 0, "offset": 16}}]}],
  "mappings": [{"from": {"object": "rec", "area": 0, "offset": 24}, "to": {"object": "corr", "area": 2}, "bytes": 8}],
  "outputs": [{"name": "lagm1", "object": "corr", "area": 3, "offset": 0, "type": "f64"},
              {"name": "lag0", "object": "corr", "area": 3, "offset": 8, "type": "f64"},
              {"name": "lag1", "object": "corr", "area": 3, "offset": 16, "type": "f64"}]
})";

TEST_F(ChainRunTest, MovingCorrelationWithTheResetInputHeld) {
    // kWindow has to agree with the window set in kCorrelationConfig, and the lags -1 to 1 checked
    // below with its range of lags.
    constexpr size_t kRows = 40, kWindow = 4;
    std::vector<double> r(kRows), x(kRows);
    std::vector<int> reset(kRows, 0);
    std::string csv = "time_ns, r, reset, x\n";
    for (size_t i = 0; i < kRows; ++i) {
        r[i] = std::sin(0.7 * double(i)) * 3.0 + 1.0;
        x[i] = std::cos(1.3 * double(i)) * 2.0 - 0.5;
        // Held over rows 10 to 19 and once more for the single row 30, so both a long stretch and
        // one lone cycle are covered.
        reset[i] = (i >= 10 && i < 20) || i == 30 ? 1 : 0;
        // std::to_string writes six decimals, so the file holds rounded values; the expected sums
        // have to be formed from those and not from the sines and cosines.
        csv += std::to_string(1000 * (i + 1)) + ", " + std::to_string(r[i]) + ", " + std::to_string(reset[i]) +
               ", " + std::to_string(x[i]) + "\n";
        // The values as the input reads them back.
        r[i] = std::stod(std::to_string(r[i]));
        x[i] = std::stod(std::to_string(x[i]));
    }
    chainfiles::WriteFile(dir / "corr.csv", csv);
    ChainOutcome o = Run(kCorrelationConfig);
    if (o.notBuilt) GTEST_SKIP() << o.error;
    ASSERT_EQ(o.exitCode, 0) << o.error << warnings;
    std::vector<std::string> header;
    const std::vector<std::vector<double>> rows = ParseCsv(output, &header);
    ASSERT_EQ(header, (std::vector<std::string>{"time_ns", "lagm1", "lag0", "lag1"}));
    ASSERT_EQ(rows.size(), kRows);
    // While the input is held this moves along with the row: it is 10 at row 10, 19 at row 19, and
    // stays 19 until row 30.
    size_t since = 0;  // the first sample after the last reset
    for (size_t i = 0; i < kRows; ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i);
        // The row of the reset counts as the first sample of the new window, since the reset comes
        // before the sample is taken.
        if (reset[i]) since = i;
        for (int t = -1; t <= 1; ++t) {
            // The pairs whose later sample is among the last W taken since the reset.
            double sum = 0;
            size_t pairs = 0;
            // Starts at the last four samples, or at 0 while there are fewer: i = 2 gives 0 and i
            // = 10 gives 7. The min keeps the unsigned subtraction from wrapping below zero.
            for (size_t j = i + 1 - std::min(kWindow, i + 1); j <= i; ++j) {
                // Held at 0 for the same reason when j is smaller than the lag; the test in the
                // next line drops those pairs.
                const size_t older = j - std::min<size_t>(j, size_t(std::abs(t)));
                // Both samples of a pair have to lie at or after the reset. With since = 10, i =
                // 11 and lag 1, j runs from 8 to 11: 8 and 9 lie before the reset, 10 would need
                // sample 9, and only 11 with 10 is left.
                if (j < since + size_t(std::abs(t)) || older < since) continue;
                // With a lag of 0 or more x is the later sample and r the earlier one; with a
                // negative lag they change places.
                sum += t >= 0 ? x[j] * r[older] : x[older] * r[j];
                ++pairs;
            }
            // Divided by the pairs found, not by the window. On a row with the reset held, lag 0
            // is the single product x * r of that row, and lags -1 and 1 have no pair and must be
            // 0.
            const double want = pairs ? sum / double(pairs) : 0.0;
            // Column 0 is the time, so lag -1 stands in column 1: t + 2 gives 1, 2 and 3.
            EXPECT_NEAR(rows[i][size_t(t + 2)], want, 1e-12) << "lag " << t;
        }
    }
}

// ---------------------------------------------------------------------------
// The example chain: a moving standard deviation and the turbulence module on
// a recorded signal, checked against a direct computation.
// ---------------------------------------------------------------------------
TEST(ExampleChain, VibrationThroughStandardDeviationAndTurbulence) {
    const fs::path examples = chainfiles::ExamplesDir();
    ChainRunOptions options;
    // Runs the example in place and unchanged, so an edit to the example files can fail this test.
    options.configPath = (examples / "vibration.json").string();
    options.format = ChainRunOptions::Format::Csv;
    std::string text;
    ChainOutcome r = RunCaptured(options, &text);
    if (r.notBuilt) GTEST_SKIP() << r.error;
    ASSERT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(r.leftBlocks, 0u);

    std::vector<std::string> header;
    const std::vector<std::vector<double>> rows = ParseCsv(text, &header);
    // Fixes the column order that the numeric indexes below rely on: 1 is the signal, 2 and 3 the
    // moving deviation, 4 to 7 the turbulence module.
    ASSERT_EQ(header, (std::vector<std::string>{"time_ns", "signal", "sd_new", "sd", "ti_new", "mean", "ti_sd", "ti"}));
    ASSERT_EQ(rows.size(), 2000u);
    // The two lengths are set in vibration.json; a change there has to be made here too.
    constexpr size_t kWindow = 50, kBlock = 50;
    // The turbulence module keeps its last block's results between blocks. They start at 0, which
    // is what rows 1 to 49 must show.
    double heldMean = 0, heldSd = 0, heldTi = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const std::vector<double>& row = rows[i];
        // Moving window of 50 with the sample correction.
        if (i + 1 < kWindow) {
            ASSERT_EQ(row[2], 0);
            ASSERT_EQ(row[3], 0) << "nothing before the window is full";
        } else {
            // Worked out afresh from the 50 signal values for each row, so rounding errors do not
            // build up in the expected value as they might in a running sum.
            double mean = 0, m2 = 0;
            for (size_t k = i + 1 - kWindow; k <= i; ++k) mean += rows[k][1];
            mean /= kWindow;
            for (size_t k = i + 1 - kWindow; k <= i; ++k) m2 += (rows[k][1] - mean) * (rows[k][1] - mean);
            ASSERT_EQ(row[2], 1);
            // Divides by 49, one less than the window. The block deviation below divides by 50, so
            // the two columns differ even at row 50, where both cover the same samples.
            ASSERT_NEAR(row[3], std::sqrt(m2 / (kWindow - 1)), 1e-9);
        }
        // Blocks of 50: population standard deviation over the mean.
        if ((i + 1) % kBlock == 0) {
            double mean = 0, m2 = 0;
            for (size_t k = i + 1 - kBlock; k <= i; ++k) mean += rows[k][1];
            mean /= kBlock;
            for (size_t k = i + 1 - kBlock; k <= i; ++k) m2 += (rows[k][1] - mean) * (rows[k][1] - mean);
            // Kept until the next block ends; the 49 rows in between are compared with these same
            // values.
            heldMean = mean;
            heldSd = std::sqrt(m2 / kBlock);
            heldTi = heldSd / heldMean;
            ASSERT_EQ(row[4], 1);
        } else {
            ASSERT_EQ(row[4], 0);
        }
        // Checked on each row, not just at the end of a block, so a module that cleared or updated
        // its results in between would fail.
        ASSERT_NEAR(row[5], heldMean, 1e-9);
        ASSERT_NEAR(row[6], heldSd, 1e-9);
        ASSERT_NEAR(row[7], heldTi, 1e-10);
    }
}

}  // namespace

// The same chain with the external caller of QxTesselModules as its task,
// cycled by the runner the way an application does.
TEST(ExampleChain, ExternalCallerAsTaskGivesTheSameOutputs) {
    const fs::path examples = chainfiles::ExamplesDir();
    std::string outputs[2];
    // The first run, with a host task, is the reference for the second.
    const char* configs[2] = {"vibration.json", "externalcaller.json"};
    for (int i = 0; i < 2; ++i) {
        // Fresh options for each run, so nothing set for the first chain carries over to the
        // second.
        ChainRunOptions options;
        options.configPath = (examples / configs[i]).string();
        options.format = ChainRunOptions::Format::Csv;
        ChainOutcome r = RunCaptured(options, &outputs[i]);
        if (r.notBuilt) GTEST_SKIP() << r.error;
        ASSERT_EQ(r.exitCode, 0) << configs[i] << ": " << r.error;
        EXPECT_EQ(r.leftBlocks, 0u) << configs[i];
        EXPECT_EQ(r.rows, 2000u) << configs[i];
    }
    // Compares the texts whole, header and digits included and without a tolerance: the kind of
    // task may not change a result even in its last place.
    EXPECT_EQ(outputs[1], outputs[0]);
}
