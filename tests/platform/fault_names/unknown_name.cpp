// Must not compile: a fault plan naming a call that is not in the fault tables.
#include "platform/testing/fault_plan.h"

void arrange(alphacut::platform::testing::FaultPlan& plan) {
  plan.fail("IMFSourceReader::ReadSampel", alphacut::platform::E_FAIL);
}
