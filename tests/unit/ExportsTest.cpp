// The exported surface: null handles, the last error, the version queries and the exact list
// of symbols the two shared libraries export.
#include <Vorna/Base/Database.h>
#include <Vorna/Base/System.h>
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace db = Vorna::Base::Database;
namespace connector = db::Connector;
namespace pool = db::ConnectorPool;
namespace runtime = Vorna::Base::System::Runtime;

// A last error no library call records, to see whether a call changed it.
constexpr unsigned int kUnrelatedError = 0x1234ABCDU;

// A null pointer never reaches this deleter, because unique_ptr calls it just for a non-null
// handle. Holding the handle this way frees it on every way out of a test, including the early
// return that a failed ASSERT makes.
struct ConnectorDeleter {
  void operator()(connector::_Handle* handle) const { connector::DestroyHandle(handle); }
};
using ConnectorPtr = std::unique_ptr<connector::_Handle, ConnectorDeleter>;

// Returns what `call` writes to standard output. The first flush pushes out text that was already
// buffered, so it does not end up in the capture; the second one moves what `call` left in the
// buffer into the capture before it is read. Googletest allows one capture at a time, so `call`
// must not start another.
std::string CapturedStdout(const std::function<void()>& call) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  call();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// A failed GetData leaves its target exactly as it was.
template <typename T>
bool NullGetDataLeaves(T initial) {
  // The && makes the order fixed: the call runs first and the comparison then sees whatever it
  // left behind. Exact comparison is right for float and double too, since the value is copied
  // from `initial` and not computed.
  T value = initial;
  return !connector::GetData(nullptr, 1, value) && value == initial;
}

