/*
 * Implements the SqlConnection interface over libpq. OpenPostgres makes the connection and passes
 * it to a PgConnection, which closes it when destroyed. Statements go through Exec, which copies
 * everything out of the libpq result before freeing it.
 */
#include <libpq-fe.h>

#include "SqlConnection.h"

namespace qz::sql {

namespace {

class PgConnection : public SqlConnection {
  public:
    explicit PgConnection(PGconn* conn) : conn_(conn) {}
    ~PgConnection() override { PQfinish(conn_); }

    // PQexecParams takes a single statement per call, so a script must be split up. Parameters are
    // sent as text and an empty string stays an empty string, never NULL.
    SqlResult Exec(std::string_view sql, const std::vector<std::string>& params) override {
        SqlResult result;
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const std::string& p : params) values.push_back(p.c_str());
        const std::string text(sql);
        PGresult* res = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            result.Error = PQerrorMessage(conn_);
            while (!result.Error.empty() && result.Error.back() == '\n') result.Error.pop_back();
            PQclear(res);
            return result;
        }
        for (int r = 0; r < PQntuples(res); ++r) {
            SqlRow row;
            for (int c = 0; c < PQnfields(res); ++c) {
                // Asked first because PQgetvalue gives an empty string for NULL too.
                if (PQgetisnull(res, r, c))
                    row.emplace_back();
                else
                    row.emplace_back(PQgetvalue(res, r, c));
            }
            result.Rows.push_back(std::move(row));
        }
        // libpq gives the count as text, "3" after inserting three rows, and an empty string for
        // commands without one, such as BEGIN, which std::stoll would throw on.
        const char* changed = PQcmdTuples(res);
        result.Changed = changed != nullptr && *changed != '\0' ? std::stoll(changed) : 0;
        PQclear(res);
        result.Ok = true;
        return result;
    }

    SqlResult Begin() override { return Exec("BEGIN", {}); }
    bool IsPostgres() const override { return true; }

    // Also tries to repair: a broken connection is reset, and false means it can be used now. The
    // reset opens a new session, so an open transaction and session settings are gone.
    bool Lost() override {
        if (PQstatus(conn_) == CONNECTION_OK) return false;
        PQreset(conn_);
        return PQstatus(conn_) != CONNECTION_OK;
    }

  private:
    PGconn* conn_;
};

}  // namespace

// An empty password counts as none, and a string that cannot be parsed gives false.
bool ConninfoHoldsPassword(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) return false;
    bool found = false;
    for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
        if (std::string_view(o->keyword) == "password" && o->val != nullptr && *o->val != '\0')
            found = true;
    PQconninfoFree(options);
    return found;
}

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& conninfo, std::string* whyNot) {
    PGconn* conn = PQconnectdb(conninfo.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        if (whyNot != nullptr) {
            *whyNot = PQerrorMessage(conn);
            while (!whyNot->empty() && whyNot->back() == '\n') whyNot->pop_back();
        }
        // libpq needs this even after a failed connect, and the error text must be copied before
        // it.
        PQfinish(conn);
        return nullptr;
    }
    // Notices (a table that exists already) are no news for a station.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return std::make_unique<PgConnection>(conn);
}

}  // namespace qz::sql
