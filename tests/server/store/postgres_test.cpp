#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "note_api.hpp"
#include "open_note_store.hpp"
#include "postgres.hpp"
#include "postgres_note_store.hpp"

namespace quillbox::server::test {
namespace {

TEST(PostgresUriTest, MessagesNeverShowThePassword) {
    struct Case {
        std::string database;
        std::string shown;
    };
    const Case cases[] = {
        {"postgresql://quillbox:hunter2@db.example.org:5432/notes?sslmode=verify-full",
         "postgresql://quillbox:***@db.example.org:5432/notes?sslmode=verify-full"},
        {"postgres://quillbox:p%40ss@db/notes", "postgres://quillbox:***@db/notes"},
        {"postgresql://quillbox@db/notes?password=hunter2&sslmode=require",
         "postgresql://quillbox@db/notes?password=***&sslmode=require"},
        {"postgresql://db/notes?sslmode=require&password=hunter2", "postgresql://db/notes?sslmode=require&password=***"},
        // libpq decodes a parameter's name as well as its value.
        {"postgresql://db/notes?pass%77ord=hunter2&sslmode=require", "postgresql://db/notes?pass%77ord=***&sslmode=require"},
        {"postgresql://db/notes?%70assword=hunter2", "postgresql://db/notes?%70assword=***"},
        {"postgresql://db/notes?password=hunter%262&sslmode=require", "postgresql://db/notes?password=***&sslmode=require"},
        {"postgresql://quillbox:p%40ss@db/notes?password=p%25ss", "postgresql://quillbox:***@db/notes?password=***"},
        {"postgresql://db/notes?passwords=public", "postgresql://db/notes?passwords=public"},
        {"postgresql://quillbox@/notes?host=/run/postgresql", "postgresql://quillbox@/notes?host=/run/postgresql"},
        // An at sign in the query is not the end of the user information.
        {"postgresql://db/notes?application_name=a:b@c", "postgresql://db/notes?application_name=a:b@c"},
        // Not a URI: an SQLite path, shown as it is.
        {"./state/quillbox:password=x.db", "./state/quillbox:password=x.db"},
    };
    for (const auto& [database, shown] : cases) EXPECT_EQ(database_for_messages(database), shown) << database;
    EXPECT_EQ(postgres::redact_password("host=db password='two words' dbname=notes"), "host=db password=*** dbname=notes");
}

// What open_note_store takes out of libpq's errors, which quote the parts of a URI it cannot read.
TEST(PostgresUriTest, PasswordTextsAsWrittenAndDecoded) {
    using Texts = std::vector<std::string>;
    EXPECT_EQ(postgres::password_texts("postgresql://quillbox:p%40ss@db/notes"), (Texts{"p%40ss", "p@ss"}));
    EXPECT_EQ(postgres::password_texts("postgresql://db/notes?pass%77ord=hunter%zz2&password=two"), (Texts{"hunter%zz2", "two"}));
    EXPECT_EQ(postgres::password_texts("postgresql://quillbox@db/notes?sslmode=require"), Texts{});
    EXPECT_EQ(postgres::password_texts("postgresql://quillbox:@db/notes"), Texts{});
}

TEST(PostgresUriTest, OnlyPostgresqlSchemesNameAPostgresqlDatabase) {
    EXPECT_TRUE(postgres::is_postgresql_uri("postgresql://db/notes"));
    EXPECT_TRUE(postgres::is_postgresql_uri("postgres://db/notes"));
    EXPECT_FALSE(postgres::is_postgresql_uri("quillbox.db"));
    EXPECT_FALSE(postgres::is_postgresql_uri("./postgresql://x"));
    EXPECT_FALSE(postgres::is_postgresql_uri("POSTGRESQL://db"));
}

// A loopback port whose kernel completes connections that nothing ever answers: a database server
// stopped with SIGSTOP, or one whose host froze.
class SilentListener {
public:
    SilentListener() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 16) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { ::close(socket_); }

    int port() const { return port_; }

private:
    int socket_;
    int port_ = 0;
};

TEST(PostgresTimeoutTest, AServerThatNeverAnswersFailsAsUnavailableWithinTheTimeout) {
    SilentListener listener;
    constexpr postgres::Timeout kTimeout{300};
    const auto started = std::chrono::steady_clock::now();
    auto store = open_postgres_store(PostgresSettings{
        .uri = fmt::format("postgresql://quillbox:hunter2-secret@127.0.0.1:{}/notes", listener.port()), .connections = 1, .timeout = kTimeout});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().unavailable());
    const auto text = describe(store.error());
    EXPECT_NE(text.find("did not answer within 0.3 s"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
    // Bounded by the timeout, not by libpq's or the kernel's own (none, or minutes): generous for a busy machine.
    EXPECT_GE(took, kTimeout);
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(PostgresTimeoutTest, AServerThatCannotBeReachedFailsAsUnavailable) {
    int port = 0;
    {
        SilentListener closed_again;
        port = closed_again.port();
    }
    auto store = open_postgres_store(
        PostgresSettings{.uri = fmt::format("postgresql://quillbox@127.0.0.1:{}/notes", port), .connections = 1});
    ASSERT_FALSE(store.has_value());
    EXPECT_TRUE(store.error().unavailable()) << describe(store.error());
}

}  // namespace
}  // namespace quillbox::server::test
