// Arbitrary bytes as a symbolic file (".tas").
#include "fuzz/fuzzfile.h"
#include "qxorvantakernel/base/learneddata.h"

using namespace QxOrvantaKernelFileIo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* path = qxfuzz::AsFile(".tas", data, size);
    FileSyncReadSymbolic reader;
    if (reader.Read(path) == S_OK) {
        (void)reader.Accepted();
        // The texts are terminated at their counted lengths.
        for (const FileText* t : {&reader.symbolName, &reader.symbolTypeName, &reader.symbolComment,
                                  &reader.typeName, &reader.typeTypeName, &reader.typeComment})
            if (t->c_str()[t->size()] != '\0') __builtin_trap();
    }
    (void)FileSyncReplace::CheckComplete(path);
    return 0;
}
