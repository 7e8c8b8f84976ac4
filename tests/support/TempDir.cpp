/*
 * Gives each test a scratch folder whose life is tied to an object.
 */
#include "TempDir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

namespace wavetile::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    // The process id keeps parallel runs apart, and the atomic counter separates several folders
    // made within one test.
    path_ = fs::temp_directory_path() /
            ("wavetile-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor needs.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace wavetile::testing
