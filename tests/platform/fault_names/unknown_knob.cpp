// Must not compile: a fault plan setting a knob that is not in the fault tables.
#include "platform/testing/fault_plan.h"

void arrange(alphacut::platform::testing::FaultPlan& plan) {
  plan.set_value("decoded.pich", 0);
}
