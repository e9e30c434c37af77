// What a new object of a module class holds, as `qxhost classes <library>
// <class>` lists it: each parameter with its id, name, value type, width, the
// value a new object reads and the states in which a write is taken, and the
// data areas with their sizes. The parameters come from the class's own
// listing (IQxParamCatalog, framework/paramcatalog.h), the values and areas
// from the new object itself.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "framework/paramcatalog.h"
#include "testhost/testhost.h"

namespace qxtest {

// A class among those a library registered, by host name
// ("QxOrvantaKernel!CQxOrvFoo" or "CQxOrvFoo"), class id "{...}" or the
// first word of its id ("0x02041205", "0xE3DE9140"); false with the reason.
bool FindClassIn(const std::vector<GUID>& classes, const std::function<std::string(const GUID&)>& nameOf,
                 const std::string& want, GUID* id, std::string* error);

// A library loaded into a host and connected; disconnected and released again
// by the destructor. The host outlives it.
class HostedLibrary {
public:
    explicit HostedLibrary(TestHost& host) noexcept : host_(host) {}
    ~HostedLibrary();
    HostedLibrary(const HostedLibrary&) = delete;
    HostedLibrary& operator=(const HostedLibrary&) = delete;

    bool Open(const std::string& path, std::string* error);
    // The classes the library registered, in order, and the host's name of one.
    std::vector<GUID> Classes() const;
    std::string ClassName(const GUID& id) const;
    // A class by host name ("QxOrvantaKernel!CQxOrvFoo" or "CQxOrvFoo"), class
    // id "{...}" or the first word of a class id ("0x02041205").
    bool FindClass(const std::string& want, GUID* id, std::string* error) const;
    // A new object of the class, by its IQxComObject; null with the reason.
    IQxComObject* Create(const GUID& id, std::string* error) const;
    // Disconnects and releases the control object; the library stays loaded
    // until the destructor.
    void Close();
    // What the library's DllCanUnloadNow answers (E_FAIL before Open).
    HRESULT CanUnloadNow() const;

private:
    TestHost& host_;
    Library lib_;
    IQxCtrl* ctrl_ = nullptr;
};

struct ListedParam {
    QxParamInfo info{};
    std::string name;
    HRESULT read = S_OK;         // what reading a new object answered (readable ones)
    std::vector<uint8_t> value;  // the bytes it read
};

struct ListedArea {
    uint32_t area;
    uint32_t bytes;
};

struct ClassListing {
    GUID clsid{};
    std::string className;
    std::vector<ListedParam> params;
    std::vector<ListedArea> areas;  // every area a new object answers, in order
};

// Reads one parameter of an object the way the listing does: a buffer of the
// size the object asks for (up to 16 MiB).
HRESULT ReadParam(IQxComObject* object, uint32_t id, std::vector<uint8_t>* value);

// Lists the class from a new object; false with the reason.
bool ListClass(const HostedLibrary& lib, const GUID& clsid, ClassListing* out, std::string* error);
// Every class of the library, in the order it registered them; false with
// the reason of the first that cannot be listed.
bool ListClasses(const HostedLibrary& lib, std::vector<ClassListing>* out, std::string* error);

// The value a parameter's row shows: a number, a list in brackets, a quoted
// text or hex bytes, as a chain configuration writes the value; "-" for a
// parameter that is not read; a failed read as its code.
std::string ListedValue(const ListedParam& p);
// The type column: "u32", "f64[3]" (a fixed array), "u16[]" (one a channel), "text", ...
std::string ListedType(const QxParamInfo& info);
// "any state", "INIT PREOP", "read only", ...
std::string ListedWrites(uint16_t access);

void PrintListing(const ClassListing& listing, std::FILE* out);

// `qxhost classes <library> <class>`: loads and connects the library, lists
// the class to out; an error goes to err. The exit code: 0, or 1.
int ShowClass(const std::string& libraryPath, const std::string& className, std::FILE* out, std::FILE* err);

}  // namespace qxtest
