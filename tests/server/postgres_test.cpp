#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "open_note_store.hpp"
#include "postgres.hpp"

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

}  // namespace
}  // namespace quillbox::server::test
