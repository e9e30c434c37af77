// Arbitrary bytes as a description file (".tad").
#include "fuzz/fuzzfile.h"
#include "qxorvantakernel/base/learneddata.h"

using namespace QxOrvantaKernelFileIo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = qxfuzz::AsFile(".tad", data, size);
    FileSyncReadDescription reader;
    // Accepted is asked only after a successful Read, while CheckComplete below gets the same path
    // either way, so rejected bytes reach it too.
    if (reader.Read(path) == S_OK) (void)reader.Accepted();
    (void)FileSyncReplace::CheckComplete(path);
    return 0;
}
