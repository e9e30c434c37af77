// Runs a configured chain of module objects the way a host does: a JSON file
// names the library, the objects with their parameters, the host's copies
// between data areas, a task, and an input CSV that a producer object replays
// one row per task cycle; the chosen outputs are written per row as CSV or as
// an aligned table. The format is described in the top-level README
// ("Running a chain") and shown by examples/vibration.json.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qxtest {

struct ChainRunOptions {
    std::string configPath;
    // A library given by name in the configuration is looked up here as
    // <libDir>/<name in lower case>/lib<name>.so; empty: DeliverablePath.
    std::string libDir;
    enum class Format { Auto, Csv, Table } format = Format::Auto;  // Auto: a table on a terminal
    // Write every n-th row only (1 = all), and the last; the cycles run regardless.
    uint64_t every = 1;
    // End the run at the first failing update of an object (exit 1) instead
    // of going on as a host's task does.
    bool stopOnError = false;
};

struct ChainOutcome {
    // 0 the chain ran to its end; 3 it did, but updates of its objects
    // failed; 1 a bad configuration or input, or a failed transition.
    int exitCode = 0;
    std::string error;      // what went wrong, naming the configuration field where one is at fault
    bool notBuilt = false;  // a class of the chain answered E_NOTIMPL: the library does not build it yet
    uint64_t rows = 0;      // input rows run
    uint64_t failedSteps = 0;  // failing updates of the chain's objects (or of the task itself)
    size_t leftBlocks = 0;  // host blocks still held by the library after it was disconnected
};

// Runs the chain and writes the outputs to out; warnings and the failing
// updates (one line per object and code) go to warn (may be null). Never
// throws: every failure becomes the outcome's error.
ChainOutcome RunChain(const ChainRunOptions& options, std::FILE* out, std::FILE* warn) noexcept;

}  // namespace qxtest