// Each case is judged in three ways: by its own failure result, by the last error it records, and
// by standard output, which must stay empty over the whole table. A function that takes a handle
// gets its row here, with the failure value that its return type calls for.
TEST(NullHandleTest, EveryFunctionRecordsInvalidHandleAndFails) {
  struct Case {
    const char* name;
    // True when the call reported failure in its own form and left its output arguments alone. The
    // form differs by return type: false for most calls, nullptr for the pool's Get and GetWait, 0
    // for sizes, statistics and the column count, and -1 for GetRowCount, where 0 would be a valid
    // number of rows.
    std::function<bool()> failsCleanly;
  };
  pool::_Handle* const noPool = nullptr;
  const std::string text = "x";
  const Case cases[] = {
      {"Connect", [&] { return !connector::Connect(nullptr, "VornaSQLite", text, text); }},
      {"Disconnect",
       [] {
         // There is no result to look at here, so the case reports true and the last-error check
         // in the loop does the testing. The same goes for PutBack without a connector and for
         // Maintain.
         connector::Disconnect(nullptr);
         return true;
       }},
      {"Prepare", [] { return !connector::Prepare(nullptr, "SELECT 1"); }},
      {"Execute", [] { return !connector::Execute(nullptr); }},
      {"ExecuteSQL", [] { return !connector::ExecuteSQL(nullptr, "SELECT 1"); }},
      {"Fetch", [] { return !connector::Fetch(nullptr); }},
      {"AddBatch", [] { return !connector::AddBatch(nullptr); }},
      {"ExecuteBatch", [] { return !connector::ExecuteBatch(nullptr); }},
      {"SetParam int", [] { return !connector::SetParam(nullptr, 1, 7); }},
      {"SetParam long long", [] { return !connector::SetParam(nullptr, 1, 7LL); }},
      {"SetParam float", [] { return !connector::SetParam(nullptr, 1, 1.5F); }},
      {"SetParam double", [] { return !connector::SetParam(nullptr, 1, 2.5); }},
      {"SetParam string", [] { return !connector::SetParam(nullptr, 1, std::string("x")); }},
      {"SetParam wstring", [] { return !connector::SetParam(nullptr, 1, std::wstring(L"x")); }},
      {"GetData int", [] { return NullGetDataLeaves(41); }},
      {"GetData long long", [] { return NullGetDataLeaves(-5000000000LL); }},
      {"GetData float", [] { return NullGetDataLeaves(1.5F); }},
      {"GetData double", [] { return NullGetDataLeaves(-2.25); }},
      {"GetData string", [] { return NullGetDataLeaves(std::string("kept")); }},
      {"GetData wstring", [] { return NullGetDataLeaves(std::wstring(L"kept")); }},
      {"GetDiagnostic",
       [] {
         // The outputs start with recognisable values, so that a call which clears or fills them
         // before it notices the null handle is caught. The comparisons run after the call because
         // && evaluates from left to right.
         std::string state = "kept";
         int native = 41;
         std::string message = "kept";
         return !connector::GetDiagnostic(nullptr, state, native, message) && state == "kept" &&
                native == 41 && message == "kept";
       }},
      {"IsConnectionLost", [] { return !connector::IsConnectionLost(nullptr); }},
      {"IsTransient", [] { return !connector::IsTransient(nullptr); }},
      {"SetParamNull", [] { return !connector::SetParamNull(nullptr, 1); }},
      {"WasNull", [] { return !connector::WasNull(nullptr); }},
      {"GetColumnCount", [] { return connector::GetColumnCount(nullptr) == 0; }},
      {"GetColumnName",
       [] {
         std::string name = "kept";
         return !connector::GetColumnName(nullptr, 1, name) && name == "kept";
       }},
      {"GetRowCount", [] { return connector::GetRowCount(nullptr) == -1; }},
      {"pool Get", [&] { return pool::Get(noPool) == nullptr; }},
      {"pool PutBack",
       [&] {
         // The connector is not touched: it still connects afterwards.
         ConnectorPtr lent(connector::CreateHandle());
         // `lent` keeps ownership throughout: PutBack on a null pool must neither keep nor destroy
         // the connector, or the unique_ptr would destroy it a second time. The Connect that
         // follows must also leave the last error alone, since the loop reads it afterwards and
         // expects the value PutBack recorded.
         pool::PutBack(noPool, lent.get());
         return connector::Connect(lent.get(), "VornaSQLite", "", "");
       }},
      {"pool PutBack without connector",
       [&] {
         pool::PutBack(noPool, nullptr);
         return true;
       }},
      {"pool GetCapacitySize", [&] { return pool::GetCapacitySize(noPool) == 0U; }},
      {"pool GetUsingSize", [&] { return pool::GetUsingSize(noPool) == 0U; }},
      {"pool GetIdleSize", [&] { return pool::GetIdleSize(noPool) == 0U; }},
      {"pool GetDeadSize", [&] { return pool::GetDeadSize(noPool) == 0U; }},
      {"pool GetPoolSize", [&] { return pool::GetPoolSize(noPool) == 0U; }},
      {"pool GetAvailableSize", [&] { return pool::GetAvailableSize(noPool) == 0U; }},
      {"pool GetMaxUsedSize", [&] { return pool::GetMaxUsedSize(noPool) == 0U; }},
      {"SetOption",
       [] { return !connector::SetOption(nullptr, db::Option::kQueryTimeoutSeconds, 1); }},
      {"GetOption",
       [] {
         // 5 is an arbitrary start value that must survive the failed call; the pool variant
         // further down works the same way.
         long long value = 5;
         return !connector::GetOption(nullptr, db::Option::kQueryTimeoutSeconds, value) &&
                value == 5;
       }},
      {"BeginTransaction", [] { return !connector::BeginTransaction(nullptr); }},
      {"Commit", [] { return !connector::Commit(nullptr); }},
      {"Rollback", [] { return !connector::Rollback(nullptr); }},
      {"Cancel", [] { return !connector::Cancel(nullptr); }},
      {"pool SetOption",
       [&] { return !pool::SetOption(noPool, db::Option::kQueryTimeoutSeconds, 1); }},
      {"pool GetOption",
       [&] {
         long long value = 5;
         return !pool::GetOption(noPool, db::Option::kQueryTimeoutSeconds, value) && value == 5;
       }},
      {"pool GetWait", [&] { return pool::GetWait(noPool, 10) == nullptr; }},
      {"pool Maintain",
       [&] {
         pool::Maintain(noPool);
         return true;
       }},
      {"pool GetStatistic", [&] { return pool::GetStatistic(noPool, db::Statistic::kGets) == 0U; }},
      {"SetParam Date", [] { return !connector::SetParam(nullptr, 1, db::Date{}); }},
      {"SetParam Time", [] { return !connector::SetParam(nullptr, 1, db::Time{}); }},
      {"SetParam Timestamp", [] { return !connector::SetParam(nullptr, 1, db::Timestamp{}); }},
      {"SetParam Decimal", [] { return !connector::SetParam(nullptr, 1, db::Decimal{"1"}); }},
      {"SetParam Bytes", [] { return !connector::SetParam(nullptr, 1, db::Bytes{1}); }},
      {"SetParamBool", [] { return !connector::SetParamBool(nullptr, 1, true); }},
      {"GetData Date",
       [] {
         db::Date value{2001, 2, 3};
         return !connector::GetData(nullptr, 1, value) && value.year == 2001 && value.day == 3;
       }},
      {"GetData Time",
       [] {
         db::Time value{4, 5, 6, 7};
         return !connector::GetData(nullptr, 1, value) && value.hour == 4 && value.nanosecond == 7;
       }},
      {"GetData Timestamp",
       [] {
         db::Timestamp value{2001, 2, 3, 4, 5, 6, 7};
         return !connector::GetData(nullptr, 1, value) && value.year == 2001 &&
                value.nanosecond == 7;
       }},
      {"GetData Decimal",
       [] {
         db::Decimal value{"1.5"};
         return !connector::GetData(nullptr, 1, value) && value.text == "1.5";
       }},
      {"GetData Bytes",
       [] {
         return NullGetDataLeaves(db::Bytes{1, 2});
       }},
      {"GetData bool", [] { return NullGetDataLeaves(true); }},
      {"GetColumnType",
       [] {
         // Preset to an enumerator so that an overwritten output shows up as a different type.
         db::ColumnType::Type type = db::ColumnType::kDate;
         return !connector::GetColumnType(nullptr, 1, type) && type == db::ColumnType::kDate;
       }},
  };
  // One capture spans the whole loop. Googletest's default printer writes failures to standard
  // output as well, so an expectation that fails in here also lands in `output` and makes the
  // final comparison fail, with the text shown there.
  const std::string output = CapturedStdout([&] {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      // Needed before each case: the previous one has left kInvalidHandleError behind, and without
      // this reset a function that records nothing would pass on its predecessor's value.
      runtime::SetLastError(kUnrelatedError);
      EXPECT_TRUE(test.failsCleanly());
      EXPECT_EQ(runtime::GetLastError(), db::kInvalidHandleError);
    }
  });
  EXPECT_EQ(output, "") << "a null handle printed a diagnostic line";
}

