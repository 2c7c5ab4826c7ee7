# Generates the project-local ODBC configuration in ${VORNA_ODBC_DIR}: the driver definitions
# (odbcinst.ini) and the data sources that need no server (odbc.ini). The throwaway servers'
# data sources are written by scripts/servers into ${VORNA_SERVERS_DIR}/odbc.ini, which unixODBC
# reads as the user data-source file (ODBCINI). Nothing outside the build tree is touched.

set(VORNA_ODBC_DIR "${CMAKE_BINARY_DIR}/odbc")
set(VORNA_SERVERS_DIR "${CMAKE_BINARY_DIR}/servers" CACHE PATH
  "Folder where scripts/servers keeps the throwaway servers and their data sources")

set(_vorna_driver_dirs
  /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/odbc /usr/lib/odbc /usr/lib64 /usr/local/lib)
find_file(VORNA_SQLITE_DRIVER libsqlite3odbc.so PATHS ${_vorna_driver_dirs} NO_DEFAULT_PATH)
find_file(VORNA_PSQL_UNICODE_DRIVER psqlodbcw.so PATHS ${_vorna_driver_dirs} NO_DEFAULT_PATH)
find_file(VORNA_PSQL_ANSI_DRIVER psqlodbca.so PATHS ${_vorna_driver_dirs} NO_DEFAULT_PATH)
find_file(VORNA_MARIADB_DRIVER libmaodbc.so PATHS ${_vorna_driver_dirs} NO_DEFAULT_PATH)
if(NOT VORNA_SQLITE_DRIVER)
  message(WARNING "SQLite ODBC driver not found (Debian package libsqliteodbc): "
                  "the embedded data source will not work")
endif()

file(MAKE_DIRECTORY "${VORNA_ODBC_DIR}")
file(GENERATE OUTPUT "${VORNA_ODBC_DIR}/odbcinst.ini" CONTENT "\
[ODBC]
Trace=No

[Vorna SQLite3]
Description=SQLite3 ODBC driver
Driver=${VORNA_SQLITE_DRIVER}

[Vorna PostgreSQL Unicode]
Description=psqlODBC, Unicode
Driver=${VORNA_PSQL_UNICODE_DRIVER}

[Vorna PostgreSQL ANSI]
Description=psqlODBC, ANSI
Driver=${VORNA_PSQL_ANSI_DRIVER}

[Vorna MariaDB]
Description=MariaDB Connector/ODBC
Driver=${VORNA_MARIADB_DRIVER}
$<$<TARGET_EXISTS:VornaTestDriver>:
[Vorna Test Driver]
Description=Scripted test driver
Driver=$<TARGET_FILE:VornaTestDriver>

[Vorna Test Driver Without Cancel]
Description=Scripted test driver without a SQLCancel of its own
Driver=$<TARGET_FILE:VornaTestDriverNoCancel>

[Vorna Test Driver as psqlODBC]
Description=Scripted test driver, under a name of psqlODBC
Driver=$<TARGET_FILE_DIR:VornaTestDriver>/psqlodbcw-scripted.so

[Vorna Test Driver as SQLite]
Description=Scripted test driver, under a name of SQLite's driver
Driver=$<TARGET_FILE_DIR:VornaTestDriver>/libsqlite3odbc-scripted.so
>")

# Timeout: SQLite's busy timeout in milliseconds, so that processes sharing the file wait for
# each other's writes instead of failing at once.
file(GENERATE OUTPUT "${VORNA_ODBC_DIR}/odbc.ini" CONTENT "\
[VornaSQLite]
Description=Embedded SQLite database in the build tree
Driver=Vorna SQLite3
Database=${VORNA_ODBC_DIR}/vorna.sqlite
Timeout=30000
$<$<TARGET_EXISTS:VornaTestDriver>:
[VornaTest]
Description=Scripted test driver
Driver=Vorna Test Driver

[VornaTestNoCancel]
Description=Scripted test driver without a SQLCancel of its own
Driver=Vorna Test Driver Without Cancel

[VornaTestAsPostgreSql]
Description=Scripted test driver, taken for psqlODBC
Driver=Vorna Test Driver as psqlODBC

[VornaTestAsSqlite]
Description=Scripted test driver, taken for SQLite's driver
Driver=Vorna Test Driver as SQLite
>")

# The user data-source file while no servers run (after scripts/demo alone, say): empty, so that
# ODBCINI never names a file that does not exist.
file(GENERATE OUTPUT "${VORNA_ODBC_DIR}/no-servers.ini" CONTENT "\
; No servers are running: scripts/servers start writes their data sources to
; ${VORNA_SERVERS_DIR}/odbc.ini, which env.sh names once it exists.
")

# Sourced by the scripts and by hand: points unixODBC at this configuration. The servers' file
# is taken when it exists at the time env.sh is sourced (source it again after starting them).
file(GENERATE OUTPUT "${VORNA_ODBC_DIR}/env.sh" CONTENT "\
export ODBCSYSINI='${VORNA_ODBC_DIR}'
if [ -f '${VORNA_SERVERS_DIR}/odbc.ini' ]; then
  export ODBCINI='${VORNA_SERVERS_DIR}/odbc.ini'
else
  export ODBCINI='${VORNA_ODBC_DIR}/no-servers.ini'
fi
unset ODBCINSTINI
")

set(VORNA_TEST_ENVIRONMENT
  "ODBCSYSINI=${VORNA_ODBC_DIR}"
  "ODBCINI=${VORNA_SERVERS_DIR}/odbc.ini"
  "VORNA_SERVERS_ENV=${VORNA_SERVERS_DIR}/servers.env")
