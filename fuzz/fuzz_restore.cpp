// Saved persistent data as a restart meets it: u32 n, n bytes of saved data
// types (u32 count, u32 bytes, entries), then the archive of records (u32
// count, u32 bytes, records), restored into a table whose types changed since;
// the same records then as a table's own image; then both archives through a
// symbol server (slots 130 and 131). Whatever the bytes, nothing is read
// outside them or written outside the table's memory, and every handle taken
// is released.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "testhost/keptestserver.h"
#include "tests/protocol/keprestoretable.h"

using namespace qxrestoretest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Schema schema(true);
    Table table;
    if (!schema.Into(table, false)) std::abort();
    uint32_t n = 0;
    if (size >= 4) std::memcpy(&n, data, 4);
    const size_t typeBytes = size >= 4 ? std::min<size_t>(n, size - 4) : 0;
    const uint8_t* rest = data + (size >= 4 ? 4 + typeBytes : size);
    const size_t restBytes = size - static_cast<size_t>(rest - data);

    Stream typeStream(Bytes(data + (size >= 4 ? 4 : 0), data + (size >= 4 ? 4 : 0) + typeBytes));
    CR0Archive typeArchive(&typeStream, KEP_ARCHIVE_LOADING, 64);
    KepOldDatatypes oldTypes;
    oldTypes.Load(typeArchive);

    Stream stream(Bytes(rest, rest + restBytes));
    CR0Archive archive(&stream, KEP_ARCHIVE_LOADING, 64);
    KepRestoreArchive(archive, table, &oldTypes.Index());
    if (table.open != 0) std::abort();

    // The records behind the archive head, in a block of their own size.
    if (restBytes >= 8) {
        const Bytes image(rest + 8, rest + restBytes);
        KepRestoreImage(table, image.data(), 0xFFFF, static_cast<uint32_t>(image.size()));
        if (table.open != 0) std::abort();
    }

    qxtest::KepTestServer server;
    server.logEnabled = false;
    if (!server.AddMemoryArea(kGroup, 0, table.mem, sizeof(table.mem)) ||
        !server.AddMemoryArea(kBitGroup, 83, table.mem + 10, 1))
        std::abort();
    const Bytes block = table.Block();
    if (server.InstallBlock(block.data(), block.size()) != 0) std::abort();
    typeStream.at = 0;
    CR0Archive serverTypes(&typeStream, KEP_ARCHIVE_LOADING, 64);
    KepSymbolTable* loaded = server.LoadDatatypes(&serverTypes);
    stream.at = 0;
    CR0Archive serverArchive(&stream, KEP_ARCHIVE_LOADING, 64);
    uint32_t flag = 0;
    server.RestorePersistent(&serverArchive, &flag, loaded);
    if (loaded) server.FreeSymbolTable(&loaded);
    return 0;
}
