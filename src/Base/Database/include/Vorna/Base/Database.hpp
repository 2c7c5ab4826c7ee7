/// @file
/// Vorna.Base.Database for C++17 programs: owners, statements, rows and errors over the flat API.
///
/// 1. Header only. Every class calls the exported functions of <Vorna/Base/Database.h> and
///    nothing else, so a program depends on the library's ABI exactly as a flat caller does.
///    Handle() of each class gives the flat handle for anything this layer does not wrap.
/// 2. Ownership. Connection owns a connector and destroys it on scope exit. Lease holds a
///    connector lent by a Pool and gives it back on scope exit. Both are move-only.
/// 3. Errors. Where the flat call returns false (or null), the layer throws Error, which carries
///    the SQLSTATE, the native error, the driver's message and whether the connection is lost.
///    The end of the rows is not an error. Using a Statement, Result or Row after its Connection
///    or Lease was moved, closed or destroyed is undefined; using a Result after a later
///    statement replaced it throws std::logic_error.
/// 4. One statement at a time. A connector holds one prepared statement and one result: Prepare
///    and Execute on the same Connection replace the previous ones. A Statement prepared earlier
///    is prepared again when it is executed next; a Result that was replaced cannot be read.
/// 5. Threads: as the flat API. One thread drives a Connection or Lease and everything made from
///    it.
///
/// The layer is one header per concept, all included here: Sql/Error.hpp (Error),
/// Sql/Session.hpp (Session, Transaction, Connection, Lease), Sql/Statement.hpp (Statement,
/// Result, Row), Sql/Pool.hpp (Pool), Sql/Retry.hpp (RunTransaction, RetryPolicy) and
/// Sql/TypeMapping.hpp (which C++ types bind and read).
#ifndef VORNA_BASE_DATABASE_HPP
#define VORNA_BASE_DATABASE_HPP

#include <Vorna/Base/Database.h>
#include <Vorna/Base/Database/Sql/Error.hpp>
#include <Vorna/Base/Database/Sql/Pool.hpp>
#include <Vorna/Base/Database/Sql/Retry.hpp>
#include <Vorna/Base/Database/Sql/Session.hpp>
#include <Vorna/Base/Database/Sql/Statement.hpp>
#include <Vorna/Base/Database/Sql/TypeMapping.hpp>

#endif  // VORNA_BASE_DATABASE_HPP
