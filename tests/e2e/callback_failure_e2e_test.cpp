// Every callback the add-in makes, failed in turn with each failure code Excel
// can give, and answered in turn with success but an error value instead of
// the type asked for. Each export must still answer as it promises, hand back
// everything it was given, and never pass the host a record it cannot read.
#include <functional>

#include "addin_fixture.h"

namespace e2e {
namespace {

using xllhost::FaultKind;
using xllhost::Injection;
using xllhost::Value;

constexpr int kCodes[] = {xlretAbort,     xlretInvXlfn, xlretInvCount, xlretInvXloper,
                          xlretStackOvfl, xlretFailed,  xlretUncalced, xlretSuccess};

struct Scenario {
  const char* name;
  std::function<std::string(xllhost::Host&)> run;
  // What the export may show when one of its callbacks failed.
  std::function<bool(const std::string&)> acceptable;
};

class CallbackFailure : public AddinInHost {
 protected:
  void Walk(const Scenario& s) {
    SCOPED_TRACE(s.name);
    host_.clearInjections();
    host_.clearCallbacks();
    const std::string clean = s.run(host_);
    const auto made = host_.callbacks();
    for (uint64_t n = 1; n <= made.size(); ++n) {
      // Handing a block back cannot fail in Excel, and an add-in could do
      // nothing about it if it did: xlFree is always answered.
      if ((made[n - 1].xlfn & ~xlIntl) == xlFree) continue;
      for (int code : kCodes) {
        Injection rule;
        rule.trigger = Injection::Trigger::NthCallback;
        rule.n = static_cast<int64_t>(host_.callbackCount() + n);
        rule.rc = code;
        rule.error = xlerrNA;
        host_.inject(rule);
        const std::string shown = s.run(host_);
        host_.clearInjections();
        EXPECT_TRUE(shown == clean || s.acceptable(shown))
            << "callback " << n << " answered " << code << ": showed '" << shown << "'";
        ++tried_;
      }
    }
    for (FaultKind kind : {FaultKind::DoubleFree, FaultKind::UnknownFree, FaultKind::WrongRoad,
                           FaultKind::InvalidResult, FaultKind::InvalidArgument,
                           FaultKind::DllFreeUnhandled}) {
      EXPECT_EQ(host_.faultCount(kind), 0u) << xllhost::FaultKindName(kind) << host_.report();
    }
    EXPECT_TRUE(host_.outstanding().empty()) << host_.report();
  }
  void TearDown() override {
    expect_clean_ledger_ = false;  // failed registrations are reported as refusals
    AddinInHost::TearDown();
    EXPECT_TRUE(host_.outstanding().empty()) << host_.report();
    std::printf("%s: %d failure answers tried\n",
                ::testing::UnitTest::GetInstance()->current_test_info()->name(), tried_);
  }
  int tried_ = 0;
};

auto Only(std::initializer_list<const char*> shown) {
  std::vector<std::string> allowed(shown.begin(), shown.end());
  return [allowed](const std::string& s) {
    return std::find(allowed.begin(), allowed.end(), s) != allowed.end();
  };
}

// A lifecycle export's answer, as text.
auto Lifecycle(std::optional<int> (xllhost::Host::*call)()) {
  return [call](xllhost::Host& host) { return std::to_string((host.*call)().value_or(-1)); };
}

TEST_F(CallbackFailure, LifecycleExportsAlwaysAnswerOne) {
  Walk({"xlAutoOpen", Lifecycle(&xllhost::Host::autoOpen), Only({})});
  Walk({"xlAutoClose", Lifecycle(&xllhost::Host::autoClose), Only({})});
  Walk({"xlAutoAdd", Lifecycle(&xllhost::Host::autoAdd), Only({})});
  Walk({"xlAutoRemove", Lifecycle(&xllhost::Host::autoRemove), Only({})});
}

TEST_F(CallbackFailure, ManagerInfoIsTheNameOrValueError) {
  Walk({"xlAddInManagerInfo12(1)",
        [](xllhost::Host& host) {
          std::string error;
          auto info = host.managerInfo(Value(1.0), &error);
          return info ? xllhost::formatValue(*info) : error;
        },
        Only({"#VALUE!"})});
}

TEST_F(CallbackFailure, JoinAndLookupAnswerWithWhatTheyCouldGet) {
  Open();
  Fill({{"a", "10"}, {"b", "20"}, {"c", "30"}});
  auto formula = [this](const char* f) { return [this, f](xllhost::Host&) { return Show(f); }; };
  // A cell whose text cannot be had adds nothing; an area that cannot be read
  // (the coercion of the range to a full reference failed) is a failed input.
  Walk({"FldsToString", formula("=FldsToString(A1:A3)"),
        Only({"a,b,c", "b,c", "a,c", "a,b", "a", "b", "c", "Nothing to join!", "Error in input"})});
  // A failed lookup shows an error value: MATCH's or INDEX's, or #VALUE!; a
  // table whose area cannot be read (its coercion failed) is a failed input.
  Walk({"FASTLOOKUP", formula("=FASTLOOKUP(\"b\",A1:B3,1,2)"),
        Only({"#N/A", "#VALUE!", "Error in input"})});
}

}  // namespace
}  // namespace e2e
