// The runtime is linked and loads: an environment can be created and reports its version.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <string>

TEST(OnnxRuntimeLink, CreatesEnvironmentAndReportsVersion) {
  const OrtApiBase* base = OrtGetApiBase();
  ASSERT_NE(base, nullptr);
  const std::string version = base->GetVersionString();
  EXPECT_FALSE(version.empty());
  const OrtApi* api = base->GetApi(ORT_API_VERSION);
  ASSERT_NE(api, nullptr);
  OrtEnv* env = nullptr;
  OrtStatus* status = api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "link-test", &env);
  ASSERT_EQ(status, nullptr);
  ASSERT_NE(env, nullptr);
  api->ReleaseEnv(env);
}