// Destroying null is checked from three starting points: an unrelated error, an already recorded
// invalid-handle error, and a new thread. Together they show that the call neither writes an error
// nor clears one.
TEST(NullHandleTest, DestroyHandleIgnoresNullAndRecordsNothing) {
  const std::function<void()> destroys[] = {
      [] { connector::DestroyHandle(nullptr); },
      [] { pool::DestroyHandle(nullptr); },
  };
  for (const auto& destroy : destroys) {
    runtime::SetLastError(kUnrelatedError);
    destroy();
    EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
    runtime::SetLastError(db::kInvalidHandleError);
    destroy();
    EXPECT_EQ(runtime::GetLastError(), db::kInvalidHandleError);
    // The last error belongs to a thread: the calling thread still holds kInvalidHandleError here,
    // while the new one must read 0. Starting from a nonzero value proves that the thread really
    // stored its reading, and join() makes that reading visible before it is compared.
    unsigned int onFreshThread = kUnrelatedError;
    std::thread([&] {
      destroy();
      onFreshThread = runtime::GetLastError();
    }).join();
    EXPECT_EQ(onFreshThread, 0U);
  }
}

// Calls on a real connector record nothing, whether they succeed or fail, and never clear what
// an earlier call recorded.
TEST(RealHandleTest, CallsLeaveTheLastErrorAlone) {
  // `result` is the expected outcome, so the table covers successes and failures alike; the last
  // error must stay put in both.
  struct Case {
    const char* name;
    std::function<bool(connector::_Handle*)> call;
    bool result;
  };
  // The order matters, because all cases run on one connector and each builds on the state the
  // earlier ones left. For example, "Fetch" needs the executed SELECT 1, "Fetch past the end"
  // fails because that query has a single row, and "AddBatch" succeeds only after "SetParam" has
  // supplied the value that was missing two cases before. Insert new cases with the state at that
  // point in mind.
  const Case cases[] = {
      {"Execute before Prepare", [](auto* c) { return connector::Execute(c); }, false},
      {"Fetch before anything", [](auto* c) { return connector::Fetch(c); }, false},
      {"ExecuteSQL unconnected", [](auto* c) { return connector::ExecuteSQL(c, "SELECT 1"); },
       false},
      {"Prepare unconnected", [](auto* c) { return connector::Prepare(c, "SELECT 1"); }, false},
      {"SetParam without statement", [](auto* c) { return connector::SetParam(c, 1, 3); }, false},
      {"AddBatch without statement", [](auto* c) { return connector::AddBatch(c); }, false},
      {"Connect to an unknown source",
       [](auto* c) { return connector::Connect(c, "VornaNoSuchSource", "", ""); }, false},
      {"Connect", [](auto* c) { return connector::Connect(c, "VornaSQLite", "", ""); }, true},
      {"Prepare a missing table",
       [](auto* c) { return connector::Prepare(c, "SELECT * FROM t_vorna_missing"); }, false},
      {"Prepare", [](auto* c) { return connector::Prepare(c, "SELECT 1"); }, true},
      {"Execute", [](auto* c) { return connector::Execute(c); }, true},
      {"Fetch", [](auto* c) { return connector::Fetch(c); }, true},
      {"GetData",
       [](auto* c) {
         int value = 0;
         return connector::GetData(c, 1, value) && value == 1;
       },
       true},
      {"GetData of a missing column",
       [](auto* c) {
         // SELECT 1 yields one column, so column 9 does not exist while the row itself is still
         // current.
         int value = 0;
         return connector::GetData(c, 9, value);
       },
       false},
      {"Fetch past the end", [](auto* c) { return connector::Fetch(c); }, false},
      {"Prepare a parameter", [](auto* c) { return connector::Prepare(c, "SELECT ?"); }, true},
      {"AddBatch without a value", [](auto* c) { return connector::AddBatch(c); }, false},
      {"SetParam", [](auto* c) { return connector::SetParam(c, 1, 3); }, true},
      {"AddBatch", [](auto* c) { return connector::AddBatch(c); }, true},
      {"ExecuteBatch", [](auto* c) { return connector::ExecuteBatch(c); }, true},
      {"Disconnect",
       [](auto* c) {
         connector::Disconnect(c);
         return true;
       },
       true},
      {"ExecuteSQL after Disconnect", [](auto* c) { return connector::ExecuteSQL(c, "SELECT 1"); },
       false},
  };
  ConnectorPtr c(connector::CreateHandle());
  // The captured text is dropped on purpose: some of these failures, such as the Connect to an
  // unknown source, print a diagnostic line that is of no interest here.
  CapturedStdout([&] {
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      runtime::SetLastError(kUnrelatedError);
      EXPECT_EQ(test.call(c.get()), test.result);
      EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
    }
  });
  // reset() destroys a real handle, the counterpart to the null case above. The error is set again
  // first so that this check stands apart from the loop.
  runtime::SetLastError(kUnrelatedError);
  c.reset();
  EXPECT_EQ(runtime::GetLastError(), kUnrelatedError) << "DestroyHandle";
}

