// Where learned-data sets live by default. The modules' default paths name a
// file in the product's boot folder; here that folder is a setting of the
// deployment, so a module never writes to a folder nobody chose.
#pragma once

#include <cstddef>

#include "framework/qxhost.h"

namespace QxOrvantaKernelFileIo {

// File names of the modules' default symbolic paths.
constexpr const char* kDefaultTeachFile = "Teach.tas";
constexpr const char* kDefaultRegressionFile = "LinearRegressionCoefficients.tas";
constexpr const char* kDefaultCorrelationReferenceFile = "CorrelationFunctionReference.tas";

// Environment variable read once when no root was set explicitly. One of
// 200 characters or more cannot be used: the debug trace names it once, and
// every set path is refused until a root is set.
constexpr const char* kLearnedDataRootVariable = "QX_LEARNED_DATA_ROOT";

// Sets the root folder for default paths (null or "" = the working directory).
// A root of 200 characters or more is refused with E_INVALIDARG.
HRESULT SetLearnedDataRoot(const char* folder) noexcept;

// out = root + "/" + fileName (just fileName without a root). Answers
// E_INVALIDARG for a null argument and E_FAIL when the text does not fit or
// the root cannot be used.
HRESULT DefaultLearnedDataPath(const char* fileName, char* out, size_t size) noexcept;

// Where a configured set path lies on this machine. Outside applications can
// write the path, and the modules create, remove and rename files there, so
// every path is kept under the root: the product's boot folder
// "C:\Quexal\3.1\Boot\" (ASCII case-insensitive, a backslash read as /) maps onto the
// root, a relative path lies under the root, an absolute path must already lie
// under it. The folder must also lie inside the root on disk, links
// followed, so a link under the root cannot lead elsewhere. A ".."
// component, any other absolute path or a folder that leads out answers
// 0xA2042013 (also a null path, a result that does not fit size, or a root
// that cannot be used).
HRESULT ResolveLearnedDataPath(const char* path, char* out, size_t size) noexcept;
// Room a resolved path needs: the root, a separator and a set path.
constexpr size_t kResolvedPathCapacity = 512;

}  // namespace QxOrvantaKernelFileIo
