// `quodra generate` with the SQLite plug-in installed on PATH under the
// name of the provider the commands connect to.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quodra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixture running `quodra generate` with HOME and PATH pointed into a temporary root. The only
// plug-in the binary can find is the SQLite plug-in copied into path/ under the name
// quodra-provider-kafka. Each Generate call runs in work/ and afterwards asks the process table
// for processes tied to the root, so a plug-in left running fails the test. Read returns a file
// under the root, or empty text plus a failed expectation when it can't be read. The tests check
// the files written, the printed progress, and the refusals when flags, schemas or the plug-in are
// missing.
class GenerateTest : public ::testing::Test {
 protected:
  GenerateTest() {
    for (const char* d : {"work", "home", "path"}) fs::create_directories(root_.path() / d);
    // The copy is named for the kafka provider because that is the provider the generate commands
    // connect to, as the error texts below show.
    fs::copy_file(testing::BuiltProgram("plugins/quodra-provider-sqlite"), root_ / "path/quodra-provider-kafka");
    options_.cwd = root_ / "work";
    options_.env = {{"HOME", root_ / "home"}, {"PATH", root_ / "path"}};
  }

  testing::RunResult Generate(std::vector<std::string> args) {
    args.insert(args.begin(), "generate");
    auto r = testing::RunQuodra(args, options_);
    EXPECT_TRUE(testing::ProcessesRunning(root_.path().string()).empty()) << "a plug-in outlived the run";
    return r;
  }

  std::string Read(const std::string& path) {
    auto text = base::ReadFile(root_ / path);
    EXPECT_TRUE(text.ok()) << path;
    return text.ok() ? *text : "";
  }

  testing::TempDir root_;
  testing::RunOptions options_;
};

TEST_F(GenerateTest, AppAndConfigWriteTheirOneFile) {
  // app writes exactly one file under work/generated. The default template kafka-streams shows up
  // in both the printed lines and the file name.
  auto r = Generate({"app", "--package", "p", "--name", "a"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Generating application: a\nTemplate: kafka-streams\n"
                               "Features: [data_models producers consumers configuration]\n"));
  EXPECT_THAT(r.out, HasSubstr("Generated: app/kafka-streams_app.java\n"
                               "Successfully generated application a with 1 files\n"));
  EXPECT_EQ(Read("work/generated/app/kafka-streams_app.java"),
            "// Generated application: kafka-streams\n// Template: kafka-streams\n// Provider: kafka\n");

  // config needs no --package; running again replaces the file.
  root_.Write("work/generated/app/kafka-streams_app.java", "stale");
  // Running config twice checks that an existing output file does not make the second run fail.
  for (int i = 0; i < 2; ++i) {
    r = Generate({"config"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  EXPECT_EQ(Read("work/generated/config/kafka.properties"),
            "# Generated configuration for kafka provider\n# Format: properties\n");

  // --output replaces the generated directory. The capitalised "JAVA" yields a .txt file here,
  // while "python" below yields .py.
  r = Generate({"producers", "--package", "p", "--topic", "orders", "--language", "JAVA", "--output", "out"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Read("work/out/producers/orders_producer.txt"), "// Generated producer for 1 topics\n// Provider: kafka\n");

  r = Generate({"consumers", "--package", "p", "--consumer-group", "billing", "--language", "python"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(Read("work/generated/consumers/billing_consumer.py"),
            "// Generated consumer for 1 groups and 1 topics\n// Provider: kafka\n");
}

TEST_F(GenerateTest, ModelsCountTheMatchingSchemaFiles) {
  fs::create_directories(root_ / "work/schemas/nested");
  root_.Write("work/schemas/a.avsc", "{}");
  root_.Write("work/schemas/nested/b.avsc", "{}");
  root_.Write("work/schemas/Order.AVSC", "{}");
  root_.Write("work/schemas/c.json", "{}");
  // Of the four files only a.avsc and nested/b.avsc count, giving "2 schemas processed". The walk
  // recurses into nested, while Order.AVSC with its upper-case extension and c.json are not
  // matched. The one output file is named after the package.
  auto r = Generate({"models", "--package", "com.acme.models"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Schema Dir: ./schemas\nFormat: avro\nProvider: kafka\n"));
  EXPECT_THAT(r.out, HasSubstr("Generated: models/com.acme.models.java\nSuccessfully generated 1 data model files\n"));
  EXPECT_EQ(Read("work/generated/models/com.acme.models.java"),
            "// Generated models for kafka\n// 2 schemas processed\n");
}

TEST_F(GenerateTest, RefusalsAndFailures) {
  fs::create_directories(root_ / "work/empty");
  // Order.AVSC does not match the avro extension, so this directory holds no schema files.
  root_.Write("work/empty/Order.AVSC", "{}");
  // No plug-in on PATH: an empty schema directory must succeed without
  // looking for one.
  fs::remove(root_ / "path/quodra-provider-kafka");
  auto r = Generate({"models", "--package", "p", "--schema-dir", "empty"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("No avro schema files found in empty\n"));

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"models", "--package", "p", "--schema-dir", "absent"}, "failed to load schemas: lstat absent: "},
      {{"models", "--package", "p", "--format", "xml"}, "failed to load schemas: unsupported schema format: xml"},
      {{"models", "--schema-dir", "empty"}, "required flag(s) \\\"package\\\" not set"},
      {{"app", "--package", "p"}, "required flag(s) \\\"name\\\" not set"},
      {{"app", "--package", "p", "--name", "a"},
       "failed to generate application: failed to connect to provider kafka: provider kafka not found"},
      {{"config"}, "failed to generate configuration: failed to connect to provider kafka: provider kafka not found"},
  };
  for (const Case& c : cases) {
    r = Generate(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0] << "\n" << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.error)) << c.args[0];
    EXPECT_THAT(r.out, Not(HasSubstr("Generated:")));
  }
  // No failing case, and not the empty-schema run either, left a generated directory behind.
  EXPECT_FALSE(fs::exists(root_ / "work/generated"));
}

}  // namespace
}  // namespace quodra