// Both queries share major 0, minor 8 and build 1103 and differ in the revision alone, which is
// why the table carries just that number. A version bump has to be repeated here.
TEST(VersionTest, AnswersTheFileAndProductVersion) {
  using Query = void (*)(unsigned long*, unsigned long*, unsigned long*, unsigned long*);
  struct Case {
    const char* name;
    Query query;
    unsigned long revision;
  };
  const Case cases[] = {
      {"GetVersion", &db::GetVersion, 23},
      {"GetProductVersion", &db::GetProductVersion, 29},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The second round shows that the answer does not depend on an earlier call. The outputs are
    // declared inside the loop and start at 99 each time, a value none of the four answers has, so
    // an output that is not written is noticed.
    for (int call = 0; call < 2; ++call) {
      unsigned long major = 99, minor = 99, build = 99, revision = 99;
      runtime::SetLastError(kUnrelatedError);
      test.query(&major, &minor, &build, &revision);
      EXPECT_EQ(major, 0UL);
      EXPECT_EQ(minor, 8UL);
      EXPECT_EQ(build, 1103UL);
      EXPECT_EQ(revision, test.revision);
      EXPECT_EQ(runtime::GetLastError(), kUnrelatedError);
    }
  }
}

// The type passed to CreateHandle must make no difference: for each value the connector refuses to
// execute before Connect, then opens the same SQLite source and reads 42 from it.
TEST(CreateHandleTest, AnyDatabaseTypeMakesTheSameConnector) {
  using Type = connector::DatabaseType::Type;
  // 5 and 7 are no enumerator but still values of the enumeration (its range is 0 to 7), so
  // the conversion is well defined.
  const Type types[] = {connector::DatabaseType::kOdbc,
                        connector::DatabaseType::kSqlServer,
                        connector::DatabaseType::kPostgreSql,
                        connector::DatabaseType::kMySql,
                        connector::DatabaseType::kSqlite,
                        static_cast<Type>(5),
                        static_cast<Type>(7)};
  for (Type type : types) {
    SCOPED_TRACE(static_cast<int>(type));
    // Declared inside the loop, so each type gets a fresh connector and the former one is
    // destroyed before the next is made.
    ConnectorPtr c(connector::CreateHandle(type));
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(connector::Execute(c.get()));
    ASSERT_TRUE(connector::Connect(c.get(), "VornaSQLite", "", ""));
    ASSERT_TRUE(connector::ExecuteSQL(c.get(), "SELECT 42"));
    ASSERT_TRUE(connector::Fetch(c.get()));
    int value = 0;
    EXPECT_TRUE(connector::GetData(c.get(), 1, value));
    EXPECT_EQ(value, 42);
    EXPECT_FALSE(connector::Fetch(c.get()));
  }
}

