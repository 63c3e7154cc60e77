/*
 * Checks the logging layer by writing into an ostringstream and matching the text. It covers how
 * argument lists become key=value pairs, the line layout of NewLogger loggers and the debug
 * switch. It also covers the by-name registry behind ForComponent and WithComponent, and the JSON
 * records of RunLogger.
 */
#include "log/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "base/error.h"
#include "base/value.h"
#include "log/run_log.h"

namespace quodra::log {
namespace {

// Arguments are read two at a time. A text key names the value after it. A non-text key is
// replaced by argN for its index, and only its value is shown. A lone trailing value is named by
// its own index. In the text key case, count=3 takes indices 0 and 1, so ok sits alone at index 2
// and prints as arg2=ok.
TEST(LoggerTest, PairingRule) {
  struct Case {
    std::string name;
    std::vector<Arg> args;
    std::string want;
  };
  auto text = [](const char* s) { return MakeArg(s); };
  const std::vector<Case> cases = {
      {"no values", {}, "msg"},
      {"text key", {text("count"), MakeArg(3), text("ok")}, "msg count=3 arg2=ok"},
      {"non-text key", {MakeArg(5), MakeArg(6)}, "msg arg0=6"},
      {"single value", {MakeArg(7)}, "msg arg0=7"},
      {"error value", {text("error"), MakeArg(base::Error::New("boom"))}, "msg error=boom"},
      {"list and nil",
       {text("l"), MakeArg(base::Value(base::Value::List{"a", "b"})), text("n"),
        MakeArg(base::Value())},
       "msg l=[a b] n=<nil>"},
      {"bool and float", {text("b"), MakeArg(true), text("f"), MakeArg(1.5)}, "msg b=true f=1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatPairs("msg", c.args), c.want) << c.name;
  }
}

TEST(LoggerTest, LineFormatAndMessageIsNotAFormat) {
  std::ostringstream out;
  auto logger = NewLogger("test.line", &out, 0);
  // The %s stays literal because the message is never used as a format, and x becomes the lone
  // value arg0=x.
  logger->Info("value %s here", "x");
  logger->Warn("careful");
  logger->Error("failed", "error", base::Error::New("disk full"));
  std::string s = out.str();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[(INFO|WARN|ERROR)\]\[test\.line\] .*)");
  std::istringstream lines(s);
  std::string l;
  int n = 0;
  while (std::getline(lines, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    ++n;
  }
  // Exactly three lines must come out, one per call, each matching the date, time, level and name
  // layout above.
  EXPECT_EQ(n, 3);
  EXPECT_NE(s.find("[INFO][test.line] value %s here arg0=x\n"), std::string::npos);
  EXPECT_NE(s.find("[WARN][test.line] careful\n"), std::string::npos);
  EXPECT_NE(s.find("[ERROR][test.line] failed error=disk full\n"), std::string::npos);
}

TEST(LoggerTest, DebugOnlyWithSwitch) {
  std::ostringstream out;
  // The third argument is a starting debug level. With 0, Debug calls stay silent until
  // SetDebug(true); with 1, debug is on from the start, as level1 shows.
  auto logger = NewLogger("test.debug", &out, 0);
  logger->Debug("hidden", "k", 1);
  EXPECT_EQ(out.str(), "");
  logger->SetDebug(true);
  logger->Debug("shown", "k", 1);
  EXPECT_NE(out.str().find("[DEBUG][test.debug] shown k=1"), std::string::npos);
  auto level1 = NewLogger("test.debug1", &out, 1);
  EXPECT_TRUE(level1->debug());
}

TEST(LoggerTest, RegistryHandsOutOneLoggerPerName) {
  auto a = ForComponent("test.registry");
  EXPECT_EQ(a, ForComponent("test.registry"));
  std::ostringstream out;
  // NewLogger with a name already registered replaces the registry entry, so a stays a distinct
  // object and later lookups return b.
  auto b = NewLogger("test.registry", &out, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(ForComponent("test.registry"), b);
  // The package loggers exist before first use.
  EXPECT_EQ(ForComponent("parser")->name(), "parser");
  EXPECT_EQ(Default().name(), "quodra");
}

TEST(LoggerTest, WithComponentJoinsNamesAndKeepsOutput) {
  std::ostringstream out;
  auto parent = NewLogger("test.parent", &out, 0);
  // The child's name joins the parent's with a dot, and the child is registered under that name.
  // It writes to the parent's stream and takes the parent's debug flag as it is at creation.
  auto sub = parent->WithComponent("sub");
  EXPECT_EQ(sub->name(), "test.parent.sub");
  EXPECT_EQ(ForComponent("test.parent.sub"), sub);
  EXPECT_FALSE(sub->debug());
  sub->Info("hello");
  EXPECT_NE(out.str().find("[INFO][test.parent.sub] hello"), std::string::npos);
  parent->SetDebug(true);
  EXPECT_TRUE(parent->WithComponent("dbg")->debug());
}

TEST(RunLogTest, RecordLayout) {
  std::ostringstream out;
  RunLogger logger(&out);
  logger.Info("Starting Quodra", {{"version", "0.1.2-beta"}, {"build_number", "0"}});
  logger.Error("application error", {{"error", base::Error::New("a <b> & c")}});
  logger.Debug("dropped");
  std::string s = out.str();
  std::regex first(
      R"(\{"time":"\d{2}:\d{2}:\d{2}\.\d{3}","level":"INFO","msg":"Starting Quodra","version":"0\.1\.2-beta","build_number":"0"\}\n.*)");
  EXPECT_TRUE(std::regex_search(s, first)) << s;
  EXPECT_NE(s.find(R"("level":"ERROR","msg":"application error","error":"a \u003cb\u003e \u0026 c"})"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("dropped"), std::string::npos);

  // A repeated key keeps its first place and its last value.
  out.str("");
  // A field named msg replaces the message argument, so the record shows second and not first.
  logger.Info("first", {{"a", 1}, {"msg", "second"}, {"b", true}, {"a", 2}});
  EXPECT_NE(out.str().find(R"("level":"INFO","msg":"second","a":2,"b":true}
)"), std::string::npos)
      << out.str();
}

}  // namespace
}  // namespace quodra::log
