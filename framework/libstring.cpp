/*
 * Defines the throwing helpers that the string template calls on failure.
 */
#include "framework/libstring.h"

namespace QxOrvantaLibrary {

void RaiseNoMemory() { throw LibraryException(kLibNoMemory); }
void RaiseBadIndex() { throw LibraryException(kLibBadIndex); }

}  // namespace QxOrvantaLibrary