// ---- exported symbols ----

template <typename T>
T ReadAt(const std::vector<char>& image, std::size_t offset) {
  // The first test must come before the subtraction, which is unsigned and would wrap. With a
  // 100-byte image and a 64-byte T, offset 36 leaves exactly 64 bytes and is accepted, 37 leaves
  // 63 and throws, and for 101 the difference 100 - 101 would be a huge number that passes the
  // size test.
  if (offset > image.size() || image.size() - offset < sizeof(T)) {
    throw std::out_of_range("ELF structure past the end of the file");
  }
  T value{};
  // Copying instead of casting the pointer avoids alignment and aliasing trouble, as an offset
  // from the file may fall anywhere. T therefore has to be trivially copyable, as the ELF
  // structures are.
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// Turns a mangled name such as _Z3foov into foo(). A name that is not a mangled C++ one, for
// example that of an extern "C" function, comes back unchanged and so still appears in the
// exported set.
std::string Demangled(const char* name) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence free as the deleter. On failure it
  // returns null, so the text may be read only when status is 0.
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 ? std::string(text.get()) : std::string(name);
}

// Spells std::string and std::wstring the way the header does.
std::string WithShortStrings(std::string name) {
  // The long names must match the demangler's output character for character, including the space
  // in "> >". Other templates are not shortened, which is why the expected lists spell out
  // std::vector with its allocator.
  const std::pair<std::string, std::string> aliases[] = {
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
       "std::string"},
      {"std::__cxx11::basic_string<wchar_t, std::char_traits<wchar_t>, std::allocator<wchar_t> >",
       "std::wstring"},
  };
  for (const auto& [longName, shortName] : aliases) {
    // The search goes on from the place of the replacement. That ends, because the short name does
    // not contain the long one, and it catches functions with several string parameters, such as
    // Connect with its three.
    for (auto at = name.find(longName); at != std::string::npos; at = name.find(longName, at)) {
      name.replace(at, longName.size(), shortName);
    }
  }
  return name;
}

