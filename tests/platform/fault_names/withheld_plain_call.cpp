// Must not compile: withholding the object of a call that hands back none.
#include "platform/testing/fault_plan.h"

void arrange(alphacut::platform::testing::FaultPlan& plan) {
  plan.null_object("MFStartup");
}
