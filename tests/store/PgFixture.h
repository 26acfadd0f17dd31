// A fresh PostgreSQL database of its own for each test, in the cluster that QZ_TEST_PG names;
// the test is skipped without one.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "store/FleetDatabase.h"

namespace qz::test {

class PgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* cluster = std::getenv("QZ_TEST_PG");
        if (cluster == nullptr || *cluster == '\0')
            GTEST_SKIP() << "no PostgreSQL cluster (QZ_TEST_PG; scripts/pg-cluster.sh starts one)";
        cluster_ = cluster;
        static std::atomic<int> counter{0};
        name_ = "qzt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        admin_ = PQconnectdb(cluster_.c_str());
        ASSERT_EQ(PQstatus(admin_), CONNECTION_OK) << PQerrorMessage(admin_);
        // The name is made here, of digits and letters: no outside text in the statement.
        ASSERT_EQ(Command(admin_, "CREATE DATABASE " + name_), "");
        conninfo_ = cluster_ + " dbname=" + name_;
        connection_ = ParseFleetConnection(conninfo_);
        ASSERT_TRUE(connection_.Usable()) << connection_.Error;
        check_ = PQconnectdb(conninfo_.c_str());
        ASSERT_EQ(PQstatus(check_), CONNECTION_OK) << PQerrorMessage(check_);
    }
    void TearDown() override {
        if (check_) PQfinish(check_);
        if (admin_ && !name_.empty())
            Command(admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        if (admin_) PQfinish(admin_);
    }

    static std::string Command(PGconn* conn, const std::string& sql) {
        PGresult* r = PQexec(conn, sql.c_str());
        const ExecStatusType s = PQresultStatus(r);
        PQclear(r);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK ? "" : PQerrorMessage(conn);
    }
    // The first value of a query on the test's database.
    std::string Value(const std::string& sql) {
        PGresult* r = PQexec(check_, sql.c_str());
        std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0
                            ? PQgetvalue(r, 0, 0)
                            : "?" + std::string(PQerrorMessage(check_));
        PQclear(r);
        return v;
    }
    // Ends the server process of a connection, as a crash or an administrator would.
    void Terminate(int pid) {
        const std::string p = std::to_string(pid);
        const char* params[] = {p.c_str()};
        PGresult* r = PQexecParams(admin_, "SELECT pg_terminate_backend($1::integer)", 1, nullptr,
                                   params, nullptr, nullptr, 0);
        PQclear(r);
    }

    std::string cluster_, name_, conninfo_;
    FleetConnection connection_;
    PGconn* admin_ = nullptr;
    PGconn* check_ = nullptr;
};

}  // namespace qz::test
