// Runs a configured chain of module objects the way a host does: a JSON file
// names the library, the objects with their parameters, the host's copies
// between data areas, a task, and an input CSV that a producer object replays
// one row per task cycle; the chosen outputs are written per row as CSV or as
// an aligned table. The format is described in the top-level README
// ("Running a chain") and shown by examples/vibration.json.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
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
    // The file the output is meant for, when it is one: refused (exit 2)
    // when it is the configuration or the input CSV, however it is named.
    std::string outPath;
    // Makes the output stream once the configuration and the input are read
    // and checked, so nothing is opened for a run that cannot start; null,
    // with the reason in *error, ends the run (exit 1). *target: the file it
    // writes or replaces, links followed. Unset: RunChain's out.
    std::function<std::FILE*(std::string* error, std::string* target)> openOutput;
    // Looked at before every row: non-zero ends the cycles after the current
    // row (its line is written), and the chain goes down as at a normal end.
    // A signal handler may set it.
    const volatile std::sig_atomic_t* stop = nullptr;
};

struct ChainOutcome {
    // 0 the chain ran to its end; 3 it did, but updates of its objects
    // failed or a module sent an error message with a text; 1 a bad configuration or input, or a failed transition; 2 an
    // outPath that names an input.
    int exitCode = 0;
    std::string error;      // what went wrong, naming the configuration field where one is at fault
    bool notBuilt = false;  // a class of the chain answered E_NOTIMPL: the library does not build it yet
    uint64_t rows = 0;      // input rows run
    uint64_t inputRows = 0;  // rows of the input CSV
    bool stopped = false;    // the stop flag ended the run before its last row
    int writeError = 0;      // errno of the first output write that failed: the cycles ended there
    uint64_t failedSteps = 0;  // failing updates of the chain's objects (or of the task itself)
    size_t leftBlocks = 0;  // host blocks still held by the library after it was disconnected
    uint64_t lossMessages = 0;  // error messages with a text the modules sent (exit 3 when nothing else failed)
};

// Runs the chain and writes the outputs to out (or to the stream
// options.openOutput makes); warnings and the failing
// updates (one line per object and code) go to warn (may be null). Never
// throws: every failure becomes the outcome's error.
ChainOutcome RunChain(const ChainRunOptions& options, std::FILE* out, std::FILE* warn) noexcept;

}  // namespace qxtest
