#pragma once
// A thin owner of one SQLite connection with cached prepared statements. Values reach
// SQL only through bound parameters. Not thread-safe: the ledger serialises all use.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qv::devnode {

class Database {
public:
    // A file path, or ":memory:" for a ledger that lives as long as the process.
    explicit Database(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Statements without parameters or results (schema, pragmas, BEGIN/COMMIT).
    void exec(const char* sql);

    // One use of a cached statement: bind, step through the rows, read the columns.
    class Query {
    public:
        Query(Database& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
        ~Query();
        Query(const Query&) = delete;
        Query& operator=(const Query&) = delete;

        Query& bind(int index, std::int64_t value);
        Query& bind(int index, double value);
        Query& bind(int index, std::string_view value);
        Query& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
        Query& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
        Query& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }

        // Binds the values to parameters 1, 2, ... in order.
        template <typename... Values>
        Query& bind_all(const Values&... values) {
            int index = 0;
            (bind(++index, values), ...);
            return *this;
        }

        // Advances to the next row; false when there is none.
        bool next();
        // Runs a statement that returns no rows.
        void run();

        std::int64_t integer(int column) const;
        double real(int column) const;
        std::string text(int column) const;
        bool is_null(int column) const;

    private:
        Database& db_;
        sqlite3_stmt* stmt_;
    };

    Query query(const char* sql);

private:
    [[noreturn]] void fail(const std::string& what) const;

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace qv::devnode
