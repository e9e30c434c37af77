// What a code a chain meets means, as `qxhost` tells it: the reasons the
// libraries really answer it for, the limit a refused parameter passed, and
// what a learned-data module's set looks like on disk.
#pragma once

#include <cstdint>
#include <string>

#include "framework/qxhost.h"

namespace qxtest {

// The code's meaning, "" for a code without a text. An initial list's
// failing record number (bits 12 to 15 of a framework code) is left out.
std::string CodeMeaning(HRESULT hr);

// The bounds of a parameter that a module refused with hr, "" where none is
// known: className is the host name ("QxOrvantaKernel!CQxOrv..." or without
// the library), paramId the refused parameter.
std::string LimitNote(HRESULT hr, const std::string& className, uint32_t paramId);

// " (meaning; note)", " (meaning)" or "" after a code.
std::string Describe(HRESULT hr, const std::string& note = {});

// Where a learned-data set path as a module holds it (parameter 0x02040141,
// ending in ".tas") lies on this machine, and which of its three files or
// its folder is missing, with the system's reason; "" when the text is no
// set path or every file is there. The learned-data root is
// QX_LEARNED_DATA_ROOT, else the working folder, as the modules read it.
std::string LearnedSetNote(const std::string& setPath);

// Where a set path (as LearnedSetNote takes it) puts the set's ".tas" file on
// this machine; "" for a text that is no set path.
std::string LearnedSetOnDisk(const std::string& setPath);

}  // namespace qxtest
