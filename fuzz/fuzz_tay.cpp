// Arbitrary bytes as a data file (".tay"): the header, then the values in runs.
#include "fuzz/fuzzfile.h"
#include "qxorvantakernel/base/learneddata.h"

using namespace QxOrvantaKernelFileIo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = qxfuzz::AsFile(".tay", data, size);
    FileSyncReadData<double> reader;
    if (reader.ReadHeader(path) == S_OK) {
        double run[16];
        uint32_t index = 0;
        // Each run reads at most 16 values: the loop ends with the file.
        while (reader.ReadRecords(path, index, run, run + 16) == S_OK && reader.lastRead == 16) index += 16;
        if (reader.lastRead > 16) __builtin_trap();
        (void)reader.ReadRecords(path, 0xFFFFFFFFu, run, run + 16);
        (void)reader.Accepted();
    }
    (void)FileSyncReplace::CheckComplete(path);
    return 0;
}