// The demangled names of the symbols a 64-bit ELF shared library defines in its dynamic symbol
// table with global, weak or unique binding: what other modules can link against.
std::set<std::string> ExportedSymbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + path);
  }
  const std::vector<char> image((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  // A file shorter than the header makes ReadAt throw, so the identification bytes are compared
  // only once they are known to be there. The class check matters because 32-bit files lay out
  // their structures differently.
  const auto header = ReadAt<Elf64_Ehdr>(image, 0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error(path + " is not a 64-bit ELF file");
  }
  // Steps by the entry size the file states, not by sizeof, and reads through ReadAt, so a section
  // index beyond the file throws instead of reading foreign memory.
  auto section = [&](std::size_t index) {
    return ReadAt<Elf64_Shdr>(image, header.e_shoff + index * header.e_shentsize);
  };
  std::set<std::string> names;
  // The table is found by section type rather than by name. The dynamic symbol table is what the
  // loader uses, so it remains in a stripped library, unlike the ordinary symbol table.
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) {
      continue;
    }
    // For a symbol table, sh_link holds the index of the section with its names; st_name is an
    // offset into that section.
    const Elf64_Shdr strings = section(symbols.sh_link);
    // Entry 0 is the reserved null symbol.
    for (std::size_t n = 1; n < symbols.sh_size / sizeof(Elf64_Sym); ++n) {
      const auto symbol = ReadAt<Elf64_Sym>(image, symbols.sh_offset + n * sizeof(Elf64_Sym));
      const unsigned char binding = ELF64_ST_BIND(symbol.st_info);
      // An undefined section index marks a symbol that the library imports from elsewhere. Local
      // symbols are dropped by the binding test, since other modules cannot bind to them.
      if (symbol.st_shndx == SHN_UNDEF ||
          (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE)) {
        continue;
      }
      if (symbol.st_name >= strings.sh_size) {
        throw std::out_of_range("symbol name past its string table");
      }
      // Being a set, `names` merges symbols that demangle to the same text, so the expected lists
      // name each function once.
      names.insert(WithShortStrings(Demangled(image.data() + strings.sh_offset + symbol.st_name)));
    }
  }
  return names;
}

