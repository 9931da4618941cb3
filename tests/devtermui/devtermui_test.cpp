/*
 * Checks the embedded page tree that Find and Files expose, without a server or browser. The asset
 * links are read out of index.html itself, and each one is looked up in the same tree and hashed
 * again, so page and assets must agree byte for byte. Other cases pin the exact set of files, the
 * absence of inline script and style, strict path lookup, and the content type chosen from a name.
 */
#include "devtermui/devtermui.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace velmor::devtermui {
namespace {

std::string Sha384Base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha384(), nullptr), 1);
  // Base64 turns each started group of 3 bytes into 4 characters: a 48-byte digest gives 4 * (50 /
  // 3) = 64. EVP_EncodeBlock also writes a NUL after them, which falls on the string's own
  // terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct AssetRef {
  std::string name;
  std::string integrity;
};

// The asset references of the page: <link href=…> and <script src=…> with their integrity.
std::vector<AssetRef> AssetRefs(std::string_view html) {
  // Matches only this attribute order and spacing; a tag written otherwise is not collected, and
  // the count check in the caller then fails.
  static const std::regex ref(R"re(<(?:link rel="stylesheet" href|script src)="/dt/assets/([^"]+)" integrity="([^"]+)")re");
  std::vector<AssetRef> refs;
  const std::string text(html);
  for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
    refs.push_back({(*it)[1].str(), (*it)[2].str()});
  }
  return refs;
}

TEST(DevtermUI, PageReferencesEveryAssetWithMatchingIntegrity) {
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->bytes.find("<html lang=\"zh-CN\">"), std::string_view::npos);
  EXPECT_NE(index->bytes.find("<title>设备终端</title>"), std::string_view::npos);

  const auto refs = AssetRefs(index->bytes);
  // Fatal, because refs[0] and refs[1] are indexed below; they follow page order, so the
  // stylesheet must come before the script.
  ASSERT_EQ(refs.size(), 2u);
  const std::regex name(R"(app-s1-[0-9a-f]{16}\.(css|js))");
  for (const auto& r : refs) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(std::regex_match(r.name, name));
    const File* asset = Find("assets/" + r.name);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(r.integrity, "sha384-" + Sha384Base64(asset->bytes));
    EXPECT_GT(asset->bytes.size(), 1000u);
  }
  EXPECT_EQ(Find("assets/" + refs[0].name)->content_type, "text/css; charset=utf-8");
  EXPECT_EQ(Find("assets/" + refs[1].name)->content_type, "text/javascript; charset=utf-8");
}

TEST(DevtermUI, TreeHoldsOnlyThePageAndItsAssets) {
  std::vector<std::string_view> names;
  for (const File& f : Files()) names.push_back(f.name);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // "assets/…" sorts before "index.html", so the page comes last.
  EXPECT_EQ(names.back(), "index.html");
}

TEST(DevtermUI, PageHasNoInlineScript) {
  const std::string html(Find("index.html")->bytes);
  // [\s\S] is used since a dot would not match line breaks, and a multi-line inline script would
  // slip through.
  const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script>)");
  int scripts = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), script), end; it != end; ++it) {
    ++scripts;
    EXPECT_NE((*it)[1].str().find("src=\"/dt/assets/"), std::string::npos);
    EXPECT_EQ((*it)[2].str(), "");
  }
  EXPECT_EQ(scripts, 1);
  // Matches plain text too: a word such as " one" anywhere in the page fails this.
  EXPECT_EQ(html.find(" on"), std::string::npos) << "inline event handler";
  EXPECT_EQ(html.find("style=\""), std::string::npos);
}

TEST(DevtermUI, FindTakesExactTreePathsOnly) {
  for (std::string_view bad : {"", "/index.html", "./index.html", "assets", "assets/", "assets/../index.html",
                               "dist/index.html", "INDEX.HTML", "index.html/"}) {
    EXPECT_EQ(Find(bad), nullptr) << bad;
  }
}

TEST(DevtermUI, ContentTypesByExtension) {
  EXPECT_EQ(ContentTypeOf("a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeOf("a.b.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeOf("README"), "application/octet-stream");
  EXPECT_EQ(ContentTypeOf("x.unknown"), "application/octet-stream");
  // An extension needs its dot; a bare "js" is just a name.
  EXPECT_EQ(ContentTypeOf("js"), "application/octet-stream");
}

}  // namespace
}  // namespace velmor::devtermui
