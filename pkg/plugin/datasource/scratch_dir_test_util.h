// ScratchDir moves a test into a fresh temporary working directory, where the
// data source writes its dump files, and back out again.
#ifndef PKG_PLUGIN_DATASOURCE_SCRATCH_DIR_TEST_UTIL_H_
#define PKG_PLUGIN_DATASOURCE_SCRATCH_DIR_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace plugin {

class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string tmpl = (std::filesystem::temp_directory_path() / "dsXXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(tmpl.data()));
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // readFile returns the content of name in the scratch directory, or nullopt
  // when there is no such file.
  static std::optional<std::string> readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;

 private:
  std::filesystem::path previous_;
};

}  // namespace plugin

#endif  // PKG_PLUGIN_DATASOURCE_SCRATCH_DIR_TEST_UTIL_H_
