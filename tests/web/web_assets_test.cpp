#include "web_assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillbox::web {
namespace {

// What a path should serve: a page shell by the <title> it carries, an asset, or nothing.
enum class Expected { CreatePage, ViewPage, Robots, Nothing };

struct PathCase {
    std::string_view path;
    Expected expected;
};

class PageRoutes : public testing::TestWithParam<PathCase> {};

TEST_P(PageRoutes, ServeTheRightFile) {
    const PathCase& given = GetParam();
    const std::optional<Asset> asset = find_asset(given.path);
    if (given.expected == Expected::Nothing) {
        EXPECT_FALSE(asset.has_value()) << given.path;
        return;
    }
    ASSERT_TRUE(asset.has_value()) << given.path;
    EXPECT_EQ(asset->caching, Caching::NotStored);
    const std::string_view bytes = asset->in(Encoding::Identity).bytes;
    if (given.expected == Expected::Robots) {
        EXPECT_EQ(asset->content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(bytes, "User-agent: *\nDisallow: /\n");
        return;
    }
    EXPECT_EQ(asset->content_type, "text/html; charset=utf-8");
    const std::string_view title = given.expected == Expected::CreatePage ? "<title>New encrypted note" : "<title>Encrypted note";
    EXPECT_NE(bytes.find(title), std::string_view::npos) << given.path;
}

INSTANTIATE_TEST_SUITE_P(Paths, PageRoutes, testing::Values(
    PathCase{"/", Expected::CreatePage},
    PathCase{"//", Expected::CreatePage},
    PathCase{"/view/abc", Expected::ViewPage},
    PathCase{"/robots.txt", Expected::Robots},
    PathCase{"//robots.txt", Expected::Robots},
    PathCase{"/assets/robots.txt", Expected::Nothing},
    PathCase{"/robots.txt/", Expected::Nothing},
    PathCase{"//view/abc", Expected::ViewPage},
    PathCase{"///view/abc", Expected::ViewPage},
    PathCase{"", Expected::Nothing},
    PathCase{"view/abc", Expected::Nothing},
    PathCase{"/view/", Expected::Nothing},
    PathCase{"/view/abc/def", Expected::Nothing},
    PathCase{"/view.html", Expected::Nothing},
    PathCase{"/create.html", Expected::Nothing},
    PathCase{"/assets/", Expected::Nothing},
    PathCase{"/assets/../view.html", Expected::Nothing},
    PathCase{"/assets/view.html", Expected::Nothing},
    PathCase{"/api/v1/notes", Expected::Nothing}));

// The asset names a page shell refers to, in the order they appear.
std::string first_asset_reference(std::string_view html, std::string_view extension) {
    const std::size_t end = html.find(extension);
    const std::size_t start = html.rfind("assets/", end);
    return std::string(html.substr(start + 7, end + extension.size() - start - 7));
}

TEST(Assets, EveryReferenceOfBothPagesIsServedAsImmutable) {
    for (const std::string_view page : {"/", "/view/x"}) {
        const std::string_view html = find_asset(page)->in(Encoding::Identity).bytes;
        for (const auto& [extension, type] : {std::pair{".js", "text/javascript; charset=utf-8"},
                                              std::pair{".css", "text/css; charset=utf-8"}}) {
            const std::string name = first_asset_reference(html, extension);
            for (const std::string prefix : {"/assets/", "//assets/"}) {
                const std::optional<Asset> asset = find_asset(prefix + name);
                ASSERT_TRUE(asset.has_value()) << prefix << name;
                EXPECT_EQ(asset->content_type, type);
                EXPECT_EQ(asset->caching, Caching::Immutable);
                EXPECT_FALSE(asset->in(Encoding::Identity).bytes.empty());
            }
        }
    }
}

TEST(Assets, ValidatorsDifferBetweenFilesAndCachingHasItsHeader) {
    EXPECT_NE(find_asset("/")->in(Encoding::Identity).etag, find_asset("/view/x")->in(Encoding::Identity).etag);
    EXPECT_EQ(find_asset("/")->in(Encoding::Identity).etag.front(), '"');
    EXPECT_EQ(cache_control(Caching::NotStored), "no-cache, no-store");
    EXPECT_NE(cache_control(Caching::Immutable).find("immutable"), std::string_view::npos);
}

// Every file large enough to gain is embedded compressed, each encoding smaller than the one before
// it and with a validator of its own; a tiny file whose compressed form would be larger is sent as is.
TEST(Assets, ScriptsAndPagesComeCompressedWithAValidatorPerEncoding) {
    const std::string script = "/assets/" + first_asset_reference(find_asset("/view/x")->in(Encoding::Identity).bytes, ".js");
    for (const std::string& path : {std::string("/"), std::string("/view/x"), script}) {
        const Asset asset = *find_asset(path);
        EXPECT_EQ(asset.offered(), (std::array{true, true, true})) << path;
        const Representation& identity = asset.in(Encoding::Identity);
        const Representation& gzip = asset.in(Encoding::Gzip);
        const Representation& brotli = asset.in(Encoding::Brotli);
        EXPECT_LT(gzip.bytes.size(), identity.bytes.size()) << path;
        EXPECT_LE(brotli.bytes.size(), gzip.bytes.size()) << path;
        EXPECT_TRUE(gzip.bytes.starts_with("\x1f\x8b")) << path;
        EXPECT_NE(gzip.etag, identity.etag) << path;
        EXPECT_NE(brotli.etag, identity.etag) << path;
        EXPECT_NE(brotli.etag, gzip.etag) << path;
    }
    // 26 bytes: a compressed form's headers alone outweigh what it could save.
    EXPECT_EQ(find_asset("/robots.txt")->offered(), (std::array{true, false, false}));
}

constexpr std::array kAll{true, true, true};
constexpr std::array kGzipOnly{true, true, false};
constexpr std::array kIdentityOnly{true, false, false};

struct AcceptCase {
    std::string_view accept_encoding;
    std::array<bool, kEncodingCount> offered;
    Encoding expected;
};

class AcceptEncoding : public testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptEncoding, PicksWhatTheClientWeighsHighest) {
    const AcceptCase& given = GetParam();
    EXPECT_EQ(choose_encoding(given.accept_encoding, given.offered), given.expected) << "\"" << given.accept_encoding << "\"";
}

INSTANTIATE_TEST_SUITE_P(Values, AcceptEncoding, testing::Values(
    // No header, or an empty one: what every client reads.
    AcceptCase{"", kAll, Encoding::Identity},
    AcceptCase{" , ,", kAll, Encoding::Identity},
    // Browsers' lists: the smallest on a tie.
    AcceptCase{"gzip, deflate, br, zstd", kAll, Encoding::Brotli},
    AcceptCase{"gzip, deflate", kAll, Encoding::Gzip},
    AcceptCase{"gzip, deflate, br", kGzipOnly, Encoding::Gzip},
    AcceptCase{"br", kIdentityOnly, Encoding::Identity},
    AcceptCase{"deflate, zstd", kAll, Encoding::Identity},
    // Weights decide before preference.
    AcceptCase{"br;q=0.5, gzip", kAll, Encoding::Gzip},
    AcceptCase{"br;q=0.5, gzip;q=0.499", kAll, Encoding::Brotli},
    AcceptCase{"gzip;q=0.001", kAll, Encoding::Gzip},
    AcceptCase{"identity, gzip;q=0.9", kAll, Encoding::Identity},
    // q=0 excludes, in every spelling of zero.
    AcceptCase{"br;q=0, gzip", kAll, Encoding::Gzip},
    AcceptCase{"br;q=0.000, gzip;Q=0.", kAll, Encoding::Identity},
    AcceptCase{"br;q=0,gzip;q=0,identity;q=0", kAll, Encoding::Identity},
    // "*" covers the codings the list does not name, identity among them.
    AcceptCase{"*", kAll, Encoding::Brotli},
    AcceptCase{"*", kGzipOnly, Encoding::Gzip},
    AcceptCase{"br;q=0, *", kAll, Encoding::Gzip},
    AcceptCase{"*;q=0, gzip", kAll, Encoding::Gzip},
    AcceptCase{"*;q=0.1, identity;q=0.5", kAll, Encoding::Identity},
    AcceptCase{"identity;q=0, *;q=0.2", kIdentityOnly, Encoding::Identity},
    // Nothing acceptable at all: unencoded all the same, rather than no page.
    AcceptCase{"*;q=0", kAll, Encoding::Identity},
    AcceptCase{"identity;q=0", kIdentityOnly, Encoding::Identity},
    // Names without regard to case, the old alias, spaces and other parameters.
    AcceptCase{"GZIP", kAll, Encoding::Gzip},
    AcceptCase{"x-gzip", kAll, Encoding::Gzip},
    AcceptCase{"Br ; level=5 ; q=1.000", kAll, Encoding::Brotli},
    AcceptCase{"\tgzip\t;\tq=0.8\t", kAll, Encoding::Gzip},
    // The first mention of a coding counts.
    AcceptCase{"br;q=0, br", kAll, Encoding::Identity},
    // A weight nobody can read neither grants nor refuses: the element is left out.
    AcceptCase{"br;q=1.5", kAll, Encoding::Identity},
    AcceptCase{"br;q=0.5x, gzip", kAll, Encoding::Gzip},
    AcceptCase{"br;q=2, gzip;q=-1, identity;q=.5", kAll, Encoding::Identity},
    AcceptCase{"br;q=0.1234", kAll, Encoding::Identity},
    AcceptCase{"br;q=1.001", kAll, Encoding::Identity},
    AcceptCase{"br;q=", kAll, Encoding::Identity},
    AcceptCase{"br;q=0, br;q=bad, *;q=", kAll, Encoding::Identity},
    // Not names of ours.
    AcceptCase{"brotli, gzip2, gz", kAll, Encoding::Identity},
    AcceptCase{"b r", kAll, Encoding::Identity}));

TEST(AcceptEncoding, CodingNamesOfTheCompressedForms) {
    EXPECT_EQ(content_coding(Encoding::Gzip), "gzip");
    EXPECT_EQ(content_coding(Encoding::Brotli), "br");
    EXPECT_EQ(content_coding(Encoding::Identity), "");
}

}  // namespace
}  // namespace quillbox::web
