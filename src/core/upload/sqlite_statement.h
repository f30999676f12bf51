/*
 * Wraps one SQLite prepared statement for its lifetime: prepare in the constructor, bind, step
 * through Get(), then read the columns of the current row. Callers check Ok() before stepping, and
 * the connection must outlive the object.
 */
#pragma once

#include <cstdint>
#include <sqlite3.h>
#include <string>
#include <string_view>

namespace orbisend::upload {

// A prepared statement, finalised on every way out.
class Statement final
{
public:
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            // Copied at once, because a later call on the connection replaces the message.
            error = sqlite3_errmsg(db);
            stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return stmt != nullptr; }
    const std::string& PrepareError() const { return error; }
    sqlite3_stmt* Get() const { return stmt; }

    void Bind(int at, std::string_view text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the view needn't outlive this call.
        sqlite3_bind_text(stmt, at, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int at, std::int64_t value) { sqlite3_bind_int64(stmt, at, value); }
    void Bind(int at, double value) { sqlite3_bind_double(stmt, at, value); }

    std::string Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        // The size is asked for after the text, so it counts the UTF-8 bytes just returned. NULL
        // reads as an empty string.
        return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : "";
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(stmt, column); }
    double Real(int column) const { return sqlite3_column_double(stmt, column); }

private:
    sqlite3_stmt* stmt = nullptr;
    std::string error;
};

} // namespace orbisend::upload
