#include "Odbc/DriverEntry.h"

#include <dlfcn.h>
#include <link.h>

#include <map>
#include <mutex>
#include <string>

namespace Vorna::Base::Database::Odbc {

namespace {

using CancelEntry = SQLRETURN (*)(SQLHSTMT);

// unixODBC loads drivers with libltdl, and SQL_DRIVER_HLIB answers libltdl's handle. Its
// public lt_dlgetinfo names the file; lt_dlinfo begins with that name.
struct LtdlInfo {
  const char* filename;
};
using LtdlGetInfo = const LtdlInfo* (*)(void*);

// The copy of libltdl the driver manager uses, never another one: only that copy knows the
// handle.
LtdlGetInfo FindLtdlGetInfo() {
  void* ltdl = dlopen("libltdl.so.7", RTLD_LAZY | RTLD_NOLOAD);
  void* symbol =
      ltdl != nullptr ? dlsym(ltdl, "lt_dlgetinfo") : dlsym(RTLD_DEFAULT, "lt_dlgetinfo");
  return reinterpret_cast<LtdlGetInfo>(symbol);
}

// The SQLCancel defined by the library at `path`, which must be loaded already; null when it
// has none of its own (a dependency's, such as the driver manager's, does not count). The
// library stays loaded for good, so the entry cannot go stale.
CancelEntry FindCancelEntry(const std::string& path) {
  void* library = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) {
    return nullptr;
  }
  void* symbol = dlsym(library, "SQLCancel");
  link_map* libraryMap = nullptr;
  link_map* symbolMap = nullptr;
  Dl_info info{};
  if (symbol == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &libraryMap) != 0 ||
      dladdr1(symbol, &info, reinterpret_cast<void**>(&symbolMap), RTLD_DL_LINKMAP) == 0 ||
      symbolMap != libraryMap) {
    dlclose(library);
    return nullptr;
  }
  return reinterpret_cast<CancelEntry>(symbol);
}

// The file behind libltdl's handle of a loaded driver; "" when it cannot be told.
std::string LibraryFile(void* ltdlHandle) {
  static const LtdlGetInfo getInfo = FindLtdlGetInfo();
  if (getInfo == nullptr || ltdlHandle == nullptr) {
    return {};
  }
  const LtdlInfo* info = getInfo(ltdlHandle);
  return info != nullptr && info->filename != nullptr ? std::string(info->filename) : std::string();
}

// Per driver file, found once per process.
CancelEntry CancelEntryOf(void* ltdlHandle) {
  static std::mutex lock;
  static std::map<std::string, CancelEntry> found;
  const std::string path = LibraryFile(ltdlHandle);
  if (path.empty()) {
    return nullptr;
  }
  const std::lock_guard<std::mutex> guard(lock);
  const auto known = found.find(path);
  if (known != found.end()) {
    return known->second;
  }
  const CancelEntry entry = FindCancelEntry(path);
  found.emplace(path, entry);
  return entry;
}

}  // namespace

std::string DriverFile(SQLHDBC dbc) {
  SQLHANDLE driverLibrary = SQL_NULL_HANDLE;
  if (!Succeeded(SQLGetInfo(dbc, SQL_DRIVER_HLIB, &driverLibrary, sizeof driverLibrary, nullptr))) {
    return {};
  }
  return LibraryFile(driverLibrary);
}

bool CancelInDriver(SQLHDBC dbc, SQLHSTMT stmt) {
  SQLHANDLE driverStmt = stmt;  // in: the driver manager's handle; out: the driver's
  SQLHANDLE driverLibrary = SQL_NULL_HANDLE;
  if (!Succeeded(SQLGetInfo(dbc, SQL_DRIVER_HSTMT, &driverStmt, sizeof driverStmt, nullptr)) ||
      !Succeeded(SQLGetInfo(dbc, SQL_DRIVER_HLIB, &driverLibrary, sizeof driverLibrary, nullptr))) {
    return false;
  }
  const CancelEntry cancel = CancelEntryOf(driverLibrary);
  return cancel != nullptr && Succeeded(cancel(driverStmt));
}

}  // namespace Vorna::Base::Database::Odbc
