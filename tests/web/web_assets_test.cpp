#include "web_assets.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillbox::web {
namespace {

// What a path should serve: a page shell by the <title> it carries, an asset, or nothing.
enum class Expected { CreatePage, ViewPage, Nothing };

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
    EXPECT_EQ(asset->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(asset->caching, Caching::NotStored);
    const std::string_view title = given.expected == Expected::CreatePage ? "<title>New encrypted note" : "<title>Encrypted note";
    EXPECT_NE(asset->bytes.find(title), std::string_view::npos) << given.path;
}

INSTANTIATE_TEST_SUITE_P(Paths, PageRoutes, testing::Values(
    PathCase{"/", Expected::CreatePage},
    PathCase{"//", Expected::CreatePage},
    PathCase{"/view/abc", Expected::ViewPage},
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
        const std::string_view html = find_asset(page)->bytes;
        for (const auto& [extension, type] : {std::pair{".js", "text/javascript; charset=utf-8"},
                                              std::pair{".css", "text/css; charset=utf-8"}}) {
            const std::string name = first_asset_reference(html, extension);
            for (const std::string prefix : {"/assets/", "//assets/"}) {
                const std::optional<Asset> asset = find_asset(prefix + name);
                ASSERT_TRUE(asset.has_value()) << prefix << name;
                EXPECT_EQ(asset->content_type, type);
                EXPECT_EQ(asset->caching, Caching::Immutable);
                EXPECT_FALSE(asset->bytes.empty());
            }
        }
    }
}

TEST(Assets, ValidatorsDifferBetweenFilesAndCachingHasItsHeader) {
    EXPECT_NE(find_asset("/")->etag, find_asset("/view/x")->etag);
    EXPECT_EQ(find_asset("/")->etag.front(), '"');
    EXPECT_EQ(cache_control(Caching::NotStored), "no-cache, no-store");
    EXPECT_NE(cache_control(Caching::Immutable).find("immutable"), std::string_view::npos);
}

}  // namespace
}  // namespace quillbox::web
