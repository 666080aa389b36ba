// Every test gets a per-user state folder of its own, as if the account's
// home were new: what a run writes there (records of cut copies, and facts of
// a server, which name it by its address while the test servers' ports come
// round again) must never reach another test, nor the home of the account
// that runs the tests. Tests that name a state_folder use theirs.
//
// Built into the test program itself (not the support library), so that the
// listener below is always registered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/temp_dir.h"

namespace respaldo::testing {
namespace {

class OwnStateFolder : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    home_ = std::make_unique<TempDir>("respaldo-state-home");
#ifdef _WIN32
    ::_wputenv_s(L"LOCALAPPDATA", home_->path().wstring().c_str());
#else
    ::setenv("XDG_STATE_HOME", home_->path().c_str(), 1);
#endif
  }

  void OnTestEnd(const ::testing::TestInfo&) override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new OwnStateFolder);
  return true;
}();

}  // namespace
}  // namespace respaldo::testing
