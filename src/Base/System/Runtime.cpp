/*
 * Keeps the last error code in a thread-local variable, so setting and reading need no lock.
 */
#include <Vorna/Base/System.h>

namespace Vorna::Base::System::Runtime {

namespace {
thread_local unsigned int lastError = 0;
}  // namespace

void SetLastError(unsigned int code) { lastError = code; }

unsigned int GetLastError() { return lastError; }

}  // namespace Vorna::Base::System::Runtime
