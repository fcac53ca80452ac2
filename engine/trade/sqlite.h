#pragma once
// A thin owner of a SQLite connection and its statements: handles closed on every
// path, values bound and read by type, transactions rolled back unless committed.
// One connection per thread; nothing here locks.

#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace krv::sqlite {

// A failed call: SQLite's message and its (extended) result code.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. An empty optional binds NULL, and so does a NaN double.
  template <class T>
  Statement& bind(int index, const T& value) {
    if constexpr (std::is_same_v<T, std::nullopt_t>) {
      bind_null(index);
    } else if constexpr (requires { value.has_value(); *value; }) {
      if (value)
        bind(index, *value);
      else
        bind_null(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::integral<T>) {
      bind_int64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::floating_point<T>) {
      bind_double(index, static_cast<double>(value));
    } else {
      bind_text(index, std::string_view(value));
    }
    return *this;
  }
  // Binds the values to parameters 1, 2, ...
  template <class... T>
  Statement& bind_all(const T&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Moves to the next row: false once there is none. Throws Error.
  bool step();
  // Steps to the end, for statements that return no row.
  void run();
  // Back to before the first row, keeping the bound values.
  void reset();

  // Columns count from 0.
  int column_count() const;
  bool is_null(int column) const;
  std::int64_t int64(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::int64_t> optional_int64(int column) const;
  std::optional<double> optional_real(int column) const;
  std::optional<std::string> optional_text(int column) const;

 private:
  void bind_null(int index);
  void bind_int64(int index, std::int64_t value);
  void bind_double(int index, double value);
  void bind_text(int index, std::string_view value);
  void check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  enum class Access { ReadWrite, ReadOnly };
  // Opens an existing file (never creates it). Throws Error.
  explicit Database(const std::string& path, Access access = Access::ReadWrite);
  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  // Runs one or more statements that return nothing of use.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(db_, sql); }
  // The first column of the first row of a one-value query.
  std::int64_t query_int64(std::string_view sql);
  std::string query_text(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows the last INSERT, UPDATE or DELETE touched.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE (the write lock is taken at the start, so a busy database fails
// here and not halfway); rolled back when it goes out of scope uncommitted.
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

}  // namespace krv::sqlite
