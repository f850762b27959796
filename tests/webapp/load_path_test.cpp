#include "webapp/load_path.hpp"

#include <gtest/gtest.h>

namespace {

using webapp::load_path::LoadPath;

TEST(LoadPath, AddingADirectoryAlreadyThereChangesNothing) {
  LoadPath path;
  EXPECT_TRUE(path.add_back("/b"));
  EXPECT_TRUE(path.add_front("/a"));
  EXPECT_FALSE(path.add_front("/b"));
  EXPECT_FALSE(path.add_back("/a"));
  EXPECT_EQ(path.directories(), (std::vector<std::filesystem::path>{"/a", "/b"}));
  // The text as written counts, so a spelling with a trailing slash is another entry.
  EXPECT_TRUE(path.add_back("/b/"));
  EXPECT_EQ(path.directories().size(), 3u);
}

}  // namespace
