// The parameter listing every class of both deliverables answers (what
// `qxhost classes <library> <class>` prints), checked against new objects of
// the class themselves. Here, so the 32-bit build, which has QxTesselModules
// alone, checks its listings too.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testhost/classlisting.h"

namespace paramcatalog_test {

std::string IdText(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

bool Listed(const qxtest::ClassListing& l, uint32_t id) {
    for (const qxtest::ListedParam& p : l.params)
        if (p.info.id == id) return true;
    return false;
}

// Names, ids and types sound; true when nothing failed.
bool RowsSound(const qxtest::ClassListing& l) {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int partsBefore = result->total_part_count();
    std::set<std::string> names;
    std::set<uint32_t> ids;
    for (const qxtest::ListedParam& p : l.params) {
        SCOPED_TRACE(IdText(p.info.id) + " '" + p.name + "'");
        EXPECT_FALSE(p.name.empty()) << "every parameter has a name";
        EXPECT_TRUE(names.insert(p.name).second) << "a name once in a class";
        EXPECT_TRUE(ids.insert(p.info.id).second) << "an id once in a class";
        EXPECT_NE(p.info.access, 0) << "neither readable nor writable";
        const uint32_t each = QxParamTypeBytes(p.info.type);
        if (each != 0 && p.info.width != 0) {
            EXPECT_EQ(p.info.width % each, 0u) << "width not whole values";
        }
        if (p.info.type == kQxParamBytes) {
            EXPECT_TRUE(p.info.width == 0 || p.info.width > 8) << "a number listed as bytes: type not given";
        }
    }
    return result->total_part_count() == partsBefore;
}

struct Deliverable {
    const char* name;
    size_t classes;
    bool always;  // the 32-bit build has no QxOrvantaKernel
};
constexpr Deliverable kDeliverables[] = {{"QxOrvantaKernel", 66, false}, {"QxTesselModules", 6, true}};

// Every listed id reads back on another new object as listed (width and
// default), names are unique and the types fit the widths; and no id of the
// numberings the libraries use answers on an object without being listed,
// so nothing a chain can set is missing from the listing.
TEST(ParamCatalog, EveryClassListsWhatItsNewObjectsHold) {
    struct Range {
        uint32_t first, count;
    };
    constexpr Range kProbed[] = {{0x00000000, 0x100}, {0x02001000, 0x100}, {0x02040000, 0x1400},
                                 {0x03000000, 0x100}, {0x03002000, 0x200}, {0x03007000, 0x100}};
    for (const Deliverable& d : kDeliverables) {
        SCOPED_TRACE(d.name);
        const std::string path = qxtest::DeliverablePath(d.name);
        if (!d.always && !std::filesystem::exists(path)) continue;
        qxtest::TestHost host;  // outlives the library
        qxtest::HostedLibrary lib(host);
        std::string error;
        ASSERT_TRUE(lib.Open(path, &error)) << error;
        std::vector<qxtest::ClassListing> all;
        ASSERT_TRUE(qxtest::ListClasses(lib, &all, &error)) << error;
        EXPECT_EQ(all.size(), d.classes);
        for (const qxtest::ClassListing& l : all) {
            SCOPED_TRACE(l.className);
            if (!RowsSound(l)) continue;
            IQxComObject* object = lib.Create(l.clsid, &error);
            ASSERT_NE(object, nullptr) << error;
            for (const qxtest::ListedParam& p : l.params) {
                if (!(p.info.access & kQxParamReadable)) continue;
                SCOPED_TRACE(IdText(p.info.id) + " '" + p.name + "'");
                std::vector<uint8_t> again;
                const HRESULT hr = qxtest::ReadParam(object, p.info.id, &again);
                EXPECT_EQ(hr, p.read);
                if (QX_FAILED(hr)) continue;
                EXPECT_EQ(again, p.value) << "the listed default";
                const uint32_t each = QxParamTypeBytes(p.info.type);
                if (p.info.width != 0) {
                    EXPECT_EQ(again.size(), p.info.width) << "the listed width";
                } else if (each != 0) {
                    EXPECT_EQ(again.size() % each, 0u);
                }
            }
            const uint8_t probe[1] = {0};
            std::vector<uint8_t> value;
            for (const Range& r : kProbed) {
                for (uint32_t id = r.first; id != r.first + r.count; ++id) {
                    if (Listed(l, id)) continue;
                    EXPECT_EQ(qxtest::ReadParam(object, id, &value), QX_E_INVALIDPARAID)
                        << IdText(id) << " reads, but is not listed";
                    const HRESULT unknown = (id & 0x8000u) ? S_FALSE : QX_E_INVALIDPARAID;
                    EXPECT_EQ(object->QxSetObjPara(id, 0, probe, 0), unknown)
                        << IdText(id) << " takes writes, but is not listed";
                }
            }
            object->Release();
        }
    }
}

// The listing is a part of the object that answered it: each object its
// own, with the object's identity (asked through it, the base and module
// interfaces are the object's) and reference count, so a reference on it
// keeps the object; it refuses an index past its end.
TEST(ParamCatalog, TheListingIsAPartOfTheObjectThatAnsweredIt) {
    for (const Deliverable& d : kDeliverables) {
        SCOPED_TRACE(d.name);
        const std::string path = qxtest::DeliverablePath(d.name);
        if (!d.always && !std::filesystem::exists(path)) continue;
        qxtest::TestHost host;
        qxtest::HostedLibrary lib(host);
        std::string error;
        ASSERT_TRUE(lib.Open(path, &error)) << error;
        const GUID id = lib.Classes().front();
        IQxComObject* first = lib.Create(id, &error);
        IQxComObject* second = lib.Create(id, &error);
        ASSERT_TRUE(first && second) << error;
        IQxParamCatalog *a = nullptr, *b = nullptr;
        ASSERT_EQ(first->QueryInterface(&IID_IQxParamCatalog, reinterpret_cast<void**>(&a)), S_OK);
        ASSERT_EQ(second->QueryInterface(&IID_IQxParamCatalog, reinterpret_cast<void**>(&b)), S_OK);
        EXPECT_NE(a, b) << "each object answers its own part";
        for (const GUID* iid : {&IID_IQxUnknown, &IID_IQxComObject}) {
            void *viaListing = nullptr, *viaObject = nullptr;
            ASSERT_EQ(a->QueryInterface(iid, &viaListing), S_OK);
            ASSERT_EQ(first->QueryInterface(iid, &viaObject), S_OK);
            EXPECT_EQ(viaListing, viaObject);
            static_cast<IQxUnknown*>(viaListing)->Release();
            static_cast<IQxUnknown*>(viaObject)->Release();
        }
        void* again = nullptr;
        ASSERT_EQ(a->QueryInterface(&IID_IQxParamCatalog, &again), S_OK);
        EXPECT_EQ(again, a);
        EXPECT_EQ(a->Release(), 2u) << "one count with the object";
        EXPECT_EQ(first->Release(), 1u) << "the listing holds its object";
        uint32_t count = 0;
        ASSERT_EQ(a->GetParamCount(&count), S_OK);
        QxParamInfo info{};
        if (count != 0) {
            EXPECT_EQ(a->GetParam(count - 1, &info), S_OK);
        }
        EXPECT_EQ(a->GetParam(count, &info), E_INVALIDARG);
        EXPECT_EQ(a->GetParam(0, nullptr), E_POINTER);
        EXPECT_EQ(a->GetParamCount(nullptr), E_POINTER);
        EXPECT_EQ(a->Release(), 0u);
        EXPECT_EQ(b->Release(), 1u);
        EXPECT_EQ(second->Release(), 0u);
    }
}

}  // namespace paramcatalog_test