// Equality of the sets works in both directions: a declared function that is no longer exported
// fails the test, and so does a helper, a type's vtable or a template instantiation that leaks
// out. Return types are not part of the demangled name of an ordinary function, so a change of one
// goes unnoticed here.
TEST(ExportedSymbolsTest, DatabaseLibraryExportsExactlyTheDeclaredFunctions) {
  const std::string ns = "Vorna::Base::Database::";
  const std::string c = ns + "Connector::";
  const std::string p = ns + "ConnectorPool::";
  // The demangler writes every name in full, even inside the same namespace, so parameters need
  // their complete qualification. The Fetch entry, for instance, becomes
  // Vorna::Base::Database::Connector::Fetch(Vorna::Base::Database::Connector::_Handle*).
  const std::string handle = ns + "Connector::_Handle*";
  const std::string poolHandle = ns + "ConnectorPool::_Handle*";
  const std::string text = "std::string const&";
  const std::string versionArgs =
      "(unsigned long*, unsigned long*, unsigned long*, unsigned long*)";
  const std::set<std::string> expected = {
      ns + "GetVersion" + versionArgs,
      ns + "GetProductVersion" + versionArgs,
      c + "CreateHandle()",
      c + "CreateHandle(" + ns + "Connector::DatabaseType::Type)",
      c + "DestroyHandle(" + handle + ")",
      c + "Connect(" + handle + ", " + text + ", " + text + ", " + text + ")",
      c + "Disconnect(" + handle + ")",
      c + "Prepare(" + handle + ", " + text + ")",
      c + "Execute(" + handle + ")",
      c + "ExecuteSQL(" + handle + ", " + text + ")",
      c + "Fetch(" + handle + ")",
      c + "SetParam(" + handle + ", int, int)",
      c + "SetParam(" + handle + ", int, long long)",
      c + "SetParam(" + handle + ", int, float)",
      c + "SetParam(" + handle + ", int, double)",
      c + "SetParam(" + handle + ", int, std::string const&)",
      c + "SetParam(" + handle + ", int, std::wstring const&)",
      c + "GetData(" + handle + ", int, int&)",
      c + "GetData(" + handle + ", int, long long&)",
      c + "GetData(" + handle + ", int, float&)",
      c + "GetData(" + handle + ", int, double&)",
      c + "GetData(" + handle + ", int, std::string&)",
      c + "GetData(" + handle + ", int, std::wstring&)",
      c + "AddBatch(" + handle + ")",
      c + "ExecuteBatch(" + handle + ")",
      c + "GetDiagnostic(" + handle + ", std::string&, int&, std::string&)",
      c + "IsConnectionLost(" + handle + ")",
      c + "IsTransient(" + handle + ")",
      c + "SetParamNull(" + handle + ", int)",
      c + "WasNull(" + handle + ")",
      c + "GetColumnCount(" + handle + ")",
      c + "GetColumnName(" + handle + ", int, std::string&)",
      c + "GetRowCount(" + handle + ")",
      p + "CreateHandle(" + text + ", " + text + ", " + text + ", " + text + ", int, int, int)",
      p + "DestroyHandle(" + poolHandle + ")",
      p + "Get(" + poolHandle + ")",
      p + "PutBack(" + poolHandle + ", " + handle + ")",
      p + "GetCapacitySize(" + poolHandle + ")",
      p + "GetUsingSize(" + poolHandle + ")",
      p + "GetIdleSize(" + poolHandle + ")",
      p + "GetDeadSize(" + poolHandle + ")",
      p + "GetPoolSize(" + poolHandle + ")",
      p + "GetAvailableSize(" + poolHandle + ")",
      p + "GetMaxUsedSize(" + poolHandle + ")",
      ns + "SetDefaultOption(" + ns + "Option::Type, long long)",
      c + "SetOption(" + handle + ", " + ns + "Option::Type, long long)",
      c + "GetOption(" + handle + ", " + ns + "Option::Type, long long&)",
      c + "IsOptionHonoured(" + handle + ", " + ns + "Option::Type)",
      c + "BeginTransaction(" + handle + ")",
      c + "Commit(" + handle + ")",
      c + "Rollback(" + handle + ")",
      c + "Cancel(" + handle + ")",
      p + "SetOption(" + poolHandle + ", " + ns + "Option::Type, long long)",
      p + "GetOption(" + poolHandle + ", " + ns + "Option::Type, long long&)",
      p + "CreateHandle(" + text + ", " + text + ", " + text + ", " + text + ", int, int, " +
          "std::vector<" + ns + "OptionSetting, std::allocator<" + ns + "OptionSetting> > const&)",
      p + "GetWait(" + poolHandle + ", int)",
      p + "Maintain(" + poolHandle + ")",
      p + "GetStatistic(" + poolHandle + ", " + ns + "Statistic::Type)",
      c + "SetParam(" + handle + ", int, " + ns + "Date const&)",
      c + "SetParam(" + handle + ", int, " + ns + "Time const&)",
      c + "SetParam(" + handle + ", int, " + ns + "Timestamp const&)",
      c + "SetParam(" + handle + ", int, " + ns + "Decimal const&)",
      c + "SetParam(" + handle +
          ", int, std::vector<unsigned char, std::allocator<unsigned char> > const&)",
      c + "SetParamBool(" + handle + ", int, bool)",
      c + "GetData(" + handle + ", int, " + ns + "Date&)",
      c + "GetData(" + handle + ", int, " + ns + "Time&)",
      c + "GetData(" + handle + ", int, " + ns + "Timestamp&)",
      c + "GetData(" + handle + ", int, " + ns + "Decimal&)",
      c + "GetData(" + handle +
          ", int, std::vector<unsigned char, std::allocator<unsigned char> >&)",
      c + "GetData(" + handle + ", int, bool&)",
      c + "GetColumnType(" + handle + ", int, " + ns + "ColumnType::Type&)",
  };
  // When this fails after an intended change to the interface, the entry to add is the full
  // demangled signature; an overload counts as a function of its own, as the SetParam and GetData
  // entries show.
  EXPECT_EQ(ExportedSymbols(VORNA_DATABASE_LIBRARY), expected);
}

// The same exact comparison for the smaller library: four members of CriticalSection and the two
// last-error functions make up its whole exported surface.
TEST(ExportedSymbolsTest, SystemLibraryExportsExactlyTheDeclaredFunctions) {
  const std::string section = "Vorna::Base::System::Threading::CriticalSection::";
  const std::string runtimeNs = "Vorna::Base::System::Runtime::";
  // The constructor and destructor appear twice (complete and base object), with one name.
  const std::set<std::string> expected = {
      section + "CriticalSection(unsigned int)",
      section + "~CriticalSection()",
      section + "Lock()",
      section + "Unlock()",
      runtimeNs + "SetLastError(unsigned int)",
      runtimeNs + "GetLastError()",
  };
  EXPECT_EQ(ExportedSymbols(VORNA_SYSTEM_LIBRARY), expected);
}

}  // namespace
